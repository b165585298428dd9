// Per-connection and per-address limits with a real ENet host on loopback
// and clients bound to loopback addresses of their own: the warning budget
// (burst, rate, the count of what was held back), the login grace (a peer
// that never logged in is disconnected, a logged-in one never, nor one whose
// login waits for the database), the address limit, the slots a full host
// gives to newcomers, and the connection budget of an address with its
// summary, with the server's time set by the test.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/protocol/packet.h"
#include "game/player.h"
#include "game/protocol/packet_game.h"
#include "server/adapters/login.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/peer_limits.h"
#include "server/runtime_state.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/loopback_host.h"

namespace tamrik {
namespace {

TEST(PeerWarningBudget, BurstThenRateAndEveryHeldLineCounted) {
    PeerWarningBudget budget = peer_warning_budget_start(100.0);
    s64 written = 0;
    for (int i = 0; i < 1000; ++i) written += peer_warning_budget_take(budget, 100.0) ? 1 : 0;
    EXPECT_EQ(written, static_cast<s64>(PEER_WARNING_BURST_LINES));
    EXPECT_EQ(budget.suppressed, 1000 - written);

    // The allowance comes back at the rate, never above the burst.
    struct Step {
        f64 at;
        s64 lines_allowed;
    };
    const std::vector<Step> steps = {
        {100.5, static_cast<s64>(0.5 * PEER_WARNING_LINES_PER_SECOND)},
        {100.5, 0},
        {101.5, static_cast<s64>(PEER_WARNING_LINES_PER_SECOND)},
        {1000.0, static_cast<s64>(PEER_WARNING_BURST_LINES)},
    };
    for (const Step& step : steps) {
        s64 allowed = 0;
        while (peer_warning_budget_take(budget, step.at)) allowed += 1;
        EXPECT_EQ(allowed, step.lines_allowed) << step.at;
    }
    // A clock that goes back takes nothing away.
    PeerWarningBudget fresh = peer_warning_budget_start(50.0);
    EXPECT_TRUE(peer_warning_budget_take(fresh, 40.0));
    EXPECT_EQ(fresh.suppressed, 0);
}

// The address table through more addresses than it holds, with stand-in
// peers of a host that never opens a socket: every address it still holds
// keeps its spent budget whatever records were reused around it, an address
// whose record was reused starts afresh, and a record reused while its
// address's connections were quiet sums them up first.
TEST(PeerAddressTable, KeepsEveryAddressItHoldsThroughReuse) {
    test::LogCapture capture;
    ENetPeer peers[1] = {};
    ENetHost host{};
    host.peers = peers;
    host.peerCount = 1;
    ENetHost* const saved_host = server_host;
    server_host = &host;
    constexpr f64 now = 500.0;
    u32 connect_id = 0;
    // One connection from the address; whether its lines may be written.
    const auto connection = [&](u32 address) {
        peers[0].address.host = address;
        peers[0].connectID = ++connect_id;
        peers[0].state = ENET_PEER_STATE_CONNECTED;
        peer_limits_connected(&host, &peers[0], now);
        const bool written = peer_churn_lines_allowed(&peers[0]);
        peer_limits_disconnected(&host, &peers[0]);
        return written;
    };
    const auto address_of = [](s64 n) { return htonl(0x7F000000u + static_cast<u32>(n) + 1); };
    const s64 budget = static_cast<s64>(PEER_ADDRESS_CONNECT_BURST);

    for (s64 i = 0; i <= budget; ++i) EXPECT_EQ(connection(address_of(0)), i < budget) << i;
    constexpr s64 addresses = 3 * PEER_ADDRESS_TABLE_CAPACITY;
    for (s64 n = 1; n <= addresses; ++n) ASSERT_TRUE(connection(address_of(n))) << n;
    // The first address's record was reused: its quiet connections were summed up, and it starts afresh.
    EXPECT_TRUE(capture.has_line("9 connections from 127.0.0.1 in the last 1 s"));
    EXPECT_TRUE(connection(address_of(0)));
    // The last addresses are all still held: their budgets are spent as their connections go.
    for (s64 n = addresses - PEER_ADDRESS_TABLE_CAPACITY + 2; n <= addresses; ++n) {
        for (s64 i = 1; i < budget; ++i) ASSERT_TRUE(connection(address_of(n))) << n;
        ASSERT_FALSE(connection(address_of(n))) << n;
    }
    peer_limits_forget_host(&host);
    server_host = saved_host;
}

// A loopback round trip, with room for a loaded machine.
constexpr auto NETWORK_TIMEOUT = std::chrono::seconds(2);

// A server host on a free loopback port, standing in for the client host,
// whose events go through the intake, and clients that connect to it.
class PeerLimits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loopback_.open(PEER_SLOTS, [](ENetEvent& event) { process_network(event); }));
        host_ = loopback_.host();
        saved_time_ = server_state.server_time;
        server_state.server_time = start_time;
        deinit_authoritative_players();
    }
    void TearDown() override {
        // Nothing a test queued outlives the host's peers.
        process_server_commands();
        if (host_ != nullptr) release_peer_player_ids(host_);
        loopback_.close();
        server_state.server_time = saved_time_;
        deinit_authoritative_players();
    }

    bool pump_until(const std::function<bool()>& done) { return loopback_.pump_until(done, NETWORK_TIMEOUT); }

    // Connects a new client (from 127.0.0.1 unless another loopback address
    // is given); the server-side peer of its connection.
    ENetPeer* connect_client(const char* from = nullptr) {
        return loopback_.connect(NETWORK_TIMEOUT, from).server_side;
    }

    // As many connections as the host holds, as many from each of 127.0.1.1
    // onwards as an address may have without a login; their server sides,
    // in connect order (fewer when one could not be made).
    std::vector<ENetPeer*> fill_host() {
        std::vector<ENetPeer*> held;
        for (int address = 1; static_cast<s64>(held.size()) < PEER_CONNECTION_LIMIT; ++address) {
            const std::string from = "127.0.1." + std::to_string(address);
            for (s64 i = 0; i < PEER_ADDRESS_UNLOGGED_LIMIT; ++i) {
                ENetPeer* peer = connect_client(from.c_str());
                if (peer == nullptr) return held;
                held.push_back(peer);
            }
        }
        return held;
    }

    bool client_connected(size_t client) { return loopback_.client(client).connected; }
    u32 client_disconnect_data(size_t client) { return loopback_.client(client).disconnect_data; }

    // A new client the server ends at once; the data of that disconnect.
    u32 refused_client_data(const char* from = nullptr) {
        test::LoopbackClient& client = loopback_.start_client(from);
        EXPECT_TRUE(pump_until([&] { return client.disconnect_data != 0; })) << "the connection was not refused";
        return client.disconnect_data;
    }

    // Connections from the address that the clients end themselves.
    void churn(const char* from, int connections) {
        for (int i = 0; i < connections; ++i) {
            test::LoopbackClient& client = loopback_.connect(NETWORK_TIMEOUT, from);
            enet_peer_disconnect(&client.host->peers[0], 0);
            ASSERT_TRUE(pump_until([&] { return peer_limits_tracked_count(host_) == tracked_before_churn_; }));
        }
    }

    // Sends a login request from the client; true once the server queued it.
    bool queue_login(size_t client, std::string_view name) {
        Packet packet{};
        packet_write(&packet, PACKET_TYPE::LOGIN_REQUEST);
        packet_write(&packet, std::string(name));
        ENetHost* client_host = loopback_.client(client).host;
        ENetPacket* transport =
            enet_packet_create(packet.data, static_cast<size_t>(packet.count), ENET_PACKET_FLAG_RELIABLE);
        if (enet_peer_send(&client_host->peers[0], 0, transport) != 0) return false;
        enet_host_flush(client_host);
        const s64 before = queued_server_packet_count();
        return pump_until([&] { return queued_server_packet_count() > before; });
    }

    static constexpr size_t PEER_SLOTS = static_cast<size_t>(PEER_CONNECTION_LIMIT) + 8;
    static constexpr f64 start_time = 1000.0;
    test::LoopbackHost loopback_;
    ENetHost* host_ = nullptr;
    f64 saved_time_ = 0.0;
    s64 tracked_before_churn_ = 0;
};

