// One source address floods the login with new names, on one logged-in
// connection and on fresh connections a few at a time, while a player logs
// in again and again from another address: the flood makes no more accounts
// than the per-address limit allows, and the player is answered within
// seconds throughout. A thousand new names on the logged-in connection;
// 300 fresh connections by default (TAMRIK_LOGIN_FLOOD_CONNECTIONS=1000 for
// a thousand).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/adapters/account_creation_limits.h"
#include "server/adapters/peer_limits.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* ATTACKER_ADDRESS = "127.0.0.2";
constexpr const char* PLAYER_ADDRESS = "127.0.0.1";
constexpr u8 GROUP_STATS_TYPE = 6;
constexpr u16 EVENT_CAMERA_POSITION = 3;
constexpr u8 RESULT_OK = 1;
constexpr u8 RESULT_UNKNOWN_ACCOUNT = 2;
constexpr u8 RESULT_ALREADY_AUTHENTICATED = 4;
constexpr int FLOOD_REQUESTS = 1000;
// Fresh connections cost the server a connect, a login and a disconnect
// each: a loaded test machine takes minutes for a thousand, so the default
// is fewer (still many times the address's allowance);
// TAMRIK_LOGIN_FLOOD_CONNECTIONS runs more.
constexpr int FRESH_CONNECTIONS_DEFAULT = 300;

int fresh_connections() {
    const char* text = std::getenv("TAMRIK_LOGIN_FLOOD_CONNECTIONS");
    const int asked = text != nullptr ? std::atoi(text) : 0;
    return asked > 0 ? asked : FRESH_CONNECTIONS_DEFAULT;
}
// Bounds of each flood's loop, far above what it needs.
constexpr auto FLOOD_TIME_LIMIT = seconds(120);
constexpr auto CONNECT_TIME_LIMIT = seconds(10);
// The player's logins: one every interval, each answered within the limit.
constexpr auto PLAYER_LOGIN_INTERVAL = seconds(1);
constexpr auto PLAYER_ANSWER_LIMIT = seconds(5);

bool is_login_reply(const Bytes& m) { return test::decode_login_reply(m).has_value(); }

std::unique_ptr<Test_Client> quiet_client(const char* source) {
    auto client = std::make_unique<Test_Client>(source);
    client->drop_type(GROUP_STATS_TYPE);
    client->drop_chunk_contents();
    client->drop_rpc_event(EVENT_CAMERA_POSITION);
    return client;
}

// The player from another address: a fresh connection logs in as "player"
// every interval (the first login makes the account) and leaves once
// answered. Driven without waiting between the flood's steps.
class Player_Logins {
public:
    explicit Player_Logins(u16 port) : port_(port) {}

    void step() {
        const auto now = Clock::now();
        if (client_ == nullptr) {
            if (now < next_at_) return;
            client_ = quiet_client(PLAYER_ADDRESS);
            if (!client_->connect(port_)) throw std::runtime_error("the player could not connect");
            client_->send_login("player");
            sent_at_ = Clock::now();
            return;
        }
        client_->pump(milliseconds(1));
        const long at = test::find_message(client_->messages(), is_login_reply);
        if (at < 0 && Clock::now() - sent_at_ < PLAYER_ANSWER_LIMIT) return;
        if (at < 0) {
            late += 1;
        } else {
            const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent_at_);
            slowest = std::max(slowest, took);
            const u8 result = test::decode_login_reply(client_->messages()[static_cast<size_t>(at)])->result;
            if (result == RESULT_OK) answered_ok += 1;
            else refused += 1;
        }
        (void)client_->disconnect();
        client_.reset();
        next_at_ = Clock::now() + PLAYER_LOGIN_INTERVAL;
    }

    int answered_ok = 0;
    int refused = 0;
    int late = 0;
    milliseconds slowest{0};

private:
    u16 port_;
    std::unique_ptr<Test_Client> client_;
    Clock::time_point sent_at_{};
    Clock::time_point next_at_{};
};

