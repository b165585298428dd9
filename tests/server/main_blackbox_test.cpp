// The server binary from the outside: configuration errors and usage, the
// greeting, the session log, and stopping on console control signals.
// The cases with a running server migrate a fresh database of the test
// cluster each, so they run under scripts/with-test-db.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/server/server_blackbox_support.h"
#include "tests/support/blackbox.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

const std::vector<std::string> usage_lines = {
    "[Info] Usage: server [--port <1-65535>] [--database-url <libpq-url>] [--node-id <id>] "
    "[--node-advertise <host:port>] [--node-seed <host:port> ...]",
    "[Info] Environment: TAMRIK_SERVER_PORT, TAMRIK_DATABASE_URL, TAMRIK_NODE_ID, "
    "TAMRIK_NODE_ADVERTISE, TAMRIK_NODE_SEEDS",
    "[Info] Command-line values override environment values.",
};

std::vector<std::string> configuration_error(const std::string& message) {
    return {"[Error] Server configuration error: " + message};
}

struct ConfigurationCase {
    const char* label;
    std::vector<std::string> arguments;
    Blackbox_Environment environment;
    std::vector<std::string> err_lines;
    int exit_code;
};

// Every case ends before anything starts: usage on standard output, the
// error (if any) on standard error, and no session log.
TEST(ServerMainBlackbox, ConfigurationOutcomes) {
    const ConfigurationCase cases[] = {
        {"nothing given", {}, {},
         configuration_error(
             "A database URL is required. Set TAMRIK_DATABASE_URL or pass --database-url."),
         2},
        {"help alone", {"--help"}, {}, {}, 0},
        {"help after a bad port", {"--port", "0", "--help"}, {},
         configuration_error("--port must be an integer from 1 through 65535."), 2},
        {"bad port after help", {"--help", "--port", "0"}, {}, {}, 0},
        {"bad environment port under a good option",
         {"--port", "80", "--database-url", "x"}, {{"TAMRIK_SERVER_PORT", "eighty"}},
         configuration_error("TAMRIK_SERVER_PORT must be an integer from 1 through 65535."), 2},
        {"option joined by equals", {"--port=80"}, {{"TAMRIK_DATABASE_URL", "x"}},
         configuration_error("Unknown server option: --port=80."), 2},
        {"value option last", {"--database-url", "x", "--node-seed"}, {},
         configuration_error("Missing value for --node-seed."), 2},
        {"empty database url option", {"--database-url", ""}, {{"TAMRIK_DATABASE_URL", "x"}},
         configuration_error("--database-url cannot be empty."), 2},
        {"seed without node id", {"--node-seed", "peer:7000"}, {{"TAMRIK_DATABASE_URL", "x"}},
         configuration_error(
             "Node id is required and may only contain letters, digits, '_', '-', and '.'."),
         2},
        {"node id without advertise", {}, {{"TAMRIK_DATABASE_URL", "x"}, {"TAMRIK_NODE_ID", "n1"}},
         configuration_error(
             "Node advertise endpoint is required when node discovery is configured."),
         2},
    };
    for (const ConfigurationCase& c : cases) {
        SCOPED_TRACE(c.label);
        Blackbox_Server server(TAMRIK_SERVER_BINARY);
        server.start(c.arguments, c.environment);
        const Blackbox_Result result = server.wait();
        ASSERT_TRUE(result.exited) << "signal " << result.term_signal << "\n" << result.err;
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(blackbox_lines(result.out), usage_lines);
        EXPECT_EQ(blackbox_lines(result.err), c.err_lines);
        EXPECT_TRUE(blackbox_log_files(server.root()).empty());
    }
}

// The environment of the test process never leaks into the server.
TEST(ServerMainBlackbox, ParentEnvironmentIsNotInherited) {
    setenv("TAMRIK_DATABASE_URL", "postgres://inherited", 1);
    const Blackbox_Result result = blackbox_run(TAMRIK_SERVER_BINARY, {}, {});
    unsetenv("TAMRIK_DATABASE_URL");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("A database URL is required."), std::string::npos);
}

constexpr const char* database_password = "s3cret-Pa55";

// A server that is to keep running until signalled needs a database it can
// migrate: each gets a fresh one. The test cluster trusts local connections,
// so the password is carried along without being asked for, which lets the
// tests check that it never shows up.
std::string running_server_database_url(const test::TestDatabase& database) {
    return database.url() + " password='" + database_password + "'";
}

const std::string date_time = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})";

struct SignalCase {
    int signal_number;
    const char* reason_line;  // nullptr: none
};

