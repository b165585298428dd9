// Replication under churn against the real server and PostgreSQL: 31 clients
// (one slot of the host's 32 left free) log in, subscribe to and unsubscribe
// from the chunks around their homes, now and then log out and in again,
// while their elves reap the wheat they sow, haul stacks to stockpiles and
// gather them, and walls go up. The server must come through without any
// error or sanitizer report on standard error, exit cleanly, and have nothing
// left once the world stops: no destroy still pending, no change unsent.
//
// The run lasts TAMRIK_REPLICATION_SOAK_SECONDS seconds (a few by default,
// so the ordinary run and the TSan run of CI stay short; set it to 600 for a
// ten-minute soak).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "game/world/chunk.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;
using Clock = std::chrono::steady_clock;

constexpr u8 GROUP_STATS_TYPE = 6;
constexpr u8 RESULT_OK = 1;
constexpr u16 GATHER_ID = 12;
constexpr u16 REAP_WHEATS_ID = 20;
constexpr u16 SPAWN_ELF_ID = 29;
constexpr u16 SPAWN_STOCKPILE_ID = 32;
constexpr u16 SPAWN_WALL_ID = 33;
constexpr u16 SPAWN_WHEATS_ID = 34;
constexpr u16 SUBSCRIBE_CHUNK_ID = 36;
constexpr u16 UNSUBSCRIBE_CHUNK_ID = 38;

constexpr int CLIENT_COUNT = 31;
constexpr const char* SOAK_SECONDS_VARIABLE = "TAMRIK_REPLICATION_SOAK_SECONDS";
constexpr double DEFAULT_SOAK_SECONDS = 4.0;
// Each client acts once per round and is then serviced once (waiting a
// few milliseconds at most).
constexpr auto ROUND_PUMP = std::chrono::milliseconds(0);
// Elves each player may have, the starter elf included (an idle elf logs
// its task search, so more would mostly add log lines).
constexpr int ELVES_PER_PLAYER = 2;
// Chunks a client may look at: its home and the ring around it.
constexpr s64 VIEW_RADIUS_CHUNKS = 1;
// Fields sown, reaped and gathered: a few tiles on a side.
constexpr s64 FIELD_SIDE_TILES = 4;
// One action in this many is a logout and a new login.
constexpr int RELOGIN_ONE_IN = 150;
// After the churn the world runs on this long before the stop.
constexpr auto QUIET_TIME = std::chrono::seconds(2);
// Past the transport's longest time-out (30 s), by which a connection the
// client lost has left the server too.
constexpr auto LOGIN_TIMEOUT = std::chrono::seconds(45);
constexpr auto REFUSED_LOGIN_PAUSE = std::chrono::milliseconds(100);
// Messages a client keeps before they are dropped (the test reads none).
constexpr size_t KEPT_MESSAGES = 256;

double soak_seconds() {
    const char* text = std::getenv(SOAK_SECONDS_VARIABLE);
    if (text == nullptr || *text == '\0') return DEFAULT_SOAK_SECONDS;
    const double value = std::atof(text);
    return value > 0.0 ? value : DEFAULT_SOAK_SECONDS;
}

