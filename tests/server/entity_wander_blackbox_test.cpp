// Wild animals live in the real server: two players log in, the cows and
// pigs generated in their home chunks wander for a minute on the group
// threads, and after a clean stop their stored rows show positions that no
// generation gives (a new animal stands on a tile's centre; one that walked
// ends near a tile's corner).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Test_Client;

// The 10 Hz statistics broadcast every logged-in player receives.
constexpr u8 group_stats_type = 6;
constexpr u8 RESULT_OK = 1;
// How long the animals wander.
constexpr auto WANDER_TIME = std::chrono::seconds(60);
constexpr auto PUMP_SLICE = std::chrono::milliseconds(100);
// Bit 62 marks world-generated ids.
constexpr long long WORLD_GENERATED_ID_BIT = 1LL << 62;

const std::string CREATURE_ROWS = "FROM entities WHERE (id & " + std::to_string(WORLD_GENERATED_ID_BIT) +
                                  ") <> 0 AND NOT deleted";
// A tile's centre lies 16 world units into a tile of 32 on both axes.
const std::string OFF_CENTRE = " AND (mod(x::numeric + 16, 32) <> 0 OR mod(y::numeric + 16, 32) <> 0)";

TEST(EntityWanderBlackbox, AnimalsOfTheHomeChunksWanderAndTheirRowsShowIt) {
    test::Running_Server server;
    Test_Client alice;
    Test_Client bob;
    for (Test_Client* client : {&alice, &bob}) {
        client->drop_type(group_stats_type);
        client->drop_chunk_contents();
        ASSERT_TRUE(client->connect(server.port()));
    }
    for (const auto& [client, name] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}}) {
        client->send_login(name);
        ASSERT_TRUE(client->wait_for([](const std::vector<test::Bytes>& got) {
            const long at =
                test::find_message(got, [](const test::Bytes& m) { return test::decode_login_reply(m).has_value(); });
            return at >= 0 && test::decode_login_reply(got[static_cast<size_t>(at)])->result == RESULT_OK;
        })) << name;
    }
    EXPECT_TRUE(server.saw("done (1 players)"));

    const auto end = std::chrono::steady_clock::now() + WANDER_TIME;
    while (std::chrono::steady_clock::now() < end) {
        alice.pump(PUMP_SLICE);
        bob.pump(PUMP_SLICE);
        // A full output pipe would stall the server's log writer.
        server.process().read_available_output();
    }

    test::stop_cleanly(server, "after the minute");

    const long long stored = server.query_number("SELECT count(*) " + CREATURE_ROWS);
    const long long moved = server.query_number("SELECT count(*) " + CREATURE_ROWS + OFF_CENTRE);
    std::printf("wild animals stored: %lld, away from their generated tile centres: %lld\n", stored, moved);
    EXPECT_GT(stored, 0);
    EXPECT_GT(moved, 0);
}

}  // namespace
}  // namespace tamrik
