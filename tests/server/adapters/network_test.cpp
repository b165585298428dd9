// Network intake pieces that need no server process: packet labels and hex
// dumps of the trace, the chunk-subscription list, the session table and the
// client-context test.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/definitions.h"
#include "engine/format.h"
#include "engine/logging.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawning.h"
#include "game/player.h"
#include "server/adapters/login.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/packet_trace.h"
#include "server/adapters/player_sessions.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

using Bytes = std::vector<u8>;

// Tests server network intake pieces in isolation by driving shared global tables directly and
// checking returned values or captured log text. label_of and hex_of adapt a byte vector to the
// pointer-and-length trace functions, passing null for an empty vector so the empty case never
// touches data(). The fixtures clear the subscription list, session table, player store or world
// in both SetUp and TearDown, because these are process-wide and leftovers would skew the next
// test's counts. The randomized subscription tests compare each index with a linear walk of the
// list after every step, and the inbound-queue tests change a peer between queueing and processing
// so the dispatch-time checks are what is exercised.
std::string label_of(const Bytes& bytes) {
    return std::string(log_packet_label(bytes.empty() ? nullptr : bytes.data(), static_cast<s64>(bytes.size())));
}

// The dump is built in a Text_Builder and its view copied into a std::string, so the result
// outlives the builder; as in label_of, an empty vector passes null with length 0.
std::string hex_of(const Bytes& bytes) {
    Text_Builder builder;
    log_append_hex(builder, bytes.empty() ? nullptr : bytes.data(), static_cast<s64>(bytes.size()));
    return std::string(builder.view());
}

// An empty buffer is plain 'Malformed'. A type that names a subtype but lacks the bytes for it
// gets '/Malformed' after its name, as in {4} or {3}. An unknown type such as 200 falls back to
// its decimal number.
TEST(PacketTrace, LabelsNameTheMessageFromItsHeader) {
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{}, "Malformed"},
        {{4, 2, 3}, "REPLICATION/UPDATE/ENTITY"},
        {{4, 1}, "REPLICATION/UPSERT"},
        {{4}, "REPLICATION/Malformed"},
        {{1, 1, 9}, "ERROR/MALFORMED_REQUEST/RPC"},
        {{1, 1}, "ERROR/Malformed"},
        {{2}, "LOGIN_REQUEST"},
        {{3, 3}, "LOGIN_REPLY/ALREADY_LOGGED_IN"},
        {{3}, "LOGIN_REPLY/Malformed"},
        {{5}, "INPUT"},
        {{10}, "RPC_EVENT"},
        {{9, 1, 0}, "RPC"},
        {{200}, "200"},
    };
    for (const auto& [bytes, label] : cases) EXPECT_EQ(label_of(bytes), label);
}

// Thirty-two bytes stay on one line. The 33rd byte starts a new line with its own 'hex=' prefix,
// and an empty buffer still yields one prefix and a newline.
TEST(PacketTrace, HexDumpRowsHoldThirtyTwoBytes) {
    EXPECT_EQ(hex_of({}), "hex=\n");
    EXPECT_EQ(hex_of({0x0A, 0x05, 0x00, 0x01}), "hex=0A 05 00 01\n");
    // one_row is 'hex=AB' followed by 31 more ' AB', so it holds 32 bytes separated by single
    // spaces with no trailing space.
    Bytes row(32, 0xAB);
    std::string one_row = "hex=AB";
    for (int i = 1; i < 32; ++i) one_row += " AB";
    EXPECT_EQ(hex_of(row), one_row + "\n");
    row.push_back(0xF0);
    EXPECT_EQ(hex_of(row), one_row + "\nhex=F0\n");
}

// A null peer still yields text rather than nothing.
TEST(PacketTrace, PeerTextOfNoPeer) { EXPECT_EQ(log_peer_string(nullptr), "peer=null"); }

