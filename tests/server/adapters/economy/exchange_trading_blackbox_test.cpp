// Trading at an exchange over the wire, against a real server and
// PostgreSQL, as two new players would: the seller places an exchange
// beside its starter elf; its elf carries in berries (stored with its
// bundle while the server was down: no bushes grow at these homes) and the
// seller asks twice at one price, getting each result and the exchange's
// items; the buyer's gold reaches the exchange while the server is down
// again. After the restart the orders, assets and the book's time priority
// are back: a bid fills the ask placed first, at the resting price; the
// subscribers get the fill, a watcher that never subscribed only the order
// removal; each player's gold total moves by exactly the fill, and the
// economy snapshot counts the fill in today's volume and the buyer's wealth.
// Beside it: the bid-order query of a placed exchange from its tile, another
// tile of its chunk and a tile of another chunk; and an elf spawned at a
// cursor or at the fallback tile, with the bundle never issued twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "game/player.h"
#include "game/protocol/debug_snapshot.h"
#include "game/world/chunk.h"
#include "tests/server/economy_blackbox_support.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;

constexpr u8 GROUP_STATS_TYPE = 6;
constexpr u8 DEBUG_QUERY_TYPE = 7;
constexpr u8 DEBUG_SNAPSHOT_TYPE = 8;
constexpr u8 REPLICATION_TYPE_BYTE = 4;
constexpr u8 UPSERT = 1;
constexpr u8 DESTROY = 3;
constexpr u8 OBJECT_ORDER = 6;
constexpr u8 OBJECT_TRANSACTION = 10;
constexpr u8 LOGIN_OK = 1;
constexpr u8 ITEM_GOLD = 2;
constexpr u8 ITEM_BERRY = 1;
// The exchange's slots in item_slots.owner_kind.
constexpr int EXCHANGE_SLOT_OWNER_KIND = 5;
// Each ask sells one berry.
constexpr s64 ASK_VOLUME = 1;
constexpr s64 ASKS = 2;
constexpr u16 ASK_ORDER_ID = 2;
constexpr u16 BID_ORDER_ID = 3;
constexpr u16 DEBUG_SET_WORLD_CLOCK_ID = 8;
// The clock stands still at noon while the fill is made and the economy asked
// about it, so both fall in one game day.
constexpr f64 NOON = 43200.0;
constexpr f64 STILL = 0.0;
constexpr u16 EXCHANGE_DEPOSIT_ID = 10;
constexpr u16 SPAWN_EXCHANGE_ID = 31;
constexpr u16 SUBSCRIBE_TO_EXCHANGE_ID = 37;
constexpr u16 EXCHANGE_ACTION_RESULT_EVENT = 6;
constexpr u16 EXCHANGE_ITEMS_SNAPSHOT_EVENT = 7;
constexpr u8 RESULT_OK = 0;
constexpr u8 RESULT_TASK_CREATED = 5;
constexpr s64 STARTING_GOLD = 1000;
constexpr s64 DEPOSITED_GOLD = 100;
constexpr s64 ASK_PRICE = 40;
constexpr s64 BID_PRICE = 55;
// Elves walk between chunks; a deposit is carried within this.
constexpr auto DELIVERY_TIMEOUT = std::chrono::seconds(90);
constexpr auto EVENT_TIMEOUT = std::chrono::seconds(20);
constexpr auto PUMP_SLICE = std::chrono::milliseconds(20);
// How long the watcher is listened to once every subscriber saw the fill.
constexpr auto QUIET_WATCH = std::chrono::milliseconds(500);
// The exchange is tried on tiles this far right of the starter elf, one by one.
constexpr s64 FIRST_EXCHANGE_OFFSET = 2;
constexpr s64 LAST_EXCHANGE_OFFSET = 8;
constexpr auto EXCHANGE_PLACEMENT_WAIT = std::chrono::milliseconds(1000);
constexpr int SUBSCRIBE_ATTEMPTS = 20;
constexpr auto SUBSCRIBE_WAIT = std::chrono::milliseconds(500);
constexpr u16 GET_BID_ORDERS_ID = 14;
constexpr u16 SPAWN_ELF_ID = 29;
constexpr u16 BID_ORDERS_SNAPSHOT_EVENT = 2;
constexpr u16 SUBSCRIBE_CHUNK_ID = 36;
constexpr u16 CHUNK_READY_EVENT = 4;
// The rings of tiles the fallback spawn search covers around its spiral cell.
constexpr s64 PLAYER_SPAWN_TILE_SEARCH_RADIUS = 32;
// The spiral cell's chunk and its neighbours this many chunks away are
// generated, enough to cover the search around the cell.
constexpr s64 CELL_CHUNK_REACH = 1;
constexpr s64 CELL_CHUNKS = (2 * CELL_CHUNK_REACH + 1) * (2 * CELL_CHUNK_REACH + 1);
// How long a request that must go unanswered is given before a later,
// answered request shows it was dropped (one reliable channel keeps order).
constexpr auto UNANSWERED_WAIT = std::chrono::milliseconds(300);
const std::string SELLER = "exchange-seller";
const std::string BUYER = "exchange-buyer";
const Blackbox_Environment DEBUG_ON{{"TAMRIK_DEBUG_REQUESTS", "1"}};

