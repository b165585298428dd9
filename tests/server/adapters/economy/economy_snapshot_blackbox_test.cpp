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
#include "game/protocol/client_protocol.h"
#include "generated/wire_records.h"
#include "tests/server/economy_blackbox_support.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;

// Message type filtered out of the client's buffer in both tests via drop_type before connecting.
constexpr u8 GROUP_STATS_TYPE = 6;
constexpr u16 DEBUG_SET_WORLD_CLOCK_ID = 8;
constexpr u16 SELECT_TREE_ID = 26;
// Camera coordinates divide by this to give the home tile: camera x 100 gives tile 3, and with
// truncating division camera x -40 gives tile -1, not -2.
constexpr s64 TILE_UNITS = 32;
// The starter elf walks to the tree, fells it and the yield is counted:
// asked for every ASK_INTERVAL, at most FELLING_ATTEMPTS times.
constexpr int FELLING_ATTEMPTS = 150;
// With FELLING_ATTEMPTS this bounds each wait at about 150 × 200 ms, 30 seconds.
constexpr auto ASK_INTERVAL = std::chrono::milliseconds(200);
constexpr u8 LOGIN_OK = 1;
// Both the snapshot's price list and the stored daily_item_prices rows for one day must have
// exactly this many entries.
constexpr size_t PRICED_ITEM_TYPES = 11;
constexpr f64 DAY_SECONDS = 86400.0;
// Half a game second before midnight at the fastest debug rate: the day
// ends a few frames later.
constexpr f64 PHASE_BEFORE_MIDNIGHT = DAY_SECONDS - 0.5;
// Sent after the phase in the clock request; both values go out as raw 8-byte doubles.
constexpr f64 FAST_RATE = 10.0;

// Every server in this file, the restarted one included, starts with this variable set, so both
// runs of the first test see the same environment.
const Blackbox_Environment DEBUG_ON{{"TAMRIK_DEBUG_REQUESTS", "1"}};

template <class T>
void append_value(Bytes& bytes, const T& value) {
    // Copies the value's bytes in host order, so an f64 appends 8 bytes and the clock request
    // grows from 3 to 19 bytes.
    const u8* raw = reinterpret_cast<const u8*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(value));
}

// Three-byte request header: a fixed leading byte, then the id low byte first, so SELECT_TREE_ID
// 26 becomes {9, 26, 0}.
Bytes rpc(u16 id) { return Bytes{9, static_cast<u8>(id & 0xFF), static_cast<u8>(id >> 8)}; }