// The trace as a build with the switch on writes it into the session log:
// nothing below VERBOSE, the line alone at VERBOSE, the line and its dump at
// VERY_VERBOSE. The standard build's log_packet writes nothing at any level.
TEST(PacketTrace, TraceLinesFollowTheLogLevel) {
    // The project logger is installed first, so the log file opened next takes the lines written
    // below.
    install_project_logger();
    // mkdtemp rewrites the trailing XXXXXX in place, so directory.data() must be a writable buffer
    // and afterwards holds the created name. A null return stops the test before anything is
    // written.
    std::string directory = (std::filesystem::temp_directory_path() / "tamrik-trace-XXXXXX").string();
    ASSERT_NE(::mkdtemp(directory.data()), nullptr);
    ASSERT_TRUE(log_file_open_in_directory(directory + "/logs", "server"));
    // The global level is saved and restored after the loop so later tests start at the level they
    // expect.
    const Log_Level saved = context().log_level;
    const Bytes message{4, 2, 3};
    const std::vector<std::pair<Log_Level, std::string>> cases = {
        {Log_Level::NORMAL, "AT_NORMAL"}, {Log_Level::VERBOSE, "AT_VERBOSE"}, {Log_Level::VERY_VERBOSE, "AT_VERY"}};
    for (const auto& [level, label] : cases) {
        context().log_level = level;
        // At each level, one traced line is written under a label naming that level, plus one line
        // through log_packet labelled SWITCHED_OFF. A null peer and channel 0 give the fixed tail
        // matched below.
        log_packet_traced(label, nullptr, 0, message.data(), static_cast<s64>(message.size()));
        log_packet("SWITCHED_OFF", nullptr, 0, message.data(), static_cast<s64>(message.size()));
    }
    context().log_level = saved;
    // The path is read while the file is still open, and the file is closed before it is read back
    // whole.
    const std::string path = log_file_path();
    log_file_close(false);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The directory is removed before any assertion, so a failing ASSERT does not leave it behind.
    std::filesystem::remove_all(directory);

    EXPECT_EQ(text.find("AT_NORMAL"), std::string::npos) << text;
    const std::string tail = " peer=(peer=null) channel=0 bytes=3 packet=REPLICATION/UPDATE/ENTITY\n";
    const size_t verbose = text.find("] AT_VERBOSE" + tail);
    const size_t very = text.find("] AT_VERY" + tail);
    ASSERT_NE(verbose, std::string::npos) << text;
    ASSERT_NE(very, std::string::npos) << text;
    // The first 'hex=' after the VERBOSE line must be the dump that follows the VERY_VERBOSE line,
    // so the VERBOSE line carries no dump of its own. The search from very + 1 skips the start of
    // the VERY line itself.
    EXPECT_EQ(text.find("hex=", verbose), text.find("hex=04 02 03\n", very + 1)) << text;
    EXPECT_NE(text.find("hex=04 02 03\n", very), std::string::npos) << text;
    // Only in a build with the trace switch off must log_packet leave no SWITCHED_OFF line; with
    // it on, those lines go unchecked.
    if constexpr (!PACKET_TRACE_ENABLED) {
        EXPECT_EQ(text.find("SWITCHED_OFF"), std::string::npos) << text;
    }
}

// The subscription list is global, so it is emptied before and after each test.
class ChunkSubscriptions : public ::testing::Test {
protected:
    void SetUp() override { clear_chunk_subscriptions(); }
    void TearDown() override { clear_chunk_subscriptions(); }
};