template <class T>
void append_value(Bytes& bytes, const T& value) {
    const u8* raw = reinterpret_cast<const u8*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(value));
}

Bytes rpc(u16 id) { return Bytes{9, static_cast<u8>(id & 0xFF), static_cast<u8>(id >> 8)}; }

Bytes exchange_request(u16 id, world_tile tile, u64 exchange) {
    Bytes bytes = rpc(id);
    append_value(bytes, tile);
    append_value(bytes, exchange);
    return bytes;
}

Bytes deposit(world_tile tile, u64 exchange, u8 item, s64 amount) {
    Bytes bytes = exchange_request(EXCHANGE_DEPOSIT_ID, tile, exchange);
    append_value(bytes, item);
    append_value(bytes, amount);
    return bytes;
}

Bytes order(u16 id, world_tile tile, u64 exchange, u8 item, s64 price, s64 volume) {
    Bytes bytes = exchange_request(id, tile, exchange);
    append_value(bytes, item);
    append_value(bytes, price);
    append_value(bytes, volume);
    return bytes;
}

bool is_replication(const Bytes& m, u8 operation, u8 object) {
    return m.size() >= 3 && m[0] == REPLICATION_TYPE_BYTE && m[1] == operation && m[2] == object;
}

long count_of(const std::vector<Bytes>& messages, u8 operation, u8 object) {
    long count = 0;
    for (const Bytes& m : messages) count += is_replication(m, operation, object) ? 1 : 0;
    return count;
}

// The result byte of each EXCHANGE_ACTION_RESULT event, in arrival order.
std::vector<u8> action_results(const std::vector<Bytes>& messages) {
    std::vector<u8> results;
    for (const Bytes& m : messages) {
        const auto event = test::decode_rpc_event(m);
        if (event && event->id == EXCHANGE_ACTION_RESULT_EVENT && !event->body.empty()) {
            results.push_back(event->body.back());
        }
    }
    return results;
}

long items_snapshots(const std::vector<Bytes>& messages) {
    long count = 0;
    for (const Bytes& m : messages) {
        const auto event = test::decode_rpc_event(m);
        count += event && event->id == EXCHANGE_ITEMS_SNAPSHOT_EVENT ? 1 : 0;
    }
    return count;
}

struct Player_Client {
    explicit Player_Client(std::string player_name) : name(std::move(player_name)) {}
    std::string name;
    Test_Client client;
    u64 id = 0;
    chunk_key home{};
    world_tile camera{};
};

// Pumps every client in turn (none of them may time out while another is
// waited for) until done holds, draining the server's output meanwhile.
bool pump_until(test::Running_Server& server, std::vector<Player_Client*> clients, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        for (Player_Client* player : clients) player->client.pump(PUMP_SLICE);
        server.process().read_available_output();
    }
    return done();
}

void connect_and_log_in(test::Running_Server& server, Player_Client& player) {
    player.client.drop_type(GROUP_STATS_TYPE);
    ASSERT_TRUE(player.client.connect(server.port()));
    player.client.send_login(player.name);
    const auto is_reply = [](const Bytes& m) { return test::decode_login_reply(m).has_value(); };
    ASSERT_TRUE(player.client.wait_for(
        [&](const std::vector<Bytes>& got) { return test::find_message(got, is_reply) >= 0; }));
    const test::Login_Reply reply =
        *test::decode_login_reply(player.client.messages()[static_cast<size_t>(
            test::find_message(player.client.messages(), is_reply))]);
    ASSERT_EQ(reply.result, LOGIN_OK);
    player.id = reply.player_id;
    player.home = chunk_key{server.query_number("SELECT x FROM chunk_claims WHERE owner_id = " + std::to_string(player.id)),
                            server.query_number("SELECT y FROM chunk_claims WHERE owner_id = " + std::to_string(player.id))};
}

std::optional<DebugGameStateSnapshot> query_game_state(test::Running_Server& server, Player_Client& player,
                                                       chunk_key chunk) {
    Bytes query{DEBUG_QUERY_TYPE};
    const s64 values[5] = {chunk.x * CHUNK_SIDE_TILES, chunk.y * CHUNK_SIDE_TILES,
                           chunk.x * CHUNK_SIDE_TILES + CHUNK_SIDE_TILES - 1,
                           chunk.y * CHUNK_SIDE_TILES + CHUNK_SIDE_TILES - 1, static_cast<s64>(player.id)};
    const auto* bytes = reinterpret_cast<const u8*>(values);
    query.insert(query.end(), bytes, bytes + sizeof(values));
    player.client.clear_messages();
    player.client.send_raw(query);
    const auto is_snapshot = [](const Bytes& m) {
        return m.size() == 1 + sizeof(DebugGameStateSnapshot) && m[0] == DEBUG_SNAPSHOT_TYPE;
    };
    if (!pump_until(server, {&player}, [&] { return test::find_message(player.client.messages(), is_snapshot) >= 0; },
                    EVENT_TIMEOUT)) {
        return std::nullopt;
    }
    DebugGameStateSnapshot snapshot{};
    const Bytes& message =
        player.client.messages()[static_cast<size_t>(test::find_message(player.client.messages(), is_snapshot))];
    std::memcpy(&snapshot, message.data() + 1, sizeof(snapshot));
    return snapshot;
}