// Connections from the attacker's address, a few at a time (fewer than the
// connections one address may have waiting to log in, so none is turned away
// at the door): each asks for a new name and leaves once answered.
class Fresh_Connections {
public:
    static constexpr size_t IN_FLIGHT = PEER_ADDRESS_UNLOGGED_LIMIT - 1;

    Fresh_Connections(u16 port, int count) : port_(port), count_(count) {
        ENetAddress source{};
        enet_address_set_host_ip(&source, ATTACKER_ADDRESS);
        source.port = ENET_PORT_ANY;
        host_ = enet_host_create(&source, IN_FLIGHT, 2, 0, 0);
        if (host_ == nullptr) throw std::runtime_error("could not create the attacker's host");
    }
    ~Fresh_Connections() {
        for (Connection& c : connections_) {
            if (c.peer != nullptr) enet_peer_reset(c.peer);
        }
        enet_host_destroy(host_);
    }
    Fresh_Connections(const Fresh_Connections&) = delete;
    Fresh_Connections& operator=(const Fresh_Connections&) = delete;

    bool done() const {
        return answered() + unanswered >= count_ &&
               std::none_of(connections_.begin(), connections_.end(), [](const Connection& c) { return c.peer; });
    }
    int answered() const { return created + refused + other; }

    void step() {
        for (Connection& c : connections_) {
            if (c.peer != nullptr || started_ >= count_) continue;
            ENetAddress server{};
            enet_address_set_host_ip(&server, PLAYER_ADDRESS);
            server.port = port_;
            c.peer = enet_host_connect(host_, &server, 2, 0);
            if (c.peer == nullptr) throw std::runtime_error("no peer for the attacker's connection");
            started_ += 1;
            c.name = "fresh-" + std::to_string(started_);
            c.started = Clock::now();
            c.leaving = false;
        }
        ENetEvent event;
        while (enet_host_service(host_, &event, 0) > 0) {
            Connection* c = connection_of(event.peer);
            if (c == nullptr) {
                if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
                continue;
            }
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                send(c->peer, test::login_request_bytes(c->name));
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                const Bytes message(event.packet->data, event.packet->data + event.packet->dataLength);
                enet_packet_destroy(event.packet);
                if (const auto reply = test::decode_login_reply(message); reply && !c->leaving) {
                    if (reply->result == RESULT_OK) created += 1;
                    else if (reply->result == RESULT_UNKNOWN_ACCOUNT) refused += 1;
                    else other += 1;
                    enet_peer_disconnect(c->peer, 0);
                    c->leaving = true;
                }
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                if (!c->leaving) unanswered += 1;
                c->peer = nullptr;
            }
        }
        for (Connection& c : connections_) {
            if (c.peer != nullptr && !c.leaving && Clock::now() - c.started > CONNECT_TIME_LIMIT) {
                enet_peer_reset(c.peer);
                c.peer = nullptr;
                unanswered += 1;
            }
        }
    }

    int created = 0;
    int refused = 0;
    int other = 0;
    int unanswered = 0;

private:
    struct Connection {
        ENetPeer* peer = nullptr;
        std::string name;
        Clock::time_point started{};
        bool leaving = false;
    };

    Connection* connection_of(const ENetPeer* peer) {
        for (Connection& c : connections_) {
            if (c.peer == peer) return &c;
        }
        return nullptr;
    }

    void send(ENetPeer* peer, const Bytes& bytes) {
        ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        if (enet_peer_send(peer, 0, packet) != 0) enet_packet_destroy(packet);
        enet_host_flush(host_);
    }

    u16 port_;
    int count_;
    ENetHost* host_ = nullptr;
    std::array<Connection, IN_FLIGHT> connections_{};
    int started_ = 0;
};

double minutes_begun(Clock::duration elapsed) {
    return std::ceil(std::chrono::duration<double>(elapsed).count() / 60.0);
}

// Accounts the attacker's address may make in the given time: the burst,
// then the rate for every minute begun.
long long accounts_allowed(Clock::duration elapsed) {
    return static_cast<long long>(NEW_ACCOUNT_BURST_PER_ADDRESS +
                                  NEW_ACCOUNTS_PER_ADDRESS_PER_MINUTE * minutes_begun(elapsed));
}