TEST_F(ChunkSubscriptions, PairsAreHeldOnceAndRemovedByPlayer) {
    const chunk_key a{1, 1}, b{2, -3}, c{-5, 0};
    add_chunk_subscription(player_id{1}, a);
    // A repeated pair is ignored, so the size stays 1.
    add_chunk_subscription(player_id{1}, a);
    EXPECT_EQ(chunk_subscriptions().size(), 1u);
    add_chunk_subscription(player_id{2}, a);
    add_chunk_subscription(player_id{1}, b);
    add_chunk_subscription(player_id{3}, c);
    remove_chunk_subscription(player_id{2}, b);  // absent: nothing
    // Four distinct pairs remain: (1,a), (2,a), (1,b) and (3,c).
    EXPECT_EQ(chunk_subscriptions().size(), 4u);

    // Logout removes both of player 1's pairs and keeps the other players' pairs, leaving 4 - 2 =
    // 2.
    remove_chunk_subscriptions_for_player(player_id{1});
    EXPECT_FALSE(is_chunk_subscribed(player_id{1}, a));
    EXPECT_FALSE(is_chunk_subscribed(player_id{1}, b));
    EXPECT_TRUE(is_chunk_subscribed(player_id{2}, a));
    EXPECT_TRUE(is_chunk_subscribed(player_id{3}, c));
    EXPECT_EQ(chunk_subscriptions().size(), 2u);

    remove_chunk_subscription(player_id{2}, a);
    EXPECT_FALSE(is_chunk_subscribed(player_id{2}, a));
    EXPECT_EQ(chunk_subscriptions().size(), 1u);
}

// The index (pair places, per-player counts) against a walk over the list,
// through random additions, repeats, removals and logouts.
TEST_F(ChunkSubscriptions, IndexAgreesWithTheListThroughRandomChanges) {
    // The fixed seed replays the same 4000 steps, so the step number in a failure message can be
    // reproduced.
    std::mt19937_64 random(7);
    constexpr u64 players = 5;
    constexpr s64 keys = 6;
    for (int step = 0; step < 4000; ++step) {
        const player_id id{1 + random() % players};
        // Each coordinate is random() % 6 minus 3, in -3..2, which is the range the checks below
        // sweep.
        const chunk_key chunk{static_cast<s64>(random() % keys) - 3, static_cast<s64>(random() % keys) - 3};
        // Actions split 6:3:1 between add, single remove and removing all of a player's pairs, so
        // the list grows while still being cut down.
        const u64 action = random() % 10;
        if (action < 6) {
            add_chunk_subscription(id, chunk);
        } else if (action < 9) {
            remove_chunk_subscription(id, chunk);
        } else {
            remove_chunk_subscriptions_for_player(id);
        }
        // After each step, every player's indexed count and all 36 pair lookups are compared with
        // a linear walk. ASSERT stops at the first disagreement and reports the step.
        for (u64 p = 1; p <= players; ++p) {
            s64 walked = 0;
            for (const ChunkSubscription& entry : chunk_subscriptions()) walked += entry.player_id == player_id{p} ? 1 : 0;
            ASSERT_EQ(player_chunk_subscription_count(player_id{p}), walked) << "step " << step;
            for (s64 x = -3; x < keys - 3; ++x) {
                for (s64 y = -3; y < keys - 3; ++y) {
                    const bool listed = std::any_of(chunk_subscriptions().begin(), chunk_subscriptions().end(),
                                                    [&](const ChunkSubscription& entry) {
                                                        return entry.player_id == player_id{p} && entry.chunk.x == x &&
                                                               entry.chunk.y == y;
                                                    });
                    ASSERT_EQ(is_chunk_subscribed(player_id{p}, chunk_key{x, y}), listed) << "step " << step;
                }
            }
        }
    }
}

