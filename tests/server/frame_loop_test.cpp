// The frame loop driven by a scripted clock, without network host or
// database: timing and clamping, the replication cadence, the heartbeat, the
// world-clock schedule and the finish phase's reports.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "engine/definitions.h"
#include "engine/timing.h"
#include "game/player.h"
#include "server/adapters/network_intake.h"
#include "server/runtime.h"
#include "server/runtime_state.h"
#include "server/adapters/world_clock_sync.h"
#include "server/adapters/login.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

// Each frame reads the clock twice: when it begins and when it finishes.
std::deque<f64> scripted_times;
f64 last_scripted_time = 0.0;

f64 scripted_clock() {
    if (!scripted_times.empty()) {
        last_scripted_time = scripted_times.front();
        scripted_times.pop_front();
    }
    return last_scripted_time;
}

class FrameLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_frame_state_reset_for_testing();
        metrics_reset_for_testing();
        saved_clock_ = server_frame_clock;
        server_frame_clock = scripted_clock;
        scripted_times.clear();
        last_scripted_time = 0.0;
        previous_ = 0.0;
    }
    void TearDown() override {
        server_frame_clock = saved_clock_;
        server_frame_state_reset_for_testing();
        metrics_reset_for_testing();
    }

    // One whole frame that begins `raw` seconds after the previous one and
    // lasts `length` seconds by the frame clock.
    void run_frame(f64 raw, f64 length = 0.0) {
        const f64 begin = previous_ + raw;
        scripted_times = {begin, begin + length};
        server_run_frame(&previous_);
    }

    bool logged(const std::string& line) { return captured_.has_line(line); }
    bool logged_containing(const std::string& text) { return captured_.contains(text); }

    test::LogCapture captured_{test::LogCaptureScope::CONSOLE};
    Server_Clock_Proc saved_clock_ = nullptr;
    f64 previous_ = 0.0;
};

// A long frame is simulated as 0.25 s; the server time keeps all of it.
TEST_F(FrameLoopTest, LongFrameIsClampedButServerTimeKeepsItAll) {
    run_frame(0.5);
    EXPECT_DOUBLE_EQ(server_state.raw_frame_dt, 0.5);
    EXPECT_DOUBLE_EQ(server_state.frame_dt, 0.25);
    EXPECT_DOUBLE_EQ(server_state.server_time, 0.5);
    EXPECT_DOUBLE_EQ(server_state.world_clock.elapsed_game_seconds, WORLD_CLOCK_INITIAL_ELAPSED_GAME_SECONDS + 15.0);
    // 0.25 went into the accumulator and one replication pass took 0.1.
    EXPECT_DOUBLE_EQ(server_state.replication_accumulator, 0.15);
    EXPECT_EQ(previous_, 0.5);
    EXPECT_EQ(server_state.frame_counter, 1u);
}

// Replication runs only above one interval, at most once per frame, and the
// surplus carries over to the next frames.
TEST_F(FrameLoopTest, ReplicationAccumulatorCadence) {
    struct Step {
        f64 raw;
        f64 accumulator_after;
    };
    const Step steps[] = {
        {0.1, 0.1},    // exactly one interval: no pass
        {0.0, 0.1},    // still not above it
        {0.25, 0.25},  // 0.35: one pass
        {0.25, 0.4},   // 0.5: one pass, not four
        {0.0, 0.3},    // the surplus drains one pass per frame
        {0.0, 0.2},
        {0.0, 0.1},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        run_frame(step.raw);
        EXPECT_NEAR(server_state.replication_accumulator, step.accumulator_after, 1e-9);
    }
    // The first two frames had exactly 0.1 and never replicated.
    server_frame_state_reset_for_testing();
    previous_ = 0.0;
    run_frame(0.1);
    EXPECT_EQ(server_state.replication_accumulator, 0.1);
}

// A frame of 16 ms or more forces the metrics report; a shorter one waits for
// the regular 60-frame spacing.
TEST_F(FrameLoopTest, SlowFrameForcesMetricsReport) {
    EXPECT_TRUE(server_perf_log_frame(16.0));
    EXPECT_FALSE(server_perf_log_frame(15.9));

    run_frame(0.01, 0.0159);
    EXPECT_EQ(last_metrics_report_frame(), 0u);
    EXPECT_FALSE(logged_containing("metrics avg:"));

    run_frame(0.01, 0.016);
    EXPECT_EQ(server_state.frame_counter, 2u);
    EXPECT_EQ(last_metrics_report_frame(), 2u);
    EXPECT_TRUE(logged_containing("[Info] [Perf] metrics avg: "));
    EXPECT_TRUE(logged_containing(":server_receive_frame="));
}

