// The task, stockpile, craft-order, exchange-order and contract messages as
// clients receive them: a real loopback ENet host stands in for the client
// host, and raw ENet clients, each bound to a logged-in player's session,
// collect what arrives.

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/protocol/packet.h"
#include "game/economy/player_contracts.h"
#include "game/player.h"
#include "game/stockpile/stockpiles.h"
#include "game/task/tasks.h"
#include "game/world/chunk.h"
#include "generated/rpc_events.h"
#include "generated/wire_records.h"
#include "server/adapters/economy/exchange_adapters.h"
#include "server/adapters/economy/exchange_projections.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/player_contract_projection.h"
#include "server/adapters/player_sessions.h"
#include "server/adapters/replication/replication_senders.h"
#include "server/runtime_state.h"
#include "tests/support/loopback_host.h"

namespace tamrik {
namespace {

using Bytes = test::Bytes;
using Client = test::LoopbackClient;

// One bound shared by every wait in this file: connecting a client and waiting in settle() for
// everything sent to arrive.
constexpr auto DELIVERY_TIMEOUT = std::chrono::seconds(5);

// Copies eight bytes starting at `at` in host byte order; memcpy lets the offset be unaligned, as
// the offsets 3, 11 and 19 below are. The caller must keep at + 8 within the message, since
// nothing here checks it.
u64 read_u64(const Bytes& bytes, size_t at) {
    u64 value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}
// The same eight bytes taken as signed, so a coordinate written as -3 reads back as -3 rather than
// a huge unsigned value.
s64 read_s64(const Bytes& bytes, size_t at) { return static_cast<s64>(read_u64(bytes, at)); }

// Only the first count bytes, the ones actually written, become the expected message.
Bytes bytes_of(const Packet& packet) { return Bytes(packet.data, packet.data + packet.count); }

// Expected bodies come from the same packet_write the senders use, so the tests compare against
// the wire encoding rather than a hand-built layout.
template <typename Record>
Bytes record_bytes(const Record& record) {
    Packet packet{};
    packet_write(&packet, record);
    return bytes_of(packet);
}

// Drops the first `from` bytes, e.g. tail(message, 4) strips a task header; from must not exceed
// the size.
Bytes tail(const Bytes& bytes, size_t from) { return Bytes(bytes.begin() + static_cast<long>(from), bytes.end()); }

class WorkReplication : public ::testing::Test {
protected:
    // The host opens before the tables are reset so that connect() always has a host to reach; an
    // open failure stops the test before any table is touched.
    void SetUp() override {
        ASSERT_TRUE(loopback_.open(PEER_SLOTS));
        reset_world_tables();
    }
    // Tables are cleared while the host and its peers still exist, and only then is the host
    // closed.
    void TearDown() override {
        reset_world_tables();
        loopback_.close();
    }

    // Empties every global table the tests here fill, from both SetUp and TearDown, so no session,
    // subscription, stockpile, contract or player from one test is seen by the next.
    static void reset_world_tables() {
        reset_server_player_sessions();
        clear_chunk_subscriptions();
        deinit_authoritative_stockpiles();
        reset_player_contract_authoritative_runtime();
        deinit_authoritative_players();
    }

    // A connected client whose server-side peer is the session of a new
    // player (logged in unless asked otherwise).
    Client& connect(player_id id, bool logged_in = true) {
        Player player;
        player.id = id;
        player.username = "player";
        player.logged_in = logged_in;
        // Each player gets its own TaskManager, initialized with its id, so tasks stored through
        // get_player(id) later belong to that player.
        player.task_manager = new TaskManager{};
        init_task_manager(player.task_manager, id);
        store_player(player);

        // The server_side peer of this client is what the session is bound to, so any sender that
        // looks a player's peer up reaches this client's received list.
        Client& client = loopback_.connect(DELIVERY_TIMEOUT);
        EXPECT_NE(client.server_side, nullptr);
        EXPECT_TRUE(bind_server_player_session(id, client.server_side));
        return client;
    }

    // Everything sent so far has arrived.
    void settle() { ASSERT_TRUE(loopback_.settle(DELIVERY_TIMEOUT)) << "a marker was not sent or did not arrive in time"; }