// The per-chunk index yields exactly the subscribers a walk over the list
// meets, in the walk's order, through additions, repeats, removals (which
// move the list's last entry) and logouts.
TEST_F(ChunkSubscriptions, ChunkIndexYieldsTheWalksSubscribersInListOrder) {
    // With only 4 x 4 chunks (-2..1 on each axis) and 8 players, each chunk collects many
    // subscribers. Removals that move the last entry therefore keep disturbing the order being
    // checked.
    std::mt19937_64 random(11);
    constexpr u64 players = 8;
    constexpr s64 keys = 4;
    for (int step = 0; step < 6000; ++step) {
        const player_id id{1 + random() % players};
        const chunk_key chunk{static_cast<s64>(random() % keys) - 2, static_cast<s64>(random() % keys) - 2};
        // Of 20 outcomes, 11 add, 8 remove one pair and 1 removes a whole player.
        const u64 action = random() % 20;
        if (action < 11) {
            add_chunk_subscription(id, chunk);
        } else if (action < 19) {
            remove_chunk_subscription(id, chunk);
        } else {
            remove_chunk_subscriptions_for_player(id);
        }
        for (s64 x = -2; x < keys - 2; ++x) {
            for (s64 y = -2; y < keys - 2; ++y) {
                std::vector<player_id> walked;
                for (const ChunkSubscription& entry : chunk_subscriptions()) {
                    if (entry.chunk.x == x && entry.chunk.y == y) walked.push_back(entry.player_id);
                }
                std::vector<player_id> indexed;
                // indexed must equal walked element by element, so the per-chunk index must give
                // the subscribers in list order, not merely the same set.
                for_each_chunk_subscriber(chunk_key{x, y}, [&](player_id subscriber) { indexed.push_back(subscriber); });
                ASSERT_EQ(indexed, walked) << "step " << step << " chunk (" << x << ", " << y << ")";
            }
        }
    }
    // Clearing must also empty the per-chunk places, not only the list.
    clear_chunk_subscriptions();
    EXPECT_TRUE(chunk_subscription_places(chunk_key{0, 0}).empty());
}

// Sends to subscribers count only players reached; nobody is logged in here.
TEST_F(ChunkSubscriptions, SendToSubscribersCountsOnlyReachedPlayers) {
    // The player store is cleared so that only the player stored here exists.
    deinit_authoritative_players();
    Player logged_out;
    logged_out.id = player_id{7};
    // Player 7 is stored without setting logged_in, and player 8 is never stored, so neither
    // subscriber is counted and the result is 0.
    store_player(logged_out);
    add_chunk_subscription(player_id{7}, chunk_key{0, 0});
    add_chunk_subscription(player_id{8}, chunk_key{0, 0});  // no such player
    Packet packet{};
    packet_write(&packet, u8{10});
    EXPECT_EQ(packet_send_to_chunk_subscribers(&packet, chunk_key{0, 0}), 0);
    // A direct send to the stored but logged-out player fails as well.
    EXPECT_FALSE(packet_send_to_player_id(&packet, player_id{7}));
    deinit_authoritative_players();
}

// The session table and player store are reset around each test. The two value-initialized peers
// serve as distinct addresses to bind.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        reset_server_player_sessions();
        deinit_authoritative_players();
    }
    void TearDown() override {
        reset_server_player_sessions();
        deinit_authoritative_players();
    }
    ENetPeer peer_a_{};
    ENetPeer peer_b_{};
};

TEST_F(Sessions, BindReplacesAndUnbindKeepsANewerBinding) {
    EXPECT_FALSE(bind_server_player_session(player_id{0}, &peer_a_));  // the world owner is never bound
    // A null peer is refused too, and player 0 then has no peer.
    EXPECT_FALSE(bind_server_player_session(player_id{5}, nullptr));
    EXPECT_EQ(server_player_session_peer(player_id{0}), nullptr);

    EXPECT_TRUE(bind_server_player_session(player_id{5}, &peer_a_));
    // Rebinding player 5 to a second peer replaces the first binding and still returns true.
    EXPECT_TRUE(bind_server_player_session(player_id{5}, &peer_b_));
    EXPECT_EQ(server_player_session_peer(player_id{5}), &peer_b_);
    EXPECT_FALSE(unbind_server_player_session(player_id{5}, &peer_a_));  // stale peer
    EXPECT_EQ(server_player_session_peer(player_id{5}), &peer_b_);
    EXPECT_TRUE(unbind_server_player_session(player_id{5}, nullptr));   // whatever is bound
    // A second unbind finds nothing bound and returns false.
    EXPECT_FALSE(unbind_server_player_session(player_id{5}, nullptr));
    EXPECT_EQ(server_player_session_peer(player_id{5}), nullptr);
}

