// A TCP proxy in front of the test cluster, so that a test can take the
// database away from a server and give it back, as a stopped and restarted
// cluster would: refusing, it resets every connection it carries and resets
// each new one at once; otherwise it carries new connections to the cluster.
// Holding, it keeps every connection open but carries nothing (a database
// that stops answering), or carries the server's statements and holds the
// cluster's answers (a database that commits and whose answers are lost), or
// the other way round.
//
// Only loopback addresses: it listens on 127.0.0.1 and connects to the host
// and port of the cluster's URL. One thread of its own, stopped and joined by
// the destructor; every call comes from the test's thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamrik::test {

// The value of one keyword of a libpq connection string ("" when unset).
inline std::string conninfo_value(const std::string& conninfo, const char* keyword) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error != nullptr) PQfreemem(error);
    if (options == nullptr) throw std::runtime_error("unparsable connection string");
    std::string value;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, keyword) == 0 && o->val != nullptr) value = o->val;
    }
    PQconninfoFree(options);
    return value;
}

// The same connection string with host and port replaced.
inline std::string conninfo_with_address(const std::string& conninfo, const std::string& host, int port) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error != nullptr) PQfreemem(error);
    if (options == nullptr) throw std::runtime_error("unparsable connection string");
    std::string out = "host=" + host + " port=" + std::to_string(port);
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr || std::strcmp(o->keyword, "host") == 0 || std::strcmp(o->keyword, "hostaddr") == 0 ||
            std::strcmp(o->keyword, "port") == 0) {
            continue;
        }
        out += std::string(" ") + o->keyword + "='" + o->val + "'";
    }
    PQconninfoFree(options);
    return out;
}

class Database_Proxy {
public:
    explicit Database_Proxy(const std::string& upstream_conninfo)
        : upstream_port_(std::stoi(conninfo_value(upstream_conninfo, "port"))) {
        if (pipe(wake_) != 0) throw std::runtime_error("pipe failed");
        listen_fd_ = open_listener(0);
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        url_ = conninfo_with_address(upstream_conninfo, "127.0.0.1", port_);
        thread_ = std::thread([this] { run(); });
    }
    ~Database_Proxy() {
        stop_ = true;
        wake();
        thread_.join();
        close_pairs();
        if (listen_fd_ >= 0) close(listen_fd_);
        close(wake_[0]);
        close(wake_[1]);
    }
    Database_Proxy(const Database_Proxy&) = delete;
    Database_Proxy& operator=(const Database_Proxy&) = delete;

    // The cluster's connection string through the proxy.
    const std::string& url() const { return url_; }

    // Drops every carried connection and refuses new ones (true), or takes
    // connections again (false). Returns once the proxy thread has done it.
    void refuse(bool refusing) {
        std::unique_lock lock(mutex_);
        refusing_ = refusing;
        const unsigned long target = ++requested_;
        lock.unlock();
        wake();
        while (applied_.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Holds what either side sends in the sockets (true), or carries it again
    // (false). Returns once the proxy thread has done it.
    void hold(bool holding) { set_hold(holding, holding); }
    // Carries what the server sends and holds the cluster's answers.
    void hold_answers(bool holding) { set_hold(false, holding); }
    // Holds what the server sends and carries the cluster's answers (a
    // connection that still hears the cluster but no longer reaches it).
    void hold_requests(bool holding) { set_hold(holding, false); }

private:
    void set_hold(bool requests, bool answers) {
        std::unique_lock lock(mutex_);
        holding_requests_ = requests;
        holding_answers_ = answers;
        const unsigned long target = ++requested_;
        lock.unlock();
        wake();
        while (applied_.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    struct Pair {
        int client = -1;
        int upstream = -1;
    };

    static int open_listener(int port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0) {
            close(fd);
            throw std::runtime_error(std::string("proxy listen failed: ") + std::strerror(errno));
        }
        return fd;
    }

    void wake() {
        const char byte = 1;
        (void)!write(wake_[1], &byte, 1);
    }

    void close_pairs() {
        for (Pair& pair : pairs_) {
            close(pair.client);
            close(pair.upstream);
        }
        pairs_.clear();
    }

    // Closes with a reset, as a cluster that went away leaves its peers.
    static void reset_close(int fd) {
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close(fd);
    }

    void apply_mode() {
        std::unique_lock lock(mutex_);
        refusing_now_ = refusing_;
        holding_requests_now_ = holding_requests_;
        holding_answers_now_ = holding_answers_;
        const unsigned long target = requested_;
        lock.unlock();
        if (refusing_now_) {
            for (Pair& pair : pairs_) {
                reset_close(pair.client);
                reset_close(pair.upstream);
            }
            pairs_.clear();
        }
        applied_ = target;
    }

    void accept_one() {
        const int client = accept(listen_fd_, nullptr, nullptr);
        if (client < 0) return;
        if (refusing_now_) {
            reset_close(client);
            return;
        }
        const int upstream = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(upstream_port_));
        if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(client);
            close(upstream);
            return;
        }
        pairs_.push_back(Pair{client, upstream});
    }

    // Copies what one side sent to the other; false when either side ended.
    static bool carry(int from, int to) {
        char buffer[65536];
        const ssize_t got = recv(from, buffer, sizeof(buffer), 0);
        if (got <= 0) return false;
        ssize_t sent = 0;
        while (sent < got) {
            const ssize_t n = send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds;
            fds.push_back({wake_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});  // a negative fd is ignored by poll
            // A held side is left out of the poll (a negative fd is ignored):
            // what it sends waits in its socket.
            for (const Pair& pair : pairs_) {
                fds.push_back({holding_requests_now_ ? -1 : pair.client, POLLIN, 0});
                fds.push_back({holding_answers_now_ ? -1 : pair.upstream, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 1000) < 0) continue;
            if (fds[0].revents & POLLIN) {
                char drain[64];
                (void)!read(wake_[0], drain, sizeof(drain));
                apply_mode();
                continue;
            }
            if (listen_fd_ >= 0 && (fds[1].revents & POLLIN)) accept_one();
            std::vector<Pair> kept;
            for (size_t i = 0; i < pairs_.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
                const Pair pair = pairs_[i];
                bool alive = true;
                const short client_events = fds[2 + 2 * i].revents;
                const short upstream_events = fds[2 + 2 * i + 1].revents;
                if (client_events & (POLLIN | POLLHUP | POLLERR)) alive = carry(pair.client, pair.upstream);
                if (alive && (upstream_events & (POLLIN | POLLHUP | POLLERR))) alive = carry(pair.upstream, pair.client);
                if (alive) {
                    kept.push_back(pair);
                } else {
                    close(pair.client);
                    close(pair.upstream);
                }
            }
            // Pairs accepted in this round were not polled yet.
            for (size_t i = (fds.size() - 2) / 2; i < pairs_.size(); ++i) kept.push_back(pairs_[i]);
            pairs_ = std::move(kept);
        }
    }

    int upstream_port_ = 0;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::string url_;
    std::vector<Pair> pairs_;  // proxy thread only (and the destructor after the join)
    std::mutex mutex_;
    bool refusing_ = false;
    unsigned long requested_ = 0;
    bool holding_requests_ = false;
    bool holding_answers_ = false;
    bool refusing_now_ = false;  // proxy thread only
    bool holding_requests_now_ = false;
    bool holding_answers_now_ = false;
    std::atomic<unsigned long> applied_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tamrik::test
