// Connection strings hold secrets and bound the connect: what of them may
// reach a log line, which connect timeout they give, and a connect to a host
// that never answers, which ends at its timeout or when its owner stops
// waiting. No database is needed: nothing here is ever answered.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/database/postgres_backend.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

// The test searches for two fragments of this password, "secret" and "Zq7", so even a partly cut
// copy in an error or log line fails the check.
constexpr const char* PASSWORD = "Zq7-secret-pw";

// The three forms an operator mistypes, and two well-formed ones whose
// connection fails.
struct Url_Case {
    const char* name;
    std::string url;
};
// Each string embeds PASSWORD. The first three cannot be parsed. The last two parse but point at
// port 1 on loopback, in URL and keyword form, with connect_timeout=3 to bound the attempt.
std::vector<Url_Case> urls_with_password() {
    const std::string pw = PASSWORD;
    return {
        {"no scheme", "tamrik:" + pw + "@127.0.0.1:5432/tamrik"},
        {"mistyped scheme", "postgress://tamrik:" + pw + "@127.0.0.1:5432/tamrik"},
        {"bad percent escape", "postgresql://tamrik:" + pw + "%zz@127.0.0.1:5432/tamrik"},
        {"refused URL", "postgresql://tamrik:" + pw + "@127.0.0.1:1/tamrik?connect_timeout=3"},
        {"refused keywords", "host=127.0.0.1 port=1 user=tamrik password=" + pw + " connect_timeout=3"},
    };
}

TEST(ConnectionStrings, NoConnectErrorCarriesThePassword) {
    for (const Url_Case& c : urls_with_password()) {
        SCOPED_TRACE(c.name);
        // This captures console output, so the second half of the loop checks the printed lines as
        // well as the returned error.
        test::LogCapture log(test::LogCaptureScope::CONSOLE);
        DbState db;
        const DbOutcome outcome = db_connect(db, c.url.c_str());
        EXPECT_FALSE(outcome.ok);
        EXPECT_FALSE(outcome.interrupted);
        EXPECT_EQ(db.conn, nullptr);
        // rfind from position 0 can only match at the start, so this checks that the error starts
        // with the prefix.
        EXPECT_EQ(outcome.error.rfind("Connection to database failed: ", 0), 0u) << outcome.error;
        EXPECT_EQ(outcome.error.find("secret"), std::string::npos) << outcome.error;
        EXPECT_EQ(outcome.error.find("Zq7"), std::string::npos) << outcome.error;
        const std::string lines = log.all_text();
        EXPECT_NE(lines.find("Connection to database failed: "), std::string::npos) << lines;
        EXPECT_EQ(lines.find("secret"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("Zq7"), std::string::npos) << lines;
    }
}

TEST(ConnectionStrings, RedactionKeepsWhatHelpsAndHidesTheRest) {
    struct Case {
        const char* name;
        std::string conninfo;
        std::string message;
        std::string expected;
    };
    // Each case pairs a conninfo with a raw message. Quoted echoes become "...", a password value
    // or a verbatim copy of the whole conninfo becomes ***, and a trailing newline is dropped even
    // when nothing is hidden.
    const std::vector<Case> cases = {
        {"parse error: quoted echo hidden, syntax kept", "tamrik:pw1234@h/db",
         "missing \"=\" after \"tamrik:pw1234@h/db\" in connection info string\n",
         "missing \"=\" after \"...\" in connection info string"},
        {"parse error: unterminated quote", "postgresql://u:p%zz@h/db", "invalid percent-encoded token: \"p%zz",
         "invalid percent-encoded token: \"...\""},
        {"password value replaced", "host=h password=hunter22", "FATAL: password hunter22 was refused\n",
         "FATAL: password *** was refused"},
        {"whole string replaced", "host=h user=u", "could not use host=h user=u", "could not use ***"},
        {"nothing secret: unchanged", "host=h", "connection to server at \"h\", port 5432 failed: refused\n",
         "connection to server at \"h\", port 5432 failed: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db_redacted_connection_error(c.conninfo.c_str(), c.message), c.expected);
    }
}

TEST(ConnectionStrings, ConnectTimeoutComesFromTheStringOrTheDefault) {
    struct Case {
        const char* conninfo;
        f64 seconds;
    };
    // A value of 0 or below gives -1.0. A value that is not a number falls back to
    // DB_CONNECT_TIMEOUT_SECONDS, and so does text that is not a connection string. A value of 1
    // gives DB_CONNECT_TIMEOUT_MIN_SECONDS.
    const std::vector<Case> cases = {
        {"host=h", DB_CONNECT_TIMEOUT_SECONDS},
        {"postgresql://u@h/db", DB_CONNECT_TIMEOUT_SECONDS},
        {"host=h connect_timeout=3", 3.0},
        {"postgresql://u@h/db?connect_timeout=7", 7.0},
        {"host=h connect_timeout=1", static_cast<f64>(DB_CONNECT_TIMEOUT_MIN_SECONDS)},
        {"host=h connect_timeout=0", -1.0},
        {"host=h connect_timeout=-4", -1.0},
        {"host=h connect_timeout=soon", DB_CONNECT_TIMEOUT_SECONDS},
        {"not a string", DB_CONNECT_TIMEOUT_SECONDS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conninfo);
        EXPECT_EQ(db_connect_timeout_seconds(c.conninfo), c.seconds);
    }
}

// Takes TCP connections (the kernel completes them) and never answers.
struct Silent_Listener {
    // The zeroed address leaves sin_port at 0, so bind takes a free loopback port chosen by the
    // kernel, and getsockname then reads that port back into address.
    Silent_Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // Because the socket listens with a backlog of 16 and never calls accept, the client's
        // connect completes and then waits for a reply that never comes.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("listener failed");
        }
        port = ntohs(address.sin_port);
    }
    ~Silent_Listener() { close(fd); }
    // Keyword form, with options appended at the end, e.g. url("connect_timeout=2") ends in
    // "dbname=tamrik connect_timeout=2".
    std::string url(const std::string& options = "") const {
        return "host=127.0.0.1 port=" + std::to_string(port) + " user=tamrik dbname=tamrik " + options;
    }
    int fd = -1;
    int port = 0;
};