TEST_F(Sessions, ClientContextNeedsTheBoundPeerOfALoggedInPlayer) {
    Player player;
    player.id = player_id{9};
    player.logged_in = true;
    Player* stored = store_player(player);
    player_id stored_id{9};
    // Both peers point their data at player 9's id, but only peer_a_ is bound. A context built
    // from peer_b_ thus names the right player through a peer that is not the bound one.
    peer_a_.data = &stored_id;
    peer_b_.data = &stored_id;
    ASSERT_TRUE(bind_server_player_session(player_id{9}, &peer_a_));

    const Client_Context bound = make_client_context(&peer_a_);
    EXPECT_EQ(bound.id, player_id{9});
    EXPECT_EQ(bound.player, stored);
    EXPECT_TRUE(client_context_valid(bound));
    // Displaced by a newer binding of the same player.
    EXPECT_FALSE(client_context_valid(make_client_context(&peer_b_)));
    // Logging the stored player out turns a context that was valid into an invalid one, so
    // validity depends on the player's current state.
    stored->logged_in = false;
    EXPECT_FALSE(client_context_valid(bound));
    // A peer without a player.
    ENetPeer stranger{};
    const Client_Context none = make_client_context(&stranger);
    EXPECT_EQ(none.id, player_id{});
    EXPECT_EQ(none.player, nullptr);
    EXPECT_FALSE(client_context_valid(none));
    // The peers' data pointers are cleared so they no longer refer to the local stored_id once the
    // test ends.
    peer_a_.data = nullptr;
    peer_b_.data = nullptr;
}

// A packet queued before its connection ended (or before its slot was
// given to a new connection) is never handled for the later connection.
TEST(InboundQueue, PacketsOfEndedConnectionsAreDropped) {
    // Captured log lines show whether a queued login was handled, through the error message it
    // produces.
    test::LogCapture capture;
    deinit_authoritative_players();
    // A login request (type 2 in the label table) for the name 'z', the name in the expected error
    // line.
    const Bytes login{2, 1, 0, 0, 0, 0, 0, 0, 0, 'z'};
    struct Case {
        ENetPeerState state_at_dispatch;
        u32 connect_id_at_dispatch;
        bool handled;
    };
    // Only the first case keeps the state and connectID the peer had at queue time. A disconnected
    // peer, or connectID 78 as for a slot reused by a new connection, must have its packet
    // dropped.
    for (const Case& c : {Case{ENET_PEER_STATE_CONNECTED, 77, true}, Case{ENET_PEER_STATE_DISCONNECTED, 77, false},
                          Case{ENET_PEER_STATE_CONNECTED, 78, false}}) {
        capture.clear();
        ENetPeer peer{};
        peer.state = ENET_PEER_STATE_CONNECTED;
        peer.connectID = 77;
        queue_server_packet(&peer, login.data(), static_cast<s64>(login.size()));
        // The packet is queued while the peer is connected with id 77, and the peer is then
        // changed before processing, so the check runs at dispatch.
        peer.state = c.state_at_dispatch;
        peer.connectID = c.connect_id_at_dispatch;
        process_server_commands();
        // The queue is empty afterwards whether the packet was handled or dropped.
        EXPECT_EQ(queued_server_packet_count(), 0);
        // Without a database the handled login ends in the creation error.
        EXPECT_EQ(capture.contains("Login: could not create account 'z'"), c.handled)
            << int(c.state_at_dispatch) << " " << c.connect_id_at_dispatch;
    }
    // No case leaves a player named 'z'.
    EXPECT_EQ(get_player("z"), nullptr);
}