// A player's gold over every stored stack it owns: on the ground, carried
// and held at exchanges.
std::string gold_sql(u64 player) {
    return "SELECT COALESCE(SUM(s.count), 0) FROM item_stacks s JOIN item_types t ON t.id = s.item_type "
           "WHERE t.name = 'Gold' AND s.owner_id = " + std::to_string(player);
}

// The id of the player's axe (its starting bundle's).
std::string axe_sql(u64 player) {
    return "SELECT s.id FROM item_stacks s JOIN item_types t ON t.id = s.item_type WHERE t.name = 'Axe' AND "
           "s.owner_id = " + std::to_string(player);
}

std::string berries_sql(u64 player) {
    return "SELECT COALESCE(SUM(s.count), 0) FROM item_stacks s JOIN item_types t ON t.id = s.item_type "
           "WHERE t.name = 'Berry' AND s.owner_id = " + std::to_string(player);
}

// Units of every stack held at the exchange.
std::string at_exchange_sql(u64 exchange) {
    return "SELECT COALESCE(SUM(s.count), 0) FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id WHERE "
           "sl.owner_kind = " + std::to_string(EXCHANGE_SLOT_OWNER_KIND) + " AND sl.owner_key = " +
           std::to_string(exchange);
}

long long stored_gold(const test::Running_Server& server, u64 player) { return server.query_number(gold_sql(player)); }

// The end of the server's output, for a failure's message.
std::string output_tail(test::Running_Server& server) {
    constexpr size_t TAIL_BYTES = 60000;
    server.process().read_available_output();
    const std::string out = server.process().out();
    return "\n" + out.substr(out.size() > TAIL_BYTES ? out.size() - TAIL_BYTES : 0) + server.process().err();
}

bool wait_for_rows(test::Running_Server& server, std::vector<Player_Client*> clients, const std::string& sql,
                   long long expected) {
    long long seen = -1;
    pump_until(
        server, clients,
        [&] {
            seen = server.query_number(sql);
            return seen == expected;
        },
        EVENT_TIMEOUT);
    EXPECT_EQ(seen, expected) << sql;
    return seen == expected;
}

struct Placed_Exchange {
    u64 id = 0;
    world_tile tile{};
};

// Places an exchange on the first free tile to the right of the elf's tile;
// id 0 when none of them took it.
Placed_Exchange place_exchange_beside(test::Running_Server& server, Player_Client& owner,
                                      std::vector<Player_Client*> clients, world_tile elf) {
    Placed_Exchange placed;
    for (s64 offset = FIRST_EXCHANGE_OFFSET; placed.id == 0 && offset <= LAST_EXCHANGE_OFFSET; ++offset) {
        const world_tile tile{elf.x + offset, elf.y};
        Bytes spawn = rpc(SPAWN_EXCHANGE_ID);
        append_value(spawn, tile);
        owner.client.send_raw(spawn);
        pump_until(
            server, clients,
            [&] {
                const auto state = query_game_state(server, owner, owner.home);
                if (!state || state->exchange_count == 0) return false;
                placed.id = state->exchanges[0].id;
                placed.tile = world_tile{state->exchanges[0].tile_x, state->exchanges[0].tile_y};
                return true;
            },
            EXCHANGE_PLACEMENT_WAIT);
    }
    return placed;
}

