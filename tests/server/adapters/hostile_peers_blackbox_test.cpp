// Clients that misbehave on purpose, against a real server process: a steady
// packet flood, peers that connect and never log in, oversized payloads,
// hostile names and floods of malformed packets, and logins that fill the
// chunk table. None of them may stop the frame loop, lock other clients out,
// grow the server's memory or corrupt its log.
//
// Times and memory are read generously (the machine may be loaded, the
// server built with a sanitizer): the bounds catch a hang or unbounded
// growth, not a slow machine.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/utf8.h"
#include "server/adapters/login.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/peer_limits.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Running_Server;
using test::Test_Client;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr u8 group_stats_type = 6;
constexpr u8 RESULT_OK = 1;
constexpr u8 RESULT_UNKNOWN_ACCOUNT = 2;
const Bytes error_none{1, 1, 0};
const Bytes error_rpc{1, 1, 9};

// Memory the server may gain under an attack that should cost it nothing.
constexpr long long rss_growth_limit_kib = 20 * 1024;

// ---- the server process ----

// The pid of the running server (its executable path, the link in the
// test's game root, is unique to the test), or -1.
pid_t server_pid(Running_Server& server) {
    const std::filesystem::path executable = server.process().executable();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && target == executable) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// VmRSS of the process in KiB, or -1.
long long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

// Reads what the server printed so far, so its pipes never fill; at most
// every 50 ms, each read waiting a few milliseconds at most.
void drain_output(Running_Server& server) {
    static thread_local Clock::time_point last_drain{};
    if (Clock::now() - last_drain < milliseconds(50)) return;
    last_drain = Clock::now();
    constexpr milliseconds read_wait(3);
    (void)server.process().wait_for_output(Blackbox_Stream::STDOUT, "\x01", read_wait);
    (void)server.process().wait_for_output(Blackbox_Stream::STDERR, "\x01", read_wait);
}

// Keeps reading the server's output for the whole of `duration`.
template <typename Duration>
void drain_for(Running_Server& server, Duration duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        drain_output(server);
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// The whole lines of the running server's session log: a line the writer
// has only half written yet is left out.
std::string session_log_so_far(Running_Server& server) {
    const std::vector<std::filesystem::path> logs = blackbox_log_files(server.process().root());
    if (logs.size() != 1) return std::string();
    std::string text = blackbox_read_file(logs[0]);
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    return text;
}

// Waits until the session log shows `count` finished chunk generations.
// Tests stop the server only then: the shutdown's final block sweep reads
// every chunk, also one a generation worker is still filling.
bool wait_for_generated_chunks(Running_Server& server, size_t count) {
    const auto deadline = Clock::now() + seconds(60);
    for (;;) {
        size_t done = 0;
        for (const std::string& line : blackbox_lines(session_log_so_far(server))) {
            if (line.find("gen-complete: chunk ") != std::string::npos && line.find(" done (") != std::string::npos) {
                done += 1;
            }
        }
        if (done >= count) return true;
        if (Clock::now() > deadline) return false;
        drain_output(server);
        std::this_thread::sleep_for(milliseconds(50));
    }
}

struct Heartbeat {
    double frame = 0;
    double time = 0;
};

// The heartbeat lines of the session log so far ("heartbeat frame=% t=% ...").
std::vector<Heartbeat> heartbeats(Running_Server& server) {
    std::vector<Heartbeat> out;
    for (const std::string& line : blackbox_lines(session_log_so_far(server))) {
        const size_t at = line.find("heartbeat frame=");
        if (at == std::string::npos) continue;
        const size_t t = line.find(" t=", at);
        if (t == std::string::npos) continue;
        out.push_back({std::stod(line.substr(at + std::strlen("heartbeat frame="))), std::stod(line.substr(t + 3))});
    }
    return out;
}

// Frames per second of server time between the first heartbeat at or after
// `from` and the last one; nullopt with fewer than two.
std::optional<double> frame_rate(const std::vector<Heartbeat>& beats, double from) {
    std::optional<Heartbeat> first;
    for (const Heartbeat& beat : beats) {
        if (beat.time >= from) {
            first = beat;
            break;
        }
    }
    if (!first || beats.back().time <= first->time) return std::nullopt;
    return (beats.back().frame - first->frame) / (beats.back().time - first->time);
}

// ---- raw clients ----

// An ENet client driven without waiting, for floods and crowds; bound to
// a loopback address of its own when one is given (127.0.0.2, 127.0.1.x),
// so the server sees it come from that address.
class Raw_Peer {
public:
    explicit Raw_Peer(const char* bind_address = nullptr) {
        ENetAddress bind{};
        if (bind_address != nullptr) {
            enet_address_set_host(&bind, bind_address);
            bind.port = 0;
        }
        host_ = enet_host_create(bind_address != nullptr ? &bind : nullptr, 1, 2, 0, 0);
        if (host_ == nullptr) throw std::runtime_error("could not create a client host");
    }
    ~Raw_Peer() {
        if (peer_ != nullptr && connected_) enet_peer_reset(peer_);
        enet_host_destroy(host_);
    }
    Raw_Peer(const Raw_Peer&) = delete;
    Raw_Peer& operator=(const Raw_Peer&) = delete;

    // Also starts a new connection once the last one has ended.
    void start_connect(u16 port) {
        connected_ = false;
        logged_in_ = false;
        ended_ = false;
        received_ = 0;
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        address.port = port;
        peer_ = enet_host_connect(host_, &address, 2, 0);
    }
    // One service pass without waiting.
    void service() {
        ENetEvent event;
        while (enet_host_service(host_, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                connected_ = true;
                connects_ += 1;
            }
            if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                connected_ = false;
                ended_ = true;
                disconnect_data_ = event.data;
            }
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                received_ += 1;
                const Bytes message(event.packet->data, event.packet->data + event.packet->dataLength);
                if (const std::optional<test::Login_Reply> reply = test::decode_login_reply(message)) {
                    logged_in_ = reply->result == RESULT_OK;
                }
                if (event.packet->dataLength == error_none.size() &&
                    std::memcmp(event.packet->data, error_none.data(), error_none.size()) == 0) {
                    errors_received_ += 1;
                }
                enet_packet_destroy(event.packet);
            }
        }
    }
    // Sent at once, or with the next flush or service.
    void send(const Bytes& bytes, bool flush = true) {
        ENetPacket* packet =
            enet_packet_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        if (enet_peer_send(peer_, 0, packet) != 0) enet_packet_destroy(packet);
        if (flush) enet_host_flush(host_);
    }
    void flush() { enet_host_flush(host_); }
    void disconnect() { enet_peer_disconnect(peer_, 0); }

    bool connected() const { return connected_; }
    bool logged_in() const { return logged_in_; }
    bool ended() const { return ended_; }
    u32 disconnect_data() const { return disconnect_data_; }
    long errors_received() const { return errors_received_; }
    // Messages of the current connection.
    long received() const { return received_; }
    long connects() const { return connects_; }

