// Hostile peers: what a packet flood costs a real server process. The
// server runs on a fresh database; first idle, then while N logged-in peers
// (so that the login grace does not end the flood) each send a one-byte
// INPUT packet every 5 ms, with a client logging in every few seconds
// beside them. Reports the frame rate idle and
// flooded (from the heartbeat lines of the session log), their ratio, the
// server's RSS growth during the flood and the login reply times.
//
// Run under scripts/with-test-db (it creates and drops its own database in
// that cluster):
//   scripts/with-test-db build/<dir>/bench/hostile_peers_bench [--seconds N] [--peers N] [--server PATH]
// The server binary defaults to <build>/bin/server next to this program's
// folder, or TAMRIK_SERVER_BINARY. Point it at an older build to compare.

#include <enet/enet.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clients.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Flood length in seconds when no --seconds is given; the loop below runs for this long after the
// flooders have logged in.
constexpr double DEFAULT_SECONDS = 30.0;
constexpr int DEFAULT_PEERS = 1;
// Seconds the server is left alone after it reports ready; the heartbeats logged by then give the
// idle frame rate.
constexpr double IDLE_SECONDS = 5.0;
// Each logged-in flooder sends one INPUT packet per interval, so one peer offers 200 packets per
// second and four peers offer 800.
constexpr auto SEND_INTERVAL = std::chrono::milliseconds(5);
constexpr double LOGIN_INTERVAL_SECONDS = 5.0;
constexpr double LOGIN_REPLY_WAIT_SECONDS = 15.0;
// Packet type bytes, sent or checked as the first byte of every packet; they must agree with the
// server's message numbering.
constexpr unsigned char TYPE_LOGIN_REQUEST = 2;
constexpr unsigned char TYPE_LOGIN_REPLY = 3;
constexpr unsigned char TYPE_INPUT = 5;

// Returns the whole file as bytes; a file that cannot be opened yields an empty string, so the
// readiness poll simply keeps waiting.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binds a UDP socket to port 0 so the kernel picks a free port, reads the chosen port back and
// closes the socket, leaving the port free for the server to bind.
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

// Opens a new connection for each statement and exits with code 2 if it cannot connect or the
// result is not PGRES_COMMAND_OK, so it fits only statements that return no rows, such as CREATE
// and DROP DATABASE.
void sql(const std::string& url, const std::string& statement) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "database: %s", PQerrorMessage(conn));
        std::exit(2);
    }
    PGresult* result = PQexec(conn, statement.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "%s: %s", statement.c_str(), PQresultErrorMessage(result));
        std::exit(2);
    }
    PQclear(result);
    PQfinish(conn);
}

// Reads the VmRSS line of /proc/<pid>/status; stoll skips the spaces after the label and stops at
// the unit, giving kibibytes. Returns -1 when no such line is found, for example once the process
// is gone.
long long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

// One heartbeat line of the server log: the frame counter and the server time t at that moment.
struct Heartbeat {
    double frame = 0;
    double time = 0;
};

// Scans every file in root/logs, keeping files in directory order and lines in file order. Each
// line holding "heartbeat frame=" and a later " t=" yields one beat; the offsets 16 and 3 are the
// lengths of those two markers. For example "heartbeat frame=1200 t=20.5" gives {1200, 20.5}. If
// the first marker is missing, the search for " t=" starts at npos and also fails, so the line is
// skipped.
std::vector<Heartbeat> heartbeats(const fs::path& root) {
    std::vector<Heartbeat> out;
    if (!fs::exists(root / "logs")) return out;
    for (const auto& entry : fs::directory_iterator(root / "logs")) {
        std::istringstream text(read_file(entry.path()));
        std::string line;
        while (std::getline(text, line)) {
            const size_t at = line.find("heartbeat frame=");
            const size_t t = line.find(" t=", at);
            if (at == std::string::npos || t == std::string::npos) continue;
            out.push_back({std::stod(line.substr(at + 16)), std::stod(line.substr(t + 3))});
        }
    }
    return out;
}