TEST(ExchangeTradingBlackbox, DepositTradeAndRestartKeepOrdersAssetsAndTimePriority) {
    test::TestDatabase database;
    world_tile exchange_tile{};
    u64 exchange = 0;
    u64 seller_id = 0;
    u64 buyer_id = 0;
    long long seller_gold = 0;
    long long buyer_gold = 0;
    long long later_ask = 0;
    // ---- the start: bundles and the exchange ----
    {
        test::Running_Server server(database, DEBUG_ON);
        Player_Client seller{SELLER};
        Player_Client buyer{BUYER};
        std::vector<Player_Client*> both{&seller, &buyer};
        for (Player_Client* player : both) {
            connect_and_log_in(server, *player);
            ASSERT_NE(player->id, 0u);
        }
        seller_id = seller.id;
        buyer_id = buyer.id;
        // The starting bundles (gold and an axe) lie with the starter elves.
        for (Player_Client* player : both) {
            SCOPED_TRACE(player->name);
            ASSERT_TRUE(pump_until(
                server, both,
                [&] {
                    const auto state = query_game_state(server, *player, player->home);
                    return state && state->elf_count == 1 && state->item_count >= 2;
                },
                EVENT_TIMEOUT));
        }
        ASSERT_TRUE(wait_for_rows(server, both, gold_sql(seller.id), STARTING_GOLD));
        const long long elf_x = server.query_number("SELECT x FROM item_slots WHERE stack_id = (" + axe_sql(seller.id) + ")");
        const long long elf_y = server.query_number("SELECT y FROM item_slots WHERE stack_id = (" + axe_sql(seller.id) + ")");

        // The seller places an exchange on the first free tile to the right of its elf.
        const Placed_Exchange placed = place_exchange_beside(server, seller, both, world_tile{elf_x, elf_y});
        exchange = placed.id;
        exchange_tile = placed.tile;
        ASSERT_NE(exchange, 0u) << "no exchange could be placed near (" << elf_x << ", " << elf_y << ")";
        ASSERT_TRUE(wait_for_rows(server, both, "SELECT COUNT(*) FROM blocks WHERE id = " + std::to_string(exchange), 1));
        test::stop_cleanly(server, "the start");
    }
    // The seller's elf brought home berries meanwhile: a stack with its axe.
    {
        PGconn* conn = PQconnectdb(database.url().c_str());
        for (const std::string& sql :
             {"INSERT INTO item_stacks (id, item_type, count, state, owner_id) SELECT (SELECT MAX(id) + 1 FROM "
              "item_stacks), t.id, " + std::to_string(ASK_VOLUME * ASKS) + ", 0, " + std::to_string(seller_id) +
                  " FROM item_types t WHERE t.name = 'Berry'",
              "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) SELECT (SELECT "
              "MAX(id) FROM item_stacks), owner_kind, owner_key, x, y, slot_index, state FROM item_slots WHERE "
              "stack_id = (" + axe_sql(seller_id) + ")"}) {
            PGresult* result = PQexec(conn, sql.c_str());
            EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
            PQclear(result);
        }
        PQfinish(conn);
    }

    // ---- deposits and two asks at one price ----
    {
        test::Running_Server server(database, DEBUG_ON);
        Player_Client seller{SELLER};
        Player_Client buyer{BUYER};
        std::vector<Player_Client*> both{&seller, &buyer};
        for (Player_Client* player : both) connect_and_log_in(server, *player);
        const long long berries = server.query_number(berries_sql(seller.id));
        ASSERT_EQ(berries, ASK_VOLUME * ASKS);

        // Both subscribe; the seller's elf carries in its berries.
        for (Player_Client* player : both) {
            player->client.send_raw(exchange_request(SUBSCRIBE_TO_EXCHANGE_ID, exchange_tile, exchange));
        }
        for (Player_Client* player : both) player->client.clear_messages();
        seller.client.send_raw(deposit(exchange_tile, exchange, ITEM_BERRY, ASK_VOLUME * ASKS));
        ASSERT_TRUE(pump_until(server, both, [&] { return !action_results(seller.client.messages()).empty(); },
                               EVENT_TIMEOUT));
        EXPECT_EQ(action_results(seller.client.messages()), std::vector<u8>({RESULT_TASK_CREATED}));
        // The delivery lands as a stored asset of the exchange.
        ASSERT_TRUE(pump_until(server, both, [&] { return server.query_number(at_exchange_sql(exchange)) == ASK_VOLUME * ASKS; },
                               DELIVERY_TIMEOUT))
            << "stored at the exchange: " << server.query_number(at_exchange_sql(exchange)) << output_tail(server);
        EXPECT_EQ(server.query_number(berries_sql(seller.id)), berries) << "a deposit moves berries, it makes none";

        // The seller asks twice at one price. The database refuses the
        // second ask's row for a while (a constraint added NOT VALID, so the
        // stored rows never met it): the row is held apart while the other
        // writes of its frame land, and lands once the refusal is dropped.
        const std::string asks_sql = "SELECT COUNT(*) FROM ask_orders WHERE exchange_id = " + std::to_string(exchange);
        for (Player_Client* player : both) player->client.clear_messages();
        for (s64 ask = 0; ask < ASKS; ++ask) {
            if (ask == 1) {
                ASSERT_TRUE(wait_for_rows(server, both, asks_sql, 1));
                later_ask = server.query_number("SELECT MAX(id) FROM ask_orders") + 1;
                server.exec("ALTER TABLE ask_orders ADD CONSTRAINT refuse_second_ask CHECK (id <> " +
                            std::to_string(later_ask) + ") NOT VALID");
            }
            seller.client.clear_messages();
            seller.client.send_raw(order(ASK_ORDER_ID, exchange_tile, exchange, ITEM_BERRY, ASK_PRICE, ASK_VOLUME));
            ASSERT_TRUE(pump_until(server, both, [&] { return !action_results(seller.client.messages()).empty(); },
                                   EVENT_TIMEOUT));
            EXPECT_EQ(action_results(seller.client.messages()), std::vector<u8>({RESULT_OK}));
            EXPECT_TRUE(pump_until(server, both, [&] { return items_snapshots(seller.client.messages()) >= 1; },
                                   EVENT_TIMEOUT))
                << "the actor gets the exchange's items after its order";
        }
        const std::string isolated = "db persistence isolated create.ask_orders id=" + std::to_string(later_ask) + ":";
        ASSERT_TRUE(pump_until(server, both, [&] { return server.process().err().find(isolated) != std::string::npos; },
                               EVENT_TIMEOUT))
            << output_tail(server);
        // The reservation of the refused ask's berries was written beside it.
        EXPECT_TRUE(wait_for_rows(server, both, asks_sql, 1));
        server.exec("ALTER TABLE ask_orders DROP CONSTRAINT refuse_second_ask");
        // The other subscriber saw both orders appear meanwhile.
        EXPECT_TRUE(pump_until(server, both, [&] { return count_of(buyer.client.messages(), UPSERT, OBJECT_ORDER) >= ASKS; },
                               EVENT_TIMEOUT));
        wait_for_rows(server, both, asks_sql, ASKS);
        EXPECT_EQ(server.query_number("SELECT MAX(id) FROM ask_orders"), later_ask);
        seller_gold = stored_gold(server, seller.id);
        buyer_gold = stored_gold(server, buyer.id);
        EXPECT_EQ(seller_gold, STARTING_GOLD);
        EXPECT_EQ(buyer_gold, STARTING_GOLD);
        // The refusals were logged as the database's errors (libpq's
        // detail lines among them); the run still ends cleanly.
        server.process().read_available_output();
        const Blackbox_Result stopped = server.stop();
        EXPECT_EQ(stopped.exit_code, 0);
        for (const std::string& line : blackbox_lines(stopped.err)) {
            EXPECT_TRUE(line.rfind("[Error] [Database] ", 0) == 0 || line.rfind("DETAIL:", 0) == 0) << line;
        }
    }
    // The buyer's elf carried gold in meanwhile (an elf does not take a
    // deposit to an exchange in another player's home chunk: its route
    // crosses chunks nobody generated).
    {
        PGconn* conn = PQconnectdb(database.url().c_str());
        const std::string gold_stack = "(SELECT s.id FROM item_stacks s JOIN item_types t ON t.id = s.item_type WHERE "
                                       "t.name = 'Gold' AND s.owner_id = " + std::to_string(buyer_id) + ")";
        const std::string exchange_slot = "(SELECT stack_id FROM item_slots WHERE owner_kind = " +
                                          std::to_string(EXCHANGE_SLOT_OWNER_KIND) + " AND owner_key = " +
                                          std::to_string(exchange) + " LIMIT 1)";
        for (const std::string& sql :
             {"UPDATE item_stacks SET count = count - " + std::to_string(DEPOSITED_GOLD) + " WHERE id = " + gold_stack,
              "INSERT INTO item_stacks (id, item_type, count, state, owner_id) SELECT (SELECT MAX(id) + 1 FROM "
              "item_stacks), item_type, " + std::to_string(DEPOSITED_GOLD) + ", state, owner_id FROM item_stacks "
              "WHERE id = " + gold_stack,
              "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) SELECT (SELECT "
              "MAX(id) FROM item_stacks), owner_kind, owner_key, x, y, (SELECT MAX(slot_index) + 1 FROM item_slots "
              "WHERE owner_kind = " + std::to_string(EXCHANGE_SLOT_OWNER_KIND) + " AND owner_key = " +
                  std::to_string(exchange) + "), state FROM item_slots WHERE stack_id = " + exchange_slot}) {
            PGresult* result = PQexec(conn, sql.c_str());
            EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(result);
            PQclear(result);
        }
        PQfinish(conn);
    }

    // ---- after a restart: the fill ----
    test::Running_Server server(database, DEBUG_ON);
    EXPECT_EQ(stored_gold(server, seller_id), seller_gold);
    EXPECT_EQ(stored_gold(server, buyer_id), buyer_gold);
    EXPECT_EQ(server.query_number(at_exchange_sql(exchange)), ASK_VOLUME * ASKS + DEPOSITED_GOLD);
    Player_Client seller{SELLER};
    Player_Client buyer{BUYER};
    Player_Client watcher{"exchange-watcher"};
    std::vector<Player_Client*> all{&seller, &buyer, &watcher};
    for (Player_Client* player : all) connect_and_log_in(server, *player);
    // A subscription needs the exchange's chunk ready: asked again until it is taken.
    for (Player_Client* player : {&seller, &buyer}) {
        const std::string taken = "Player " + player->name + " subscribed to the exchange at";
        bool subscribed = false;
        for (int attempt = 0; !subscribed && attempt < SUBSCRIBE_ATTEMPTS; ++attempt) {
            player->client.send_raw(exchange_request(SUBSCRIBE_TO_EXCHANGE_ID, exchange_tile, exchange));
            subscribed = pump_until(server, all, [&] { return server.process().out().find(taken) != std::string::npos; },
                                    SUBSCRIBE_WAIT);
        }
        ASSERT_TRUE(subscribed) << player->name;
    }
    for (Player_Client* player : all) player->client.clear_messages();
    Bytes still_clock = rpc(DEBUG_SET_WORLD_CLOCK_ID);
    append_value(still_clock, NOON);
    append_value(still_clock, STILL);
    buyer.client.send_raw(still_clock);

    // The buyer bids above both asks for one berry: it fills the ask placed
    // first, at the resting price, and nothing else.
    buyer.client.send_raw(order(BID_ORDER_ID, exchange_tile, exchange, ITEM_BERRY, BID_PRICE, ASK_VOLUME));
    ASSERT_TRUE(pump_until(
        server, all,
        [&] {
            return !action_results(buyer.client.messages()).empty() &&
                   count_of(seller.client.messages(), UPSERT, OBJECT_TRANSACTION) >= 1 &&
                   count_of(buyer.client.messages(), UPSERT, OBJECT_TRANSACTION) >= 1 &&
                   count_of(watcher.client.messages(), DESTROY, OBJECT_ORDER) >= 1;
        },
        EVENT_TIMEOUT));
    for (Player_Client* player : all) player->client.pump(QUIET_WATCH);
    EXPECT_EQ(action_results(buyer.client.messages()), std::vector<u8>({RESULT_OK}));
    EXPECT_GE(items_snapshots(buyer.client.messages()), 1);
    EXPECT_EQ(count_of(watcher.client.messages(), UPSERT, OBJECT_ORDER), 0);
    EXPECT_EQ(count_of(watcher.client.messages(), UPSERT, OBJECT_TRANSACTION), 0);
    EXPECT_EQ(action_results(watcher.client.messages()).size(), 0u);
    // The filled ask leaves the book (the filled bid never rested there).
    EXPECT_GE(count_of(watcher.client.messages(), DESTROY, OBJECT_ORDER), 1);

    const std::string exchange_text = std::to_string(exchange);
    wait_for_rows(server, all, "SELECT COUNT(*) FROM transactions WHERE exchange_id = " + exchange_text, 1);
    EXPECT_EQ(server.query_number("SELECT seller FROM transactions WHERE exchange_id = " + exchange_text),
              static_cast<long long>(seller_id));
    EXPECT_EQ(server.query_number("SELECT buyer FROM transactions WHERE exchange_id = " + exchange_text),
              static_cast<long long>(buyer_id));
    EXPECT_EQ(server.query_number("SELECT price FROM transactions WHERE exchange_id = " + exchange_text), ASK_PRICE);
    wait_for_rows(server, all, "SELECT COUNT(*) FROM ask_orders WHERE exchange_id = " + exchange_text, ASKS - 1);
    EXPECT_EQ(server.query_number("SELECT id FROM ask_orders WHERE exchange_id = " + exchange_text), later_ask)
        << "the ask placed first is filled first";
    wait_for_rows(server, all, "SELECT COUNT(*) FROM bid_orders WHERE exchange_id = " + exchange_text, 0);
    wait_for_rows(server, all, gold_sql(seller_id), seller_gold + ASK_PRICE * ASK_VOLUME);
    EXPECT_EQ(stored_gold(server, buyer_id), buyer_gold - ASK_PRICE * ASK_VOLUME);
    EXPECT_EQ(server.query_number(berries_sql(buyer_id)), ASK_VOLUME);

    // The economy saw the fill: today's berry volume holds it (short of what
    // a market price needs), and the buyer's wealth is its gold after the
    // fill and the berry it bought.
    const std::optional<EconomySnapshot> snapshot = test::ask_economy_snapshot(buyer.client);
    ASSERT_TRUE(snapshot.has_value());
    const auto berry_price = std::find_if(snapshot->prices.begin(), snapshot->prices.end(),
                                          [](const EconomicItemPrice& price) { return price.item_type == &type::Berry; });
    ASSERT_NE(berry_price, snapshot->prices.end());
    EXPECT_EQ(berry_price->eligible_volume, ASK_VOLUME);
    EXPECT_EQ(snapshot->player_wealth.owner_id.value, buyer_id);
    EXPECT_TRUE(snapshot->player_wealth.valid);
    EXPECT_EQ(snapshot->player_wealth.gold, buyer_gold - ASK_PRICE * ASK_VOLUME);
    const auto& lines = snapshot->player_wealth.lines;
    const auto berry_line = std::find_if(lines.begin(), lines.end(),
                                         [](const EconomicWealthLine& line) { return line.item_type == &type::Berry; });
    ASSERT_NE(berry_line, lines.end());
    EXPECT_EQ(berry_line->quantity, ASK_VOLUME);
    server.process().read_available_output();
    test::stop_cleanly(server, "the fill");
}

