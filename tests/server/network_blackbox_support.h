// A real server on a fresh database (or on one the test lends it, to start
// again on what an earlier server stored) and a free UDP port, for the
// network and login black-box tests: started in the constructor, ready for
// clients once its persistence-ready line appeared, stopped with SIGTERM by
// `stop`.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "engine/types.h"
#include "tests/server/server_blackbox_support.h"
#include "tests/support/blackbox.h"
#include "tests/support/test_database.h"

namespace tamrik::test {

class Running_Server {
public:
    explicit Running_Server(const Blackbox_Environment& extra = {})
        : owned_database_(std::make_unique<TestDatabase>()), database_(*owned_database_),
          port_text_(free_udp_port()) {
        start(extra);
    }

    // A server on a database that outlives it: a later server on the same
    // database sees what this one stored (a restart).
    explicit Running_Server(const TestDatabase& database, const Blackbox_Environment& extra = {})
        : database_(database), port_text_(free_udp_port()) {
        start(extra);
    }

    u16 port() const { return static_cast<u16>(std::stoi(port_text_)); }
    const std::string& url() const { return database_.url(); }
    Blackbox_Server& process() { return *server_; }

    // Waits for text on standard output (info and warning lines) or on
    // standard error (error lines). Clients are not serviced meanwhile, so
    // only wait for lines that have been caused already.
    bool saw(const std::string& text) { return server_->wait_for_output(Blackbox_Stream::STDOUT, text); }
    bool saw_error(const std::string& text) { return server_->wait_for_output(Blackbox_Stream::STDERR, text); }

    // SIGTERM and wait; the result of the run.
    Blackbox_Result stop() {
        server_->send_signal(SIGTERM);
        return server_->wait();
    }

    // Runs a statement on the server's database behind its back.
    void exec(const std::string& sql) const {
        PGconn* conn = PQconnectdb(database_.url().c_str());
        PGresult* result = PQexec(conn, sql.c_str());
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        PQfinish(conn);
        if (!ok) throw std::runtime_error(sql + ": " + message);
    }

    // One integer from a query on the server's database.
    long long query_number(const std::string& sql) const {
        PGconn* conn = PQconnectdb(database_.url().c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            PQfinish(conn);
            throw std::runtime_error("connect failed");
        }
        PGresult* result = PQexec(conn, sql.c_str());
        const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
        const long long value = ok ? std::stoll(PQgetvalue(result, 0, 0)) : -1;
        PQclear(result);
        PQfinish(conn);
        if (!ok) throw std::runtime_error("query failed: " + sql);
        return value;
    }

private:
    // A port free when drawn can be taken before the server binds it (by
    // another test's server drawing the same one): the server then stops at
    // once, and a new server tries a newly drawn port.
    void start(const Blackbox_Environment& extra) {
        constexpr int PORT_ATTEMPTS = 5;
        Blackbox_Environment environment = {{"TAMRIK_DATABASE_URL", database_.url()}};
        environment.insert(environment.end(), extra.begin(), extra.end());
        for (int attempt = 1;; ++attempt) {
            server_ = std::make_unique<Blackbox_Server>(TAMRIK_SERVER_BINARY);
            server_->start({"--port", port_text_}, environment);
            if (server_->wait_for_output(Blackbox_Stream::STDOUT, "Database async persistence ready")) return;
            const bool port_taken = server_->err().find("Could not create the server host.") != std::string::npos;
            if (!port_taken || attempt == PORT_ATTEMPTS) {
                throw std::runtime_error("server did not start:\n" + server_->out() + server_->err());
            }
            (void)server_->wait();
            port_text_ = free_udp_port();
        }
    }

    std::unique_ptr<TestDatabase> owned_database_;  // null when the database is lent
    const TestDatabase& database_;
    std::unique_ptr<Blackbox_Server> server_;
    std::string port_text_;
};

// One server process shared by every test of a suite; it must stop cleanly
// (exit code 0) when the suite ends. Suite is the deriving fixture, so each
// suite gets a server of its own.
template <class Suite>
class Shared_Server_Suite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new Running_Server(); }
    static void TearDownTestSuite() {
        const Blackbox_Result result = server_->stop();
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        delete server_;
        server_ = nullptr;
    }
    static inline Running_Server* server_ = nullptr;
};

// What standard error holds once the log writer's "dropped ... async log
// line(s)" warnings are taken out: a server whose verbose lines outrun the
// writer (many idle elves on a loaded machine) drops lines by design.
inline std::string without_dropped_log_lines(const std::string& err) {
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        if (line.rfind("[Warning] [Logging] dropped ", 0) != 0) kept += line;
        start = end;
    }
    return kept;
}

// Stops the server with SIGTERM; it must end cleanly and have written no
// error line (nor anything else) to standard error during the whole run.
// With `lines_may_drop` the writer's dropped-line warnings are allowed.
inline void stop_cleanly(Running_Server& server, const std::string& run, bool lines_may_drop = false) {
    SCOPED_TRACE(run);
    const Blackbox_Result result = server.stop();
    EXPECT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(lines_may_drop ? without_dropped_log_lines(result.err) : result.err, "");
    const std::string log = single_session_log(server.process().root());
    for (const std::string& line : blackbox_lines(log)) {
        EXPECT_EQ(line.find("[Error]"), std::string::npos) << line;
        EXPECT_EQ(line.find("[Critical]"), std::string::npos) << line;
    }
    EXPECT_NE(log.find("Shutdown: database disconnected after persistence drain."), std::string::npos);
}

}  // namespace tamrik::test
