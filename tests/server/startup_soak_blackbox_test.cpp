// One minute of an idle server (no clients) against the real PostgreSQL:
// a heartbeat every second, no error line, the clock row written on
// schedule while running and at shutdown, advanced by 60 game seconds per
// real second. Takes about 62 s; ctest selects it by the name ServerSoakBlackbox.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_blackbox_support.h"
#include "tests/support/blackbox.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto soak_length = std::chrono::seconds(60);
// The clock row is written every 30 s of server time; read it once after that.
constexpr auto mid_run_check = std::chrono::seconds(35);
constexpr double game_seconds_per_real_second = 60.0;
constexpr double initial_game_seconds = 21600.0;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

TEST(ServerSoakBlackbox, IdleMinuteKeepsTimeAndLogsNoErrors) {
    test::TestDatabase database;
    Blackbox_Server server(TAMRIK_SERVER_BINARY);
    const Clock::time_point launched = Clock::now();
    server.start({"--port", test::free_udp_port()}, {{"TAMRIK_DATABASE_URL", database.url()}});
    ASSERT_TRUE(server.wait_for_output(Blackbox_Stream::STDOUT, "Database async persistence ready"))
        << server.out() << server.err();
    const Clock::time_point ready = Clock::now();

    std::this_thread::sleep_until(ready + mid_run_check);
    // Written at 30 s of server time, while the server runs.
    const double mid_run = test::read_world_clock_row(database.url());
    EXPECT_GT(mid_run, initial_game_seconds + 25.0 * game_seconds_per_real_second);

    std::this_thread::sleep_until(ready + soak_length);
    const Clock::time_point signalled = Clock::now();
    ASSERT_TRUE(server.send_signal(SIGTERM));
    const Blackbox_Result result = server.wait();
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");

    const std::string log = test::single_session_log(server.root());
    const std::vector<std::string> lines = blackbox_lines(log);
    int heartbeats = 0;
    for (const std::string& line : lines) {
        if (line.rfind("[Info] heartbeat frame=", 0) == 0) ++heartbeats;
        EXPECT_EQ(line.rfind("[Error]", 0), std::string::npos) << line;
    }
    // One per second of server time, give or take the start and the end.
    EXPECT_GE(heartbeats, 58);
    EXPECT_LE(heartbeats, 62);

    // Frames run from shortly after the ready line until the signal; the row
    // must match 60 game seconds per real second of that, within the time
    // the start-up and the stop may add or take.
    const double lower = seconds_between(ready, signalled) - 1.0;
    const double upper = seconds_between(launched, signalled) + 1.0;
    const double advanced = test::read_world_clock_row(database.url()) - initial_game_seconds;
    EXPECT_GE(advanced, lower * game_seconds_per_real_second);
    EXPECT_LE(advanced, upper * game_seconds_per_real_second);
    std::printf("soak: %.3f s from launch to signal, clock advanced %.3f game seconds, %d heartbeats\n",
                seconds_between(launched, signalled), advanced, heartbeats);
}

}  // namespace
}  // namespace tamrik