// The stopper thread clears this flag while owner_keeps_waiting reads it during the connect, so it
// is atomic.
std::atomic<bool> owner_waits{true};
bool owner_keeps_waiting(const DbState&) { return owner_waits.load(); }

TEST(ConnectionStrings, ConnectToAHostThatNeverAnswersEnds) {
    Silent_Listener listener;
    {
        SCOPED_TRACE("at the string's own timeout");
        test::LogCapture log;
        DbState db;
        const auto start = std::chrono::steady_clock::now();
        const DbOutcome outcome = db_connect(db, listener.url("connect_timeout=2").c_str());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, "Connection to database failed: timeout expired");
        // The 100 ms of slack under the 2 s timeout allows for timer granularity while still
        // showing the connect waited instead of failing at once.
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::seconds(30)) << "the timeout was not applied";
    }
    {
        SCOPED_TRACE("when its owner stops waiting");
        test::LogCapture log;
        // The flag is global, so it is reset first: a value of false left from an earlier run
        // would end the connect at once.
        owner_waits = true;
        DbState db;
        db.keep_waiting = owner_keeps_waiting;
        // After 300 ms the owner stops waiting. The URL sets no connect_timeout, so otherwise the
        // attempt would run to the default.
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            owner_waits = false;
        });
        const DbOutcome outcome = db_connect(db, listener.url().c_str());
        stopper.join();
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(outcome.interrupted);
        EXPECT_EQ(db.conn, nullptr);
        EXPECT_TRUE(log.contains("Database connection attempt stopped: its owner stopped waiting."));
        // Stopping at the owner's request is logged as an ordinary line, never as an error.
        for (const test::CapturedLine& line : log.lines()) EXPECT_FALSE(line.is_error()) << line.text;
    }
}

}  // namespace
}  // namespace tamrik