void append_s64(Bytes& bytes, s64 value) {
    const u8* raw = reinterpret_cast<const u8*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

Bytes two_points(s64 ax, s64 ay, s64 bx, s64 by) {
    Bytes bytes;
    append_s64(bytes, ax);
    append_s64(bytes, ay);
    append_s64(bytes, bx);
    append_s64(bytes, by);
    return bytes;
}

Bytes one_point(s64 x, s64 y) {
    Bytes bytes;
    append_s64(bytes, x);
    append_s64(bytes, y);
    return bytes;
}

struct Soak_Player {
    std::string name;
    std::unique_ptr<Test_Client> client;
    chunk_key home{};
    int elves = 1;  // the starter elf
    int dropped = 0;  // connections the transport ended
    int refused = 0;  // logins refused while an earlier session was still open
};

// Services every other player's connection once: a login waited for under a
// sanitizer build takes seconds, and peers left unacknowledged that long are
// dropped by their transport, which would turn one login into a cascade.
void service_others(std::vector<Soak_Player>& players, const Soak_Player& busy) {
    for (Soak_Player& other : players) {
        if (&other == &busy || !other.client || !other.client->connected()) continue;
        other.client->pump(std::chrono::milliseconds(0));
        if (other.client->messages().size() > KEPT_MESSAGES) other.client->clear_messages();
    }
}

// Logs the player in on a new connection; the server's output is drained
// and the other players are serviced while waiting, since idle elves keep
// the server busy. A connection the client's transport gave up on (a slow
// sanitizer build) may still hold the player's session on the server until
// the server's transport times it out too; such a refusal is tried again
// until LOGIN_TIMEOUT.
bool log_in(Soak_Player& player, std::vector<Soak_Player>& players, test::Running_Server& server) {
    const auto deadline = Clock::now() + LOGIN_TIMEOUT;
    const auto is_reply = [](const Bytes& m) { return test::decode_login_reply(m).has_value(); };
    while (Clock::now() < deadline) {
        player.client = std::make_unique<Test_Client>();
        player.client->drop_type(GROUP_STATS_TYPE);
        player.client->drop_chunk_contents();
        if (!player.client->connect(server.port())) continue;
        player.client->send_login(player.name);
        long at = -1;
        while ((at = test::find_message(player.client->messages(), is_reply)) < 0 && Clock::now() < deadline &&
               player.client->connected()) {
            player.client->pump(std::chrono::milliseconds(0));
            service_others(players, player);
            server.process().read_available_output();
        }
        if (at < 0) continue;
        const bool ok =
            test::decode_login_reply(player.client->messages()[static_cast<size_t>(at)])->result == RESULT_OK;
        player.client->clear_messages();
        if (ok) return true;
        player.refused += 1;
        (void)player.client->disconnect();
        player.client->pump(REFUSED_LOGIN_PAUSE);
        service_others(players, player);
        server.process().read_available_output();
    }
    return false;
}

// One request of the churn, drawn at random around the player's home chunk.
void act(Soak_Player& player, std::vector<Soak_Player>& players, std::mt19937& draw, test::Running_Server& server) {
    Test_Client& client = *player.client;
    const auto pick = [&](s64 low, s64 high) { return std::uniform_int_distribution<s64>(low, high)(draw); };
    const chunk_key seen{player.home.x + pick(-VIEW_RADIUS_CHUNKS, VIEW_RADIUS_CHUNKS),
                         player.home.y + pick(-VIEW_RADIUS_CHUNKS, VIEW_RADIUS_CHUNKS)};
    // A field inside the home chunk.
    const s64 x = player.home.x * CHUNK_SIDE_TILES + pick(0, CHUNK_SIDE_TILES - FIELD_SIDE_TILES);
    const s64 y = player.home.y * CHUNK_SIDE_TILES + pick(0, CHUNK_SIDE_TILES - FIELD_SIDE_TILES);
    const s64 x2 = x + FIELD_SIDE_TILES - 1;
    const s64 y2 = y + FIELD_SIDE_TILES - 1;
    if (!client.connected()) {
        // Dropped (a slow sanitizer build can miss the transport's time-out):
        // a new session, as a real client would.
        player.dropped += 1;
        EXPECT_TRUE(log_in(player, players, server)) << player.name << " could not log in after a drop";
        return;
    }
    if (pick(1, RELOGIN_ONE_IN) == 1) {
        (void)client.disconnect();
        EXPECT_TRUE(log_in(player, players, server)) << player.name << " could not log in again";
        return;
    }
    switch (pick(0, 8)) {
        case 0:
        case 1: client.send_rpc(SUBSCRIBE_CHUNK_ID, one_point(seen.x, seen.y)); break;
        case 2:
        case 3: client.send_rpc(UNSUBSCRIBE_CHUNK_ID, one_point(seen.x, seen.y)); break;
        case 4: client.send_rpc(SPAWN_WHEATS_ID, two_points(x, y, x2, y2)); break;
        case 5: client.send_rpc(REAP_WHEATS_ID, two_points(x, y, x2, y2)); break;
        case 6: client.send_rpc(pick(0, 1) == 0 ? SPAWN_STOCKPILE_ID : GATHER_ID, two_points(x, y, x2, y2)); break;
        case 7: client.send_rpc(SPAWN_WALL_ID, one_point(x, y)); break;
        default:
            if (player.elves < ELVES_PER_PLAYER) {
                client.send_rpc(SPAWN_ELF_ID, one_point(x, y));
                player.elves += 1;
            } else {
                client.send_rpc(REAP_WHEATS_ID, two_points(x, y, x2, y2));
            }
            break;
    }
}

TEST(ReplicationSoakBlackbox, ChurnLeavesNoReportAndNothingPending) {
    const double seconds = soak_seconds();
    test::Running_Server server;
    std::vector<Soak_Player> players(CLIENT_COUNT);
    for (int i = 0; i < CLIENT_COUNT; ++i) {
        Soak_Player& player = players[static_cast<size_t>(i)];
        player.name = "soak" + std::to_string(i);
        ASSERT_TRUE(log_in(player, players, server)) << player.name;
        const std::string owner =
            " FROM chunk_claims WHERE owner_id = (SELECT id FROM users WHERE username = '" + player.name + "')";
        player.home = chunk_key{server.query_number("SELECT x" + owner), server.query_number("SELECT y" + owner)};
        server.process().read_available_output();
    }

    std::mt19937 draw(std::random_device{}());
    s64 actions = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && !::testing::Test::HasFailure()) {
        for (Soak_Player& player : players) {
            act(player, players, draw, server);
            actions += 1;
            player.client->pump(ROUND_PUMP);
            if (player.client->messages().size() > KEPT_MESSAGES) player.client->clear_messages();
            server.process().read_available_output();
        }
    }
    const auto quiet_until = Clock::now() + QUIET_TIME;
    while (Clock::now() < quiet_until) {
        for (Soak_Player& player : players) {
            player.client->pump(ROUND_PUMP);
            player.client->clear_messages();
            server.process().read_available_output();
        }
    }
    for (Soak_Player& player : players) {
        if (player.client->connected()) (void)player.client->disconnect();
        server.process().read_available_output();
    }

    // Sixty-odd elves seeking work write verbose lines faster than a loaded
    // machine's log writer takes them.
    test::stop_cleanly(server, "replication soak", true);
    const std::string log = test::single_session_log(server.process().root());
    EXPECT_EQ(log.find("destroyed objects still pending"), std::string::npos);
    int dropped = 0;
    int refused = 0;
    for (const Soak_Player& player : players) {
        dropped += player.dropped;
        refused += player.refused;
    }
    std::printf("replication soak: %.1f s, %d clients, %lld requests, %d dropped connections, %d refused logins\n",
                std::chrono::duration<double>(Clock::now() - start).count(), CLIENT_COUNT,
                static_cast<long long>(actions), dropped, refused);
}

}  // namespace
}  // namespace tamrik