// Each BID_ORDERS_SNAPSHOT answer: the tile it names, its exchange and its order count.
struct Bid_Orders_Answer {
    world_tile tile{};
    u64 exchange = 0;
    s64 count = -1;
};

std::vector<Bid_Orders_Answer> bid_orders_answers(const std::vector<Bytes>& messages) {
    std::vector<Bid_Orders_Answer> found;
    for (const Bytes& m : messages) {
        const auto event = test::decode_rpc_event(m);
        if (!event || event->id != BID_ORDERS_SNAPSHOT_EVENT) continue;
        Bid_Orders_Answer answer;
        if (event->body.size() < sizeof(answer.tile) + sizeof(answer.exchange) + sizeof(answer.count)) continue;
        size_t at = 0;
        std::memcpy(&answer.tile, event->body.data() + at, sizeof(answer.tile));
        at += sizeof(answer.tile);
        std::memcpy(&answer.exchange, event->body.data() + at, sizeof(answer.exchange));
        at += sizeof(answer.exchange);
        std::memcpy(&answer.count, event->body.data() + at, sizeof(answer.count));
        found.push_back(answer);
    }
    return found;
}

TEST(ExchangeQueriesBlackbox, BidOrdersAnswerFromAnyTileOfTheExchangesChunkOnly) {
    test::TestDatabase database;
    test::Running_Server server(database, DEBUG_ON);
    Player_Client owner{"bid-orders-owner"};
    connect_and_log_in(server, owner);
    ASSERT_NE(owner.id, 0u);
    ASSERT_TRUE(wait_for_rows(server, {&owner}, gold_sql(owner.id), STARTING_GOLD));
    const world_tile elf{server.query_number("SELECT x FROM item_slots WHERE stack_id = (" + axe_sql(owner.id) + ")"),
                         server.query_number("SELECT y FROM item_slots WHERE stack_id = (" + axe_sql(owner.id) + ")")};
    const Placed_Exchange placed = place_exchange_beside(server, owner, {&owner}, elf);
    ASSERT_NE(placed.id, 0u) << "no exchange could be placed near (" << elf.x << ", " << elf.y << ")";
    const chunk_key chunk = world_tile_to_chunk_key(placed.tile);
    const world_tile chunk_corner{chunk.x * CHUNK_SIDE_TILES, chunk.y * CHUNK_SIDE_TILES};
    const world_tile other_chunk{(chunk.x + 1) * CHUNK_SIDE_TILES, chunk.y * CHUNK_SIDE_TILES};
    ASSERT_NE(chunk_corner, placed.tile) << "the second tile must differ from the exchange's";

    struct Case {
        const char* name;
        world_tile tile;
        bool answered;
    };
    const Case cases[] = {
        {"the exchange's tile", placed.tile, true},
        {"another tile of its chunk", chunk_corner, true},
        {"a tile of another chunk", other_chunk, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner.client.clear_messages();
        owner.client.send_raw(exchange_request(GET_BID_ORDERS_ID, c.tile, placed.id));
        if (c.answered) {
            ASSERT_TRUE(pump_until(server, {&owner}, [&] { return !bid_orders_answers(owner.client.messages()).empty(); },
                                   EVENT_TIMEOUT));
            const std::vector<Bid_Orders_Answer> got = bid_orders_answers(owner.client.messages());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].tile, c.tile) << "the answer names the request's tile";
            EXPECT_EQ(got[0].exchange, placed.id);
            EXPECT_EQ(got[0].count, 0);
        } else {
            // An answered request sent after it arrives alone: the first was dropped.
            pump_until(server, {&owner}, [] { return false; }, UNANSWERED_WAIT);
            owner.client.send_raw(exchange_request(GET_BID_ORDERS_ID, placed.tile, placed.id));
            ASSERT_TRUE(pump_until(server, {&owner}, [&] { return !bid_orders_answers(owner.client.messages()).empty(); },
                                   EVENT_TIMEOUT));
            const std::vector<Bid_Orders_Answer> got = bid_orders_answers(owner.client.messages());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].tile, placed.tile);
        }
    }
    server.process().read_available_output();
    test::stop_cleanly(server, "the queries");
}