// A running server stops on each console signal after a complete shutdown:
// exit 0, the reason line (except for Ctrl+C) in the session log, the log's
// header and trailer, and the database password nowhere.
TEST(ServerMainBlackbox, StopsCleanlyOnConsoleSignals) {
    const SignalCase cases[] = {
        {SIGINT, nullptr},
        {SIGQUIT, "[Info] Server main loop stopping after Windows console control event 1."},
        {SIGHUP, "[Info] Server main loop stopping after Windows console control event 2."},
        {SIGTERM, "[Info] Server main loop stopping after Windows console control event 6."},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(strsignal(c.signal_number));
        test::TestDatabase database;
        const std::string port = test::free_udp_port();
        Blackbox_Server server(TAMRIK_SERVER_BINARY);
        server.start({"--port", port}, {{"TAMRIK_DATABASE_URL", running_server_database_url(database)}});
        ASSERT_TRUE(server.wait_for_output(Blackbox_Stream::STDOUT,
                                           "Listening for clients on UDP port " + port + ".\n"))
            << server.out() << server.err();
        // The signals are blocked from the first line of main, so one sent
        // before the handler thread exists waits for it rather than killing.
        ASSERT_TRUE(server.send_signal(c.signal_number));
        const Blackbox_Result result = server.wait();
        ASSERT_TRUE(result.exited) << "signal " << result.term_signal << "\n" << result.err;
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_FALSE(result.timed_out);

        const std::vector<std::string> out = blackbox_lines(result.out);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0], "[Info] Hello, server");
        EXPECT_EQ(out[1], "[Info] [Network] Listening for clients on UDP port " + port + ".");

        const std::vector<std::filesystem::path> logs = blackbox_log_files(server.root());
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                                     std::regex(R"(server_\d{4}-\d{2}-\d{2}_001\.log)")))
            << logs[0];
        const std::string content = blackbox_read_file(logs[0]);
        const std::vector<std::string> lines = blackbox_lines(content);
        ASSERT_GE(lines.size(), 2u) << content;
        EXPECT_TRUE(std::regex_match(lines.front(),
                                     std::regex("=== server log started at " + date_time + " ===")))
            << lines.front();
        EXPECT_TRUE(std::regex_match(lines.back(),
                                     std::regex("=== server log closed at " + date_time + " ===")))
            << lines.back();
        // The greeting precedes the log file and reaches the console only.
        EXPECT_EQ(content.find("Hello, server"), std::string::npos);
        const bool has_reason = content.find("Server main loop stopping") != std::string::npos;
        if (c.reason_line != nullptr) {
            EXPECT_NE(content.find(std::string(c.reason_line) + "\n"), std::string::npos) << content;
        } else {
            EXPECT_FALSE(has_reason) << content;
        }
        EXPECT_EQ(result.out.find(database_password), std::string::npos);
        EXPECT_EQ(result.err.find(database_password), std::string::npos);
        EXPECT_EQ(content.find(database_password), std::string::npos);
    }
}

// Each run gets its own game root, so a second server never sees the first
// one's log.
TEST(ServerMainBlackbox, ParallelRunsKeepSeparateLogs) {
    test::TestDatabase first_database;
    test::TestDatabase second_database;
    Blackbox_Server first(TAMRIK_SERVER_BINARY);
    Blackbox_Server second(TAMRIK_SERVER_BINARY);
    EXPECT_NE(first.root(), second.root());
    first.start({"--port", test::free_udp_port()},
                {{"TAMRIK_DATABASE_URL", running_server_database_url(first_database)}});
    second.start({"--port", test::free_udp_port()},
                 {{"TAMRIK_DATABASE_URL", running_server_database_url(second_database)}});
    ASSERT_TRUE(first.wait_for_output(Blackbox_Stream::STDOUT, "Listening for clients"));
    ASSERT_TRUE(second.wait_for_output(Blackbox_Stream::STDOUT, "Listening for clients"));
    first.send_signal(SIGTERM);
    second.send_signal(SIGTERM);
    EXPECT_EQ(first.wait().exit_code, 0);
    EXPECT_EQ(second.wait().exit_code, 0);
    EXPECT_EQ(blackbox_log_files(first.root()).size(), 1u);
    EXPECT_EQ(blackbox_log_files(second.root()).size(), 1u);
}

// A fault prints the stack trace on standard error and the process still
// dies of the signal. Sanitizer builds leave faults to the sanitizer.
TEST(ServerMainBlackbox, FatalSignalPrintsStackTrace) {
#if defined(TAMRIK_SANITIZER_BUILD)
    GTEST_SKIP() << "the sanitizer reports faults in this build";
#else
    test::TestDatabase database;
    Blackbox_Server server(TAMRIK_SERVER_BINARY);
    server.start({"--port", test::free_udp_port()},
                 {{"TAMRIK_DATABASE_URL", running_server_database_url(database)}});
    ASSERT_TRUE(server.wait_for_output(Blackbox_Stream::STDOUT, "Listening for clients"));
    ASSERT_TRUE(server.send_signal(SIGSEGV));
    const Blackbox_Result result = server.wait();
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.term_signal, SIGSEGV);
    const size_t header = result.err.find("Fatal signal 11 (SIGSEGV). Stack trace:\n");
    ASSERT_NE(header, std::string::npos) << result.err;
    const size_t trailer = result.err.find("End of stack trace.\n", header);
    ASSERT_NE(trailer, std::string::npos) << result.err;
    // At least one symbolised frame of the server binary between the two.
    const std::string frames = result.err.substr(header, trailer - header);
    EXPECT_NE(frames.find("server("), std::string::npos) << frames;
#endif
}

}  // namespace
}  // namespace tamrik
