// Per-connection limits with a real ENet client host on loopback and two
// clients: the warning budget (burst, rate, the count of what was held
// back), and the login grace (a peer that never logged in is disconnected,
// a logged-in one never), with the server's time set by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/definitions.h"
#include "game/player.h"
#include "server/adapters/login.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/peer_limits.h"
#include "server/runtime_state.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/loopback_host.h"

namespace tamrik {
namespace {

TEST(PeerWarningBudget, BurstThenRateAndEveryHeldLineCounted) {
    PeerWarningBudget budget = peer_warning_budget_start(100.0);
    s64 written = 0;
    for (int i = 0; i < 1000; ++i) written += peer_warning_budget_take(budget, 100.0) ? 1 : 0;
    EXPECT_EQ(written, static_cast<s64>(PEER_WARNING_BURST_LINES));
    EXPECT_EQ(budget.suppressed, 1000 - written);

    // The allowance comes back at the rate, never above the burst.
    struct Step {
        f64 at;
        s64 lines_allowed;
    };
    const std::vector<Step> steps = {
        {100.5, static_cast<s64>(0.5 * PEER_WARNING_LINES_PER_SECOND)},
        {100.5, 0},
        {101.5, static_cast<s64>(PEER_WARNING_LINES_PER_SECOND)},
        {1000.0, static_cast<s64>(PEER_WARNING_BURST_LINES)},
    };
    for (const Step& step : steps) {
        s64 allowed = 0;
        while (peer_warning_budget_take(budget, step.at)) allowed += 1;
        EXPECT_EQ(allowed, step.lines_allowed) << step.at;
    }
    // A clock that goes back takes nothing away.
    PeerWarningBudget fresh = peer_warning_budget_start(50.0);
    EXPECT_TRUE(peer_warning_budget_take(fresh, 40.0));
    EXPECT_EQ(fresh.suppressed, 0);
}

// A loopback round trip, with room for a loaded machine.
constexpr auto NETWORK_TIMEOUT = std::chrono::seconds(2);

// A server host on a free loopback port, standing in for the client host,
// whose events go through the intake, and clients that connect to it.
class PeerLimits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loopback_.open(PEER_SLOTS, [](ENetEvent& event) { process_network(event); }));
        host_ = loopback_.host();
        saved_time_ = server_state.server_time;
        server_state.server_time = start_time;
        deinit_authoritative_players();
    }
    void TearDown() override {
        if (host_ != nullptr) release_peer_player_ids(host_);
        loopback_.close();
        server_state.server_time = saved_time_;
        deinit_authoritative_players();
    }

    bool pump_until(const std::function<bool()>& done) { return loopback_.pump_until(done, NETWORK_TIMEOUT); }

    // Connects a new client; the server-side peer of its connection.
    ENetPeer* connect_client() { return loopback_.connect(NETWORK_TIMEOUT).server_side; }

    bool client_connected(size_t client) { return loopback_.client(client).connected; }
    u32 client_disconnect_data(size_t client) { return loopback_.client(client).disconnect_data; }

    static constexpr size_t PEER_SLOTS = 4;
    static constexpr f64 start_time = 1000.0;
    test::LoopbackHost loopback_;
    ENetHost* host_ = nullptr;
    f64 saved_time_ = 0.0;
};

TEST_F(PeerLimits, WarningsPastTheBudgetAreCountedAndReportedWhenThePeerLeaves) {
    test::LogCapture capture;
    ENetPeer* noisy = connect_client();
    ENetPeer* quiet = connect_client();
    ASSERT_NE(noisy, nullptr);
    ASSERT_NE(quiet, nullptr);
    s64 written = 0;
    for (int i = 0; i < 200; ++i) written += peer_warning_allowed(noisy) ? 1 : 0;
    EXPECT_EQ(written, static_cast<s64>(PEER_WARNING_BURST_LINES));
    // Budgets are per connection, and peers outside the host have none.
    EXPECT_TRUE(peer_warning_allowed(quiet));
    ENetPeer stranger{};
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(peer_warning_allowed(&stranger));

    // The check once per interval reports and restarts the count.
    peer_limits_update(host_, start_time + PEER_LIMITS_CHECK_INTERVAL_SECONDS);
    const std::string port = std::to_string(noisy->address.port);
    EXPECT_TRUE(capture.contains("Suppressed 136 warning lines about requests from 127.0.0.1:" + port + "."));
    capture.clear();
    for (int i = 0; i < 5; ++i) (void)peer_warning_allowed(noisy);  // still spent: held back
    peer_limits_update(host_, start_time + PEER_LIMITS_CHECK_INTERVAL_SECONDS + 0.5);  // within the interval
    EXPECT_FALSE(capture.contains("Suppressed"));

    // The disconnect event reports the rest; a new connection in the slot starts afresh.
    enet_peer_disconnect(noisy, 0);
    ASSERT_TRUE(pump_until([&] { return noisy->state == ENET_PEER_STATE_DISCONNECTED; }));
    EXPECT_TRUE(capture.contains("Suppressed 5 warning lines about requests from 127.0.0.1:" + port + "."));
    EXPECT_EQ(peer_limits_tracked_count(host_), 1);
}

TEST_F(PeerLimits, PeersThatDoNotLogInWithinTheGraceAreDisconnected) {
    test::LogCapture capture;
    ENetPeer* idle = connect_client();
    ENetPeer* player = connect_client();
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(player, nullptr);
    player->data = new player_id{42};  // what a full login leaves on the peer
    EXPECT_EQ(peer_limits_tracked_count(host_), 2);

    peer_limits_update(host_, start_time + PEER_LOGIN_GRACE_SECONDS - PEER_LIMITS_CHECK_INTERVAL_SECONDS);
    EXPECT_EQ(idle->state, ENET_PEER_STATE_CONNECTED);

    const std::string port = std::to_string(idle->address.port);
    peer_limits_update(host_, start_time + PEER_LOGIN_GRACE_SECONDS);
    // The slot is free at once; the logout ran as on a disconnect event.
    EXPECT_EQ(idle->state, ENET_PEER_STATE_DISCONNECTED);
    EXPECT_EQ(player->state, ENET_PEER_STATE_CONNECTED);
    EXPECT_TRUE(capture.contains("Disconnecting 127.0.0.1:" + port + ": no login within 10 s of connecting."));
    EXPECT_TRUE(capture.contains("player disconnected before logging in"));
    EXPECT_EQ(peer_limits_tracked_count(host_), 1);
    // The client hears of it, with the reason's data.
    ASSERT_TRUE(pump_until([&] { return !client_connected(0); }));
    EXPECT_EQ(client_disconnect_data(0), PEER_LOGIN_TIMEOUT_DISCONNECT_DATA);

    // A logged-in peer stays however long it has been connected.
    peer_limits_update(host_, start_time + 100 * PEER_LOGIN_GRACE_SECONDS);
    EXPECT_EQ(player->state, ENET_PEER_STATE_CONNECTED);
    EXPECT_TRUE(client_connected(1));
}

}  // namespace
}  // namespace tamrik