private:
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    bool connected_ = false;
    bool logged_in_ = false;
    bool ended_ = false;
    u32 disconnect_data_ = 0;
    long errors_received_ = 0;
    long received_ = 0;
    long connects_ = 0;
};

// Services every raw peer (and drains the server's output) until the test
// holds or the time-out passes.
bool serve_until(Running_Server& server, std::vector<std::unique_ptr<Raw_Peer>>& peers,
                 const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        for (auto& peer : peers) peer->service();
        drain_output(server);
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// A test's length: the environment variable's seconds when it holds a
// positive number (for longer runs by hand), else the short default.
double seconds_from_environment(const char* name, double fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr) return fallback;
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    return end != value && parsed > 0.0 ? parsed : fallback;
}

// Connections that never log in, one per address given, each started again
// as soon as it ends (refused, dropped or timed out). With a flood, each
// connection sends it every flood interval while connected (those due since
// its last turn together, up to a burst; no faster than the thread goes). They run on a thread of their own, so
// they keep their pace while the test waits on a player; the thread ends at
// stop() or, at the latest, after `limit`.
class Reconnect_Storm {
public:
    Reconnect_Storm(u16 port, std::vector<std::string> addresses, seconds limit, Bytes flood = {},
                    std::chrono::microseconds flood_interval = {})
        : flood_(std::move(flood)),
          flood_interval_(flood_interval),
          thread_([this, port, addresses = std::move(addresses), limit] { run(port, addresses, limit); }) {}
    ~Reconnect_Storm() { stop(); }
    Reconnect_Storm(const Reconnect_Storm&) = delete;
    Reconnect_Storm& operator=(const Reconnect_Storm&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Connections the server has accepted so far (every one of them ended
    // or will end without a login).
    long connects() const { return connects_.load(); }
    // Flood messages sent so far.
    long sent() const { return sent_.load(); }
    bool failed() const { return failed_.load(); }

private:
    void run(u16 port, const std::vector<std::string>& addresses, seconds limit) {
        try {
            std::vector<std::unique_ptr<Raw_Peer>> peers;
            std::vector<Clock::time_point> next_send(addresses.size(), Clock::now());
            for (const std::string& address : addresses) {
                peers.push_back(std::make_unique<Raw_Peer>(address.c_str()));
                peers.back()->start_connect(port);
            }
            const auto deadline = Clock::now() + limit;
            while (!stop_ && Clock::now() < deadline) {
                long connects = 0;
                for (size_t i = 0; i < peers.size(); ++i) {
                    Raw_Peer& peer = *peers[i];
                    peer.service();
                    if (peer.ended()) peer.start_connect(port);
                    if (!flood_.empty() && peer.connected()) {
                        const auto now = Clock::now();
                        long due = 0;
                        while (next_send[i] <= now && due < flood_burst) {
                            peer.send(flood_, false);
                            next_send[i] += flood_interval_;
                            due += 1;
                        }
                        // Behind by more than a burst (a new connection): from now on.
                        if (next_send[i] <= now) next_send[i] = now + flood_interval_;
                        if (due > 0) peer.flush();
                        sent_ += due;
                    }
                    connects += peer.connects();
                }
                connects_ = connects;
                std::this_thread::yield();
            }
        } catch (const std::exception&) {
            failed_ = true;
        }
    }

    // Flood messages one connection sends at most in one turn of the thread.
    static constexpr long flood_burst = 64;
    const Bytes flood_;
    const std::chrono::microseconds flood_interval_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<long> connects_{0};
    std::atomic<long> sent_{0};
    std::thread thread_;  // last: starts once the flags exist
};

// A player logs in through `player`, connecting again whenever its
// connection is refused or dropped before the reply; the seconds it took,
// or nullopt when `limit` passed first.
std::optional<double> log_in_player(Running_Server& server, Raw_Peer& player, const std::string& name,
                                    seconds limit) {
    const auto start = Clock::now();
    player.start_connect(server.port());
    bool sent = false;
    while (Clock::now() - start < limit) {
        player.service();
        drain_output(server);
        if (player.logged_in()) return std::chrono::duration<double>(Clock::now() - start).count();
        if (player.ended()) {
            player.start_connect(server.port());
            sent = false;
        } else if (player.connected() && !sent) {
            player.send(test::login_request_bytes(name));
            sent = true;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return std::nullopt;
}

Test_Client& new_client(std::vector<std::unique_ptr<Test_Client>>& clients) {
    clients.push_back(std::make_unique<Test_Client>());
    clients.back()->drop_type(group_stats_type);
    clients.back()->drop_chunk_contents();
    return *clients.back();
}

std::optional<test::Login_Reply> login_reply(const Test_Client& client) {
    const long at = test::find_message(client.messages(), [](const Bytes& m) { return test::decode_login_reply(m).has_value(); });
    if (at < 0) return std::nullopt;
    return test::decode_login_reply(client.messages()[static_cast<size_t>(at)]);
}

// Connects a new client and logs it in; the reply (nullopt without one).
std::optional<test::Login_Reply> log_in_new_client(std::vector<std::unique_ptr<Test_Client>>& clients, u16 port,
                                                   const std::string& name) {
    Test_Client& client = new_client(clients);
    if (!client.connect(port)) return std::nullopt;
    client.send_login(name);
    client.wait_for([&](const std::vector<Bytes>&) { return login_reply(client).has_value(); });
    return login_reply(client);
}

class HostilePeersBlackbox : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(enet_initialize(), 0); }
    void TearDown() override { enet_deinitialize(); }
};

// One peer sends a one-byte INPUT packet every 5 ms for 30 s: logins of
// others are answered, the frame rate stays near the idle rate, and memory
// stays flat. The flooding peer logs in first, so the login grace does not
// end its flood early; the witness logs in once before, so its home chunk is
// not counted as growth.
TEST_F(HostilePeersBlackbox, SteadyFloodNeitherStallsTheFrameNorGrowsMemory) {
    Running_Server server;
    const pid_t pid = server_pid(server);
    ASSERT_GT(pid, 0);

    // The idle rate, from the heartbeats of the first seconds.
    drain_for(server, seconds(4));
    const std::optional<double> idle_rate = frame_rate(heartbeats(server), 0.0);
    ASSERT_TRUE(idle_rate.has_value()) << server.process().out();

    const std::string witness = "flood-witness";
    std::vector<std::unique_ptr<Test_Client>> clients;
    ASSERT_EQ(log_in_new_client(clients, server.port(), witness).value_or(test::Login_Reply{}).result, RESULT_OK);
    ASSERT_TRUE(clients.back()->disconnect());
    std::vector<std::unique_ptr<Raw_Peer>> flood;
    flood.push_back(std::make_unique<Raw_Peer>());
    flood.back()->start_connect(server.port());
    ASSERT_TRUE(serve_until(server, flood, [&] { return flood.back()->connected(); }, seconds(10)));
    flood.back()->send(test::login_request_bytes("flooder"));
    ASSERT_TRUE(serve_until(server, flood, [&] { return flood.back()->logged_in(); }, seconds(10)));
    ASSERT_TRUE(wait_for_generated_chunks(server, 2));
    const double flood_start_time = heartbeats(server).back().time;
    const long long rss_before = rss_kib(pid);
    ASSERT_GT(rss_before, 0);

    constexpr auto flood_length = seconds(30);
    constexpr auto send_interval = milliseconds(5);
    const std::vector<seconds> login_at = {seconds(5), seconds(15), seconds(25)};
    // A reply is waited for much longer than the 2 s it may take, so a slow
    // one is reported with its time.
    constexpr auto reply_wait = seconds(10);
    std::vector<double> reply_seconds;
    size_t next_login = 0;
    const auto start = Clock::now();
    auto next_send = start;
    while (Clock::now() - start < flood_length) {
        if (Clock::now() >= next_send) {
            flood.back()->send({5});
            next_send += send_interval;
        }
        flood.back()->service();
        drain_output(server);
        if (next_login < login_at.size() && Clock::now() - start >= login_at[next_login]) {
            // The login runs beside the flood, which keeps its pace meanwhile.
            Test_Client& client = new_client(clients);
            ASSERT_TRUE(client.connect(server.port()));
            const auto sent = Clock::now();
            client.send_login(witness);
            std::optional<test::Login_Reply> reply;
            while (!reply && Clock::now() - sent < reply_wait) {
                if (Clock::now() >= next_send) {
                    flood.back()->send({5});
                    next_send += send_interval;
                }
                flood.back()->service();
                client.pump(milliseconds(1));
                drain_output(server);
                reply = login_reply(client);
            }
            const double waited = std::chrono::duration<double>(Clock::now() - sent).count();
            reply_seconds.push_back(waited);
            ASSERT_TRUE(reply.has_value()) << "no login reply during the flood after " << waited << " s";
            EXPECT_EQ(reply->result, RESULT_OK);
            EXPECT_LT(waited, 2.0) << "login reply during the flood took " << waited << " s";
            ASSERT_TRUE(client.disconnect());
            next_login += 1;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    const long long rss_after = rss_kib(pid);
    EXPECT_TRUE(flood.back()->connected()) << "the flood ended early";
    const std::optional<double> flood_rate = frame_rate(heartbeats(server), flood_start_time + 2.0);
    ASSERT_TRUE(flood_rate.has_value());

    std::printf("flood: frames/s idle %.1f, flooded %.1f; RSS %lld -> %lld KiB; login replies", *idle_rate,
                *flood_rate, rss_before, rss_after);
    for (const double waited : reply_seconds) std::printf(" %.3f s", waited);
    std::printf("\n");
    EXPECT_GE(*flood_rate, 0.5 * *idle_rate) << "frames per second: idle " << *idle_rate << ", flooded " << *flood_rate;
    EXPECT_LT(rss_after - rss_before, rss_growth_limit_kib)
        << "RSS before " << rss_before << " KiB, after " << rss_after << " KiB";
    const Blackbox_Result result = server.stop();
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// 31 peers from eight addresses connect and never log in, filling the host
// beside a logged-in player: a newcomer takes the slot of the oldest of
// them and logs in at once, the others are dropped once the grace has
// passed, and the player never is.
TEST_F(HostilePeersBlackbox, IdlePeersGiveWayToNewcomersAndAreDroppedAfterTheGrace) {
    Running_Server server;
    std::vector<std::unique_ptr<Test_Client>> clients;
    Test_Client& resident = new_client(clients);
    ASSERT_TRUE(resident.connect(server.port()));
    resident.send_login("resident");
    ASSERT_TRUE(resident.wait_for([&](const std::vector<Bytes>&) { return login_reply(resident).has_value(); }));
    ASSERT_EQ(login_reply(resident)->result, RESULT_OK);

    // As many from each address as may wait for a login at once.
    std::vector<std::unique_ptr<Raw_Peer>> idle;
    for (s64 i = 0; i + 1 < PEER_CONNECTION_LIMIT; ++i) {
        const std::string from = "127.0.1." + std::to_string(1 + i / PEER_ADDRESS_UNLOGGED_LIMIT);
        idle.push_back(std::make_unique<Raw_Peer>(from.c_str()));
        idle.back()->start_connect(server.port());
    }
    const auto all_connected = [&] {
        for (const auto& peer : idle) {
            if (!peer->connected()) return false;
        }
        return true;
    };
    ASSERT_TRUE(serve_until(server, idle, all_connected, seconds(10)));
    const auto full_since = Clock::now();

    const std::optional<test::Login_Reply> newcomer = log_in_new_client(clients, server.port(), "newcomer");
    ASSERT_TRUE(newcomer.has_value()) << "a newcomer could not log in to the full host";
    EXPECT_EQ(newcomer->result, RESULT_OK);

    // The idle peers are told to go once their grace has passed; they keep
    // their side alive meanwhile, as an attacker would.
    const auto all_ended = [&] {
        resident.pump(milliseconds(1));
        for (const auto& peer : idle) {
            if (!peer->ended()) return false;
        }
        return true;
    };
    ASSERT_TRUE(serve_until(server, idle, all_ended, seconds(static_cast<long>(PEER_LOGIN_GRACE_SECONDS) + 20)));
    const double held = std::chrono::duration<double>(Clock::now() - full_since).count();
    EXPECT_GE(held, PEER_LOGIN_GRACE_SECONDS - 1.0);
    long evicted = 0;
    for (const auto& peer : idle) {
        if (peer->disconnect_data() == PEER_EVICTED_DISCONNECT_DATA) {
            evicted += 1;
        } else {
            EXPECT_EQ(peer->disconnect_data(), PEER_LOGIN_TIMEOUT_DISCONNECT_DATA);
        }
    }
    EXPECT_EQ(evicted, 1);
    EXPECT_TRUE(server.saw(" to make room for a new connection: it has not logged in."));
    EXPECT_TRUE(server.saw("[Warning] [Network] Disconnecting 127.0.1."));
    EXPECT_TRUE(server.saw(": no login within 10 s of connecting."));

    const std::optional<test::Login_Reply> reply = log_in_new_client(clients, server.port(), "latecomer");
    ASSERT_TRUE(reply.has_value()) << "a client could not log in after the grace";
    EXPECT_EQ(reply->result, RESULT_OK);
    EXPECT_TRUE(resident.connected());
    ASSERT_TRUE(resident.disconnect());
    EXPECT_TRUE(server.saw("resident disconnected."));
    EXPECT_TRUE(wait_for_generated_chunks(server, 3));
    const Blackbox_Result result = server.stop();
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// Connections that never log in storm the server, each reconnecting as soon
// as it is dropped: 64 from one address (127.0.0.2), then one each from 64
// addresses (127.0.1.1 to 127.0.1.64). Meanwhile a player from 127.0.0.1
// logs in within 10 s every time it tries. Each storm lasts a few seconds;
// TAMRIK_RECONNECT_STORM_SECONDS makes it longer.
TEST_F(HostilePeersBlackbox, ReconnectStormsLeaveRoomForAPlayer) {
    const double storm_seconds = seconds_from_environment("TAMRIK_RECONNECT_STORM_SECONDS", 12.0);
    constexpr int storm_size = 64;
    constexpr auto login_limit = seconds(10);
    constexpr auto between_tries = milliseconds(500);
    struct Layout {
        std::string name;
        std::vector<std::string> addresses;
    };
    std::vector<Layout> layouts = {{"64 connections from 127.0.0.2", {}},
                                   {"one connection each from 127.0.1.1 to 127.0.1.64", {}}};
    for (int i = 1; i <= storm_size; ++i) {
        layouts[0].addresses.push_back("127.0.0.2");
        layouts[1].addresses.push_back("127.0.1." + std::to_string(i));
    }

    Running_Server server;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Reconnect_Storm storm(server.port(), layout.addresses,
                              seconds(static_cast<long>(storm_seconds) + 2 * login_limit.count()));
        // The storm is under way before the player comes.
        drain_for(server, seconds(1));
        const auto storm_end = Clock::now() + std::chrono::duration<double>(storm_seconds);
        std::vector<double> waits;
        while (Clock::now() < storm_end) {
            std::vector<std::unique_ptr<Raw_Peer>> player;
            player.push_back(std::make_unique<Raw_Peer>());
            const std::optional<double> took = log_in_player(server, *player.back(), "storm-player", login_limit);
            ASSERT_TRUE(took.has_value()) << "try " << waits.size() + 1 << " got no login within "
                                          << login_limit.count() << " s; storm connections so far "
                                          << storm.connects();
            waits.push_back(*took);
            // Gone before the next try, so the next login is a fresh one.
            player.back()->disconnect();
            ASSERT_TRUE(serve_until(server, player, [&] { return player.back()->ended(); }, seconds(10)));
            drain_for(server, between_tries);
        }
        storm.stop();
        EXPECT_FALSE(storm.failed()) << "a storm connection could not be made";
        std::printf("%s: %ld storm connections; logins after", layout.name.c_str(), storm.connects());
        for (const double waited : waits) std::printf(" %.3f s", waited);
        std::printf("\n");
        // The storm was one: its connections were taken and ended again and again.
        EXPECT_GT(storm.connects(), 2 * storm_size);
    }
    EXPECT_TRUE(wait_for_generated_chunks(server, 1));
    const Blackbox_Result result = server.stop();
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// 32 connections, four from each of eight addresses (as many as one address
// may hold without a login), send a login the server refuses (a name that is
// not UTF-8) every 0.1 ms and reconnect as soon as they are dropped.
// Meanwhile a player from another address logs in within 10 s every time it
// tries, and the frame rate stays at least half the idle rate. A short run
// by default; TAMRIK_REFUSED_LOGIN_FLOOD_SECONDS=60 for the whole minute.
TEST_F(HostilePeersBlackbox, RefusedLoginFloodLeavesRoomForAPlayer) {
    const double flood_seconds = seconds_from_environment("TAMRIK_REFUSED_LOGIN_FLOOD_SECONDS", 20.0);
    constexpr int addresses = 8;
    constexpr auto flood_interval = std::chrono::microseconds(100);
    constexpr auto login_limit = seconds(10);
    constexpr auto between_tries = milliseconds(500);
    std::vector<std::string> attackers;
    for (int address = 1; address <= addresses; ++address) {
        for (s64 i = 0; i < PEER_ADDRESS_UNLOGGED_LIMIT; ++i) attackers.push_back("127.0.2." + std::to_string(address));
    }

    Running_Server server;
    // The idle rate, from the heartbeats of the first seconds.
    drain_for(server, seconds(4));
    const std::optional<double> idle_rate = frame_rate(heartbeats(server), 0.0);
    ASSERT_TRUE(idle_rate.has_value()) << server.process().out();

    Reconnect_Storm flood(server.port(), attackers, seconds(static_cast<long>(flood_seconds) + 2 * login_limit.count()),
                          test::login_request_bytes("\xC3\x28"), flood_interval);
    // The flood is under way before the player comes.
    drain_for(server, seconds(1));
    const double flood_start_time = heartbeats(server).back().time;
    const auto flood_end = Clock::now() + std::chrono::duration<double>(flood_seconds);
    std::vector<double> waits;
    while (Clock::now() < flood_end) {
        std::vector<std::unique_ptr<Raw_Peer>> player;
        player.push_back(std::make_unique<Raw_Peer>());
        const std::optional<double> took = log_in_player(server, *player.back(), "flood-player", login_limit);
        // Every try is reported, so a failing run still shows the frame rate.
        EXPECT_TRUE(took.has_value()) << "try " << waits.size() + 1 << " got no login within " << login_limit.count()
                                      << " s (" << player.back()->connects() << " connections, the last ended with "
                                      << player.back()->disconnect_data() << "); flood connections so far "
                                      << flood.connects() << ", logins sent " << flood.sent();
        waits.push_back(took.value_or(-1.0));
        // Gone before the next try, so the next login is a fresh one.
        if (!player.back()->ended()) {
            player.back()->disconnect();
            ASSERT_TRUE(serve_until(server, player, [&] { return player.back()->ended(); }, seconds(10)));
        }
        drain_for(server, between_tries);
    }
    const std::optional<double> flood_rate = frame_rate(heartbeats(server), flood_start_time + 1.0);
    flood.stop();
    EXPECT_FALSE(flood.failed()) << "a flood connection could not be made";
    ASSERT_TRUE(flood_rate.has_value());
    std::printf("refused-login flood: %ld connections, %ld logins sent; frames/s idle %.1f, flooded %.1f; logins after",
                flood.connects(), flood.sent(), *idle_rate, *flood_rate);
    for (const double waited : waits) std::printf(" %.3f s", waited);
    std::printf("\n");
    EXPECT_GE(*flood_rate, 0.5 * *idle_rate) << "frames per second: idle " << *idle_rate << ", flooded " << *flood_rate;
    EXPECT_TRUE(wait_for_generated_chunks(server, 1));
    const Blackbox_Result result = server.stop();
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// The churn of one address (127.0.0.2): connections made and ended as fast
// as the harness goes, `churners` at a time, until `cycle_target`
// connections or `churn_seconds`. Each sends the messages of `say` once
// connected and leaves once as many messages came back (at once when it
// says nothing; at the latest after a few seconds without them). The
// connections made.
long churn_one_address(Running_Server& server, size_t churners, const std::vector<Bytes>& say, long cycle_target,
                       double churn_seconds) {
    constexpr auto reply_wait = seconds(2);
    struct Churner {
        std::unique_ptr<Raw_Peer> peer;
        bool said = false;
        bool leaving = false;
        Clock::time_point said_at{};
    };
    std::vector<Churner> churning(churners);
    for (Churner& churner : churning) {
        churner.peer = std::make_unique<Raw_Peer>("127.0.0.2");
        churner.peer->start_connect(server.port());
    }
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(churn_seconds);
    long cycles = 0;
    while (cycles < cycle_target && Clock::now() < deadline) {
        cycles = 0;
        for (Churner& churner : churning) {
            Raw_Peer& peer = *churner.peer;
            peer.service();
            if (peer.ended()) {
                peer.start_connect(server.port());
                churner.said = false;
                churner.leaving = false;
            } else if (peer.connected() && !churner.said) {
                for (const Bytes& message : say) peer.send(message);
                churner.said = true;
                churner.said_at = Clock::now();
            }
            if (peer.connected() && churner.said && !churner.leaving &&
                (peer.received() >= static_cast<long>(say.size()) || Clock::now() - churner.said_at > reply_wait)) {
                peer.disconnect();
                churner.leaving = true;
            }
            cycles += peer.connects();
        }
        drain_output(server);
    }
    std::printf("churn: %ld connections in %.1f s\n", cycles,
                std::chrono::duration<double>(Clock::now() - start).count());
    // The last connections leave too, so none is left waiting for its
    // grace to count against the address.
    std::vector<std::unique_ptr<Raw_Peer>> last;
    for (Churner& churner : churning) {
        if (!churner.peer->connected()) continue;
        churner.peer->disconnect();
        last.push_back(std::move(churner.peer));
    }
    (void)serve_until(server, last, [&] {
        return std::all_of(last.begin(), last.end(), [](const auto& peer) { return peer->ended(); });
    }, seconds(10));
    return cycles;
}

// The churn tests' length: 5,000 cycles or 30 s, whichever comes first;
// TAMRIK_CONNECTION_CHURN_SECONDS makes it longer (with as many more cycles).
constexpr double CHURN_DEFAULT_SECONDS = 30.0;
constexpr long CHURN_DEFAULT_CYCLES = 5000;
// Below this many cycles a churn shows too little.
constexpr long CHURN_CYCLE_FLOOR = 1000;
// The same for churn whose connections say something and wait for the
// answers (a loaded machine manages a few hundred of them in the time): the
// log's fixed part, its start-up and the connections within the address's
// budget, stays well under the bound of that many cycles.
constexpr long CHURN_TALK_CYCLE_FLOOR = 250;

double churn_seconds() { return seconds_from_environment("TAMRIK_CONNECTION_CHURN_SECONDS", CHURN_DEFAULT_SECONDS); }

long churn_cycle_target() {
    return static_cast<long>(static_cast<double>(CHURN_DEFAULT_CYCLES) *
                             std::max(1.0, churn_seconds() / CHURN_DEFAULT_SECONDS));
}

// After a churn from 127.0.0.2: a new name logs in, the server stops
// cleanly, and its session log sums the address up, lost no line and names
// the player. The whole session log.
std::string log_in_after_the_churn(Running_Server& server, const std::string& name) {
    std::vector<std::unique_ptr<Test_Client>> clients;
    const std::optional<test::Login_Reply> reply = log_in_new_client(clients, server.port(), name);
    EXPECT_EQ(reply.value_or(test::Login_Reply{}).result, RESULT_OK) << "no login reply, or not OK";
    EXPECT_TRUE(wait_for_generated_chunks(server, 1));
    const Blackbox_Result result = server.stop();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string log = test::single_session_log(server.process().root());
    EXPECT_EQ(log.find("async log line(s) because the queue was full."), std::string::npos);
    EXPECT_NE(log.find(" connections from 127.0.0.2 in the last "), std::string::npos);
    EXPECT_NE(log.find(name), std::string::npos);
    return log;
}

// Connections that never log in, made and ended as fast as the harness
// goes from one address: 5,000 cycles (or 30 s, whichever comes first;
// TAMRIK_CONNECTION_CHURN_SECONDS makes it longer) grow the session log by
// under 1 MB, sum themselves up in a line per address, lose no line of the
// log, and a login is answered after. A loaded machine may churn fewer
// cycles in the time: the log's bound shrinks with them (the lines of a
// connection within its address's budget are all the log may grow by per
// cycle), so fewer cycles never make the test easier.
TEST_F(HostilePeersBlackbox, ConnectionChurnKeepsTheSessionLogSmall) {
    const long cycle_target = churn_cycle_target();
    // The bound of the whole run, for the cycle target; fewer cycles get
    // their share of it.
    constexpr double log_growth_limit_per_target = 1024.0 * 1024.0;

    Running_Server server;
    const std::vector<std::filesystem::path> logs = blackbox_log_files(server.process().root());
    ASSERT_EQ(logs.size(), 1u);
    // The start-up lines reach the file within a moment.
    std::this_thread::sleep_for(milliseconds(500));
    const auto size_before = std::filesystem::file_size(logs[0]);

    constexpr size_t churners = 8;
    const long cycles = churn_one_address(server, churners, {}, cycle_target, churn_seconds());
    ASSERT_GE(cycles, CHURN_CYCLE_FLOOR) << "the harness churned too slowly to show anything";
    const double log_growth_limit =
        log_growth_limit_per_target * std::min(1.0, static_cast<double>(cycles) / static_cast<double>(cycle_target));

    const std::string log = log_in_after_the_churn(server, "after-the-churn");
    ASSERT_GE(log.size(), size_before);
    std::printf("churn: the session log grew by %zu bytes\n", static_cast<size_t>(log.size() - size_before));
    EXPECT_LT(static_cast<double>(log.size() - size_before), log_growth_limit) << cycles << " connections";
}

// Churn whose connections say something before they go, from one address:
// 5,000 cycles (or 30 s) whose connections each send one login the server
// refuses, then as many whose connections each send four empty packets.
// Past the address's budget what they say is summed up with their
// connections, so each batch grows the session log by under 50 bytes a
// cycle done, no line of the log is lost, and a login is answered after.
// The growth leaves out the frame-timing lines: a loaded machine has slow
// frames, each with its report, whatever the connections say.
// TAMRIK_CONNECTION_CHURN_SECONDS makes each batch longer.
TEST_F(HostilePeersBlackbox, ChurnThatSaysSomethingKeepsTheSessionLogSmall) {
    const long cycle_target = churn_cycle_target();
    constexpr double log_bytes_per_cycle = 50.0;
    // As many as the address may have waiting for a login, so each connection
    // is let in and says its piece.
    constexpr size_t churners = PEER_ADDRESS_UNLOGGED_LIMIT;
    struct Batch {
        const char* name;
        std::vector<Bytes> say;
    };
    const std::vector<Batch> batches = {{"one refused login", {test::login_request_bytes("\xC3\x28")}},
                                        {"four empty packets", {Bytes{}, Bytes{}, Bytes{}, Bytes{}}}};

    // Bytes of the session log's whole lines from `from` on, frame-timing
    // lines left out.
    const auto log_bytes_from = [](const std::string& log, size_t from) {
        size_t bytes = 0;
        for (const std::string& line : blackbox_lines(log.substr(std::min(from, log.size())))) {
            if (line.rfind("[Info] [Perf] ", 0) != 0) bytes += line.size() + 1;
        }
        return bytes;
    };

    Running_Server server;
    // The lines so far reach the file within a moment.
    constexpr auto log_settle = milliseconds(500);
    std::this_thread::sleep_for(log_settle);
    for (const Batch& batch : batches) {
        SCOPED_TRACE(batch.name);
        const size_t log_before = session_log_so_far(server).size();
        const long cycles = churn_one_address(server, churners, batch.say, cycle_target, churn_seconds());
        ASSERT_GE(cycles, CHURN_TALK_CYCLE_FLOOR) << "the harness churned too slowly to show anything";
        std::this_thread::sleep_for(log_settle);
        const auto grown = static_cast<double>(log_bytes_from(session_log_so_far(server), log_before));
        std::printf("%s: the session log grew by %.0f bytes, %.1f a cycle\n", batch.name, grown,
                    grown / static_cast<double>(cycles));
        EXPECT_LT(grown, log_bytes_per_cycle * static_cast<double>(cycles)) << cycles << " connections";
    }

    (void)log_in_after_the_churn(server, "after-the-talk");
}

// The transport holds exactly the largest request the protocol allows and
// refuses anything larger before buffering it: four 32 MB payloads leave the
// server's memory flat.
TEST_F(HostilePeersBlackbox, PayloadsLargerThanTheLargestRequestAreRefusedByTheTransport) {
    Running_Server server;
    const pid_t pid = server_pid(server);
    ASSERT_GT(pid, 0);
    std::vector<std::unique_ptr<Test_Client>> clients;

    // A contract proposal of exactly the largest size is taken (and dropped
    // silently until contracts exist); one cut by a byte is malformed.
    Test_Client& proposer = new_client(clients);
    ASSERT_TRUE(proposer.connect(server.port()));
    proposer.send_login("proposer");
    ASSERT_TRUE(proposer.wait_for([&](const std::vector<Bytes>&) { return login_reply(proposer).has_value(); }));
    Bytes proposal{9, 19, 0};
    proposal.resize(static_cast<size_t>(PACKET_TYPE_BYTES + RPC_ID_BYTES + RPC_CONTRACT_PARTIES_BYTES));
    const s64 terms = PACKET_MAX_READ_COUNT;
    proposal.resize(proposal.size() + sizeof(terms));
    std::memcpy(proposal.data() + proposal.size() - sizeof(terms), &terms, sizeof(terms));
    proposal.resize(static_cast<size_t>(SERVER_MAX_REQUEST_BYTES));
    // Broadcasts (the world clock) may come in between; the ERROR replies
    // are what counts.
    const auto errors_of = [](const std::vector<Bytes>& got) {
        std::vector<Bytes> errors;
        for (const Bytes& m : got) {
            if (!m.empty() && m[0] == error_rpc[0]) errors.push_back(m);
        }
        return errors;
    };
    for (const size_t size : {proposal.size(), proposal.size() - 1}) {
        proposer.clear_messages();
        proposer.send_raw(Bytes(proposal.begin(), proposal.begin() + static_cast<long>(size)));
        proposer.send_raw({9});  // a cut RPC as the end marker
        const std::vector<Bytes> want = size == proposal.size() ? std::vector<Bytes>{error_rpc}
                                                                : std::vector<Bytes>{error_rpc, error_rpc};
        // Every reply expected, however slowly the second comes; then a
        // little longer for one too many.
        ASSERT_TRUE(proposer.wait_for(
            [&](const std::vector<Bytes>& got) { return errors_of(got).size() >= want.size(); }, seconds(20)))
            << size << " bytes";
        proposer.pump(milliseconds(100));
        EXPECT_EQ(errors_of(proposer.messages()), want) << size << " bytes";
    }

    // One byte more never reaches the server.
    Test_Client& oversized = new_client(clients);
    ASSERT_TRUE(oversized.connect(server.port()));
    Bytes too_large = proposal;
    too_large.push_back(0);
    oversized.send_raw(too_large);
    oversized.send_raw({});  // would be answered with an ERROR if it got through
    oversized.pump(seconds(2));
    EXPECT_TRUE(oversized.messages().empty());

    const long long rss_before = rss_kib(pid);
    std::vector<std::unique_ptr<Raw_Peer>> senders;
    for (int i = 0; i < 4; ++i) {
        senders.push_back(std::make_unique<Raw_Peer>());
        senders.back()->start_connect(server.port());
    }
    ASSERT_TRUE(serve_until(server, senders, [&] {
        for (const auto& sender : senders) {
            if (!sender->connected()) return false;
        }
        return true;
    }, seconds(10)));
    const Bytes huge(32u * 1024u * 1024u, 0x09);
    for (auto& sender : senders) sender->send(huge);
    (void)serve_until(server, senders, [] { return false; }, seconds(4));
    const long long rss_after = rss_kib(pid);
    std::printf("oversized payloads: RSS %lld -> %lld KiB\n", rss_before, rss_after);
    EXPECT_LT(rss_after - rss_before, rss_growth_limit_kib)
        << "RSS before " << rss_before << " KiB, after " << rss_after << " KiB";
    for (const auto& sender : senders) EXPECT_EQ(sender->errors_received(), 0);

    // Still serving.
    const std::optional<test::Login_Reply> reply = log_in_new_client(clients, server.port(), "after-the-storm");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, RESULT_OK);
    senders.clear();
    EXPECT_TRUE(wait_for_generated_chunks(server, 2));
    const Blackbox_Result result = server.stop();
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// Hostile names and 2,000 malformed packets in about 2 s: the session log
// stays valid UTF-8 without raw bidirectional controls, grows by a bounded
// amount, and the suppression lines count every warning left out.
TEST_F(HostilePeersBlackbox, HostileNamesAndMalformedFloodsLeaveACleanBoundedLog) {
    Running_Server server;
    std::vector<std::unique_ptr<Test_Client>> clients;
    const std::string bidi_name = "\xE2\x80\xAE" "evil\xE2\x81\xA6";
    ASSERT_EQ(log_in_new_client(clients, server.port(), bidi_name).value_or(test::Login_Reply{}).result, RESULT_OK);
    for (const std::string& name : {std::string("\xC3\x28"), std::string(4096, 'x')}) {
        const std::optional<test::Login_Reply> reply = log_in_new_client(clients, server.port(), name);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->result, RESULT_UNKNOWN_ACCOUNT);
    }
    ASSERT_TRUE(server.saw("that no account can hold."));

    const std::vector<std::filesystem::path> logs = blackbox_log_files(server.process().root());
    ASSERT_EQ(logs.size(), 1u);
    // The lines so far reach the file within a moment.
    std::this_thread::sleep_for(milliseconds(500));
    const auto size_before = std::filesystem::file_size(logs[0]);

    constexpr long malformed_count = 2000;
    std::vector<std::unique_ptr<Raw_Peer>> noisy;
    noisy.push_back(std::make_unique<Raw_Peer>());
    noisy.back()->start_connect(server.port());
    ASSERT_TRUE(serve_until(server, noisy, [&] { return noisy.back()->connected(); }, seconds(10)));
    const auto start = Clock::now();
    for (long i = 0; i < malformed_count; ++i) {
        noisy.back()->send({});
        noisy.back()->service();
        if (i % 2 == 1) std::this_thread::sleep_for(milliseconds(2));
        if (i % 64 == 0) drain_output(server);
    }
    const double sending_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Every one was handled (each is answered), then the peer leaves.
    ASSERT_TRUE(serve_until(server, noisy, [&] { return noisy.back()->errors_received() == malformed_count; }, seconds(30)))
        << noisy.back()->errors_received();
    noisy.back()->disconnect();
    ASSERT_TRUE(serve_until(server, noisy, [&] { return noisy.back()->ended(); }, seconds(10)));
    std::this_thread::sleep_for(milliseconds(500));
    const auto size_after = std::filesystem::file_size(logs[0]);
    EXPECT_TRUE(wait_for_generated_chunks(server, 1));
    const Blackbox_Result result = server.stop();
    EXPECT_EQ(result.exit_code, 0) << result.err;

    const std::string log = test::single_session_log(server.process().root());
    ASSERT_FALSE(log.empty());
    for (const auto& [what, text] : {std::pair<const char*, const std::string&>{"session log", log},
                                     {"standard output", result.out},
                                     {"standard error", result.err}}) {
        EXPECT_TRUE(utf8_valid(text)) << what;
        for (const char* raw : {"\xE2\x80\xAE", "\xE2\x81\xA6", "\xC3\x28"}) {
            EXPECT_EQ(text.find(raw), std::string::npos) << what << " holds a raw " << raw;
        }
    }
    EXPECT_NE(log.find("Created account '\\u{202E}evil\\u{2066}'"), std::string::npos);
    EXPECT_NE(log.find("Login: refusing user name '\\xC3(' that no account can hold."), std::string::npos);
    EXPECT_NE(log.find("...(4096 bytes)' that no account can hold."), std::string::npos);
    EXPECT_EQ(log.find(std::string(LOGIN_LOGGED_REFUSED_NAME_MAX_BYTES + 1, 'x')), std::string::npos);

    // Every warning is either written or counted.
    long written = 0;
    long suppressed = 0;
    for (const std::string& line : blackbox_lines(log)) {
        if (line.find("Dropping malformed network packet.") != std::string::npos) written += 1;
        const std::string marker = "Suppressed ";
        const size_t at = line.find(marker);
        if (at != std::string::npos && line.find(" warning lines about requests from 127.0.0.1:") != std::string::npos) {
            suppressed += std::stol(line.substr(at + marker.size()));
        }
    }
    EXPECT_EQ(written + suppressed, malformed_count) << written << " written, " << suppressed << " suppressed";
    const double allowed = PEER_WARNING_BURST_LINES + PEER_WARNING_LINES_PER_SECOND * (sending_seconds + 30.0);
    EXPECT_LE(static_cast<double>(written), allowed) << "sent in " << sending_seconds << " s";
    // What the log gained meanwhile, leaving out the frame-timing lines (a
    // loaded machine has slow frames, each with its report) and the verbose
    // lines of the bidi player's idle starter elf looking for work:
    // unlimited, the warnings alone would add about 110 KB.
    ASSERT_GE(log.size(), size_after);
    size_t grown = 0;
    for (const std::string& line : blackbox_lines(log.substr(size_before, size_after - size_before))) {
        if (line.rfind("[Info] [Perf] ", 0) == 0 || line.rfind("[Info] [Tasks] elf_seek_task: ", 0) == 0) continue;
        grown += line.size() + 1;
    }
    EXPECT_LT(grown, 32u * 1024u) << "bytes " << size_before << " to " << size_after;
}

// Distinct logins fill a chunk table lowered to four chunks: the fifth and
// later new players are refused with the reason logged, and no player holds
// a claim without its home chunk.
TEST_F(HostilePeersBlackbox, FullChunkTableRefusesLoginsWithoutLeavingClaims) {
    constexpr int chunk_limit = 4;
    Running_Server server(Blackbox_Environment{{"TAMRIK_CHUNK_TABLE_LIMIT", std::to_string(chunk_limit)}});
    ASSERT_TRUE(server.saw("The chunk table holds at most 4 chunks (TAMRIK_CHUNK_TABLE_LIMIT)."));
    const long long claims_before = server.query_number("SELECT count(*) FROM chunk_claims");
    std::vector<std::unique_ptr<Test_Client>> clients;
    for (int i = 1; i <= chunk_limit + 2; ++i) {
        const std::string name = "home" + std::to_string(i);
        const std::optional<test::Login_Reply> reply = log_in_new_client(clients, server.port(), name);
        ASSERT_TRUE(reply.has_value()) << name;
        EXPECT_EQ(reply->result, i <= chunk_limit ? RESULT_OK : RESULT_UNKNOWN_ACCOUNT) << name;
        ASSERT_TRUE(clients.back()->disconnect());
    }
    EXPECT_TRUE(server.saw_error("the chunk table is full (4 chunks); login refused."));
    EXPECT_TRUE(server.saw_error("[Error] [Content] Login: home chunk ("));

    // A player with a home logs in again; a refused one is refused again and
    // still claims nothing.
    EXPECT_EQ(log_in_new_client(clients, server.port(), "home1").value_or(test::Login_Reply{}).result, RESULT_OK);
    EXPECT_EQ(log_in_new_client(clients, server.port(), "home5").value_or(test::Login_Reply{}).result,
              RESULT_UNKNOWN_ACCOUNT);

    EXPECT_EQ(server.query_number("SELECT count(*) FROM chunk_claims") - claims_before, chunk_limit);
    EXPECT_EQ(server.query_number("SELECT count(*) FROM chunk_claims c JOIN users u ON u.id = c.owner_id "
                                  "WHERE u.username IN ('home5', 'home6')"),
              0);
    // The refused accounts exist, as after any refused login.
    EXPECT_EQ(server.query_number("SELECT count(*) FROM users WHERE username IN ('home5', 'home6')"), 2);
    // The heartbeat counts the chunks: one home chunk per claim.
    const auto beat_wait = Clock::now() + seconds(5);
    const size_t beats = heartbeats(server).size();
    while (heartbeats(server).size() < beats + 2 && Clock::now() < beat_wait) {
        drain_output(server);
        std::this_thread::sleep_for(milliseconds(50));
    }
    const std::vector<std::string> lines = blackbox_lines(session_log_so_far(server));
    std::string last_beat;
    for (const std::string& line : lines) {
        if (line.find("heartbeat frame=") != std::string::npos) last_beat = line;
    }
    EXPECT_NE(last_beat.find(" chunks=" + std::to_string(chunk_limit) + " "), std::string::npos) << last_beat;
    EXPECT_TRUE(wait_for_generated_chunks(server, chunk_limit));
    const Blackbox_Result result = server.stop();
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace tamrik