// A connection that is not logged in sends more logins in one frame than
// may wait: the first is handled at once, the next ones wait and are handled
// one a frame in arrival order, those past the cap are dropped and counted
// in one line. Another connection's login of the same frame is handled in
// that frame.
TEST(InboundQueue, LoginsOfOneConnectionAreHandledOneAFrame) {
    test::LogCapture capture;
    deinit_authoritative_players();
    ENetPeer flooder{};
    ENetPeer other{};
    // Both peers use connectID 77 but are separate peers, so the waiting limit applies to the
    // flooder alone.
    for (ENetPeer* peer : {&flooder, &other}) {
        peer->state = ENET_PEER_STATE_CONNECTED;
        peer->connectID = 77;
    }
    // Names no account can hold, told apart by their number.
    const auto login = [](const std::string& number) {
        Packet packet{};
        packet_write(&packet, PACKET_TYPE::LOGIN_REQUEST);
        packet_write(&packet, std::string("\xFF") + number);
        // Only the count bytes written to the packet are copied out.
        return Bytes(packet.data, packet.data + packet.count);
    };
    const auto refused_line = [](const std::string& number) {
        // The 0xFF byte appears escaped as \xFF in the log line, so the expected text spells it
        // that way.
        return "Login: refusing user name '\\xFF" + number + "' that no account can hold.";
    };
    constexpr s64 dropped = 3;
    // Sent is 1 handled at once, plus LOGIN_REQUESTS_WAITING_MAX waiting, plus 3 dropped. The drop
    // line below expects 8 waiting, so with that cap 12 are sent.
    const s64 sent = 1 + LOGIN_REQUESTS_WAITING_MAX + dropped;
    for (s64 i = 0; i < sent; ++i) {
        const Bytes request = login(std::to_string(i));
        queue_server_packet(&flooder, request.data(), static_cast<s64>(request.size()));
    }
    const Bytes other_request = login("other");
    queue_server_packet(&other, other_request.data(), static_cast<s64>(other_request.size()));

    // In this first frame, request 0 and the other connection's request are handled and request 1
    // is not. The last 3 are dropped under one summary line, and the cap's worth stay waiting.
    process_server_commands();
    EXPECT_TRUE(capture.contains(refused_line("0")));
    EXPECT_TRUE(capture.contains(refused_line("other")));
    EXPECT_FALSE(capture.contains(refused_line("1")));
    EXPECT_TRUE(capture.contains("Dropped 3 login requests from 0.0.0.0:0: 8 already wait."));
    EXPECT_EQ(waiting_login_request_count(), LOGIN_REQUESTS_WAITING_MAX);
    // Frame n handles exactly request n, one per frame in arrival order.
    for (s64 frame = 1; frame <= LOGIN_REQUESTS_WAITING_MAX; ++frame) {
        capture.clear();
        process_server_commands();
        EXPECT_EQ(capture.count("Login: refusing user name"), 1) << frame;
        EXPECT_TRUE(capture.contains(refused_line(std::to_string(frame)))) << frame;
    }
    EXPECT_EQ(waiting_login_request_count(), 0);
    capture.clear();
    // With nothing left waiting, one more frame logs no login at all.
    process_server_commands();
    EXPECT_FALSE(capture.contains("Login:"));
    // A connection that ended takes its waiting requests with it.
    for (s64 i = 0; i < 3; ++i) {
        const Bytes request = login("late");
        queue_server_packet(&flooder, request.data(), static_cast<s64>(request.size()));
    }
    // Of the three new requests, one is handled this frame and two wait.
    process_server_commands();
    EXPECT_EQ(waiting_login_request_count(), 2);
    // Marking the flooder disconnected drops its two waiting requests on the next frame without
    // handling them.
    flooder.state = ENET_PEER_STATE_DISCONNECTED;
    process_server_commands();
    EXPECT_EQ(waiting_login_request_count(), 0);
}

// Chunk groups, the chunk table and group storage are reset around each test, so one test's chunks
// and groups never reach another's snapshot.
class DebugGameState : public ::testing::Test {
protected:
    void SetUp() override { reset_world(); }
    void TearDown() override { reset_world(); }
    static void reset_world() {
        shutdown_chunk_groups();
        reset_tilemap_chunks();
        reset_tilemap_chunk_group_storage();
    }
    // Marks a new chunk READY, the state the snapshot reads; the GENERATING_TILES chunk in the
    // first test is skipped.
    static Chunk* ready_chunk(chunk_key key) {
        Chunk* chunk = init_chunk(key);
        chunk->generation_state = ChunkGenerationState::READY;
        return chunk;
    }
    static void add_wheat(Chunk* chunk, world_tile pos, BLOCK_STATE state = BLOCK_STATE::NONE) {
        Wheat wheat;
        wheat.pos = pos;
        wheat.state = state;
        // wheatstate is pos.x % 3 so a snapshot entry can be checked from its tile, e.g. x = 5
        // gives state 2.
        wheat.wheatstate = static_cast<WHEAT_STATE>(pos.x % 3);
        chunk->blocks._wheat.add(std::move(wheat));
    }
    static void add_exchange(Chunk* chunk, world_tile pos, u64 id) {
        Exchange exchange;
        exchange.pos = pos;
        exchange.id = block_id{id};
        chunk->blocks._exchange.add(std::move(exchange));
    }
    static void add_elf(ChunkGroup* group, world_tile tile, u64 id) {
        Elf elf;
        elf.id = entity_id{id};
        // The elf stands at the world-space center of its tile, so it falls on that tile for the
        // rectangle test.
        elf.p = tile_to_world_center(tile);
        group->entities._elf.add(std::move(elf));
    }
};