TEST_F(PeerLimits, WarningsPastTheBudgetAreCountedAndReportedWhenThePeerLeaves) {
    test::LogCapture capture;
    ENetPeer* noisy = connect_client();
    ENetPeer* quiet = connect_client();
    ASSERT_NE(noisy, nullptr);
    ASSERT_NE(quiet, nullptr);
    s64 written = 0;
    for (int i = 0; i < 200; ++i) written += peer_warning_allowed(noisy) ? 1 : 0;
    EXPECT_EQ(written, static_cast<s64>(PEER_WARNING_BURST_LINES));
    // Budgets are per connection, and peers outside the host have none.
    EXPECT_TRUE(peer_warning_allowed(quiet));
    ENetPeer stranger{};
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(peer_warning_allowed(&stranger));

    // The check once per interval reports and restarts the count.
    peer_limits_update(host_, start_time + PEER_LIMITS_CHECK_INTERVAL_SECONDS);
    const std::string port = std::to_string(noisy->address.port);
    EXPECT_TRUE(capture.contains("Suppressed 136 warning lines about requests from 127.0.0.1:" + port + "."));
    capture.clear();
    for (int i = 0; i < 5; ++i) (void)peer_warning_allowed(noisy);  // still spent: held back
    peer_limits_update(host_, start_time + PEER_LIMITS_CHECK_INTERVAL_SECONDS + 0.5);  // within the interval
    EXPECT_FALSE(capture.contains("Suppressed"));

    // The disconnect event reports the rest; a new connection in the slot starts afresh.
    enet_peer_disconnect(noisy, 0);
    ASSERT_TRUE(pump_until([&] { return noisy->state == ENET_PEER_STATE_DISCONNECTED; }));
    EXPECT_TRUE(capture.contains("Suppressed 5 warning lines about requests from 127.0.0.1:" + port + "."));
    EXPECT_EQ(peer_limits_tracked_count(host_), 1);
}

