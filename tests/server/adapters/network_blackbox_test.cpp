// Message framing against a real server process over ENet: the ERROR reply
// to malformed requests, the types the server ignores, the RPC head for
// unauthenticated and authenticated peers, and the debug query switch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;

// The 10 Hz statistics broadcast every logged-in player receives.
constexpr u8 group_stats_type = 6;
// The camera event the starter state sends once a new player's home chunk
// is ready, at no fixed point among the answers.
constexpr u16 camera_position_event = 3;

const Bytes error_none{1, 1, 0};
const Bytes error_login{1, 1, 2};
const Bytes error_rpc{1, 1, 9};

// Sends the requests, then a cut RPC as an end marker (its ERROR is sent
// from the same command phase, after the answers to everything before it)
// and expects exactly the given answers before the marker's.
void expect_answers(Test_Client& client, const std::vector<Bytes>& requests, const std::vector<Bytes>& expected,
                    const std::string& what) {
    client.clear_messages();
    for (const Bytes& request : requests) client.send_raw(request);
    client.send_raw({9});
    std::vector<Bytes> want = expected;
    want.push_back(error_rpc);
    client.wait_for([&](const std::vector<Bytes>& got) { return got.size() >= want.size() && got.back() == error_rpc; });
    client.pump(std::chrono::milliseconds(100));
    EXPECT_EQ(client.messages(), want) << what;
}

// Logs in and waits for the reply (and, after OK, the messages that follow it
// in the same frame).
test::Login_Reply log_in(Test_Client& client, const std::string& name) {
    return test::await_login(client, name, std::chrono::milliseconds(200));
}

// Bytes of every request's arguments after its id, by the protocol's table;
// the proposal's with an empty terms array (liege, vassal, count, supersedes).
constexpr size_t REQUEST_ARGUMENT_BYTES[39] = {
    0,   // NONE
    8,   // ACCEPT_PLAYER_CONTRACT
    41,  // ASK_ORDER
    41,  // BID_ORDER
    8,   // BREAK_PLAYER_CONTRACT
    33,  // CANCEL_ORDER
    30,  // CRAFT_ORDER
    0,   // DEBUG_CLEAR_WORLD
    16,  // DEBUG_SET_WORLD_CLOCK
    24,  // DESUBSCRIBE_FROM_EXCHANGE
    33,  // EXCHANGE_DEPOSIT
    33,  // EXCHANGE_WITHDRAW
    32,  // GATHER
    24,  // GET_ASK_ORDERS
    24,  // GET_BID_ORDERS
    0,   // GET_ECONOMY_SNAPSHOT
    24,  // GET_EXCHANGE_ITEMS
    0,   // GET_PLAYER_TIMETABLE
    24,  // GET_TRANSACTIONS
    32,  // PROPOSE_PLAYER_CONTRACT
    32,  // REAP_WHEATS
    8,   // REJECT_PLAYER_CONTRACT
    32,  // REMOVE_CRAFT_ORDER
    8,   // SAVE_CAMERA_POSITION
    8,   // SELECT_HUNT_TARGET
    24,  // SELECT_ORE
    24,  // SELECT_TREE
    25,  // SET_PLAYER_TIMETABLE
    16,  // SPAWN_BED
    16,  // SPAWN_ELF
    17,  // SPAWN_ENTITY
    16,  // SPAWN_EXCHANGE
    32,  // SPAWN_STOCKPILE
    16,  // SPAWN_WALL
    32,  // SPAWN_WHEATS
    17,  // SPAWN_WORKSHOP
    16,  // SUBSCRIBE_CHUNK
    24,  // SUBSCRIBE_TO_EXCHANGE
    16,  // UNSUBSCRIBE_CHUNK
};
constexpr u16 REQUEST_ID_LAST = 38;
constexpr u16 DEBUG_CLEAR_WORLD_ID = 7;

// A request of the given id whose arguments are `bytes` bytes long, every
// argument byte 0xFF: ids no object has, NaN floats, tiles and keys (-1, -1),
// a count of -1 (which a counted array refuses).
Bytes request_of(u16 id, size_t bytes) {
    Bytes request{9, static_cast<u8>(id & 0xFF), static_cast<u8>(id >> 8)};
    request.resize(3 + bytes, 0xFF);
    return request;
}

class NetworkBlackbox : public test::Shared_Server_Suite<NetworkBlackbox> {};

