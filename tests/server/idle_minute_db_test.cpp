// An idle minute of the frame loop, in process, on the scripted frame clock
// and a real PostgreSQL in pipeline mode as the server runs it: a heartbeat
// every second of server time whatever the frame lengths, the clock row
// written through the pipeline every 30 s of server time, 60 game seconds per
// second, and no error line. The wall-clock minute of the real binary
// (startup_soak_blackbox_test.cpp) only reports what it saw.

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "engine/definitions.h"
#include "engine/timing.h"
#include "game/player.h"
#include "game/world/home_claims.h"
#include "game/world_clock.h"
#include "server/adapters/login.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "server/runtime.h"
#include "server/runtime_state.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

// Frame lengths of an idle server: the receive phase waits up to 10 ms for
// the network, the rest of the frame adds a little, and now and then a
// loaded machine stalls one frame (still below the 0.25 s clamp, so every
// second of server time is a minute of game time).
constexpr f64 IDLE_FRAME_SECONDS[] = {0.010, 0.011, 0.010, 0.013, 0.010, 0.017, 0.010, 0.012};
constexpr f64 STALLED_FRAME_SECONDS = 0.2;
constexpr s64 STALL_EVERY_FRAMES = 997;
constexpr f64 LONGEST_FRAME_SECONDS = STALLED_FRAME_SECONDS;
constexpr f64 IDLE_SECONDS = 61.0;  // past the second clock write at 60 s
// Float noise of summed frame lengths, and of the game clock summed from them.
constexpr f64 TIME_EPSILON = 1e-9;
constexpr f64 GAME_TIME_EPSILON = 1e-6;
// Log lines and the row carry times in the float text form: six digits
// after the point.
constexpr f64 TEXT_EPSILON = 1e-6;
constexpr std::string_view HEARTBEAT_PREFIX = "[Info] heartbeat frame=";

f64 scripted_now = 0.0;
f64 scripted_clock() { return scripted_now; }

f64 frame_length(s64 frame) {
    if (frame % STALL_EVERY_FRAMES == STALL_EVERY_FRAMES - 1) return STALLED_FRAME_SECONDS;
    return IDLE_FRAME_SECONDS[frame % static_cast<s64>(std::size(IDLE_FRAME_SECONDS))];
}

// The t= field of a heartbeat line.
f64 heartbeat_time(const std::string& line) {
    const std::size_t at = line.find(" t=");
    EXPECT_NE(at, std::string::npos) << line;
    return at == std::string::npos ? -1.0 : std::stod(line.substr(at + 3));
}

class ServerIdleMinute : public ::testing::Test {
protected:
    void SetUp() override {
        clear_runtime();
        server_frame_state_reset_for_testing();
        metrics_reset_for_testing();
        saved_clock_ = server_frame_clock;
        server_frame_clock = scripted_clock;
        scripted_now = 0.0;
    }
    void TearDown() override {
        if (server_db.pipeline_active) (void)db_async_shutdown(server_db);
        db_disconnect(server_db);
        server_frame_clock = saved_clock_;
        server_frame_state_reset_for_testing();
        metrics_reset_for_testing();
        clear_runtime();
    }
    static void clear_runtime() {
        deinit_authoritative_players();
        reset_home_chunk_claims();
        clear_pending_starter_states();
    }

    test::TestDatabase database_;
    test::LogCapture console_{test::LogCaptureScope::CONSOLE};
    Server_Clock_Proc saved_clock_ = nullptr;
};

TEST_F(ServerIdleMinute, HeartbeatEverySecondClockRowOnScheduleNoErrorLine) {
    // The database part of start-up, as init runs it.
    ASSERT_TRUE(db_connect(server_db, database_.url().c_str()).ok);
    persistence_flush_install(server_db);
    ASSERT_TRUE(run_migrations(server_db).ok);
    ASSERT_TRUE(load_persistent_server_state(false));
    ASSERT_TRUE(db_async_start(server_db));
    const f64 loaded_clock = server_state.world_clock.elapsed_game_seconds;
    test::RawConnection rows(database_.url());
    auto stored_clock = [&] { return std::stod(rows.scalar("SELECT elapsed_game_seconds FROM world_clock")); };

    struct ClockWrite {
        f64 server_time;
        f64 written;
        f64 stored;
    };
    std::vector<ClockWrite> writes;
    f64 previous = 0.0;
    for (s64 frame = 0; scripted_now < IDLE_SECONDS; ++frame) {
        scripted_now += frame_length(frame);
        const f64 last_persist = server_state.last_world_clock_persist;
        server_run_frame(&previous);
        if (server_state.last_world_clock_persist != last_persist) {
            // The write went into this frame's batch; let it land before reading.
            ASSERT_TRUE(db_async_drain(server_db));
            writes.push_back({server_state.server_time, server_state.world_clock.elapsed_game_seconds, stored_clock()});
        }
    }
    EXPECT_NEAR(server_state.server_time, scripted_now, TIME_EPSILON);

    // One write per 30 s of server time, taken on the first frame past each.
    ASSERT_EQ(writes.size(), 2u);
    f64 last_write = 0.0;
    for (const ClockWrite& write : writes) {
        SCOPED_TRACE(write.server_time);
        EXPECT_GE(write.server_time - last_write, WORLD_CLOCK_PERSIST_INTERVAL_SECONDS - TIME_EPSILON);
        EXPECT_LT(write.server_time - last_write, WORLD_CLOCK_PERSIST_INTERVAL_SECONDS + LONGEST_FRAME_SECONDS);
        EXPECT_NEAR(write.stored, write.written, TEXT_EPSILON);
        EXPECT_NEAR(write.written - loaded_clock, write.server_time * WORLD_CLOCK_GAME_SECONDS_PER_REAL_SECOND,
                    GAME_TIME_EPSILON);
        last_write = write.server_time;
    }
    EXPECT_NEAR(server_state.world_clock.elapsed_game_seconds - loaded_clock,
                server_state.server_time * WORLD_CLOCK_GAME_SECONDS_PER_REAL_SECOND, GAME_TIME_EPSILON);

    // A heartbeat on the first frame more than a second after the one before
    // (or after the start), none missing at the end.
    const std::vector<std::string> heartbeats = console_.starting_with(HEARTBEAT_PREFIX);
    ASSERT_FALSE(heartbeats.empty());
    f64 last_heartbeat = 0.0;
    for (const std::string& line : heartbeats) {
        SCOPED_TRACE(line);
        const f64 at = heartbeat_time(line);
        EXPECT_GT(at - last_heartbeat, SERVER_HEARTBEAT_INTERVAL_SECONDS - TEXT_EPSILON);
        EXPECT_LE(at - last_heartbeat, SERVER_HEARTBEAT_INTERVAL_SECONDS + LONGEST_FRAME_SECONDS + TEXT_EPSILON);
        last_heartbeat = at;
    }
    EXPECT_LE(server_state.server_time - last_heartbeat,
              SERVER_HEARTBEAT_INTERVAL_SECONDS + LONGEST_FRAME_SECONDS + TEXT_EPSILON);

    for (const std::string& line : console_.texts()) EXPECT_FALSE(line.starts_with("[Error]")) << line;
    std::printf("idle minute: %zu heartbeats in %.3f s of server time, clock written at %.3f s and %.3f s\n",
                heartbeats.size(), server_state.server_time, writes[0].server_time, writes[1].server_time);
}

}  // namespace
}  // namespace tamrik