// Frames per second of server time over the heartbeats in [from, to].
std::optional<double> frame_rate(const std::vector<Heartbeat>& beats, double from, double to) {
    // Uses the first and last beats, in vector order, whose time falls inside the window. For
    // example {100, 1.0} to {700, 6.0} gives 600 / 5 = 120 frames per second.
    std::optional<Heartbeat> first;
    std::optional<Heartbeat> last;
    for (const Heartbeat& beat : beats) {
        if (beat.time < from || beat.time > to) continue;
        if (!first) first = beat;
        last = beat;
    }
    // Returns no rate when no beat falls in the window, or when the last beat is not later than
    // the first, which includes a single beat.
    if (!first || last->time <= first->time) return std::nullopt;
    return (last->frame - first->frame) / (last->time - first->time);
}

// Layout: the type byte, then the name length as an 8-byte long long in host byte order, then the
// name bytes with no terminator. "flooder0" therefore makes 1 + 8 + 8 = 17 bytes.
std::vector<unsigned char> login_request(const std::string& name) {
    const long long length = static_cast<long long>(name.size());
    std::vector<unsigned char> bytes(1 + sizeof(length) + name.size());
    bytes[0] = TYPE_LOGIN_REQUEST;
    std::memcpy(bytes.data() + 1, &length, sizeof(length));
    // The copy is skipped for an empty name, which leaves just the 9-byte header.
    if (!name.empty()) std::memcpy(bytes.data() + 1 + sizeof(length), name.data(), name.size());
    return bytes;
}

// One ENet client host with a single connection to the server. service() updates connected,
// replied and result from the events it drains, and result holds the second byte of the last login
// reply.
struct Peer {
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    bool connected = false;
    bool replied = false;
    unsigned char result = 0;