TEST_F(NetworkBlackbox, EmptyPayloadGetsErrorWithTypeNone) {
    Test_Client client;
    client.drop_type(group_stats_type);
    client.drop_chunk_contents();
    client.drop_rpc_event(camera_position_event);
    ASSERT_TRUE(client.connect(server_->port()));
    client.send_raw({});
    ASSERT_TRUE(client.wait_for_count(1));
    client.pump(std::chrono::milliseconds(200));
    ASSERT_EQ(client.messages().size(), 1u);
    EXPECT_EQ(client.messages()[0], error_none);
    EXPECT_TRUE(server_->saw("[Warning] [Network] Dropping malformed network packet."));
}

TEST_F(NetworkBlackbox, CutRequestsAreAnsweredOrDroppedByType) {
    Test_Client client;
    client.drop_type(group_stats_type);
    client.drop_chunk_contents();
    client.drop_rpc_event(camera_position_event);
    ASSERT_TRUE(client.connect(server_->port()));
    struct Case {
        Bytes request;
        std::vector<Bytes> answer;
    };
    const std::vector<Case> cases = {
        {{9}, {error_rpc}},                                    // RPC without its id
        {{9, 1}, {error_rpc}},                                 // half an id
        {{2}, {error_login}},                                  // login without its name
        {{2, 5, 0, 0, 0, 0, 0, 0, 0, 'a'}, {error_login}},     // name shorter than its count
        {{2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {error_login}},  // negative count
        {{4}, {}},                                             // replication without operation
        {{4, 2}, {}},                                          // update without object type
        {{4, 1}, {}},
        {{4, 2, 5}, {}},
        {{7, 1, 2, 3}, {}},                                    // short debug query
    };
    for (const Case& c : cases) {
        expect_answers(client, {c.request}, c.answer,
                       "type " + std::to_string(c.request[0]) + ", " + std::to_string(c.request.size()) + " bytes");
    }
    for (const char* line : {"[Warning] [Network] Malformed RPC request.",
                             "[Warning] [Network] Dropped malformed packet of type RPC.",
                             "[Warning] [Network] Malformed LOGIN_REQUEST request.",
                             "[Warning] [Network] Dropped malformed packet of type LOGIN_REQUEST.",
                             "[Warning] [Network] Dropped malformed packet of type REPLICATION.",
                             "[Warning] [Network] Dropped malformed packet of type DEBUG_QUERY_GAME_STATE."}) {
        EXPECT_TRUE(server_->saw(line)) << line;
    }
}

TEST_F(NetworkBlackbox, IgnoredTypesGetNothing) {
    Test_Client client;
    client.drop_type(group_stats_type);
    client.drop_chunk_contents();
    client.drop_rpc_event(camera_position_event);
    ASSERT_TRUE(client.connect(server_->port()));
    expect_answers(client, {{0}, {1, 1, 0}, {3, 1}, {5, 1, 2}, {6}, {8}, {10, 15, 0}, {200}, {11}}, {}, "ignored");
}

TEST_F(NetworkBlackbox, RpcHeadChecksIdBeforeAuthentication) {
    Test_Client client;
    client.drop_type(group_stats_type);
    client.drop_chunk_contents();
    client.drop_rpc_event(camera_position_event);
    ASSERT_TRUE(client.connect(server_->port()));
    // Well-formed requests of a peer that never logged in: no answer.
    Bytes subscribe{9, 36, 0};
    subscribe.resize(3 + 16);
    expect_answers(client, {subscribe, {9, 39, 0}}, {}, "unauthenticated");
    EXPECT_TRUE(server_->saw("[Info] [Warning] Dropping unauthenticated RPC."));

    ASSERT_EQ(log_in(client, "rpc-tester").result, 1);
    // Logged in: an unknown id is ignored even with bytes after it; a known
    // id with cut arguments is malformed; a whole one is taken silently.
    expect_answers(client, {{9, 39, 0, 1, 2, 3}, {9, 0, 0}}, {}, "unknown ids");
    Bytes wall{9, 33, 0};
    wall.resize(3 + 15);
    expect_answers(client, {wall}, {error_rpc}, "cut wall");
    wall.resize(3 + 16);
    expect_answers(client, {wall}, {}, "whole wall");
    // A contract proposal whose terms run past the payload.
    Bytes proposal{9, 19, 0};
    proposal.resize(3 + 16);
    proposal.push_back(1);
    proposal.resize(proposal.size() + 7);
    expect_answers(client, {proposal}, {error_rpc}, "cut proposal");
}

// Every request of a logged-in player, one byte short, gets exactly the
// 3-byte ERROR; whole, or with bytes after it, it gets no ERROR. The
// proposal's count is 0 (all-0xFF would be -1, refused) and the world-clock
// request carries NaN (refused by its handler), DEBUG_CLEAR_WORLD is left
// out: the debug switch is off here, so it would only be refused.
TEST_F(NetworkBlackbox, EveryRequestCutByOneByteIsMalformedAndWholeIsTaken) {
    Test_Client client;
    client.drop_type(group_stats_type);
    client.drop_chunk_contents();
    client.drop_rpc_event(camera_position_event);
    ASSERT_TRUE(client.connect(server_->port()));
    ASSERT_EQ(log_in(client, "framing-tester").result, 1);
    constexpr size_t proposal_count_at = 3 + 16;
    for (u16 id = 1; id <= REQUEST_ID_LAST; ++id) {
        if (id == DEBUG_CLEAR_WORLD_ID) continue;
        Bytes whole = request_of(id, REQUEST_ARGUMENT_BYTES[id]);
        if (id == 19) std::fill(whole.begin() + proposal_count_at, whole.begin() + proposal_count_at + 8, 0);
        Bytes cut = whole;
        cut.pop_back();
        Bytes trailing = whole;
        trailing.insert(trailing.end(), {1, 2, 3});
        // The requests' own answers (queries on a missing exchange get none;
        // the timetable and economy queries answer) are not what this test
        // looks at: only that no ERROR comes for the whole forms.
        client.clear_messages();
        client.send_raw(whole);
        client.send_raw(trailing);
        client.send_raw(cut);
        client.send_raw({9});
        ASSERT_TRUE(client.wait_for([&](const std::vector<Bytes>& got) {
            return std::count(got.begin(), got.end(), error_rpc) >= 2;
        })) << "request " << id;
        client.pump(std::chrono::milliseconds(50));
        EXPECT_EQ(std::count(client.messages().begin(), client.messages().end(), error_rpc), 2) << "request " << id;
    }
}

// The timetable query and command answer in order with the revisions; an
// exchange command on a missing exchange answers INVALID_REQUEST; a NaN
// camera is refused; the debug clock is refused with the switch off.
TEST_F(NetworkBlackbox, TimetableAndExchangeAnswers) {
    Test_Client client;
    client.drop_type(group_stats_type);
    client.drop_chunk_contents();
    client.drop_rpc_event(camera_position_event);
    ASSERT_TRUE(client.connect(server_->port()));
    ASSERT_EQ(log_in(client, "answers-tester").result, 1);
    const auto rpc_events = [](const std::vector<Bytes>& got) {
        std::vector<Bytes> events;
        for (const Bytes& m : got) {
            if (m.size() >= 3 && m[0] == 10 && m[1] != 15) events.push_back(m);  // not the clock
        }
        return events;
    };
    const auto revision_of = [](const Bytes& result) {
        u64 revision = 0;
        std::memcpy(&revision, result.data() + 4, sizeof(revision));
        return revision;
    };
    constexpr size_t timetable_snapshot_bytes = 3 + 46;
    constexpr size_t update_result_bytes = 3 + 1 + 8;

    Bytes valid{9, 27, 0, 1};
    valid.resize(3 + 25, 4);  // version 1, every hour WORK
    Bytes invalid = valid;
    invalid[3] = 2;
    Bytes bid = request_of(3, REQUEST_ARGUMENT_BYTES[3]);
    std::fill(bid.begin() + 3, bid.begin() + 3 + 24, 0);  // tile (0, 0), exchange 0
    client.clear_messages();
    for (const Bytes& request : {Bytes{9, 17, 0}, valid, invalid, bid}) client.send_raw(request);
    // Command results leave in the drain, after every request of the frame.
    ASSERT_TRUE(client.wait_for([&](const std::vector<Bytes>& got) { return rpc_events(got).size() >= 5; }));
    client.pump(std::chrono::milliseconds(100));
    const std::vector<Bytes> events = rpc_events(client.messages());
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0][1], 12);
    EXPECT_EQ(events[0].size(), timetable_snapshot_bytes);
    u64 revision = 0;
    std::memcpy(&revision, events[0].data() + 3 + 25 + 8 + 4 + 1, sizeof(revision));
    ASSERT_EQ(events[1].size(), update_result_bytes);
    EXPECT_EQ(events[1][1], 13);
    EXPECT_EQ(events[1][3], 1);  // OK
    EXPECT_EQ(revision_of(events[1]), revision + 1);
    EXPECT_EQ(events[2][1], 12);  // the new timetable
    EXPECT_EQ(events[2][4], 4);
    EXPECT_EQ(events[3][1], 13);
    EXPECT_EQ(events[3][3], 2);  // INVALID_TIMETABLE, revision unchanged
    EXPECT_EQ(revision_of(events[3]), revision + 1);
    Bytes refused{10, 6, 0};
    refused.resize(3 + 24, 0);
    refused.push_back(1);
    EXPECT_EQ(events[4], refused);

    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    Bytes camera{9, 23, 0};
    camera.resize(3 + 8);
    std::memcpy(camera.data() + 3, &nan, sizeof(nan));
    Bytes clock = request_of(8, 16);
    std::fill(clock.begin() + 3, clock.end(), 0);
    expect_answers(client, {camera, clock}, {}, "camera and clock");
    EXPECT_TRUE(server_->saw("Refused camera position"));
    EXPECT_TRUE(server_->saw("Refused debug request DEBUG_SET_WORLD_CLOCK from player"));
}

