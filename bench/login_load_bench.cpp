// Login load: 31 clients (the server holds 32 connections), each from a
// loopback address of its own, connect, log in and
// disconnect over and over against a real server process and a fresh
// database for a fixed time. Reports logins per second, then stops the
// server and reports whether it left sanitizer findings (build the server
// with the asan config to check for leaks, with tsan to check for races)
// and whether every account row exists exactly once.
//
// Run under scripts/with-test-db (it creates and drops its own database in
// that cluster):
//   scripts/with-test-db build/<dir>/bench/login_load_bench [--seconds N] [--server PATH]
// The server binary defaults to <build>/bin/server next to this program's
// folder, or TAMRIK_SERVER_BINARY.

#include <enet/enet.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_database.h"

namespace {

using tamrik::bench::sql;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One client fewer than the 32 connections the header gives for the server.
constexpr int CLIENT_COUNT = 31;
// Each client cycles through three names, so from the fourth round on it logs in with names it
// already used; the final check requires these repeated logins to leave a single row per name.
constexpr int NAMES_PER_CLIENT = 3;
constexpr double DEFAULT_SECONDS = 30.0;
constexpr unsigned char TYPE_LOGIN_REQUEST = 2;
constexpr unsigned char TYPE_LOGIN_REPLY = 3;
// Only this result byte counts as a successful login; any other reply counts as refused.
constexpr unsigned char RESULT_OK = 1;

// Returns the file's whole contents, or an empty string if it cannot be opened, so the readiness
// poll keeps waiting.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Asks the kernel for a free UDP port by binding to port 0, then closes the socket so the server
// can bind that port.
unsigned short free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// The cycle runs IDLE, CONNECTING, LOGGING_IN, DISCONNECTING and back to IDLE. A DISCONNECT event
// in any phase returns the client to IDLE.
enum class Phase { IDLE, CONNECTING, LOGGING_IN, DISCONNECTING };

struct Client {
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    Phase phase = Phase::IDLE;
    int index = 0;
    // round counts completed connection cycles and selects which name the next login uses.
    int round = 0;
};

// For example client 4 in round 5 uses "load4_2", since 5 % 3 is 2.
std::string name_of(int client, int round) {
    return "load" + std::to_string(client) + "_" + std::to_string(round % NAMES_PER_CLIENT);
}

// Same layout as the other benches: the type byte, an 8-byte length in host byte order, then the
// name. The packet is not flushed here, so it leaves on the next service call.
void send_login(Client& client) {
    const std::string name = name_of(client.index, client.round);
    std::vector<unsigned char> bytes{TYPE_LOGIN_REQUEST};
    const long long length = static_cast<long long>(name.size());
    bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(&length),
                 reinterpret_cast<const unsigned char*>(&length) + sizeof(length));
    bytes.insert(bytes.end(), name.begin(), name.end());
    enet_peer_send(client.peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = DEFAULT_SECONDS;
    fs::path server_binary;
    if (const char* env = std::getenv("TAMRIK_SERVER_BINARY")) server_binary = env;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") seconds = std::atof(argv[i + 1]);
        if (option == "--server") server_binary = argv[i + 1];
    }
    if (server_binary.empty()) server_binary = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "server";
    const char* admin_url = std::getenv("TAMRIK_TEST_DATABASE_URL");
    if (admin_url == nullptr || !fs::exists(server_binary)) {
        std::fprintf(stderr, "needs TAMRIK_TEST_DATABASE_URL (scripts/with-test-db) and the server at %s\n",
                     server_binary.c_str());
        return 2;
    }

