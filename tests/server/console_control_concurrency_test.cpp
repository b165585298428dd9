// The console control handler against the main thread's shutdown flag.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/console_control.h"
#include "server/runtime.h"

namespace tamrik {
namespace {

using Clock = std::chrono::steady_clock;

class ConsoleControlHandler : public ::testing::Test {
protected:
    void SetUp() override { reset_flags(); }
    void TearDown() override { reset_flags(); }
    static void reset_flags() {
        server_running.store(true);
        server_shutdown_done.store(false);
        server_console_event.store(0);
    }
};

// Close, logoff and shutdown hold the handler until the main thread reports
// that shutdown is done; the handler must see the flag set by another thread.
TEST_F(ConsoleControlHandler, WaitingEventsReturnOnceShutdownIsDone) {
    for (u32 event : {server_console_event_close, server_console_event_logoff,
                      server_console_event_shutdown}) {
        SCOPED_TRACE(event);
        reset_flags();
        std::atomic<bool> handler_returned{false};
        std::thread handler([&] {
            EXPECT_TRUE(server_console_ctrl_handler(event));
            handler_returned.store(true);
        });
        // Play the main thread: the loop sees the cleared flag, then shuts down.
        while (server_running.load()) std::this_thread::yield();
        EXPECT_EQ(server_console_event.load(), event);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(handler_returned.load()) << "returned before shutdown was done";
        server_shutdown_done.store(true);
        handler.join();
        EXPECT_TRUE(handler_returned.load());
    }
}

// Ctrl+C and Ctrl+Break only stop the loop: with shutdown never finishing the
// handler still returns, long before the close-event limit.
TEST_F(ConsoleControlHandler, CtrlEventsDoNotWait) {
    for (u32 event : {server_console_event_ctrl_c, server_console_event_ctrl_break}) {
        SCOPED_TRACE(event);
        reset_flags();
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(server_console_ctrl_handler(event));
        EXPECT_LT(Clock::now() - start,
                  std::chrono::milliseconds(server_console_wait_limit_milliseconds / 2));
        EXPECT_FALSE(server_running.load());
        EXPECT_EQ(server_console_event.load(), event);
    }
}

// A shutdown that never finishes does not hold a close event forever.
TEST_F(ConsoleControlHandler, WaitEndsAtTheLimitWhenShutdownHangs) {
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(server_console_ctrl_handler(server_console_event_close));
    EXPECT_GE(Clock::now() - start,
              std::chrono::milliseconds(server_console_wait_limit_milliseconds - 100));
    EXPECT_FALSE(server_shutdown_done.load());
}

}  // namespace
}  // namespace tamrik
