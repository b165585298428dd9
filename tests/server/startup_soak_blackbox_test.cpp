// One minute of an idle server (no clients) against the real PostgreSQL, by
// the wall clock. How many frames a loaded machine runs in that minute is not
// the server's to promise, so the test asserts only that the server ran and
// shut down cleanly (exit 0, nothing on standard error, where every error line
// goes, and the shutdown's last line in the session log); it prints the
// heartbeats, error lines and clock advance it saw. The heartbeat cadence, the
// clock writes and the absence of error lines are proven on the scripted frame
// clock by ServerIdleMinute (idle_minute_db_test.cpp). Takes about 62 s; ctest
// selects it by the name ServerSoakBlackbox.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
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
constexpr double initial_game_seconds = 21600.0;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

TEST(ServerSoakBlackbox, IdleMinuteRunsAndShutsDownCleanly) {
    test::TestDatabase database;
    Blackbox_Server server(TAMRIK_SERVER_BINARY);
    const Clock::time_point launched = Clock::now();
    server.start({"--port", test::free_udp_port()}, {{"TAMRIK_DATABASE_URL", database.url()}});
    ASSERT_TRUE(server.wait_for_output(Blackbox_Stream::STDOUT, "Database async persistence ready"))
        << server.out() << server.err();
    const Clock::time_point ready = Clock::now();

    std::this_thread::sleep_until(ready + soak_length);
    const Clock::time_point signalled = Clock::now();
    ASSERT_TRUE(server.send_signal(SIGTERM));
    const Blackbox_Result result = server.wait();
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");

    const std::string log = test::single_session_log(server.root());
    EXPECT_NE(log.find("[Info] [Database] Shutdown: database disconnected after persistence drain."),
              std::string::npos)
        << log;

    // Report only: what a minute on this machine came to.
    int heartbeats = 0;
    int errors = 0;
    for (const std::string& line : blackbox_lines(log)) {
        if (line.rfind("[Info] heartbeat frame=", 0) == 0) ++heartbeats;
        if (line.rfind("[Error]", 0) == 0) {
            ++errors;
            std::printf("soak error line: %s\n", line.c_str());
        }
    }
    const double advanced = test::read_world_clock_row(database.url()) - initial_game_seconds;
    std::printf("soak: %.3f s from ready to signal (%.3f s from launch), %d heartbeats, %d error lines, "
                "clock advanced %.3f game seconds (%.3f per second of the run)\n",
                seconds_between(ready, signalled), seconds_between(launched, signalled), heartbeats, errors,
                advanced, advanced / seconds_between(ready, signalled));
}

}  // namespace
}  // namespace tamrik