std::string live_elves_sql(u64 player) {
    return "SELECT COUNT(*) FROM entities e JOIN entity_types t ON t.id = e.entity_type WHERE t.name = 'Elf' AND "
           "NOT e.deleted AND e.owner_id = " + std::to_string(player);
}

std::string tile_text(world_tile tile) { return "(" + std::to_string(tile.x) + ", " + std::to_string(tile.y) + ")"; }

// The spawn tile the server logged for a spawn request at this cursor.
std::optional<world_tile> logged_spawn_tile(test::Running_Server& server, world_tile cursor) {
    const std::string key = "cursor=" + tile_text(cursor) + ", spawn=(";
    std::string out;
    if (!pump_until(
            server, {},
            [&] {
                server.process().read_available_output();
                out = server.process().out();
                return out.find(key) != std::string::npos;
            },
            EVENT_TIMEOUT)) {
        return std::nullopt;
    }
    world_tile tile{};
    long long x = 0;
    long long y = 0;
    if (std::sscanf(out.c_str() + out.find(key) + key.size(), "%lld, %lld)", &x, &y) != 2) return std::nullopt;
    tile.x = x;
    tile.y = y;
    return tile;
}

Bytes spawn_elf(world_tile cursor) {
    Bytes spawn = rpc(SPAWN_ELF_ID);
    append_value(spawn, cursor);
    return spawn;
}