TEST_F(DebugGameState, CornersInAnyOrderBoundTheRectangle) {
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    // A chunk a generation worker is still filling is not read at all.
    Chunk* generating = init_chunk(chunk_key{1, 0});
    generating->generation_state = ChunkGenerationState::GENERATING_TILES;
    add_wheat(generating, world_tile{3, 3});
    // Every tile from (1, 2) to (6, 10); the rectangle (2, 3)..(5, 9) holds 4 x 7 of them.
    for (s64 y = 2; y <= 10; ++y) {
        for (s64 x = 1; x <= 6; ++x) add_wheat(chunk, world_tile{x, y});
    }
    // A destroyed wheat inside the rectangle at (3, 4) must not be counted, so the total stays 28.
    add_wheat(chunk, world_tile{3, 4}, BLOCK_STATE::DESTROYED);
    ChunkGroup* group = activate_new_group();
    // Elves 1 and 2 sit on opposite corners and are inside. Elf 3 at x = 6 and elf 4 at y = 2 lie
    // one tile outside.
    add_elf(group, world_tile{2, 3}, 1);
    add_elf(group, world_tile{5, 9}, 2);
    add_elf(group, world_tile{6, 9}, 3);
    add_elf(group, world_tile{2, 2}, 4);
    // The same rectangle given by its corners in both orders, and by the other diagonal, must give
    // the same result, so each axis's bounds cannot depend on argument order.
    for (const auto& [a, b] : std::vector<std::pair<world_tile, world_tile>>{
             {{5, 9}, {2, 3}}, {{2, 3}, {5, 9}}, {{2, 9}, {5, 3}}}) {
        DebugGameStateSnapshot snapshot{};
        collect_debug_game_state(a, b, player_id{}, snapshot);
        ASSERT_EQ(snapshot.wheat_count, 28);
        for (s64 i = 0; i < snapshot.wheat_count; ++i) {
            const DebugWheatEntry& entry = snapshot.wheats[i];
            EXPECT_TRUE(entry.tile_x >= 2 && entry.tile_x <= 5 && entry.tile_y >= 3 && entry.tile_y <= 9)
                << entry.tile_x << ", " << entry.tile_y;
            EXPECT_EQ(entry.wheatstate, entry.tile_x % 3);
        }
        ASSERT_EQ(snapshot.elf_count, 2);
        // Elves come back in the order they were added, ids 1 then 2, with elves 3 and 4 excluded.
        EXPECT_EQ(snapshot.tamrik[0].id, 1u);
        EXPECT_EQ(snapshot.tamrik[1].id, 2u);
    }
}