TEST_F(PeerLimits, PeersThatDoNotLogInWithinTheGraceAreDisconnected) {
    test::LogCapture capture;
    ENetPeer* idle = connect_client();
    ENetPeer* player = connect_client();
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(player, nullptr);
    player->data = new player_id{42};  // what a full login leaves on the peer
    EXPECT_EQ(peer_limits_tracked_count(host_), 2);

    peer_limits_update(host_, start_time + PEER_LOGIN_GRACE_SECONDS - PEER_LIMITS_CHECK_INTERVAL_SECONDS);
    EXPECT_EQ(idle->state, ENET_PEER_STATE_CONNECTED);

    const std::string port = std::to_string(idle->address.port);
    peer_limits_update(host_, start_time + PEER_LOGIN_GRACE_SECONDS);
    // The slot is free at once; the logout ran as on a disconnect event.
    EXPECT_EQ(idle->state, ENET_PEER_STATE_DISCONNECTED);
    EXPECT_EQ(player->state, ENET_PEER_STATE_CONNECTED);
    EXPECT_TRUE(capture.contains("Disconnecting 127.0.0.1:" + port + ": no login within 10 s of connecting."));
    EXPECT_TRUE(capture.contains("player disconnected before logging in"));
    EXPECT_EQ(peer_limits_tracked_count(host_), 1);
    // The client hears of it, with the reason's data.
    ASSERT_TRUE(pump_until([&] { return !client_connected(0); }));
    EXPECT_EQ(client_disconnect_data(0), PEER_LOGIN_TIMEOUT_DISCONNECT_DATA);

    // A logged-in peer stays however long it has been connected.
    peer_limits_update(host_, start_time + 100 * PEER_LOGIN_GRACE_SECONDS);
    EXPECT_EQ(player->state, ENET_PEER_STATE_CONNECTED);
    EXPECT_TRUE(client_connected(1));
}

TEST_F(PeerLimits, ConnectionsPastTheAddressLimitAreRefusedAtOnce) {
    test::LogCapture capture;
    std::vector<ENetPeer*> waiting;
    for (s64 i = 0; i < PEER_ADDRESS_UNLOGGED_LIMIT; ++i) {
        waiting.push_back(connect_client());
        ASSERT_NE(waiting.back(), nullptr);
    }
    EXPECT_EQ(refused_client_data(), PEER_ADDRESS_LIMIT_DISCONNECT_DATA);
    EXPECT_EQ(capture.count(": 4 connections from that address have not logged in."), 1);
    EXPECT_TRUE(capture.contains("Refusing a connection from 127.0.0.1:"));
    // Another address has a limit of its own.
    ASSERT_NE(connect_client("127.0.0.2"), nullptr);
    // A connection that logged in no longer counts.
    waiting[0]->data = new player_id{42};
    ASSERT_NE(connect_client(), nullptr);
    EXPECT_EQ(refused_client_data(), PEER_ADDRESS_LIMIT_DISCONNECT_DATA);
    EXPECT_EQ(peer_limits_tracked_count(host_), PEER_ADDRESS_UNLOGGED_LIMIT + 2);
}