TEST(LoginFloodBlackbox, NewNamesFromOneAddressMakeABoundedHandfulOfAccounts) {
    test::Running_Server server;
    const long long users_before = server.query_number("SELECT count(*) FROM users");
    const auto flood_began = Clock::now();
    Player_Logins player(server.port());

    {
        SCOPED_TRACE("new names on one logged-in connection");
        auto attacker = quiet_client(ATTACKER_ADDRESS);
        ASSERT_TRUE(attacker->connect(server.port()));
        ASSERT_EQ(test::await_login(*attacker, "mallory").result, RESULT_OK);
        attacker->clear_messages();
        for (int i = 0; i < FLOOD_REQUESTS; ++i) attacker->send_login("flood-" + std::to_string(i));
        const auto until = Clock::now() + FLOOD_TIME_LIMIT;
        long replies = 0;
        while (Clock::now() < until) {
            attacker->pump(milliseconds(1));
            player.step();
            server.process().read_available_output();
            replies = 0;
            for (const Bytes& m : attacker->messages()) replies += is_login_reply(m) ? 1 : 0;
            if (replies >= FLOOD_REQUESTS) break;
        }
        ASSERT_EQ(replies, FLOOD_REQUESTS);
        for (const Bytes& m : attacker->messages()) {
            if (!is_login_reply(m)) continue;
            EXPECT_EQ(m, (Bytes{3, RESULT_ALREADY_AUTHENTICATED}));
        }
    }
    const auto first_flood = Clock::now() - flood_began;

    Fresh_Connections fresh(server.port(), fresh_connections());
    {
        SCOPED_TRACE("new names on fresh connections");
        const auto until = Clock::now() + FLOOD_TIME_LIMIT;
        while (!fresh.done() && Clock::now() < until) {
            fresh.step();
            player.step();
            server.process().read_available_output();
            std::this_thread::sleep_for(milliseconds(1));
        }
        EXPECT_TRUE(fresh.done()) << fresh.answered() << " answered";
        EXPECT_EQ(fresh.other, 0);
        EXPECT_EQ(fresh.unanswered, 0);
    }
    const auto flood = Clock::now() - flood_began;
    // A quick flood is over before the player's second login: it logs in
    // once more after it, so its first login came while the flood went on
    // and a later one shows the server kept answering.
    const auto player_until = Clock::now() + FLOOD_TIME_LIMIT;
    while (player.answered_ok + player.refused + player.late < 2 && Clock::now() < player_until) {
        player.step();
        server.process().read_available_output();
        std::this_thread::sleep_for(milliseconds(1));
    }
    std::cout << "flood on one connection " << std::chrono::duration<double>(first_flood).count()
              << " s, both floods " << std::chrono::duration<double>(flood).count() << " s; fresh connections: "
              << fresh.created << " accounts made, " << fresh.refused << " refused; player: " << player.answered_ok
              << " logins, slowest answer " << player.slowest.count() << " ms\n";

    // mallory and the player, and what the limit let the fresh connections make.
    EXPECT_LE(fresh.created, accounts_allowed(flood));
    EXPECT_LE(server.query_number("SELECT count(*) FROM users") - users_before, 2 + accounts_allowed(flood));
    EXPECT_GE(player.answered_ok, 2);
    EXPECT_EQ(player.refused, 0);
    EXPECT_EQ(player.late, 0) << "slowest answer " << player.slowest.count() << " ms";

    test::stop_cleanly(server, "after the floods", true);
    // The refusals are logged per address through a budget, not per request.
    const std::string log = test::single_session_log(server.process().root());
    long refusal_lines = 0;
    for (const std::string& line : blackbox_lines(log)) {
        refusal_lines += line.find("Login: refusing new accounts from 127.0.0.2") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(refusal_lines, 1);
    EXPECT_LE(refusal_lines, static_cast<long>(NEW_ACCOUNT_REFUSAL_LINES_BURST +
                                               NEW_ACCOUNT_REFUSAL_LINES_PER_MINUTE * minutes_begun(flood)));
}

}  // namespace
}  // namespace tamrik
