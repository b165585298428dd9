// The economy snapshot over the wire against a real server and PostgreSQL,
// as a new player asks for it: today's prices, GDP and the player's wealth
// from its starting bundle; once the debug clock has run a day out, the
// closed day in the history, its rows stored, and the same history after a
// restart.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "engine/protocol/packet.h"
#include "game/simulation/exchange_commands.h"
#include "generated/wire_records.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;

constexpr u8 GROUP_STATS_TYPE = 6;
constexpr u16 DEBUG_SET_WORLD_CLOCK_ID = 8;
constexpr u16 GET_ECONOMY_SNAPSHOT_ID = 15;
constexpr u16 ECONOMY_SNAPSHOT_EVENT = 5;
constexpr u8 LOGIN_OK = 1;
constexpr size_t PRICED_ITEM_TYPES = 11;
constexpr f64 DAY_SECONDS = 86400.0;
// Half a game second before midnight at the fastest debug rate: the day
// ends a few frames later.
constexpr f64 PHASE_BEFORE_MIDNIGHT = DAY_SECONDS - 0.5;
constexpr f64 FAST_RATE = 10.0;

const Blackbox_Environment DEBUG_ON{{"TAMRIK_DEBUG_REQUESTS", "1"}};

template <class T>
void append_value(Bytes& bytes, const T& value) {
    const u8* raw = reinterpret_cast<const u8*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(value));
}

Bytes rpc(u16 id) { return Bytes{9, static_cast<u8>(id & 0xFF), static_cast<u8>(id >> 8)}; }

u64 log_in(Test_Client& client, const std::string& name) {
    client.clear_messages();
    client.send_login(name);
    const auto is_reply = [](const Bytes& m) { return test::decode_login_reply(m).has_value(); };
    EXPECT_TRUE(client.wait_for([&](const std::vector<Bytes>& got) { return test::find_message(got, is_reply) >= 0; }));
    const long at = test::find_message(client.messages(), is_reply);
    if (at < 0) return 0;
    const test::Login_Reply reply = *test::decode_login_reply(client.messages()[static_cast<size_t>(at)]);
    return reply.result == LOGIN_OK ? reply.player_id : 0;
}

// Asks for the snapshot and reads the answer with the record reader; nullopt
// when none came or it did not read whole.
std::optional<EconomySnapshot> ask_snapshot(Test_Client& client) {
    client.clear_messages();
    client.send_raw(rpc(GET_ECONOMY_SNAPSHOT_ID));
    const auto is_snapshot = [](const Bytes& m) {
        const auto event = test::decode_rpc_event(m);
        return event && event->id == ECONOMY_SNAPSHOT_EVENT;
    };
    if (!client.wait_for([&](const std::vector<Bytes>& got) { return test::find_message(got, is_snapshot) >= 0; })) {
        return std::nullopt;
    }
    const Bytes body = test::decode_rpc_event(client.messages()[static_cast<size_t>(
                                                  test::find_message(client.messages(), is_snapshot))])
                           ->body;
    Packet reader{};
    packet_reader_init(&reader, body.data(), static_cast<s64>(body.size()));
    EconomySnapshot snapshot;
    if (!packet_read(&reader, &snapshot)) return std::nullopt;
    EXPECT_EQ(reader.read_pos, reader.capacity) << "bytes after the snapshot";
    return snapshot;
}

// Today's figures as a fresh player sees them: every priced type with a
// price for today, today's GDP, the world's and the player's wealth (the
// starting gold at least).
void expect_today(const EconomySnapshot& snapshot, u64 player) {
    EXPECT_GE(snapshot.game_day, 1);
    EXPECT_EQ(snapshot.status, ECONOMIC_PRICE_STATUS::PROVISIONAL);
    ASSERT_EQ(snapshot.prices.size(), PRICED_ITEM_TYPES);
    for (const EconomicItemPrice& price : snapshot.prices) {
        EXPECT_NE(price.item_type, nullptr);
        EXPECT_GT(price.price, 0);
        EXPECT_EQ(price.game_day, snapshot.game_day);
    }
    EXPECT_EQ(snapshot.nominal_gdp.game_day, snapshot.game_day);
    EXPECT_TRUE(snapshot.nominal_gdp.valid);
    EXPECT_TRUE(snapshot.world_wealth_valid);
    EXPECT_GE(snapshot.gold_supply, STARTING_BUNDLE_GOLD);
    EXPECT_GE(snapshot.world_wealth, snapshot.gold_supply);
    EXPECT_EQ(snapshot.player_wealth.owner_id.value, player);
    EXPECT_EQ(snapshot.player_wealth.game_day, snapshot.game_day);
    EXPECT_TRUE(snapshot.player_wealth.valid);
    EXPECT_EQ(snapshot.player_wealth.gold, STARTING_BUNDLE_GOLD);
    EXPECT_GT(snapshot.player_wealth.total, snapshot.player_wealth.gold) << "the axe has a price";
}