// The host holds the connection limit, four connections from each of eight
// addresses. A newcomer takes the slot of the oldest connection that has not
// logged in, passing over a logged-in one and one whose login request is
// queued; a newcomer whose address spent its connection budget, or one that
// finds only logged-in connections, is refused.
TEST_F(PeerLimits, AFullHostGivesTheOldestSlotWithoutALoginToANewcomer) {
    churn("127.0.0.9", static_cast<int>(PEER_ADDRESS_CONNECT_BURST));
    std::vector<ENetPeer*> held = fill_host();
    ASSERT_EQ(static_cast<s64>(held.size()), PEER_CONNECTION_LIMIT);
    const size_t first = loopback_.client_count() - held.size();
    // held[i] is the server side of client first + i.
    held[0]->data = new player_id{42};
    ASSERT_TRUE(queue_login(first + 1, "queued"));

    test::LogCapture capture;
    held.push_back(connect_client());
    ASSERT_NE(held.back(), nullptr);
    ASSERT_TRUE(pump_until([&] { return !client_connected(first + 2); }));
    EXPECT_EQ(client_disconnect_data(first + 2), PEER_EVICTED_DISCONNECT_DATA);
    EXPECT_TRUE(capture.contains("Disconnecting 127.0.1.1:"));
    EXPECT_TRUE(capture.contains(" to make room for a new connection: it has not logged in."));
    held.push_back(connect_client("127.0.0.2"));
    ASSERT_NE(held.back(), nullptr);
    ASSERT_TRUE(pump_until([&] { return !client_connected(first + 3); }));
    EXPECT_EQ(client_disconnect_data(first + 3), PEER_EVICTED_DISCONNECT_DATA);
    for (size_t kept : {first, first + 1, first + 4}) EXPECT_TRUE(client_connected(kept)) << kept - first;
    EXPECT_EQ(peer_limits_tracked_count(host_), PEER_CONNECTION_LIMIT);

    EXPECT_EQ(refused_client_data("127.0.0.9"), PEER_HOST_FULL_DISCONNECT_DATA);
    // Every connection left logs in.
    for (ENetPeer* peer : held) {
        if (peer->state == ENET_PEER_STATE_CONNECTED && peer->data == nullptr) peer->data = new player_id{43};
    }
    capture.clear();
    EXPECT_EQ(refused_client_data("127.0.0.3"), PEER_HOST_FULL_DISCONNECT_DATA);
    EXPECT_TRUE(capture.contains(": the server is full."));
    EXPECT_EQ(peer_limits_tracked_count(host_), PEER_CONNECTION_LIMIT);
}