    // source: the number of the loopback address it sends from.
    Peer(const ENetAddress& address, unsigned source) {
        host = tamrik::bench::bench_client_host(source, 1, 2);
        // Requests a connection with two channels; connected becomes true only when service()
        // later sees the CONNECT event.
        peer = enet_host_connect(host, &address, 2, 0);
    }
    ~Peer() {
        // A peer that never connected gets no disconnect. The flush pushes the disconnect out
        // before the host is destroyed.
        if (connected) enet_peer_disconnect_now(peer, 0);
        enet_host_flush(host);
        enet_host_destroy(host);
    }
    // Drains every pending event without waiting (timeout 0). It must be called often, because
    // ENet does its sending, acknowledging and timeouts only inside service calls.
    void service() {
        ENetEvent event;
        while (enet_host_service(host, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) connected = true;
            if (event.type == ENET_EVENT_TYPE_DISCONNECT) connected = false;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                // Only a packet of at least two bytes starting with the reply type counts as a
                // login reply. Every received packet is destroyed after it is read.
                if (event.packet->dataLength >= 2 && event.packet->data[0] == TYPE_LOGIN_REPLY) {
                    replied = true;
                    result = event.packet->data[1];
                }
                enet_packet_destroy(event.packet);
            }
        }
    }
    // Sends the packet reliably on channel 0 and flushes at once, rather than waiting for the next
    // service() call.
    void send(const std::vector<unsigned char>& bytes) {
        enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = DEFAULT_SECONDS;
    int peer_count = DEFAULT_PEERS;
    fs::path server_binary;
    if (const char* env = std::getenv("TAMRIK_SERVER_BINARY")) server_binary = env;
    // Options are read as name and value pairs. Unknown names are ignored, and a last option with
    // no value after it is dropped.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") seconds = std::atof(argv[i + 1]);
        // A peer count below one, or one that does not parse (atoi returns 0), becomes one.
        if (option == "--peers") peer_count = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--server") server_binary = argv[i + 1];
    }
    // /proc/self/exe resolves to build/<dir>/bench/<this program>, so going up two folders and
    // into bin/server gives build/<dir>/bin/server.
    if (server_binary.empty()) server_binary = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "server";
    const char* admin_url = std::getenv("TAMRIK_TEST_DATABASE_URL");
    if (admin_url == nullptr || !fs::exists(server_binary)) {
        std::fprintf(stderr, "needs TAMRIK_TEST_DATABASE_URL (scripts/with-test-db) and the server at %s\n",
                     server_binary.c_str());
        return 2;
    }

    // The process id in the name keeps concurrent runs from sharing a database.
    const std::string db_name = "tamrik_hostile_bench_" + std::to_string(getpid());
    sql(admin_url, "CREATE DATABASE " + db_name);
    std::string url;
    {
        // Rebuilds the admin connection string for the new database. It copies each non-empty
        // keyword except dbname, quoted, then appends dbname; for example host and user become
        // "host='h' user='u' dbname='tamrik_hostile_bench_123'". If parsing fails, options is null
        // and only dbname is set.
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(admin_url, &error);
        for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
            if (std::string(o->keyword) == "dbname" || o->val == nullptr || *o->val == '\0') continue;
            url += std::string(o->keyword) + "='" + o->val + "' ";
        }
        PQconninfoFree(options);
        url += "dbname='" + db_name + "'";
    }
    // The server is copied into root/bin and run from there; its session logs are then read from
    // root/logs.
    const fs::path root = fs::temp_directory_path() / ("tamrik_hostile_bench_" + std::to_string(getpid()));
    fs::create_directories(root / "bin");
    fs::copy_file(server_binary, root / "bin" / "server", fs::copy_options::overwrite_existing);
    const unsigned short port = free_udp_port();

    // In the child, stdout and stderr go to files in root, the database URL is passed through the
    // environment and the server is exec'd on the chosen port. Exit code 127 means the exec itself
    // failed.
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
    // Polls the server's stdout every 50 ms for the readiness line and gives up after 30 seconds,
    // printing what the server wrote and killing it.
    const auto ready_deadline = Clock::now() + std::chrono::seconds(30);
    while (read_file(root / "out.txt").find("Database async persistence ready") == std::string::npos) {
        if (Clock::now() > ready_deadline) {
            std::fprintf(stderr, "server did not start\n%s", read_file(root / "out.txt").c_str());
            kill(pid, SIGKILL);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::this_thread::sleep_for(std::chrono::duration<double>(IDLE_SECONDS));
    const std::vector<Heartbeat> idle_beats = heartbeats(root);
    // The newest idle heartbeat marks the end of the idle window. With no heartbeats at all it is
    // 0, and frame_rate then returns no rate.
    const double flood_from = idle_beats.empty() ? 0.0 : idle_beats.back().time;
    const std::optional<double> idle_rate = frame_rate(idle_beats, 0.0, flood_from);
    // Resident size before any peer connects, the baseline for the growth figure.
    const long long rss_idle = rss_kib(pid);

    enet_initialize();
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    std::vector<std::unique_ptr<Peer>> flood;
    // Source numbers 0 to N-1 go to the flooders, and each later witness takes the next number, so
    // every client sends from its own loopback address.
    unsigned next_source = 0;
    for (int i = 0; i < peer_count; ++i) flood.push_back(std::make_unique<Peer>(address, next_source++));
    std::vector<bool> login_sent(flood.size(), false);
    // Login phase: each flooder sends its login once, as soon as it is connected, and the loop
    // ends when all have received a reply of any result, or after 30 seconds. A flooder that never
    // got a reply is skipped by the flood loop, since sending requires replied.
    const auto login_deadline = Clock::now() + std::chrono::seconds(30);
    for (bool all = false; !all && Clock::now() < login_deadline;) {
        all = true;
        for (size_t i = 0; i < flood.size(); ++i) {
            flood[i]->service();
            if (flood[i]->connected && !login_sent[i]) {
                flood[i]->send(login_request("flooder" + std::to_string(i)));
                login_sent[i] = true;
            }
            all = all && flood[i]->replied;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Logins of the flooders do not count among the measured ones.
    const std::vector<Heartbeat> before_flood = heartbeats(root);
    // The flood window is anchored at the newest heartbeat logged before flooding starts, or at
    // the idle end if there is none.
    const double flood_start = before_flood.empty() ? flood_from : before_flood.back().time;
    std::vector<double> reply_seconds;
    int unanswered = 0;
    int refused = 0;
    long long sent = 0;
    std::unique_ptr<Peer> witness;
    // A default-constructed time point means the current witness has not sent its login yet.
    Clock::time_point witness_sent{};
    int witness_index = 0;
    const auto start = Clock::now();
    auto next_send = start;
    // The first witness is created one second into the flood; each later one waits
    // LOGIN_INTERVAL_SECONDS after the previous witness finished.
    auto next_login = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0));
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        const auto now = Clock::now();
        // next_send advances by a fixed step rather than being reset to now. After a late tick,
        // the following ticks keep sending until it catches up, which holds the average near one
        // packet per peer every 5 ms.
        if (now >= next_send) {
            for (auto& peer : flood) {
                if (peer->connected && peer->replied) {
                    peer->send({TYPE_INPUT});
                    sent += 1;
                }
            }
            next_send += SEND_INTERVAL;
        }
        // Every flooder is serviced on every tick, whether or not it sent, so that
        // acknowledgements and incoming packets are handled.
        for (auto& peer : flood) peer->service();
        if (!witness && now >= next_login) {
            witness = std::make_unique<Peer>(address, next_source++);
            witness_sent = Clock::time_point{};
        }
        if (witness) {
            witness->service();
            if (witness->connected && witness_sent == Clock::time_point{}) {
                witness->send(login_request("witness" + std::to_string(witness_index++)));
                witness_sent = Clock::now();
            }
            // The wait counts from the moment the login was sent, so the time spent connecting is
            // not part of the reply time; it stays 0 until then.
            const double waited = witness_sent == Clock::time_point{}
                                      ? 0.0
                                      : std::chrono::duration<double>(Clock::now() - witness_sent).count();
            // A witness ends when it gets a reply or after 15 seconds of waiting. A reply's wait
            // is recorded, and any result other than 1 also counts as refused. The witness is then
            // destroyed, which disconnects it.
            if (witness->replied || waited > LOGIN_REPLY_WAIT_SECONDS) {
                if (witness->replied) {
                    reply_seconds.push_back(waited);
                    if (witness->result != 1) refused += 1;
                } else {
                    unanswered += 1;
                }
                witness.reset();
                next_login = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(LOGIN_INTERVAL_SECONDS));
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Elapsed time and resident size are taken before the peers are torn down, so the figures
    // describe the flood itself.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const long long rss_flood = rss_kib(pid);
    int flooders_left = 0;
    for (const auto& peer : flood) flooders_left += peer->connected ? 1 : 0;
    witness.reset();
    flood.clear();
    enet_deinitialize();
    // Leaves the server 1.5 seconds to write the heartbeats that cover the end of the flood into
    // its logs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<Heartbeat> beats = heartbeats(root);
    // The window skips the first second after the flood began and ends elapsed seconds after it
    // began.
    const std::optional<double> flood_rate = frame_rate(beats, flood_start + 1.0, flood_start + elapsed);

    // SIGTERM, then waiting for the child, yields the exit status reported below.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);

    std::sort(reply_seconds.begin(), reply_seconds.end());
    const double worst = reply_seconds.empty() ? 0.0 : reply_seconds.back();
    // With an even count this takes the upper of the two middle values: for four replies, index 2.
    const double median = reply_seconds.empty() ? 0.0 : reply_seconds[reply_seconds.size() / 2];
    std::printf("hostile_peers: server %s\n", server_binary.c_str());
    std::printf("hostile_peers: %d flooding peer(s), one INPUT byte every 5 ms each, %.1f s, %lld packets sent, "
                "%d still connected at the end\n",
                peer_count, elapsed, sent, flooders_left);
    // The ratio is printed as 0 when either rate could not be measured.
    std::printf("hostile_peers: frames/s idle %.1f, flooded %.1f, ratio flooded/idle %.2f\n", idle_rate.value_or(0.0),
                flood_rate.value_or(0.0), idle_rate && flood_rate ? *flood_rate / *idle_rate : 0.0);
    // Growth per second divides by the flood time; for example 10240 KiB over 20 s is 0.50 MiB/s.
    std::printf("hostile_peers: RSS idle %lld KiB, after the flood %lld KiB, growth %lld KiB (%.2f MiB/s)\n", rss_idle,
                rss_flood, rss_flood - rss_idle, static_cast<double>(rss_flood - rss_idle) / 1024.0 / elapsed);
    std::printf("hostile_peers: logins during the flood: %zu answered (median %.3f s, worst %.3f s), %d refused, "
                "%d unanswered after %.0f s\n",
                reply_seconds.size(), median, worst, refused, unanswered, LOGIN_REPLY_WAIT_SECONDS);
    std::printf("hostile_peers: server exit %s %d\n", WIFEXITED(status) ? "code" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));

    // FORCE ends any connections still open on the database so the drop does not fail. The program
    // exits 0 only if the server exited normally with code 0.
    fs::remove_all(root);
    sql(admin_url, "DROP DATABASE " + db_name + " WITH (FORCE)");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
