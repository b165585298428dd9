// The socket wait that stands in for the newer libpq's: what it waits for,
// how it reports a dead or invalid socket, and that a signal does not end
// the wait early.
#include "server/database/libpq_compat.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tamrik::test {
namespace {

constexpr s64 SHORT_WAIT_USEC = 20000;

class SocketPair {
public:
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) throw std::runtime_error("socketpair failed");
    }
    ~SocketPair() {
        close_peer();
        ::close(fds_[0]);
    }
    int ours() const { return fds_[0]; }
    void send_byte() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }
    void close_peer() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

s64 soon() { return db_current_time_usec() + SHORT_WAIT_USEC; }

TEST(DbSocketPollTest, WaitsOnlyForWhatItIsAskedFor) {
    struct Case {
        const char* name;
        bool data_waiting;
        bool peer_closed;
        bool for_read;
        bool for_write;
        int status;  // sign of the expected status
        bool hung_up;
    };
    const Case cases[] = {
        // An idle, writable socket: a read-only wait runs to its deadline,
        // so write readiness is only asked for when output is pending.
        {"idle read", false, false, true, false, 0, false},
        {"idle read and write", false, false, true, true, 1, false},
        {"data waiting", true, false, true, false, 1, false},
        {"peer gone", false, true, true, false, 1, true},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        if (c.data_waiting) pair.send_byte();
        if (c.peer_closed) pair.close_peer();
        DbSocketPollResult polled = db_socket_poll(pair.ours(), c.for_read, c.for_write, soon());
        EXPECT_EQ(polled.status > 0 ? 1 : polled.status, c.status) << c.name;
        EXPECT_EQ(polled.hung_up, c.hung_up) << c.name;
    }
}

TEST(DbSocketPollTest, NegativeSocketIsRefusedWithoutWaiting) {
    // poll(2) ignores a negative descriptor and would sleep the whole slice,
    // reporting a timeout (0); the wait must report the lost connection.
    DbSocketPollResult polled = db_socket_poll(-1, true, true, soon());
    EXPECT_LT(polled.status, 0);
    EXPECT_TRUE(polled.hung_up);
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

TEST(DbSocketPollTest, SignalsDuringTheWaitAreRetried) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = &count_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    SocketPair pair;
    std::atomic<bool> done{false};
    pthread_t waiter = ::pthread_self();
    signals_seen = 0;
    // Keep interrupting until the wait is over, so at least one signal lands
    // inside it whatever the scheduling.
    std::thread interrupter([&] {
        while (!done.load()) {
            ::pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    DbSocketPollResult polled = db_socket_poll(pair.ours(), true, false, db_current_time_usec() + 200000);
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(signals_seen.load(), 0);
    EXPECT_EQ(polled.status, 0) << "an interrupted wait must go on until its deadline";
    EXPECT_FALSE(polled.hung_up);
}

}  // namespace
}  // namespace tamrik::test