// Refused logins neither make a connection newer nor keep it forever: the
// host is full of connections that have not logged in, the oldest of them
// has a login refused, and a newcomer still takes that oldest one's slot.
// A connection keeps its slot through as many refused logins as the limit
// allows and is disconnected, after its reply, at the next.
TEST_F(PeerLimits, RefusedLoginsKeepTheConnectOrderAndEndTheConnectionPastTheLimit) {
    const std::string refused_name = "\xC3\x28";  // not UTF-8: refused before any account is looked up
    std::vector<ENetPeer*> held = fill_host();
    ASSERT_EQ(static_cast<s64>(held.size()), PEER_CONNECTION_LIMIT);
    const size_t first = loopback_.client_count() - held.size();
    // held[i] is the server side of client first + i.
    const auto login_replies = [&](size_t client) {
        s64 replies = 0;
        for (const test::Bytes& message : loopback_.client(client).received) {
            replies += message == test::Bytes{3, static_cast<u8>(LOGIN_RESULT::UNKNOWN_ACCOUNT)} ? 1 : 0;
        }
        return replies;
    };
    for (size_t client : {first, first + 1}) {
        ASSERT_TRUE(queue_login(client, refused_name));
        process_server_commands();
        ASSERT_TRUE(pump_until([&] { return login_replies(client) == 1; }));
    }

    ASSERT_NE(connect_client("127.0.0.2"), nullptr);
    ASSERT_TRUE(pump_until([&] { return !client_connected(first); }));
    EXPECT_EQ(client_disconnect_data(first), PEER_EVICTED_DISCONNECT_DATA);
    for (size_t kept = first + 1; kept < first + held.size(); ++kept) {
        EXPECT_TRUE(client_connected(kept)) << kept - first;
    }

    // The second connection had one refused already: up to the limit it stays.
    const size_t refused = first + 1;
    for (s64 login = 2; login <= PEER_REFUSED_LOGINS_LIMIT; ++login) {
        ASSERT_TRUE(queue_login(refused, refused_name));
        process_server_commands();
        ASSERT_TRUE(pump_until([&] { return login_replies(refused) == login; })) << login;
        EXPECT_TRUE(client_connected(refused)) << login;
    }
    test::LogCapture capture;
    ASSERT_TRUE(queue_login(refused, refused_name));
    process_server_commands();
    ASSERT_TRUE(pump_until([&] { return !client_connected(refused); }));
    EXPECT_EQ(login_replies(refused), PEER_REFUSED_LOGINS_LIMIT + 1) << "the last reply went out first";
    EXPECT_EQ(client_disconnect_data(refused), PEER_REFUSED_LOGINS_DISCONNECT_DATA);
    EXPECT_TRUE(capture.contains(": 9 logins refused."));
    EXPECT_TRUE(pump_until([&] { return peer_limits_tracked_count(host_) == PEER_CONNECTION_LIMIT - 1; }));
}

// What a connection past its address's budget says is not written: its
// warnings and its replies' lines are counted in the address's summary, and
// it reports nothing of its own when it leaves. A connection within the
// budget keeps its own allowance.
TEST_F(PeerLimits, WarningsOfAQuietConnectionAreSummedUpWithItsAddress) {
    churn("127.0.0.2", static_cast<int>(PEER_ADDRESS_CONNECT_BURST));
    test::LogCapture capture;
    ENetPeer* quiet = connect_client("127.0.0.2");
    ENetPeer* heard = connect_client("127.0.0.3");
    ASSERT_NE(quiet, nullptr);
    ASSERT_NE(heard, nullptr);
    ASSERT_FALSE(peer_churn_lines_allowed(quiet));
    s64 written = 0;
    for (int i = 0; i < 100; ++i) written += peer_warning_allowed(quiet) ? 1 : 0;
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(peer_warning_allowed(heard));

    enet_peer_disconnect(quiet, 0);
    ASSERT_TRUE(pump_until([&] { return quiet->state == ENET_PEER_STATE_DISCONNECTED; }));
    EXPECT_FALSE(capture.contains("Suppressed"));
    peer_limits_update(host_, start_time + PEER_CHURN_SUMMARY_INTERVAL_SECONDS);
    EXPECT_TRUE(capture.has_line("9 connections from 127.0.0.2 in the last 10 s"));
    EXPECT_TRUE(capture.has_line("Suppressed 100 warning lines about requests from 127.0.0.2 in the last 10 s."));
    EXPECT_FALSE(capture.contains("from 127.0.0.3 in the last"));
}

// An address's connections that never log in are written within its
// budget; the rest are summed up at the end of the summary interval.
TEST_F(PeerLimits, ChurnOfOneAddressIsWrittenWithinItsBudgetThenSummedUp) {
    test::LogCapture capture;
    constexpr int connections = 20;
    churn("127.0.0.2", connections);
    const s64 written = static_cast<s64>(PEER_ADDRESS_CONNECT_BURST);
    EXPECT_EQ(capture.count("A new client connected from 127.0.0.2:"), written);
    EXPECT_EQ(capture.count("player disconnected before logging in"), written);
    EXPECT_FALSE(capture.contains("connections from 127.0.0.2"));
    // Another address has a budget of its own.
    churn("127.0.0.3", 1);
    EXPECT_EQ(capture.count("A new client connected from 127.0.0.3:"), 1);

    peer_limits_update(host_, start_time + PEER_CHURN_SUMMARY_INTERVAL_SECONDS - PEER_LIMITS_CHECK_INTERVAL_SECONDS);
    EXPECT_FALSE(capture.contains("connections from 127.0.0.2"));
    peer_limits_update(host_, start_time + PEER_CHURN_SUMMARY_INTERVAL_SECONDS);
    EXPECT_TRUE(capture.has_line("20 connections from 127.0.0.2 in the last 10 s"));
    EXPECT_FALSE(capture.contains("connections from 127.0.0.3"));
    // A window without quiet connections sums up nothing.
    capture.clear();
    peer_limits_update(host_, start_time + 2 * PEER_CHURN_SUMMARY_INTERVAL_SECONDS);
    EXPECT_FALSE(capture.contains("connections from"));
}