// The heartbeat runs on raw time: clamped frames still reach it after one
// second, and it forces the metrics report.
TEST_F(FrameLoopTest, HeartbeatFollowsRawTime) {
    run_frame(0.6);
    EXPECT_FALSE(logged_containing("heartbeat"));
    run_frame(0.4);  // exactly 1 s: not yet
    EXPECT_FALSE(logged_containing("heartbeat"));
    run_frame(0.6);
    EXPECT_TRUE(logged("[Info] heartbeat frame=2 t=1.6 active_groups=0 chunks=0 players=0 logged_in=0\n"));
    EXPECT_EQ(last_metrics_report_frame(), 3u);
}

TEST_F(FrameLoopTest, UpsLineEveryMillionFrames) {
    server_state.frame_counter = SERVER_UPS_LOG_INTERVAL_FRAMES - 2;
    run_frame(0.25);
    EXPECT_FALSE(logged_containing("ups:"));
    run_frame(0.25);
    EXPECT_EQ(server_state.frame_counter, SERVER_UPS_LOG_INTERVAL_FRAMES);
    EXPECT_TRUE(logged("[Info] ups: 4\n"));
}

// The clock is broadcast once 10 s of server time have passed; without a
// database it is never written.
TEST_F(FrameLoopTest, WorldClockScheduleRunsOnServerTime) {
    for (int i = 0; i < 39; ++i) run_frame(0.25);
    EXPECT_EQ(server_state.last_world_clock_broadcast, 0.0);
    run_frame(0.25);
    EXPECT_DOUBLE_EQ(server_state.last_world_clock_broadcast, 10.0);
    EXPECT_DOUBLE_EQ(server_state.world_clock.elapsed_game_seconds, WORLD_CLOCK_INITIAL_ELAPSED_GAME_SECONDS + 600.0);
    for (int i = 0; i < 100; ++i) run_frame(0.25);
    EXPECT_DOUBLE_EQ(server_state.last_world_clock_broadcast, 30.0);
    EXPECT_EQ(server_state.last_world_clock_persist, 0.0);
    EXPECT_FALSE(persist_world_clock());
    EXPECT_FALSE(logged_containing("World-clock"));
}

TEST(ServerRuntimeState, UnpackPlayerColour) {
    struct Case {
        u32 packed;
        vec3 colour;
    };
    const Case cases[] = {
        {0xFF000000u, {1.0f, 0.0f, 0.0f}},
        {0x000000FFu, {0.0f, 0.0f, 0.0f}},  // the low byte never counts
        {0x336699ABu, {0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f}},
        {0xFFFFFFFFu, {1.0f, 1.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packed);
        const vec3 colour = unpack_player_colour(c.packed);
        EXPECT_EQ(colour.x, c.colour.x);
        EXPECT_EQ(colour.y, c.colour.y);
        EXPECT_EQ(colour.z, c.colour.z);
    }
}

TEST(ServerRuntimeState, RaisingAnIdCounterNeverLowersIt) {
    std::atomic<u64> counter{5};
    server_raise_id_counter(counter, 3);
    EXPECT_EQ(counter.load(), 5u);
    server_raise_id_counter(counter, 4);
    EXPECT_EQ(counter.load(), 5u);
    server_raise_id_counter(counter, 41);
    EXPECT_EQ(counter.load(), 42u);
}

// The world reset clears the world and its queues but leaves the player table
// for the reload with reset, which replaces it from the database.
TEST(ServerRuntimeState, WorldResetKeepsPlayersLoggedOutAndClearsTheWorld) {
    Player player;
    player.id = player_id{5};
    player.logged_in = true;
    store_player(player);
    add_chunk_subscription(player_id{5}, chunk_key{1, 2});
    server_state.block_id_counter.store(100);
    server_state.item_id_counter.store(100);

    reset_world_state();

    const Player* kept = get_player(player_id{5});
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(kept->logged_in);
    EXPECT_TRUE(chunk_subscriptions().empty());
    EXPECT_EQ(server_state.block_id_counter.load(), SERVER_FIRST_ID);
    EXPECT_EQ(server_state.item_id_counter.load(), SERVER_FIRST_ID);
    EXPECT_EQ(logged_in_player_count, 0);
    deinit_authoritative_players();
}

}  // namespace
}  // namespace tamrik