    // Eight slots; the tests here connect at most three clients.
    static constexpr size_t PEER_SLOTS = 8;
    test::LoopbackHost loopback_;
};

// ---- tasks ----

GatherTask* store_gather_task(Player* player, task_id parent = task_id{}) {
    // The task is built locally and copied into the player's storage; the returned pointer is the
    // stored copy, which the tests then edit in place (children, state).
    GatherTask task;
    init_new_task(&task, player->id, parent);
    return task_add_to_storage(player->task_manager, task);
}

// Checks the four-byte header (4, 1, 9, task kind), decodes exactly one GatherTask from the rest
// and returns its id, so a whole message list can be turned into an order of ids.
task_id upserted_gather_task(const Bytes& message) {
    EXPECT_GE(message.size(), 4u);
    EXPECT_EQ(Bytes(message.begin(), message.begin() + 4),
              (Bytes{4, 1, 9, static_cast<u8>(TASK_TYPE::GATHERTASK)}));
    Packet reader{};
    packet_reader_init(&reader, message.data() + 4, static_cast<s64>(message.size() - 4));
    GatherTask task;
    EXPECT_TRUE(packet_read(&reader, &task));
    // read_pos reaching capacity proves the body held exactly one task and nothing after it.
    EXPECT_EQ(reader.read_pos, reader.capacity);
    return task.id;
}

TEST_F(WorkReplication, TaskTreeArrivesChildrenFirstAtEveryLoggedInPlayer) {
    Client& owner = connect(player_id{1});
    Client& other = connect(player_id{2});
    // Player 3 is connected and bound but not logged in; it is the third client, checked at index
    // 2 below.
    connect(player_id{3}, false);
    Player* player = get_player(player_id{1});
    GatherTask* root = store_gather_task(player);
    // Tree: root has children a and b, and a has child a1.
    GatherTask* a = store_gather_task(player, root->id);
    GatherTask* a1 = store_gather_task(player, a->id);
    GatherTask* b = store_gather_task(player, root->id);
    root->children = {a->id, task_id{999999}, b->id};  // a missing child is passed over
    a->children = {a1->id};

    send_replication_init_task_with_children(root);
    settle();
    // Depth first with children before parents: a1 before a, a before b, and root last after all
    // its subtree.
    const std::vector<task_id> expected = {a1->id, a->id, b->id, root->id};
    // Both logged-in clients get the same sequence, including other, who owns none of these tasks.
    for (const Client* client : {&owner, &other}) {
        std::vector<task_id> order;
        for (const Bytes& message : client->received) order.push_back(upserted_gather_task(message));
        EXPECT_EQ(order, expected);
    }
    EXPECT_TRUE(loopback_.client(2).received.empty());  // not logged in

    // An update carries the task alone; a destroy is 20 bytes, elf id first.
    owner.received.clear();
    send_replication_update_task(root);
    // Entity id 0 is sent as is: the destroy's bytes 4 to 11 read back 0.
    send_replication_destroy_task(entity_id{0}, root->task_type, root->id);
    settle();
    ASSERT_EQ(owner.received.size(), 2u);
    EXPECT_EQ(tail(owner.received[0], 4), record_bytes(*root));
    EXPECT_EQ(Bytes(owner.received[0].begin(), owner.received[0].begin() + 4),
              (Bytes{4, 2, 9, static_cast<u8>(TASK_TYPE::GATHERTASK)}));
    const Bytes& destroy = owner.received[1];
    // Twenty bytes: the four-byte header, then the eight-byte entity id at offset 4 and the
    // eight-byte task id at offset 12.
    ASSERT_EQ(destroy.size(), 20u);
    EXPECT_EQ(Bytes(destroy.begin(), destroy.begin() + 4), (Bytes{4, 3, 9, static_cast<u8>(TASK_TYPE::GATHERTASK)}));
    EXPECT_EQ(read_u64(destroy, 4), 0u);
    EXPECT_EQ(read_u64(destroy, 12), root->id.value);
}

// The login burst walks every stored task: a child goes out under its
// parent and once more for itself.
TEST_F(WorkReplication, LoginTasksSendEveryStoredTaskWithItsChildren) {
    Client& client = connect(player_id{1});
    Player* player = get_player(player_id{1});
    BuildTask build;
    init_new_task(&build, player->id, task_id{});
    BuildTask* parent = task_add_to_storage(player->task_manager, build);
    BuildsiteHaulTask haul;
    init_new_task(&haul, player->id, parent->id);
    // The haul task is stored under the build task; only its id is kept, and the parent's children
    // list is set to it.
    const task_id haul_id = task_add_to_storage(player->task_manager, haul)->id;
    parent->children = {haul_id};
    parent->state = TASK_STATE::COMPLETED;  // still stored: still sent

    send_init_tasks(player);
    // A null player sends nothing: exactly three messages arrive, all from the call above.
    send_init_tasks(nullptr);
    settle();
    std::vector<u8> kinds;
    // Byte 3 of each message is the task kind.
    for (const Bytes& message : client.received) kinds.push_back(message.at(3));
    // The parent is sent with its child ahead of it (haul, build), then the walk reaches the
    // stored haul task and sends it again on its own.
    EXPECT_EQ(kinds, (std::vector<u8>{static_cast<u8>(TASK_TYPE::BUILDSITEHAULTASK),
                                      static_cast<u8>(TASK_TYPE::BUILDTASK),
                                      static_cast<u8>(TASK_TYPE::BUILDSITEHAULTASK)}));
}

// ---- stockpiles and craft orders ----

Stockpile test_stockpile(u64 id, player_id owner) {
    // A negative start x checks that signed coordinates survive the round trip; current 3 of
    // capacity 10 gives two more distinct values.
    Stockpile stockpile;
    stockpile.id = stockpile_id{id};
    stockpile.owner_id = owner;
    stockpile.start = world_tile{-3, 4};
    stockpile.end = world_tile{2, 6};
    stockpile.current = 3;
    stockpile.capacity = 10;
    return stockpile;
}

TEST_F(WorkReplication, StockpileBodyAndRoutes) {
    Client& first = connect(player_id{1});
    Client& second = connect(player_id{2});
    const Stockpile stockpile = test_stockpile(41, player_id{2});

    Packet body{};
    write_stockpile_replication_body(&body, stockpile);
    const Bytes bytes = bytes_of(body);
    // Sixty-four bytes: eight eight-byte fields in the order id, owner, start x, start y, end x,
    // end y, current, capacity, as the list below spells out.
    ASSERT_EQ(bytes.size(), 64u);
    const std::vector<s64> fields = {41, 2, -3, 4, 2, 6, 3, 10};
    for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(read_s64(bytes, i * 8), fields[i]) << "field " << i;

    // An update reaches every logged-in player, whatever they subscribe to;
    // an upsert with a peer only that peer.
    add_chunk_subscription(player_id{1}, chunk_key{0, 0});
    send_replication_update_stockpile(&stockpile);
    // A null stockpile sends nothing: first ends with exactly one message.
    send_replication_update_stockpile(nullptr);
    // The upsert goes to the peer given and to no other: first never sees it.
    EXPECT_TRUE(send_replication_init_stockpile(stockpile, second.server_side));
    settle();
    // Header bytes: 4, then the operation (2 update, 1 upsert), then 8, followed by the 64-byte
    // body unchanged.
    Bytes update = {4, 2, 8};
    update.insert(update.end(), bytes.begin(), bytes.end());
    Bytes upsert = {4, 1, 8};
    upsert.insert(upsert.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(first.received, (std::vector<Bytes>{update}));
    EXPECT_EQ(second.received, (std::vector<Bytes>{update, upsert}));
}

TEST_F(WorkReplication, LoginStockpilesAreEveryPlayersStockpiles) {
    Client& client = connect(player_id{1});
    connect(player_id{2});
    // Two stockpiles with different owners, both to be sent to player 1's peer.
    stockpile_table_insert(test_stockpile(5, player_id{1}));
    stockpile_table_insert(test_stockpile(6, player_id{2}));
    send_init_stockpiles(client.server_side);
    settle();
    std::vector<u64> ids;
    for (const Bytes& message : client.received) {
        EXPECT_EQ(Bytes(message.begin(), message.begin() + 3), (Bytes{4, 1, 8}));
        // The stockpile id is the first body field, right after the three-byte header; ids are
        // sorted below because the table's walk order is not part of the check.
        ids.push_back(read_u64(message, 3));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<u64>{5, 6}));
    // Client 1, player 2's connection, gets nothing: the login burst goes only to the peer passed
    // in.
    EXPECT_TRUE(loopback_.client(1).received.empty());
}

TEST_F(WorkReplication, CraftOrdersGoToTheWorkshopChunksSubscribersOnly) {
    Client& subscriber = connect(player_id{1});
    Client& elsewhere = connect(player_id{2});
    CraftOrder order;
    order.id = craftorder_id{77};
    order.amount = 4;
    const world_tile tile{-1, 40};  // chunk (-1, 1)
    // The workshop id and tile are passed separately and both appear in every message below.
    const block_id workshop{12345};

    // Nobody subscribes to the workshop's chunk: nothing at all.
    add_chunk_subscription(player_id{2}, chunk_key{0, 1});
    // Player 2 subscribes only to chunk (0, 1), so none of these three sends has a receiver.
    send_replication_init_craftorder(workshop, tile, order);
    send_replication_update_craftorder(workshop, tile, order);
    send_replication_destroy_craftorder(workshop, tile, order.id);
    settle();
    EXPECT_TRUE(subscriber.received.empty());
    EXPECT_TRUE(elsewhere.received.empty());

    // Subscribing through world_tile_to_chunk_key makes the key the same one the senders derive
    // from the tile.
    add_chunk_subscription(player_id{1}, world_tile_to_chunk_key(tile, 0));
    send_replication_init_craftorder(workshop, tile, order);
    send_replication_update_craftorder(workshop, tile, order);
    send_replication_destroy_craftorder(workshop, tile, order.id);
    settle();
    EXPECT_TRUE(elsewhere.received.empty());
    ASSERT_EQ(subscriber.received.size(), 3u);
    // Layout per case: header 4, operation, 2; workshop id at 3; tile x at 11 and y at 19 (3 + 8 +
    // 8); then from 27 the body, which for a destroy is the order id alone.
    const std::vector<std::pair<Bytes, Bytes>> cases = {
        {{4, 1, 2}, record_bytes(order)},
        {{4, 2, 2}, record_bytes(order)},
        {{4, 3, 2}, record_bytes(order.id.value)},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Bytes& message = subscriber.received[i];
        EXPECT_EQ(Bytes(message.begin(), message.begin() + 3), cases[i].first) << i;
        EXPECT_EQ(read_u64(message, 3), workshop.value) << i;
        EXPECT_EQ(read_s64(message, 11), -1) << i;
        EXPECT_EQ(read_s64(message, 19), 40) << i;
        EXPECT_EQ(tail(message, 27), cases[i].second) << i;
    }
}

// ---- exchange orders and fills ----

// Through the projection's slots, as the market adapters install them.
TEST_F(WorkReplication, OrderAndFillLayoutsAndRoutes) {
    // The projection's send slots are global; they are saved here and restored at the end so later
    // tests see what they had before.
    const ExchangeProjectionOutputs saved = exchange_projection_outputs();
    install_exchange_replication_senders();
    const ExchangeProjectionOutputs& out = exchange_projection_outputs();
    Client& subscriber = connect(player_id{1});
    Client& other = connect(player_id{2});
    connect(player_id{3});  // bound, then unbound below: no peer
    unbind_server_player_session(player_id{3}, loopback_.client(2).server_side);

    const world_tile tile{7, -2};
    const block_id exchange{900};
    AskOrder ask;
    ask.order_type = &type::AskOrder;
    ask.id = ask_order_id{31};
    ask.price = 12;
    BidOrder bid;
    bid.order_type = &type::BidOrder;
    bid.id = bid_order_id{32};
    Transaction fill;
    fill.id = transaction_id{55};
    fill.volume = 2;

    // Upserts, updates and the fill are addressed to player 1; the destroys below carry no player.
    out.send_init_ask_order(tile, exchange, ask, player_id{1});
    out.send_init_bid_order(tile, exchange, bid, player_id{1});
    out.send_update_ask_order(ask, tile, exchange, player_id{1});
    out.send_update_bid_order(bid, tile, exchange, player_id{1});
    out.send_init_transaction(tile, exchange, fill, player_id{1});
    out.send_init_transaction(tile, exchange, fill, player_id{3});  // no session peer: nobody
    out.send_destroy_ask_order(ask, tile, exchange);
    out.send_destroy_bid_order(bid, tile, exchange);
    settle();

    // Order messages: header 4, operation, 6, then kind 1 for an ask or 2 for a bid, then the tile
    // record, the exchange id and the body.
    const auto order_message = [&](u8 operation, u8 kind, const Bytes& body) {
        Bytes message = {4, operation, 6, kind};
        const Bytes where = record_bytes(tile);
        message.insert(message.end(), where.begin(), where.end());
        const Bytes id = record_bytes(exchange.value);
        message.insert(message.end(), id.begin(), id.end());
        message.insert(message.end(), body.begin(), body.end());
        return message;
    };
    // A fill puts the exchange id before the tile, the reverse of the order messages, with header
    // 4, 1, 10.
    Bytes fill_message = {4, 1, 10};
    for (const Bytes& part : {record_bytes(exchange.value), record_bytes(tile), record_bytes(fill)}) {
        fill_message.insert(fill_message.end(), part.begin(), part.end());
    }
    // A destroy's body is the order id alone.
    const Bytes destroy_ask = order_message(3, 1, record_bytes(ask.id.value));
    const Bytes destroy_bid = order_message(3, 2, record_bytes(bid.id.value));
    EXPECT_EQ(subscriber.received, (std::vector<Bytes>{
                                       order_message(1, 1, record_bytes(ask)),
                                       order_message(1, 2, record_bytes(bid)),
                                       order_message(2, 1, record_bytes(ask)),
                                       order_message(2, 2, record_bytes(bid)),
                                       fill_message,
                                       destroy_ask,
                                       destroy_bid,
                                   }));
    // Player 2 hears only the destroys, which reach every bound peer; sends addressed to player 1
    // never reach it.
    EXPECT_EQ(other.received, (std::vector<Bytes>{destroy_ask, destroy_bid}));

    // Player 0 turns an upsert, an update or a fill into a broadcast.
    other.received.clear();
    out.send_init_ask_order(tile, exchange, ask, player_id{});
    out.send_update_bid_order(bid, tile, exchange, player_id{});
    out.send_init_transaction(tile, exchange, fill, player_id{});
    settle();
    EXPECT_EQ(other.received, (std::vector<Bytes>{order_message(1, 1, record_bytes(ask)),
                                                  order_message(2, 2, record_bytes(bid)), fill_message}));
    // Restores the saved slots.
    exchange_projection_outputs() = saved;
}

// ---- contracts ----

TEST_F(WorkReplication, ContractUpsertReachesBothConnectedParties) {
    Client& liege = connect(player_id{1});
    Client& vassal = connect(player_id{2});
    Client& outsider = connect(player_id{3});
    PlayerContract contract{};
    contract.id = player_contract_id{8};
    contract.liege_id = player_id{1};
    contract.vassal_id = player_id{2};

    // Each party with a session gets the upsert; outsider, bound but neither liege nor vassal,
    // gets nothing.
    send_player_contract_to_parties(&contract);
    // A null contract sends nothing.
    send_player_contract_to_parties(nullptr);
    PlayerContract with_itself = contract;
    with_itself.vassal_id = player_id{1};
    send_player_contract_to_parties(&with_itself);  // told once
    PlayerContract offline = contract;
    offline.vassal_id = player_id{4};  // no such player
    // Player 4 is not stored, yet the liege is still told.
    send_player_contract_to_parties(&offline);
    settle();

    // Expected bytes come from pack_rpc_player_contract_upsert itself, not from a hand-built
    // layout.
    const auto upsert = [](const PlayerContract& sent) {
        const Packet packet = pack_rpc_player_contract_upsert(sent);
        return bytes_of(packet);
    };
    // Liege: three upserts, one per non-null contract; vassal: only the first, since the other two
    // name another vassal.
    EXPECT_EQ(liege.received, (std::vector<Bytes>{upsert(contract), upsert(with_itself), upsert(offline)}));
    EXPECT_EQ(vassal.received, (std::vector<Bytes>{upsert(contract)}));
    EXPECT_TRUE(outsider.received.empty());
}

}  // namespace
}  // namespace tamrik
