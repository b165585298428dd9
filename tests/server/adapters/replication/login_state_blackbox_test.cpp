// The initial state of a login against a real server and database: after
// the players and the player's contracts come every stockpile (to the
// newcomer only) and every player's tasks (to everyone logged in), then the
// login reply.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;

constexpr u8 GROUP_STATS_TYPE = 6;
constexpr u8 REPLICATION_TYPE_BYTE = 4;
constexpr u8 UPSERT = 1;
constexpr u8 OBJECT_STOCKPILE = 8;
constexpr u8 OBJECT_TASK = 9;
constexpr u16 EVENT_PLAYER_CONTRACT_SNAPSHOT = 8;
constexpr u16 RPC_SPAWN_STOCKPILE = 32;
constexpr u16 RPC_SPAWN_WALL = 33;
// Pumps of 100 ms after the requests, before the second login.
constexpr int POST_REQUEST_PUMPS = 10;

bool is_upsert_of(const Bytes& m, u8 object) {
    return m.size() >= 3 && m[0] == REPLICATION_TYPE_BYTE && m[1] == UPSERT && m[2] == object;
}

Bytes tile_bytes(std::initializer_list<s64> coordinates) {
    Bytes bytes;
    for (const s64 value : coordinates) {
        const auto* raw = reinterpret_cast<const u8*>(&value);
        bytes.insert(bytes.end(), raw, raw + sizeof(value));
    }
    return bytes;
}

bool login(Test_Client& client, const std::string& name) {
    client.send_login(name);
    return client.wait_for([](const std::vector<Bytes>& got) {
        return test::find_message(got, [](const Bytes& m) { return test::decode_login_reply(m).has_value(); }) >= 0;
    });
}

TEST(LoginStateBlackbox, PlayersContractsStockpilesTasksThenTheReply) {
    test::Running_Server server;
    Test_Client alice;
    alice.drop_type(GROUP_STATS_TYPE);
    ASSERT_TRUE(alice.connect(server.port()));
    ASSERT_TRUE(login(alice, "alice"));
    // Work requests look only in chunks whose generation is done.
    ASSERT_TRUE(server.saw("gen-complete: chunk (20, 0) done"));

    // A stockpile and walls to build in alice's home chunk (the camera's
    // chunk); a wall whose tile is taken is refused, the others get their
    // construction tasks.
    alice.send_rpc(RPC_SPAWN_STOCKPILE, tile_bytes({642, 2, 645, 4}));
    for (const s64 x : {650, 652, 654, 656, 658}) alice.send_rpc(RPC_SPAWN_WALL, tile_bytes({x, 24}));
    // Nothing answers these requests: give the command phase time to run them.
    for (int pause = 0; pause < POST_REQUEST_PUMPS; ++pause) {
        alice.pump(std::chrono::milliseconds(100));
        server.process().read_available_output();
    }
    alice.clear_messages();

    Test_Client bob;
    bob.drop_type(GROUP_STATS_TYPE);
    ASSERT_TRUE(bob.connect(server.port()));
    ASSERT_TRUE(login(bob, "bob"));
    const std::vector<Bytes>& got = bob.messages();
    const long reply_at =
        test::find_message(got, [](const Bytes& m) { return test::decode_login_reply(m).has_value(); });
    ASSERT_GE(reply_at, 0);

    // Before the reply, in blocks: players, the contract snapshot,
    // stockpiles, tasks.
    size_t i = 0;
    const size_t reply = static_cast<size_t>(reply_at);
    while (i < reply && test::decode_player_upsert(got[i]).has_value()) ++i;
    EXPECT_GE(i, 2u);  // at least alice and bob
    ASSERT_LT(i, reply);
    const auto snapshot = test::decode_rpc_event(got[i]);
    ASSERT_TRUE(snapshot.has_value()) << "message " << i;
    EXPECT_EQ(snapshot->id, EVENT_PLAYER_CONTRACT_SNAPSHOT);
    ++i;
    long long stockpile_upserts = 0;
    while (i < reply && is_upsert_of(got[i], OBJECT_STOCKPILE)) {
        ++stockpile_upserts;
        ++i;
    }
    EXPECT_EQ(stockpile_upserts, 1);
    long long task_upserts = 0;
    while (i < reply && is_upsert_of(got[i], OBJECT_TASK)) {
        ++task_upserts;
        ++i;
    }
    EXPECT_GE(task_upserts, 1);
    std::string kinds;
    for (const Bytes& m : got) kinds += std::to_string(m.at(0)) + "/" + std::to_string(m.size() > 2 ? m[2] : 0) + " ";
    EXPECT_EQ(i, reply) << "an unexpected message before the reply: " << kinds;

    // Alice, already logged in, gets every task again, and no stockpile.
    ASSERT_TRUE(alice.wait_for([&](const std::vector<Bytes>& mine) {
        long long n = 0;
        for (const Bytes& m : mine) n += is_upsert_of(m, OBJECT_TASK) ? 1 : 0;
        return n >= task_upserts;
    }));
    for (const Bytes& m : alice.messages()) EXPECT_FALSE(is_upsert_of(m, OBJECT_STOCKPILE));

    test::stop_cleanly(server, "login state");
}

}  // namespace
}  // namespace tamrik