// The starter elf's tile takes the spawn as it is; a cursor of no ready chunk
// falls back to the search around the player's spawn-spiral cell, which
// finds nothing until chunks there are generated and something once they are;
// the bundle the starter state issued is never issued again.
TEST(SpawnElfBlackbox, CursorOrFallbackTileAndTheBundleOnlyOnce) {
    test::TestDatabase database;
    test::Running_Server server(database, DEBUG_ON);
    Player_Client player{"elf-spawner"};
    connect_and_log_in(server, player);
    ASSERT_NE(player.id, 0u);
    ASSERT_TRUE(wait_for_rows(server, {&player}, gold_sql(player.id), STARTING_GOLD));
    ASSERT_TRUE(wait_for_rows(server, {&player}, live_elves_sql(player.id), 1));
    const world_tile elf{server.query_number("SELECT x FROM item_slots WHERE stack_id = (" + axe_sql(player.id) + ")"),
                         server.query_number("SELECT y FROM item_slots WHERE stack_id = (" + axe_sql(player.id) + ")")};
    const auto [cell_x, cell_y] = spiral_spawn_offset(static_cast<s64>(player.id % SPIRAL_SPAWN_CELL_PERIOD));
    const world_tile spiral_cell{cell_x, cell_y};
    ASSERT_NE(world_tile_to_chunk_key(spiral_cell), player.home) << "the fallback must be told from the home chunk";

    // On a usable tile the elf stands where asked.
    player.client.send_raw(spawn_elf(elf));
    EXPECT_EQ(logged_spawn_tile(server, elf), std::optional<world_tile>(elf));
    ASSERT_TRUE(wait_for_rows(server, {&player}, live_elves_sql(player.id), 2));
    const auto state = query_game_state(server, player, player.home);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->elf_count, 2);

    // Nothing near the spiral cell is generated yet: a warning, no elf.
    constexpr s64 FAR_AWAY = s64{1} << 40;
    const world_tile nowhere{FAR_AWAY, FAR_AWAY};
    player.client.send_raw(spawn_elf(nowhere));
    EXPECT_TRUE(server.saw("[Warning] [Content] [Server SpawnElf] cursor tile " + tile_text(nowhere) +
                           " invalid and no generated traversable spawn tile near " + tile_text(spiral_cell) +
                           " for player " + std::to_string(player.id)));
    pump_until(server, {&player}, [] { return false; }, UNANSWERED_WAIT);
    EXPECT_EQ(server.query_number(live_elves_sql(player.id)), 2);

    // Once the chunks around the cell are generated the fallback finds a tile there.
    const chunk_key cell_chunk = world_tile_to_chunk_key(spiral_cell);
    player.client.clear_messages();
    for (s64 dx = -CELL_CHUNK_REACH; dx <= CELL_CHUNK_REACH; ++dx) {
        for (s64 dy = -CELL_CHUNK_REACH; dy <= CELL_CHUNK_REACH; ++dy) {
            Bytes subscribe = rpc(SUBSCRIBE_CHUNK_ID);
            append_value(subscribe, chunk_key{cell_chunk.x + dx, cell_chunk.y + dy});
            player.client.send_raw(subscribe);
        }
    }
    ASSERT_TRUE(pump_until(
        server, {&player},
        [&] {
            s64 ready = 0;
            for (const Bytes& m : player.client.messages()) {
                const auto event = test::decode_rpc_event(m);
                ready += event && event->id == CHUNK_READY_EVENT ? 1 : 0;
            }
            return ready >= CELL_CHUNKS;
        },
        EVENT_TIMEOUT));
    const world_tile elsewhere{-FAR_AWAY, FAR_AWAY};
    player.client.send_raw(spawn_elf(elsewhere));
    const std::optional<world_tile> fallback = logged_spawn_tile(server, elsewhere);
    ASSERT_TRUE(fallback.has_value()) << output_tail(server);
    EXPECT_LE(std::max(std::abs(fallback->x - spiral_cell.x), std::abs(fallback->y - spiral_cell.y)),
              PLAYER_SPAWN_TILE_SEARCH_RADIUS);
    ASSERT_TRUE(wait_for_rows(server, {&player}, live_elves_sql(player.id), 3)) << output_tail(server);

    EXPECT_EQ(stored_gold(server, player.id), STARTING_GOLD) << "the bundle is issued once";
    EXPECT_EQ(server.query_number("SELECT COUNT(*) FROM (" + axe_sql(player.id) + ") a"), 1);
    server.process().read_available_output();
    test::stop_cleanly(server, "the spawns");
}

}  // namespace
}  // namespace tamrik
