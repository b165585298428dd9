// Network intake pieces that need no server process: packet labels and hex
// dumps of the trace, log escaping of client text, the chunk-subscription
// list, the session table and the client-context test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/format.h"
#include "game/player.h"
#include "server/adapters/login.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/packet_trace.h"
#include "server/adapters/player_sessions.h"
#include "tests/server/database/db_test_support.h"

namespace tamrik {
namespace {

using Bytes = std::vector<u8>;

// Passes nullptr instead of data() for an empty vector, so the label code sees "no bytes" as a
// null pointer with length 0, then copies the result into an owned string.
std::string label_of(const Bytes& bytes) {
    return std::string(log_packet_label(bytes.empty() ? nullptr : bytes.data(), static_cast<s64>(bytes.size())));
}

// Collects the dump in a Text_Builder and copies its view into a std::string before the builder
// goes out of scope.
std::string hex_of(const Bytes& bytes) {
    Text_Builder builder;
    log_append_hex(builder, bytes.empty() ? nullptr : bytes.data(), static_cast<s64>(bytes.size()));
    return std::string(builder.view());
}

// The first byte picks the message type, and some types read the next one or two bytes as
// sub-kinds. When a needed byte is missing, "Malformed" takes its place, so {4} gives
// REPLICATION/Malformed. An unknown type such as 200 is printed as its number.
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

// Each row starts with "hex=" and ends with a newline, so 32 bytes make one row and the 33rd byte
// (F0) opens a second row. An empty input still gives one empty row.
TEST(PacketTrace, HexDumpRowsHoldThirtyTwoBytes) {
    EXPECT_EQ(hex_of({}), "hex=\n");
    EXPECT_EQ(hex_of({0x0A, 0x05, 0x00, 0x01}), "hex=0A 05 00 01\n");
    Bytes row(32, 0xAB);
    std::string one_row = "hex=AB";
    for (int i = 1; i < 32; ++i) one_row += " AB";
    EXPECT_EQ(hex_of(row), one_row + "\n");
    row.push_back(0xF0);
    EXPECT_EQ(hex_of(row), one_row + "\nhex=F0\n");
}

TEST(PacketTrace, PeerTextOfNoPeer) { EXPECT_EQ(log_peer_string(nullptr), "peer=null"); }

// Control bytes (\n, \0, \r, 0x7F) become \xHH with upper-case digits. Bytes of 0x80 and above,
// such as the UTF-8 é, pass through unchanged.
TEST(LogEscape, ControlBytesCannotStartALine) {
    EXPECT_EQ(log_escape_text("alice"), "alice");
    EXPECT_EQ(log_escape_text("a\nb"), "a\\x0Ab");
    EXPECT_EQ(log_escape_text(std::string_view("x\0\r\x7F", 4)), "x\\x00\\x0D\\x7F");
    // A backslash is escaped too, so an escape in the name is never taken
    // for one of ours.
    EXPECT_EQ(log_escape_text("a\\x0Ab"), "a\\x5Cx0Ab");
    EXPECT_EQ(log_escape_text("caf\xC3\xA9"), "caf\xC3\xA9");
}

// The subscription list is global, so it is cleared before and after each test to keep pairs from
// leaking between tests.
class ChunkSubscriptions : public ::testing::Test {
protected:
    void SetUp() override { clear_chunk_subscriptions(); }
    void TearDown() override { clear_chunk_subscriptions(); }
};

// After the adds, the pairs are (1,a), (2,a), (1,b), (3,c), which is 4, because the repeated (1,a)
// is stored once. Removing player 1 leaves 2 pairs, and removing (2,a) leaves 1.
TEST_F(ChunkSubscriptions, PairsAreHeldOnceAndRemovedByPlayer) {
    const chunk_key a{1, 1}, b{2, -3}, c{-5, 0};
    add_chunk_subscription(player_id{1}, a);
    add_chunk_subscription(player_id{1}, a);
    EXPECT_EQ(chunk_subscriptions().size(), 1u);
    add_chunk_subscription(player_id{2}, a);
    add_chunk_subscription(player_id{1}, b);
    add_chunk_subscription(player_id{3}, c);
    remove_chunk_subscription(player_id{2}, b);  // absent: nothing
    EXPECT_EQ(chunk_subscriptions().size(), 4u);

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

// Sends to subscribers count only players reached; nobody is logged in here.
TEST_F(ChunkSubscriptions, SendToSubscribersCountsOnlyReachedPlayers) {
    // Empties the global player table so that player 7 is the only stored player.
    deinit_authoritative_players();
    Player logged_out;
    logged_out.id = player_id{7};
    store_player(logged_out);
    add_chunk_subscription(player_id{7}, chunk_key{0, 0});
    add_chunk_subscription(player_id{8}, chunk_key{0, 0});  // no such player
    // Type byte 10 is the one labelled RPC_EVENT in the label cases above.
    Packet packet{};
    packet_write(&packet, u8{10});
    // Player 7 is stored but not logged in, and player 8 was never stored, so neither counts
    // toward the number reached.
    EXPECT_EQ(packet_send_to_chunk_subscribers(&packet, chunk_key{0, 0}), 0);
    EXPECT_FALSE(packet_send_to_player_id(&packet, player_id{7}));
    deinit_authoritative_players();
}

// Both the session table and the player table are global, so each is reset at both ends of every
// test. The two peers are zeroed and serve only as distinct addresses.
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

// Rebinding player 5 to peer_b_ replaces peer_a_. An unbind naming the stale peer_a_ leaves
// peer_b_ bound, while nullptr unbinds whatever is bound. The second unbind returns false because
// nothing is left.
TEST_F(Sessions, BindReplacesAndUnbindKeepsANewerBinding) {
    EXPECT_FALSE(bind_server_player_session(player_id{0}, &peer_a_));  // the world owner is never bound
    EXPECT_FALSE(bind_server_player_session(player_id{5}, nullptr));
    EXPECT_EQ(server_player_session_peer(player_id{0}), nullptr);

    EXPECT_TRUE(bind_server_player_session(player_id{5}, &peer_a_));
    EXPECT_TRUE(bind_server_player_session(player_id{5}, &peer_b_));
    EXPECT_EQ(server_player_session_peer(player_id{5}), &peer_b_);
    EXPECT_FALSE(unbind_server_player_session(player_id{5}, &peer_a_));  // stale peer
    EXPECT_EQ(server_player_session_peer(player_id{5}), &peer_b_);
    EXPECT_TRUE(unbind_server_player_session(player_id{5}, nullptr));   // whatever is bound
    EXPECT_FALSE(unbind_server_player_session(player_id{5}, nullptr));
    EXPECT_EQ(server_player_session_peer(player_id{5}), nullptr);
}

TEST_F(Sessions, ClientContextNeedsTheBoundPeerOfALoggedInPlayer) {
    Player player;
    player.id = player_id{9};
    player.logged_in = true;
    Player* stored = store_player(player);
    player_id stored_id{9};
    // Both peers carry the same player id in data, so the context finds player 9 through either
    // peer. Only the bound peer_a_ gives a valid context.
    peer_a_.data = &stored_id;
    peer_b_.data = &stored_id;
    ASSERT_TRUE(bind_server_player_session(player_id{9}, &peer_a_));

    const Client_Context bound = make_client_context(&peer_a_);
    EXPECT_EQ(bound.id, player_id{9});
    EXPECT_EQ(bound.player, stored);
    EXPECT_TRUE(client_context_valid(bound));
    // Displaced by a newer binding of the same player.
    EXPECT_FALSE(client_context_valid(make_client_context(&peer_b_)));
    // Validity is checked on each call, so logging out invalidates a context made earlier.
    stored->logged_in = false;
    EXPECT_FALSE(client_context_valid(bound));
    // A peer without a player.
    ENetPeer stranger{};
    const Client_Context none = make_client_context(&stranger);
    EXPECT_EQ(none.id, player_id{});
    EXPECT_EQ(none.player, nullptr);
    EXPECT_FALSE(client_context_valid(none));
    // stored_id lives only in this test body, so the fixture peers stop pointing at it before it
    // goes out of scope.
    peer_a_.data = nullptr;
    peer_b_.data = nullptr;
}

// A packet queued before its connection ended (or before its slot was
// given to a new connection) is never handled for the later connection.
TEST(InboundQueue, PacketsOfEndedConnectionsAreDropped) {
    // Captures log lines, so a handled login shows up as its account-creation error text.
    test::LogCapture capture;
    deinit_authoritative_players();
    // Starts with type byte 2, the LOGIN_REQUEST label, and ends with the name 'z'.
    const Bytes login{2, 1, 0, 0, 0, 0, 0, 0, 0, 'z'};
    struct Case {
        ENetPeerState state_at_dispatch;
        u32 connect_id_at_dispatch;
        bool handled;
    };
    // The cases are an unchanged peer (handled), a peer that disconnected (dropped), and a peer
    // whose connectID moved from 77 to 78 (dropped).
    for (const Case& c : {Case{ENET_PEER_STATE_CONNECTED, 77, true}, Case{ENET_PEER_STATE_DISCONNECTED, 77, false},
                          Case{ENET_PEER_STATE_CONNECTED, 78, false}}) {
        capture.clear();
        ENetPeer peer{};
        peer.state = ENET_PEER_STATE_CONNECTED;
        peer.connectID = 77;
        // The packet is queued while the peer is connected with id 77. The peer's state and
        // connectID are then changed before dispatch, so only a peer that still matches gets the
        // packet handled.
        queue_server_packet(&peer, login.data(), static_cast<s64>(login.size()));
        peer.state = c.state_at_dispatch;
        peer.connectID = c.connect_id_at_dispatch;
        process_server_commands();
        // The queue is emptied in every case, including the packets that were dropped.
        EXPECT_EQ(queued_server_packet_count(), 0);
        // Without a database the handled login ends in the creation error.
        EXPECT_EQ(capture.contains("Login: could not create account 'z'"), c.handled)
            << int(c.state_at_dispatch) << " " << c.connect_id_at_dispatch;
    }
    // Even the handled login left no player named "z" behind.
    EXPECT_EQ(get_player("z"), nullptr);
}

TEST(Broadcast, NobodyLoggedInSendsNothingAndKeepsNothing) {
    deinit_authoritative_players();
    Packet packet{};
    packet_write(&packet, u8{6});
    packet_broadcast(&packet);  // the packet made for it is released (checked by the sanitizer build)
    // With no peer, sending reports false.
    EXPECT_FALSE(server_send_packet(nullptr, &packet, 0));
}

}  // namespace
}  // namespace tamrik