TEST_F(NetworkBlackbox, DebugQueryRefusedWithoutTheSwitch) {
    Test_Client client;
    client.drop_type(group_stats_type);
    client.drop_chunk_contents();
    client.drop_rpc_event(camera_position_event);
    ASSERT_TRUE(client.connect(server_->port()));
    ASSERT_EQ(log_in(client, "debug-tester").result, 1);
    Bytes query{7};
    query.resize(41);
    expect_answers(client, {query}, {}, "switch off");
    EXPECT_TRUE(server_->saw("Refused debug game-state query from player"));
}

// The statistics broadcast reaches logged-in players only: the type, the
// group count, then 32 bytes per group.
TEST_F(NetworkBlackbox, GroupStatsReachOnlyLoggedInPlayers) {
    Test_Client watcher;
    Test_Client stranger;
    ASSERT_TRUE(watcher.connect(server_->port()));
    ASSERT_TRUE(stranger.connect(server_->port()));
    watcher.send_login("stats-watcher");
    const auto is_stats = [](const Bytes& m) { return !m.empty() && m[0] == group_stats_type; };
    ASSERT_TRUE(watcher.wait_for([&](const std::vector<Bytes>& got) {
        return std::count_if(got.begin(), got.end(), is_stats) >= 3;
    }));
    // The last one: the watcher's home chunk may have joined a group by now.
    const Bytes stats = *std::find_if(watcher.messages().rbegin(), watcher.messages().rend(), is_stats);
    ASSERT_GE(stats.size(), 9u);
    s64 groups = 0;
    std::memcpy(&groups, stats.data() + 1, sizeof(groups));
    ASSERT_EQ(stats.size(), 9u + 32u * static_cast<size_t>(groups));
    for (s64 g = 0; g < groups; ++g) {
        s64 fields[4] = {};
        std::memcpy(fields, stats.data() + 9 + 32 * g, sizeof(fields));
        EXPECT_GE(fields[0], 1);  // group ids are 1 to 8
        EXPECT_LE(fields[0], 8);
        EXPECT_GE(fields[1], 1);  // a group in use owns chunks
        EXPECT_GE(fields[2], 0);
        EXPECT_GE(fields[3], 0);
    }
    stranger.pump(std::chrono::milliseconds(300));
    EXPECT_EQ(test::find_message(stranger.messages(), is_stats), -1);
}