u64 log_in(Test_Client& client, const std::string& name) {
    const test::Login_Reply reply = test::await_login(client, name);
    // Any result other than LOGIN_OK comes back as 0, which the callers reject with ASSERT_NE or a
    // player-id comparison.
    return reply.result == LOGIN_OK ? reply.player_id : 0;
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
    // Gold supply covers at least this player's starting gold; world wealth adds priced goods on
    // top.
    EXPECT_GE(snapshot.gold_supply, STARTING_BUNDLE_GOLD);
    EXPECT_GE(snapshot.world_wealth, snapshot.gold_supply);
    EXPECT_EQ(snapshot.player_wealth.owner_id.value, player);
    EXPECT_EQ(snapshot.player_wealth.game_day, snapshot.game_day);
    EXPECT_TRUE(snapshot.player_wealth.valid);
    EXPECT_EQ(snapshot.player_wealth.gold, STARTING_BUNDLE_GOLD);
    // Total above gold means the bundle's non-gold items are valued at a positive price.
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
        // Up to 50 tries of 100 ms each; if the bundle never lands, today keeps the last reply and
        // expect_today fails on the gold check rather than on has_value.
        for (int attempt = 0; attempt < 50; ++attempt) {
            today = test::ask_economy_snapshot(client);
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
        // Phase first, then rate; the request carries no field names, so swapping these two lines
        // changes the meaning.
        append_value(clock, PHASE_BEFORE_MIDNIGHT);
        append_value(clock, FAST_RATE);
        client.send_raw(clock);
        std::optional<EconomySnapshot> next;
        for (int attempt = 0; attempt < 50; ++attempt) {
            client.pump(std::chrono::milliseconds(100));
            next = test::ask_economy_snapshot(client);
            // Stops at the first reply with a later day; the ASSERT_EQ below then demands exactly
            // one day later, so a jump of two days fails.
            if (next && next->game_day > today->game_day) break;
        }
        ASSERT_TRUE(next.has_value());
        ASSERT_EQ(next->game_day, today->game_day + 1);
        expect_today(*next, player);
        ASSERT_EQ(next->history.size(), 1u);
        const EconomicDailySummary& row = next->history[0];
        // Example: today is day 1, the reply is day 2, the single history row is day 1, and
        // economy_state's open_day must read 2.
        closed_day = today->game_day;
        EXPECT_EQ(row.game_day, closed_day);
        EXPECT_TRUE(row.valid);
        EXPECT_GE(row.gold_supply, STARTING_BUNDLE_GOLD);
        EXPECT_GE(row.world_wealth, row.gold_supply);
        EXPECT_GT(row.player_closing_wealth, STARTING_BUNDLE_GOLD);
        // The closing wealth of the closed day is also what the new day reports as its previous
        // closing wealth.
        EXPECT_EQ(next->previous_closing_wealth, row.player_closing_wealth);
        closing_wealth = row.player_closing_wealth;
        server.process().read_available_output();
        // The table counts below are read only after this stop, so they show what the run left in
        // PostgreSQL.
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

    // The same TestDatabase is reused, and the first server's scope has ended, so this server
    // starts on the rows the first run stored.
    test::Running_Server restarted(database, DEBUG_ON);
    Test_Client client;
    client.drop_type(GROUP_STATS_TYPE);
    client.drop_chunk_contents();
    ASSERT_TRUE(client.connect(restarted.port()));
    // Logging in under the same name must give back the same player id as before the restart.
    ASSERT_EQ(log_in(client, "economist"), player);
    const std::optional<EconomySnapshot> after = test::ask_economy_snapshot(client);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->game_day, closed_day + 1);
    ASSERT_EQ(after->history.size(), 1u);
    EXPECT_EQ(after->history[0].game_day, closed_day);
    // The restored history must carry the exact closing wealth seen before the stop, not a
    // recomputed figure.
    EXPECT_EQ(after->history[0].player_closing_wealth, closing_wealth);
    EXPECT_EQ(after->previous_closing_wealth, closing_wealth);
    restarted.process().read_available_output();
    test::stop_cleanly(restarted, "after the restart");
    // Counts rows over all days: one row means the restart did not close or store day closed_day
    // again.
    EXPECT_EQ(restarted.query_number("SELECT count(*) FROM daily_economy"), 1) << "nothing written twice";
}

// The trees among the UPSERT BLOCK messages received so far: (id, tile).
template <class BlockClass>
bool skip_block(Packet* reader) {
    // Reads a whole block of this class and discards it, only to move the reader past it; false on
    // a short or bad read.
    BlockClass block;
    return packet_read(reader, &block);
}

std::vector<std::pair<u64, world_tile>> received_trees(const Test_Client& client) {
    std::vector<std::pair<u64, world_tile>> trees;
    for (const Bytes& m : client.messages()) {
        // Only messages at least three bytes long whose header bytes are replication, upsert and
        // block are parsed; everything else is skipped.
        if (m.size() < 3 || m[0] != static_cast<u8>(PACKET_TYPE::REPLICATION) ||
            m[1] != static_cast<u8>(REPLICATION_TYPE::UPSERT) || m[2] != static_cast<u8>(OBJECT_TYPE::BLOCK)) {
            continue;
        }
        Packet reader{};
        packet_reader_init(&reader, m.data() + 3, static_cast<s64>(m.size() - 3));
        // A message holds a run of kind byte plus block record; records carry no length, so an
        // unknown kind (ok stays false) or a failed read ends parsing of that message and any
        // later blocks in it are lost.
        while (reader.read_pos < reader.capacity) {
            u8 kind = 0;
            if (!packet_read(&reader, &kind)) break;
            bool ok = false;
            switch (static_cast<BLOCK_TYPE>(kind)) {
                case BLOCK_TYPE::TREE: {
                    Tree tree;
                    ok = packet_read(&reader, &tree);
                    if (ok) trees.emplace_back(tree.id.value, tree.pos);
                    break;
                }
                case BLOCK_TYPE::BED: ok = skip_block<Bed>(&reader); break;
                case BLOCK_TYPE::BUSH: ok = skip_block<Bush>(&reader); break;
                case BLOCK_TYPE::DOOR: ok = skip_block<Door>(&reader); break;
                case BLOCK_TYPE::EXCHANGE: ok = skip_block<Exchange>(&reader); break;
                case BLOCK_TYPE::WALL: ok = skip_block<Wall>(&reader); break;
                case BLOCK_TYPE::WHEAT: ok = skip_block<Wheat>(&reader); break;
                case BLOCK_TYPE::WORKSHOP: ok = skip_block<Workshop>(&reader); break;
                case BLOCK_TYPE::IRONORE: ok = skip_block<IronOre>(&reader); break;
                default: break;
            }
            if (!ok) break;
        }
    }
    return trees;
}