TEST_F(DebugGameState, ListsStopAtTheirCapacities) {
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    ChunkGroup* group = activate_new_group();
    // 70 wheats at (i % 32, i / 32) fill rows 0 and 1 and six tiles of row 2, all inside the 0..31
    // rectangle, so only the wheat cap limits the count.
    for (s64 i = 0; i < 70; ++i) add_wheat(chunk, world_tile{i % 32, i / 32});
    for (u64 i = 1; i <= 6; ++i) add_exchange(chunk, world_tile{static_cast<s64>(i), 10}, 100 + i);
    for (u64 i = 1; i <= 20; ++i) add_elf(group, world_tile{static_cast<s64>(i), 20}, i);
    DebugGameStateSnapshot snapshot{};
    collect_debug_game_state(world_tile{0, 0}, world_tile{31, 31}, player_id{}, snapshot);
    EXPECT_EQ(snapshot.wheat_count, DEBUG_SNAPSHOT_MAX_WHEATS);
    EXPECT_EQ(snapshot.exchange_count, DEBUG_SNAPSHOT_MAX_EXCHANGES);
    EXPECT_EQ(snapshot.elf_count, DEBUG_SNAPSHOT_MAX_ELVES);
    // Index 3 is the fourth exchange added, id 100 + 4 at x = 4, so entries keep insertion order
    // up to the cap.
    EXPECT_EQ(snapshot.exchanges[3].id, 104u);
    EXPECT_EQ(snapshot.exchanges[3].tile_x, 4);
    EXPECT_EQ(snapshot.item_count, 0);
}

TEST_F(DebugGameState, ItemsAreTheOwnersLiveStacksWhereverTheyLie) {
    Chunk* near = ready_chunk(chunk_key{0, 0});
    // Each chunk joins a group. Chunk (9, 9) lies far outside the 0..4 rectangle queried below.
    add_chunk_to_a_group_or_make_a_new_one(near);
    Chunk* far = ready_chunk(chunk_key{9, 9});
    add_chunk_to_a_group_or_make_a_new_one(far);
    ASSERT_TRUE(spawn_log(world_tile{1, 1}, 5, player_id{7}).ok);
    ASSERT_TRUE(spawn_berry(world_tile{2, 1}, 6, player_id{8}).ok);
    // The bread stack is marked DESTROYED after spawning and must not be listed.
    const ItemSpawnResult gone = spawn_bread(world_tile{3, 1}, 7, player_id{7});
    get_item(gone.id)->state = ITEM_STATE::DESTROYED;
    // Tile (289, 289) is outside the queried rectangle, yet player 7's stack there is listed, so
    // items are chosen by owner rather than by area.
    ASSERT_TRUE(spawn_iron_ore_item(world_tile{9 * 32 + 1, 9 * 32 + 1}, 8, player_id{7}).ok);
    DebugGameStateSnapshot snapshot{};
    collect_debug_game_state(world_tile{0, 0}, world_tile{4, 4}, player_id{7}, snapshot);
    // Player 8's berry is excluded by owner, leaving player 7's log and iron ore in spawn order.
    ASSERT_EQ(snapshot.item_count, 2);
    EXPECT_EQ(snapshot.items[0].owner_id, 7u);
    EXPECT_EQ(snapshot.items[0].count, 5);
    EXPECT_STREQ(snapshot.items[0].item_name, "Log");
    EXPECT_EQ(snapshot.items[1].count, 8);
    EXPECT_STREQ(snapshot.items[1].item_name, "IronOreItem");

    // Seventy one-log stacks for player 8, on rows 10 to 12, push the owner's list past its cap,
    // so the count stops at DEBUG_SNAPSHOT_MAX_ITEMS.
    for (s64 i = 0; i < 70; ++i) ASSERT_TRUE(spawn_log(world_tile{i % 32, 10 + i / 32}, 1, player_id{8}).ok);
    DebugGameStateSnapshot full{};
    collect_debug_game_state(world_tile{0, 0}, world_tile{4, 4}, player_id{8}, full);
    EXPECT_EQ(full.item_count, DEBUG_SNAPSHOT_MAX_ITEMS);
}

// With the player store empty, a broadcast reaches nobody, and a send to a null peer reports
// failure.
TEST(Broadcast, NobodyLoggedInSendsNothingAndKeepsNothing) {
    deinit_authoritative_players();
    Packet packet{};
    packet_write(&packet, u8{6});
    packet_broadcast(&packet);  // the packet made for it is released (checked by the sanitizer build)
    EXPECT_FALSE(server_send_packet(nullptr, &packet, 0));
}

}  // namespace
}  // namespace tamrik
