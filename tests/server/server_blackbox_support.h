// Helpers of the black-box tests that run a real server against a database:
// a free UDP port per server (tests may run in parallel processes), reading
// the world-clock row, and finding lines in a session log in order.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/blackbox.h"

namespace tamrik::test {

// Reserves a port for this test process until it ends: a lock on a file
// named after the port, which another test process drawing the same port
// cannot take (the kernel drops the lock when the process ends, however).
inline bool reserve_port_for_this_process(int port) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tamrik-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::string path = (folder / std::to_string(port)).string();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no reservation possible: the bind check alone decides
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // held, deliberately, until the process ends
    close(fd);
    return false;
}

// A UDP port that was free a moment ago and that no other test process
// drew, as text for --port.
inline std::string free_udp_port() {
    // Below the kernel's ephemeral range (32768 and up), so no client socket
    // or database connection of a test running beside this one can take the
    // port between this check and the server's bind.
    constexpr int FIRST_PORT = 10000;
    constexpr int PORT_COUNT = 22000;
    constexpr int ATTEMPTS = 200;
    static std::mt19937 draw{std::random_device{}()};
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const int port = FIRST_PORT + static_cast<int>(draw() % PORT_COUNT);
        if (!reserve_port_for_this_process(port)) continue;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        if (free) return std::to_string(port);
    }
    throw std::runtime_error("could not find a free UDP port");
}

// The stored elapsed game seconds; throws when the row cannot be read.
inline double read_world_clock_row(const std::string& url) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("connect: " + message);
    }
    PGresult* result = PQexec(conn, "SELECT elapsed_game_seconds FROM world_clock WHERE id = 1");
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
    const double value = ok ? std::stod(PQgetvalue(result, 0, 0)) : 0.0;
    PQclear(result);
    PQfinish(conn);
    if (!ok) throw std::runtime_error("world_clock row missing");
    return value;
}

// The content of the one session log of a finished server ("" when there is
// not exactly one).
inline std::string single_session_log(const std::filesystem::path& root) {
    const std::vector<std::filesystem::path> logs = blackbox_log_files(root);
    return logs.size() == 1 ? blackbox_read_file(logs[0]) : std::string();
}

// Index of the first line holding each text, each searched after the line
// found for the previous one; -1 from the first text not found on.
inline std::vector<long> find_in_order(const std::vector<std::string>& lines,
                                       const std::vector<std::string>& texts) {
    std::vector<long> found;
    size_t next = 0;
    bool lost = false;
    for (const std::string& text : texts) {
        long at = -1;
        for (size_t i = next; !lost && i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                at = static_cast<long>(i);
                next = i + 1;
                break;
            }
        }
        if (at < 0) lost = true;
        found.push_back(at);
    }
    return found;
}

}  // namespace tamrik::test
