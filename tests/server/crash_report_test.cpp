#include "server/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace tamrik {
namespace {

// The handler prints its trace and the process still dies of the signal, so
// exit statuses and core dumps stay what they would be without it. Each case
// runs in a child process that installs the handler over whatever the build's
// sanitizer put in place.
TEST(CrashReportDeathTest, FatalSignalsPrintAStackTraceAndStillKill) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int signal_number;
        const char* header;
    };
    const Case cases[] = {
        {SIGSEGV, "Fatal signal 11 \\(SIGSEGV\\)\\. Stack trace:"},
        {SIGBUS, "Fatal signal 7 \\(SIGBUS\\)\\. Stack trace:"},
        {SIGFPE, "Fatal signal 8 \\(SIGFPE\\)\\. Stack trace:"},
        {SIGABRT, "Fatal signal 6 \\(SIGABRT\\)\\. Stack trace:"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                if (!install_server_crash_handlers()) _exit(3);
                raise(c.signal_number);
                _exit(4);
            },
            ::testing::KilledBySignal(c.signal_number),
            std::string(c.header) + ".*End of stack trace\\.")
            << c.signal_number;
    }
}

}  // namespace
}  // namespace tamrik