// A connection whose login waits for the database (a stall outlasts the
// grace) keeps its slot: the grace passes it over, and so does a newcomer
// looking for a slot on a full host, although it is the oldest. Once its
// login is answered without a player it is one more connection that has not
// logged in.
TEST_F(PeerLimits, AConnectionWhoseLoginWaitsIsNeitherDroppedNorTaken) {
    std::vector<ENetPeer*> held = fill_host();
    ASSERT_EQ(static_cast<s64>(held.size()), PEER_CONNECTION_LIMIT);
    const size_t first = loopback_.client_count() - held.size();
    ENetPeer* waiting = held[0];
    peer_limits_login_waits(waiting, true);

    ASSERT_NE(connect_client("127.0.0.2"), nullptr);
    ASSERT_TRUE(pump_until([&] { return !client_connected(first + 1); }));
    EXPECT_EQ(client_disconnect_data(first + 1), PEER_EVICTED_DISCONNECT_DATA);
    EXPECT_TRUE(client_connected(first));

    f64 now = start_time + 2 * PEER_LOGIN_GRACE_SECONDS;
    peer_limits_update(host_, now);
    EXPECT_EQ(waiting->state, ENET_PEER_STATE_CONNECTED);
    EXPECT_EQ(held[2]->state, ENET_PEER_STATE_DISCONNECTED);
    EXPECT_EQ(peer_limits_tracked_count(host_), 1);

    // Refused after the wait: past its grace, it goes at the next check.
    peer_limits_login_waits(waiting, false);
    now += PEER_LIMITS_CHECK_INTERVAL_SECONDS;
    peer_limits_update(host_, now);
    EXPECT_EQ(waiting->state, ENET_PEER_STATE_DISCONNECTED);
    EXPECT_EQ(peer_limits_tracked_count(host_), 0);
}

// A client that sends its connect and never answers the server's reply
// holds a transport slot that no event tells of: it is freed once the
// handshake has stood for the limit, and a finished connection is left alone.
TEST_F(PeerLimits, AHandshakeTheClientNeverFinishesGivesItsSlotBack) {
    ENetPeer* connected = connect_client();
    ASSERT_NE(connected, nullptr);
    // A client host of its own, never serviced after its connect went out.
    ENetAddress address{};
    ASSERT_EQ(enet_address_set_host_ip(&address, "127.0.0.2"), 0);
    ENetHost* silent = enet_host_create(&address, 1, 1, 0, 0);
    ASSERT_NE(silent, nullptr);
    ENetAddress server_address{};
    ASSERT_EQ(enet_address_set_host_ip(&server_address, "127.0.0.1"), 0);
    server_address.port = host_->address.port;
    ASSERT_NE(enet_host_connect(silent, &server_address, 1, 0), nullptr);
    enet_host_flush(silent);
    ENetPeer* half_open = nullptr;
    ASSERT_TRUE(pump_until([&] {
        for (size_t i = 0; i < host_->peerCount; ++i) {
            if (host_->peers[i].state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) half_open = &host_->peers[i];
        }
        return half_open != nullptr;
    }));

    f64 now = start_time + PEER_LIMITS_CHECK_INTERVAL_SECONDS;
    peer_limits_update(host_, now);  // first seen
    now += PEER_HANDSHAKE_LIMIT_SECONDS - PEER_LIMITS_CHECK_INTERVAL_SECONDS;
    peer_limits_update(host_, now);
    EXPECT_EQ(half_open->state, ENET_PEER_STATE_ACKNOWLEDGING_CONNECT);
    now += PEER_LIMITS_CHECK_INTERVAL_SECONDS;
    peer_limits_update(host_, now);
    EXPECT_EQ(half_open->state, ENET_PEER_STATE_DISCONNECTED);
    EXPECT_EQ(connected->state, ENET_PEER_STATE_CONNECTED);
    enet_host_destroy(silent);
}

}  // namespace
}  // namespace tamrik