// With the switch on, a logged-in player gets the 4993-byte snapshot; a peer
// without a player still gets nothing.
TEST(NetworkDebugBlackbox, DebugQueryAnsweredForLoggedInPlayersWithTheSwitch) {
    test::Running_Server server(Blackbox_Environment{{"TAMRIK_DEBUG_REQUESTS", "1"}});
    Bytes query{7};
    query.resize(41);
    Test_Client stranger;
    stranger.drop_type(group_stats_type);
    stranger.drop_chunk_contents();
    stranger.drop_rpc_event(camera_position_event);
    ASSERT_TRUE(stranger.connect(server.port()));
    expect_answers(stranger, {query}, {}, "stranger");

    // From the address the connection lines below name.
    Test_Client player("127.0.0.1");
    player.drop_type(group_stats_type);
    player.drop_chunk_contents();
    player.drop_rpc_event(camera_position_event);
    ASSERT_TRUE(player.connect(server.port()));
    ASSERT_EQ(log_in(player, "debugger").result, 1);
    Bytes snapshot(4993, 0);
    snapshot[0] = 8;
    expect_answers(player, {query}, {snapshot}, "snapshot of an empty world");
    ASSERT_TRUE(player.disconnect());
    ASSERT_TRUE(server.saw("debugger disconnected."));
    const Blackbox_Result result = server.stop();
    EXPECT_EQ(result.exit_code, 0);

    // The connection lines go to the session log only.
    const std::string log = test::single_session_log(server.process().root());
    EXPECT_NE(log.find("] CONNECT peer=(127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("] DISCONNECT peer=(127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(result.out.find("CONNECT peer="), std::string::npos);
    // The packet trace is off in this build.
    EXPECT_EQ(log.find(" packet="), std::string::npos);
}

}  // namespace
}  // namespace tamrik
