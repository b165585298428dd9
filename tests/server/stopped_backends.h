// Backends of a test database stopped with SIGSTOP, as a database that keeps
// its connections and answers nothing: every client backend but the
// stopper's own connection, and, when asked, each new one that appears (the
// server's new connections) until it lets them all go on again. Its own
// connection stays open throughout, so no backend of the test comes and goes
// while the others are stopped. Destroying it lets every stopped backend go
// on. Calls come from the test's thread; the scan of new backends runs on a
// thread of its own.
#pragma once

#include <libpq-fe.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace tamrik::test {

class Backend_Stopper {
public:
    // Which backends are stopped: those there at the start only (a
    // connection the server makes again meets a database that answers), or
    // also each new one.
    enum class Stop : bool { THOSE_THERE_NOW, EACH_NEW_ONE };

    explicit Backend_Stopper(const std::string& url, Stop stop = Stop::EACH_NEW_ONE)
        : conn_(PQconnectdb(url.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) {
            const std::string message = PQerrorMessage(conn_);
            PQfinish(conn_);
            throw std::runtime_error(message);
        }
        scan();
        if (stop == Stop::EACH_NEW_ONE) {
            thread_ = std::thread([this] {
                while (!done_.load()) {
                    std::this_thread::sleep_for(SCAN_INTERVAL);
                    scan();
                }
            });
        }
    }
    ~Backend_Stopper() {
        resume();
        PQfinish(conn_);
    }
    Backend_Stopper(const Backend_Stopper&) = delete;
    Backend_Stopper& operator=(const Backend_Stopper&) = delete;

    // Every stopped backend goes on again; none is stopped from now on.
    void resume() {
        if (done_.exchange(true)) return;
        if (thread_.joinable()) thread_.join();
        for (int pid : stopped_) kill(pid, SIGCONT);
    }
    size_t stopped() const { return count_.load(); }

private:
    static constexpr auto SCAN_INTERVAL = std::chrono::milliseconds(50);

    void scan() {
        PGresult* result = PQexec(conn_,
                                  "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                                  "pg_backend_pid() AND backend_type = 'client backend'");
        for (int i = 0; PQresultStatus(result) == PGRES_TUPLES_OK && i < PQntuples(result); ++i) {
            const int pid = std::stoi(PQgetvalue(result, i, 0));
            if (stopped_.insert(pid).second && kill(pid, SIGSTOP) == 0) count_ += 1;
        }
        PQclear(result);
    }

    PGconn* conn_;
    std::set<int> stopped_;  // the scanning thread's until resume has joined it
    std::atomic<size_t> count_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace tamrik::test