    // A fresh database and a game root of its own (the server logs into it).
    const std::string db_name = "tamrik_bench_" + std::to_string(getpid());
    sql(admin_url, "CREATE DATABASE " + db_name);
    // The URL is rebuilt from the admin one: every non-empty keyword except dbname is copied
    // quoted, then the new database's name is appended. If parsing fails, only dbname remains.
    std::string url = admin_url;
    {
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(admin_url, &error);
        url.clear();
        for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
            if (std::string(o->keyword) == "dbname" || o->val == nullptr || *o->val == '\0') continue;
            url += std::string(o->keyword) + "='" + o->val + "' ";
        }
        PQconninfoFree(options);
        url += "dbname='" + db_name + "'";
    }
    const fs::path root = fs::temp_directory_path() / ("tamrik_login_bench_" + std::to_string(getpid()));
    fs::create_directories(root / "bin");
    fs::copy_file(server_binary, root / "bin" / "server", fs::copy_options::overwrite_existing);
    const unsigned short port = free_udp_port();

    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen((root / "out.txt").c_str(), "w", stdout);
        std::freopen((root / "err.txt").c_str(), "w", stderr);
        setenv("TAMRIK_DATABASE_URL", url.c_str(), 1);
        const std::string port_text = std::to_string(port);
        const std::string program = (root / "bin" / "server").string();
        execl(program.c_str(), program.c_str(), "--port", port_text.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto ready_deadline = Clock::now() + std::chrono::seconds(30);
    while (read_file(root / "out.txt").find("Database async persistence ready") == std::string::npos) {
        if (Clock::now() > ready_deadline) {
            std::fprintf(stderr, "server did not start\n%s", read_file(root / "out.txt").c_str());
            kill(pid, SIGKILL);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    enet_initialize();
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    std::vector<Client> clients(CLIENT_COUNT);
    for (int i = 0; i < CLIENT_COUNT; ++i) {
        // Client i sends from loopback source i, so each client has its own address.
        clients[static_cast<size_t>(i)].host = tamrik::bench::bench_client_host(static_cast<unsigned>(i), 1, 2);
        clients[static_cast<size_t>(i)].index = i;
    }

    long long logins = 0;
    long long refused = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    // On each pass an idle client starts a new connection, and then all pending events of every
    // client are drained without waiting.
    while (Clock::now() < end) {
        for (Client& client : clients) {
            if (client.phase == Phase::IDLE) {
                client.peer = enet_host_connect(client.host, &address, 2, 0);
                client.phase = Phase::CONNECTING;
            }
            ENetEvent event;
            while (enet_host_service(client.host, &event, 0) > 0) {
                if (event.type == ENET_EVENT_TYPE_CONNECT) {
                    send_login(client);
                    client.phase = Phase::LOGGING_IN;
                } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                    const ENetPacket* packet = event.packet;
                    // A reply counts only while the client is logging in. After it, the client
                    // disconnects gracefully, and the DISCONNECT event that follows starts the
                    // next round.
                    if (client.phase == Phase::LOGGING_IN && packet->dataLength >= 2 &&
                        packet->data[0] == TYPE_LOGIN_REPLY) {
                        if (packet->data[1] == RESULT_OK) {
                            ++logins;
                        } else {
                            ++refused;
                        }
                        enet_peer_disconnect(client.peer, 0);
                        client.phase = Phase::DISCONNECTING;
                    }
                    enet_packet_destroy(event.packet);
                } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                    // A disconnect in any phase, including a refused or dropped connection, also
                    // ends the round, so round can advance without a login.
                    client.phase = Phase::IDLE;
                    client.round += 1;
                }
            }
        }
        // The 200-microsecond pause keeps the loop from spinning while still servicing all clients
        // often.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (Client& client : clients) {
        // Clients still in a cycle are dropped at once; the flush sends those disconnects before
        // the hosts are destroyed.
        if (client.peer != nullptr && client.phase != Phase::IDLE) enet_peer_disconnect_now(client.peer, 0);
        enet_host_flush(client.host);
        enet_host_destroy(client.host);
    }
    enet_deinitialize();

    // Leaves the server half a second to handle the disconnects before it is asked to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string err = read_file(root / "err.txt");
    // The server's stderr is scanned for the report markers of the address, leak, thread and
    // undefined-behaviour sanitizers.
    const bool sanitizer_clean = err.find("LeakSanitizer") == std::string::npos &&
                                 err.find("AddressSanitizer") == std::string::npos &&
                                 err.find("ThreadSanitizer") == std::string::npos &&
                                 err.find("runtime error") == std::string::npos;

    // Every name a client used has exactly one row, and no other rows were made.
    int names_used = 0;
    int rows_not_once = 0;
    for (int i = 0; i < CLIENT_COUNT; ++i) {
        const int rounds = clients[static_cast<size_t>(i)].round;
        // A client used one name per round started, capped at three. For example round 1 at the
        // end means names 0 and 1 were used; round 2 or more means all three.
        for (int k = 0; k < NAMES_PER_CLIENT && k <= rounds; ++k) {
            ++names_used;
            const std::string count =
                sql(url, "SELECT count(*) FROM users WHERE username = '" + name_of(i, k) + "'");
            // The count comes back as text, so one row per name shows as "1".
            if (count != "1") ++rows_not_once;
        }
    }
    // Counts every bench account row with id above 1; the pass condition below requires this to
    // equal the number of names checked, so any extra row fails the run.
    const std::string extra_rows = sql(url, "SELECT count(*) FROM users WHERE username LIKE 'load%' AND id > 1");

    std::printf("login_load: %d clients, %.1f s, %lld logins, %.1f logins/s, %lld refused\n", CLIENT_COUNT, elapsed,
                logins, static_cast<double>(logins) / elapsed, refused);
    std::printf("login_load: server exit %s %d, sanitizer findings: %s\n", WIFEXITED(status) ? "code" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), sanitizer_clean ? "none" : "YES");
    std::printf("login_load: account rows: %d names checked, %d not exactly once, %s rows in total\n", names_used,
                rows_not_once, extra_rows.c_str());
    if (!sanitizer_clean) std::printf("%s\n", err.c_str());

    fs::remove_all(root);
    sql(admin_url, "DROP DATABASE " + db_name + " WITH (FORCE)");
    // The run passes only with no sanitizer findings, every name present exactly once, a normal
    // exit with code 0, no refused login and no extra rows.
    const bool ok = sanitizer_clean && rows_not_once == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                    refused == 0 && std::to_string(names_used) == extra_rows;
    return ok ? 0 : 1;
}