// The starter elf fells the tree nearest to it: today's GDP counts the
// production event; once the day has closed, its history row carries the
// value added and the stored day counts the stored event.
TEST(EconomySnapshotBlackbox, AFelledTreeCountsInTodaysGdpAndInTheClosedDay) {
    test::Running_Server server(DEBUG_ON);
    Test_Client client;
    // drop_chunk_contents is not called here, as the tree blocks are read out of the buffered
    // messages.
    client.drop_type(GROUP_STATS_TYPE);
    ASSERT_TRUE(client.connect(server.port()));
    const test::Login_Reply login = test::await_login(client, "feller");
    ASSERT_EQ(login.result, LOGIN_OK);
    const world_tile home{static_cast<s64>(login.camera.x) / TILE_UNITS, static_cast<s64>(login.camera.y) / TILE_UNITS};
    // Waits until at least one tree has arrived, then parses the buffer once more to get the full
    // list.
    client.wait_for([&](const std::vector<Bytes>&) { return !received_trees(client).empty(); });
    const auto trees = received_trees(client);
    ASSERT_FALSE(trees.empty()) << "no tree in the home chunk's snapshot";
    // Squared distance is enough to compare; with home (0,0), trees at (3,4) and (5,0) both give
    // 25, and the strict < below keeps the earlier one.
    const auto distance = [&](const world_tile& t) {
        return (t.x - home.x) * (t.x - home.x) + (t.y - home.y) * (t.y - home.y);
    };
    auto nearest = trees.front();
    for (const auto& tree : trees) {
        if (distance(tree.second) < distance(nearest.second)) nearest = tree;
    }
    Bytes select = rpc(SELECT_TREE_ID);
    // The select request carries the tile before the tree id.
    append_value(select, nearest.second);
    append_value(select, nearest.first);
    client.send_raw(select);

    std::optional<EconomySnapshot> today;
    for (int attempt = 0; attempt < FELLING_ATTEMPTS; ++attempt) {
        client.pump(ASK_INTERVAL);
        today = test::ask_economy_snapshot(client);
        if (today && today->nominal_gdp.event_count > 0) break;
        // Drains server output on attempts 0, 10, 20 and so on while the elf walks and fells.
        if (attempt % 10 == 0) server.process().read_available_output();
    }
    ASSERT_TRUE(today.has_value());
    // Exactly one production event: the single felled tree, nothing else produced that day.
    EXPECT_EQ(today->nominal_gdp.event_count, 1);
    EXPECT_GT(today->nominal_gdp.nominal_output, 0);
    EXPECT_GT(today->nominal_gdp.real_output, 0);
    server.process().read_available_output();

    Bytes clock = rpc(DEBUG_SET_WORLD_CLOCK_ID);
    append_value(clock, PHASE_BEFORE_MIDNIGHT);
    append_value(clock, FAST_RATE);
    client.send_raw(clock);
    std::optional<EconomySnapshot> next;
    for (int attempt = 0; attempt < FELLING_ATTEMPTS; ++attempt) {
        client.pump(ASK_INTERVAL);
        next = test::ask_economy_snapshot(client);
        if (next && next->game_day > today->game_day) break;
    }
    ASSERT_TRUE(next.has_value());
    ASSERT_EQ(next->history.size(), 1u);
    EXPECT_EQ(next->history[0].game_day, today->game_day);
    // The closed row's value added must equal what today's GDP reported before midnight.
    EXPECT_EQ(next->history[0].nominal_value_added, today->nominal_gdp.nominal_value_added);
    EXPECT_GT(next->history[0].nominal_value_added, 0);
    server.process().read_available_output();
    test::stop_cleanly(server, "felled");
    const std::string day = std::to_string(today->game_day);
    // The stored day row and the stored event table must each count the one felling for that day.
    EXPECT_EQ(server.query_number("SELECT event_count FROM daily_economy WHERE game_day = " + day), 1);
    EXPECT_EQ(server.query_number("SELECT count(*) FROM economic_production_events WHERE game_day = " + day), 1);
}

}  // namespace
}  // namespace tamrik