TEST(EconomySnapshotBlackbox, TodayThenAClosedDayInTheHistoryAndAfterARestart) {
    test::TestDatabase database;
    u64 player = 0;
    s64 closed_day = 0;
    s64 closing_wealth = 0;
    {
        test::Running_Server server(database, DEBUG_ON);
        Test_Client client;
        client.drop_type(GROUP_STATS_TYPE);
        client.drop_chunk_contents();
        ASSERT_TRUE(client.connect(server.port()));
        player = log_in(client, "economist");
        ASSERT_NE(player, 0u);
        // The starting bundle lands with the starter elf, once the home
        // chunk is made; ask until its gold is counted.
        std::optional<EconomySnapshot> today;
        for (int attempt = 0; attempt < 50; ++attempt) {
            today = ask_snapshot(client);
            if (today && today->player_wealth.gold == STARTING_BUNDLE_GOLD) break;
            client.pump(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(today.has_value());
        expect_today(*today, player);
        EXPECT_TRUE(today->history.empty()) << "no day has closed on a fresh world";
        EXPECT_EQ(today->previous_closing_wealth, 0);
        server.process().read_available_output();

        // Run the day out.
        Bytes clock = rpc(DEBUG_SET_WORLD_CLOCK_ID);
        append_value(clock, PHASE_BEFORE_MIDNIGHT);
        append_value(clock, FAST_RATE);
        client.send_raw(clock);
        std::optional<EconomySnapshot> next;
        for (int attempt = 0; attempt < 50; ++attempt) {
            client.pump(std::chrono::milliseconds(100));
            next = ask_snapshot(client);
            if (next && next->game_day > today->game_day) break;
        }
        ASSERT_TRUE(next.has_value());
        ASSERT_EQ(next->game_day, today->game_day + 1);
        expect_today(*next, player);
        ASSERT_EQ(next->history.size(), 1u);
        const EconomicDailySummary& row = next->history[0];
        closed_day = today->game_day;
        EXPECT_EQ(row.game_day, closed_day);
        EXPECT_TRUE(row.valid);
        EXPECT_GE(row.gold_supply, STARTING_BUNDLE_GOLD);
        EXPECT_GE(row.world_wealth, row.gold_supply);
        EXPECT_GT(row.player_closing_wealth, STARTING_BUNDLE_GOLD);
        EXPECT_EQ(next->previous_closing_wealth, row.player_closing_wealth);
        closing_wealth = row.player_closing_wealth;
        server.process().read_available_output();
        test::stop_cleanly(server, "day closed");

        const std::string day = std::to_string(closed_day);
        EXPECT_EQ(server.query_number("SELECT count(*) FROM daily_economy WHERE game_day = " + day), 1);
        EXPECT_EQ(server.query_number("SELECT count(*) FROM daily_item_prices WHERE game_day = " + day),
                  static_cast<long long>(PRICED_ITEM_TYPES));
        EXPECT_EQ(server.query_number("SELECT count(*) FROM daily_player_wealth WHERE game_day = " + day +
                                      " AND player_id = " + std::to_string(player)),
                  1);
        EXPECT_EQ(server.query_number("SELECT open_day FROM economy_state WHERE id = 1"), closed_day + 1);
    }

    test::Running_Server restarted(database, DEBUG_ON);
    Test_Client client;
    client.drop_type(GROUP_STATS_TYPE);
    client.drop_chunk_contents();
    ASSERT_TRUE(client.connect(restarted.port()));
    ASSERT_EQ(log_in(client, "economist"), player);
    const std::optional<EconomySnapshot> after = ask_snapshot(client);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->game_day, closed_day + 1);
    ASSERT_EQ(after->history.size(), 1u);
    EXPECT_EQ(after->history[0].game_day, closed_day);
    EXPECT_EQ(after->history[0].player_closing_wealth, closing_wealth);
    EXPECT_EQ(after->previous_closing_wealth, closing_wealth);
    restarted.process().read_available_output();
    test::stop_cleanly(restarted, "after the restart");
    EXPECT_EQ(restarted.query_number("SELECT count(*) FROM daily_economy"), 1) << "nothing written twice";
}

}  // namespace
}  // namespace tamrik
