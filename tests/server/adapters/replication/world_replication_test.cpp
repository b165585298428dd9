// Block, entity and item replication and the chunk snapshots, driven in
// process: a loopback ENet host stands in for the client host, real ENet
// clients receive what the senders put on the wire.

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/definitions.h"
#include "game/changes/committed_change_recorders.h"
#include "game/changes/committed_changes.h"
#include "game/economy/exchange_assets.h"
#include "game/economy/exchange_requests.h"
#include "game/item/item_moves.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawning.h"
#include "game/player.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "generated/object_storage.h"
#include "generated/wire_records.h"
#include "server/adapters/consumers/world_change_consumers.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/adapters/player_sessions.h"
#include "server/adapters/replication/chunk_snapshots.h"
#include "server/adapters/replication/entity_update_batches.h"
#include "server/adapters/replication/replication_senders.h"
#include "server/runtime_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_host.h"

namespace tamrik {
namespace {

using Bytes = test::Bytes;

// The first header byte of every replication message.
constexpr u8 REPLICATION_BYTE = static_cast<u8>(PACKET_TYPE::REPLICATION);
constexpr u8 RPC_EVENT_BYTE = static_cast<u8>(PACKET_TYPE::RPC_EVENT);
// Type byte, operation byte and object byte; every body here is read from this offset.
constexpr s64 REPLICATION_HEADER_BYTES = 3;

// The size check keeps m[2] in range before the three header bytes are compared.
bool is_replication(const Bytes& m, REPLICATION_TYPE op, OBJECT_TYPE object) {
    return m.size() >= REPLICATION_HEADER_BYTES && m[0] == REPLICATION_BYTE && m[1] == static_cast<u8>(op) &&
           m[2] == static_cast<u8>(object);
}

// An RPC event carries its two-byte event id at offset 1 in host byte order; the size check keeps
// both id bytes in range.
bool is_chunk_ready(const Bytes& m) {
    u16 id = 0;
    if (m.size() < 3 || m[0] != RPC_EVENT_BYTE) return false;
    std::memcpy(&id, m.data() + 1, sizeof id);
    return id == static_cast<u16>(RPC_SERVER_ID::CHUNK_READY);
}

// The bodies of an UPSERT BLOCK batch: the class id of each, in order.
std::vector<u8> batch_block_types(const Bytes& m) {
    // Each record is a one-byte block class followed by that class's body; only the four classes
    // these tests create decode here, and any other class or a short body fails the test and stops
    // the walk.
    std::vector<u8> types;
    Packet reader{};
    packet_reader_init(&reader, m.data() + REPLICATION_HEADER_BYTES, static_cast<s64>(m.size()) - REPLICATION_HEADER_BYTES);
    // The loop runs until every byte is consumed, so trailing bytes would surface as an unreadable
    // record.
    while (reader.read_pos < reader.capacity) {
        u8 type = 0;
        EXPECT_TRUE(packet_read(&reader, &type));
        bool ok = false;
        switch (static_cast<BLOCK_TYPE>(type)) {
            case BLOCK_TYPE::BED: { Bed b; ok = packet_read(&reader, &b); break; }
            case BLOCK_TYPE::WALL: { Wall b; ok = packet_read(&reader, &b); break; }
            case BLOCK_TYPE::WHEAT: { Wheat b; ok = packet_read(&reader, &b); break; }
            case BLOCK_TYPE::IRONORE: { IronOre b; ok = packet_read(&reader, &b); break; }
            default: break;
        }
        if (!ok) {
            ADD_FAILURE() << "unreadable block body of type " << int(type);
            break;
        }
        types.push_back(type);
    }
    return types;
}

// The entity ids of an UPDATE ENTITY batch (elves only here).
std::vector<u64> batch_elf_ids(const Bytes& m) {
    // Each record is an entity type byte and an Elf; anything else fails the test, so the returned
    // ids cover the whole packet.
    std::vector<u64> ids;
    Packet reader{};
    packet_reader_init(&reader, m.data() + REPLICATION_HEADER_BYTES, static_cast<s64>(m.size()) - REPLICATION_HEADER_BYTES);
    while (reader.read_pos < reader.capacity) {
        u8 type = 0;
        Elf elf;
        if (!packet_read(&reader, &type) || type != static_cast<u8>(ENTITY_TYPE::ELF) || !packet_read(&reader, &elf)) {
            ADD_FAILURE() << "unreadable update record";
            break;
        }
        ids.push_back(elf.id.value);
    }
    return ids;
}

// A loopback host stands in for the client host; each client is a logged-in
// player bound to its server-side peer.
class WorldReplication : public ::testing::Test {
protected:
    void SetUp() override {
        // The host opens first; reset_state then clears whatever an earlier test or a failed
        // TearDown left.
        ASSERT_TRUE(loopback_.open(PEER_SLOTS));
        reset_state();
    }
    void TearDown() override {
        reset_state();
        loopback_.close();
    }
    // Also called mid-test by the per-case loop of the owner test, so it must leave the tables as
    // a fresh test expects; pending snapshots and acknowledgements are cleared along with
    // subscriptions, sessions, players, chunk groups and chunk storage.
    void reset_state() {
        clear_pending_chunk_snapshots_and_acks();
        clear_chunk_subscriptions();
        reset_server_player_sessions();
        deinit_authoritative_players();
        shutdown_chunk_groups();
        reset_tilemap_chunks();
        reset_tilemap_chunk_group_storage();
    }

    // Services the host and every client until done holds or two seconds pass.
    bool pump_until(const std::function<bool()>& done) { return loopback_.pump_until(done, NETWORK_TIMEOUT); }
    // Waits a little for stragglers, so "nothing more arrived" means something.
    void settle() { loopback_.pump_for(STRAGGLER_WAIT); }

    // A logged-in player with a session on a new connection; its index.
    size_t connect_player(u64 id) {
        // The player is stored and bound to the peer of the client just connected; that client is
        // the newest, so its index is client_count() - 1, the index received() and peer_of() take.
        ENetPeer* server_peer = loopback_.connect(NETWORK_TIMEOUT).server_side;
        Player player;
        player.id = player_id{id};
        player.logged_in = true;
        store_player(player);
        EXPECT_TRUE(bind_server_player_session(player_id{id}, server_peer));
        return loopback_.client_count() - 1;
    }
    ENetPeer* peer_of(size_t client) { return loopback_.client(client).server_side; }
    std::vector<Bytes>& received(size_t client) { return loopback_.client(client).received; }

    // A READY chunk of all grass, so no block sits on water unless a test changes a tile; the
    // group call joins neighbours, which the tests check for chunks (0, 0) and (1, 0).
    static Chunk* ready_chunk(chunk_key key) {
        Chunk* chunk = init_chunk(key);
        chunk->generation_state = ChunkGenerationState::READY;
        for (TILE_TYPE& tile : chunk->tiles) tile = TILE_TYPE::GRASS;
        add_chunk_to_a_group_or_make_a_new_one(chunk);
        return chunk;
    }
    // The block is stored in the chunk's storage and its id registered against the chunk, which is
    // what the by-id senders and look-ups go through.
    template <typename BlockClass>
    static void add_block(Chunk* chunk, world_tile pos, u64 id, BLOCK_STATE state = BLOCK_STATE::NONE) {
        BlockClass block;
        block.pos = pos;
        block.id = block_id{id};
        block.state = state;
        block_storage_add(&chunk->blocks, block);
        register_block_in_chunk(block_id{id}, chunk);
    }
    // The elf stands at the centre of the tile; the pointer returned is the stored copy found
    // again by id, not the local one.
    static Elf* add_elf(ChunkGroup* group, world_tile tile, u64 id, u64 owner = 0) {
        Elf elf;
        elf.id = entity_id{id};
        elf.owner_id = player_id{owner};
        elf.name = "Ilmare";
        elf.lifecycle_state = ENTITY_STATE::NONE;
        elf.p = tile_to_world_center(tile);
        entity_storage_add(&group->entities, elf);
        register_entity_in_group(entity_id{id}, group);
        return static_cast<Elf*>(find_entity_by_id(&group->entities, entity_id{id}));
    }

    static constexpr size_t PEER_SLOTS = 8;
    static constexpr auto NETWORK_TIMEOUT = std::chrono::seconds(2);
    static constexpr auto STRAGGLER_WAIT = std::chrono::milliseconds(150);
    test::LoopbackHost loopback_;
};

// A chunk of 65 live blocks (added out of class order, one destroyed block
// besides): its elf and the stack it carries first, then the stack on its
// ground, then two block
// batches of 64 and 1 bodies in BLOCK_TYPE order, then CHUNK_READY.
TEST_F(WorldReplication, SnapshotSendsEntitiesStacksThenBlockBatchesThenChunkReady) {
    // 30 walls, 20 ore, 14 wheat and one live bed make 65 live blocks, so 64 plus 1 bodies; the
    // destroyed bed is left out.
    const size_t client = connect_player(7);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    u64 next_id = 100;
    for (s64 i = 0; i < 30; ++i) add_block<Wall>(chunk, world_tile{i, 1}, next_id++);
    for (s64 i = 0; i < 20; ++i) add_block<IronOre>(chunk, world_tile{i, 2}, next_id++);
    for (s64 i = 0; i < 14; ++i) add_block<Wheat>(chunk, world_tile{i, 3}, next_id++);
    add_block<Bed>(chunk, world_tile{0, 4}, next_id++);
    add_block<Bed>(chunk, world_tile{1, 4}, next_id++, BLOCK_STATE::DESTROYED);
    add_elf(chunk->group, world_tile{5, 5}, 900);
    // A stack of 4 gold attached to elf 900, so the elf carries it.
    ItemStack carried = create_item_stack(ClassDescription<Gold>::type, 4, item_id{}, player_id{7});
    ASSERT_TRUE(attach_item_stack_mutation(&carried, ItemOwner{OWNER_KIND::ENTITY, 900}, world_tile{5, 5}, 0, true).ok);
    // A log stack of 3 on the ground of the same chunk.
    ASSERT_TRUE(spawn_log(world_tile{6, 6}, 3, player_id{7}).ok);
    // An elf of the same group outside the chunk is not part of it.
    Chunk* other = ready_chunk(chunk_key{1, 0});
    ASSERT_EQ(other->group, chunk->group);
    add_elf(chunk->group, world_tile{40, 5}, 901);

    // Snapshot contents are sent by the snapshot flush and CHUNK_READY by the ack flush after it,
    // which puts the acknowledgement last.
    queue_chunk_snapshot(chunk->key, player_id{7});
    flush_pending_chunk_snapshots();
    flush_pending_init_acks();
    ASSERT_TRUE(pump_until([&] { return received(client).size() >= 6; }));
    settle();

    const std::vector<Bytes>& m = received(client);
    // One entity upsert, two item upserts, two block batches and CHUNK_READY: six messages.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_TRUE(is_replication(m[0], REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ENTITY));
    ASSERT_TRUE(is_replication(m[1], REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ITEM));
    ASSERT_TRUE(is_replication(m[2], REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ITEM));
    ItemStack first;
    Packet reader{};
    packet_reader_init(&reader, m[1].data() + REPLICATION_HEADER_BYTES,
                       static_cast<s64>(m[1].size()) - REPLICATION_HEADER_BYTES);
    ASSERT_TRUE(packet_read(&reader, &first));
    EXPECT_EQ(first.item_type, ClassDescription<Gold>::type) << "the elf's stack before the one on the ground";
    ASSERT_TRUE(is_replication(m[3], REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK));
    ASSERT_TRUE(is_replication(m[4], REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK));
    EXPECT_TRUE(is_chunk_ready(m[5]));
    std::vector<u8> types = batch_block_types(m[3]);
    const std::vector<u8> last = batch_block_types(m[4]);
    EXPECT_EQ(types.size(), 64u);
    EXPECT_EQ(last.size(), 1u);
    types.insert(types.end(), last.begin(), last.end());
    std::vector<u8> expected;
    // Blocks come grouped by BLOCK_TYPE, bed, wall, wheat, ore, not in the order they were added.
    expected.insert(expected.end(), 1, static_cast<u8>(BLOCK_TYPE::BED));
    expected.insert(expected.end(), 30, static_cast<u8>(BLOCK_TYPE::WALL));
    expected.insert(expected.end(), 14, static_cast<u8>(BLOCK_TYPE::WHEAT));
    expected.insert(expected.end(), 20, static_cast<u8>(BLOCK_TYPE::IRONORE));
    EXPECT_EQ(types, expected);
    // One queued snapshot is fully served in one frame: both queues are empty.
    EXPECT_EQ(pending_chunk_snapshot_count(), 0);
    EXPECT_EQ(pending_init_ack_count(), 0);
}

// Live blocks travel 64 to a packet; destroyed ones not at all.
TEST_F(WorldReplication, InitBlocksPackSixtyFourToAPacket) {
    struct Case {
        s64 live;
        s64 destroyed;
        std::vector<size_t> bodies;  // per packet
    };
    // Each case is live blocks, destroyed blocks, then the bodies each packet must hold: 129 live
    // gives 64, 64, 1, and five destroyed alone give no packet at all.
    const Case cases[] = {{64, 0, {64}}, {65, 0, {64, 1}}, {129, 3, {64, 64, 1}}, {0, 5, {}}};
    const size_t client = connect_player(7);
    s64 x = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.live);
        received(client).clear();
        // Each case gets its own chunk (0, 0), (1, 0), ... so earlier blocks never add to its
        // count; origin moves the tiles into that chunk.
        Chunk* chunk = ready_chunk(chunk_key{x, 0});
        const s64 origin = x * CHUNK_SIDE_TILES;
        x += 1;
        // Ids start at 1000 times the chunk's position plus one, so cases never share an id.
        u64 id = static_cast<u64>(1000 * x);
        for (s64 i = 0; i < c.live + c.destroyed; ++i) {
            // Blocks fill rows of CHUNK_SIDE_TILES; the first `destroyed` of them are destroyed,
            // the rest live.
            add_block<Wall>(chunk, world_tile{origin + i % CHUNK_SIDE_TILES, i / CHUNK_SIDE_TILES}, id++,
                            i < c.destroyed ? BLOCK_STATE::DESTROYED : BLOCK_STATE::NONE);
        }
        send_init_blocks(chunk->key, peer_of(client));
        // With no packets expected the wait ends at once; settle() then gives stragglers time so
        // the size check means none came.
        ASSERT_TRUE(pump_until([&] { return received(client).size() >= c.bodies.size(); }));
        settle();
        ASSERT_EQ(received(client).size(), c.bodies.size());
        for (size_t i = 0; i < c.bodies.size(); ++i) EXPECT_EQ(batch_block_types(received(client)[i]).size(), c.bodies[i]);
    }
}

// A block on water, or whose tile lies in a chunk that is not loaded, is
// sent with a line that says so; a block on grass without one.
TEST_F(WorldReplication, BlocksOnWaterOrUnloadedTilesAreSentWithTheirLine) {
    const size_t client = connect_player(7);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    // Tile (3, 3) becomes water; every other tile stays grass.
    chunk->tiles[static_cast<size_t>(chunk_local_index(world_tile{3, 3}))] = TILE_TYPE::WATER;
    add_block<Wall>(chunk, world_tile{3, 3}, 100);  // water
    add_block<Wall>(chunk, world_tile{4, 3}, 101);  // grass
    // A block never stored or registered, placed in chunk (5, 0), which is not loaded.
    Wall stray;
    stray.id = block_id{102};
    stray.pos = world_tile{5 * CHUNK_SIDE_TILES, 0};  // chunk (5, 0), not loaded
    test::LogCapture capture;
    send_init_blocks(chunk->key, peer_of(client));
    // Only the block on water logs its line, once; the grass block logs nothing.
    EXPECT_EQ(capture.count("Sending a block on a water tile."), 1);
    EXPECT_EQ(capture.count("missing chunk"), 0);
    capture.clear();
    EXPECT_TRUE(send_replication_init_block(&stray, peer_of(client)));
    // The missing-chunk line names the block's id, class and tile; the send still succeeds.
    EXPECT_TRUE(capture.has_line("send_replication_init_block: missing chunk for block id=102 type=Wall pos=(160, 0)"))
        << capture.all_text();
    ASSERT_TRUE(pump_until([&] { return received(client).size() >= 2; }));
    // The first packet holds both chunk blocks, the one on water included; the stray block follows
    // in a second packet.
    EXPECT_EQ(batch_block_types(received(client)[0]).size(), 2u);
}

// The snapshot reports the per-peer sends it made, and only them.
TEST_F(WorldReplication, SnapshotCountsItsOwnPacketsAndBytes) {
    const size_t client = connect_player(7);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    // Three walls fit in one packet, so the snapshot reports one packet.
    for (s64 i = 0; i < 3; ++i) add_block<Wall>(chunk, world_tile{i, 1}, 100 + static_cast<u64>(i));
    const ChunkSnapshotSent sent = send_chunk_snapshot(chunk, peer_of(client));
    ASSERT_TRUE(pump_until([&] { return received(client).size() >= 1; }));
    EXPECT_EQ(sent.packets, 1);
    // The reported bytes equal the whole message the client got, header included.
    EXPECT_EQ(sent.bytes, static_cast<s64>(received(client)[0].size()));
    // After the snapshot returns, the thread context holds no packet counter.
    EXPECT_EQ(server_thread_context().chunk_snapshot_packet_count, nullptr);
    // A null peer sends nothing and counts zero packets.
    const ChunkSnapshotSent none = send_chunk_snapshot(chunk, nullptr);
    EXPECT_EQ(none.packets, 0);
}

// Two snapshots a frame, oldest first, each acknowledged in its own frame.
TEST_F(WorldReplication, ThreeQueuedSnapshotsTakeTwoFrames) {
    const size_t client = connect_player(7);
    // Three requests for chunks never loaded, so each snapshot is only its acknowledgement.
    for (s64 x = 0; x < 3; ++x) queue_chunk_snapshot(chunk_key{x, 0}, player_id{7});
    EXPECT_EQ(pending_chunk_snapshot_count(), 3);

    flush_pending_chunk_snapshots();
    flush_pending_init_acks();
    // A frame serves two snapshots; the third waits, while the ack flush empties its own queue
    // each frame.
    EXPECT_EQ(pending_chunk_snapshot_count(), 1);
    EXPECT_EQ(pending_init_ack_count(), 0);
    ASSERT_TRUE(pump_until([&] { return received(client).size() >= 2; }));
    settle();
    ASSERT_EQ(received(client).size(), 2u);

    flush_pending_chunk_snapshots();
    flush_pending_init_acks();
    EXPECT_EQ(pending_chunk_snapshot_count(), 0);
    ASSERT_TRUE(pump_until([&] { return received(client).size() >= 3; }));
    // No chunk is loaded: each acknowledgement still goes out, keys in queue order.
    for (size_t i = 0; i < 3; ++i) {
        const Bytes& m = received(client)[i];
        ASSERT_TRUE(is_chunk_ready(m));
        s64 x = -1;
        // The chunk x of each acknowledgement sits right after the event byte and the two-byte
        // event id; 0, 1, 2 shows queue order.
        std::memcpy(&x, m.data() + 3, sizeof x);
        EXPECT_EQ(x, static_cast<s64>(i));
    }
}

// Repeated requests while one is pending give one snapshot; after it has been
// sent a new request queues a new one. A player without a session gets
// nothing and leaves both queues.
TEST_F(WorldReplication, OnePendingSnapshotPerPlayerAndChunk) {
    const size_t client = connect_player(7);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    add_block<Wall>(chunk, world_tile{1, 1}, 100);
    // A thousand identical requests for player 7 and this chunk make one pending entry; player 8's
    // request makes the second.
    for (int i = 0; i < 1000; ++i) queue_chunk_snapshot(chunk->key, player_id{7});
    queue_chunk_snapshot(chunk->key, player_id{8});  // no such player
    EXPECT_EQ(pending_chunk_snapshot_count(), 2);
    // Three frames are more than enough for two entries; player 8 has no session, so its entry
    // leaves both queues without a send.
    for (int frame = 0; frame < 3; ++frame) {
        flush_pending_chunk_snapshots();
        flush_pending_init_acks();
    }
    EXPECT_EQ(pending_chunk_snapshot_count(), 0);
    EXPECT_EQ(pending_init_ack_count(), 0);
    ASSERT_TRUE(pump_until([&] { return received(client).size() >= 2; }));
    settle();
    // One block batch for the single wall, then CHUNK_READY.
    ASSERT_EQ(received(client).size(), 2u);
    EXPECT_TRUE(is_replication(received(client)[0], REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK));
    EXPECT_TRUE(is_chunk_ready(received(client)[1]));

    // Once served, the same request queues again.
    queue_chunk_snapshot(chunk->key, player_id{7});
    EXPECT_EQ(pending_chunk_snapshot_count(), 1);
}

// Batches of many elves: never above the limit, every elf once per
// subscriber, the counters agreeing with what went out.
TEST_F(WorldReplication, EntityUpdateBatchesStayWithinTheLimit) {
    const size_t a = connect_player(7);
    const size_t b = connect_player(8);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    add_chunk_subscription(player_id{7}, chunk->key);
    add_chunk_subscription(player_id{8}, chunk->key);
    // 120 elves, more than one packet of records under the byte limit, so size flushes must
    // happen.
    constexpr u64 elves = 120;
    std::vector<Elf*> queued;
    for (u64 i = 0; i < elves; ++i) {
        // Tiles (i % 32, i / 32) keep all 120 elves inside chunk (0, 0).
        queued.push_back(add_elf(chunk->group, world_tile{static_cast<s64>(i % 32), static_cast<s64>(i / 32)}, 1000 + i));
    }
    EntityUpdateBatches& batches = begin_entity_update_batches();
    EntityUpdateBatchStats stats;
    for (u64 i = 0; i < elves; ++i) {
        Elf* elf = static_cast<Elf*>(find_entity_by_id(&chunk->group->entities, entity_id{1000 + i}));
        queue_entity_update(&batches, &stats, elf);
    }
    for (EntityUpdateBatch& batch : batches) flush_entity_update_batch(&batch, &stats);
    // Two subscribers here, two batches.
    EXPECT_EQ(batches.size(), 2u);
    EXPECT_EQ(stats.entities, static_cast<s64>(elves));
    // Every elf is one record per subscriber, so records is 2 x 120 = 240, and fanout equals it.
    EXPECT_EQ(stats.records, static_cast<s64>(2 * elves));
    EXPECT_EQ(stats.fanout, stats.records);
    EXPECT_GT(stats.size_flushes, 0);
    EXPECT_EQ(stats.oversized, 0);
    EXPECT_LE(stats.max_packet_bytes, ENTITY_UPDATE_BATCH_MAX_BYTES);

    // Waits until the clients together hold as many packets as the stats counted.
    ASSERT_TRUE(pump_until([&] {
        return static_cast<s64>(received(a).size() + received(b).size()) >= stats.packets;
    }));
    settle();
    s64 bytes = 0;
    for (size_t client : {a, b}) {
        std::vector<u64> ids;
        for (const Bytes& m : received(client)) {
            ASSERT_TRUE(is_replication(m, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY));
            EXPECT_LE(static_cast<s64>(m.size()), ENTITY_UPDATE_BATCH_MAX_BYTES);
            bytes += static_cast<s64>(m.size());
            const std::vector<u64> in_packet = batch_elf_ids(m);
            ids.insert(ids.end(), in_packet.begin(), in_packet.end());
        }
        ASSERT_EQ(ids.size(), elves);
        // Each subscriber sees every elf exactly once, in the order queued, across all its
        // packets.
        for (u64 i = 0; i < elves; ++i) EXPECT_EQ(ids[i], 1000 + i);
    }
    // The byte total over both clients matches the stats, so the counters match what went on the
    // wire.
    EXPECT_EQ(bytes, stats.bytes);
}

// The append refuses only a record that would take a non-empty batch past
// the limit: a batch may reach the limit exactly.
TEST_F(WorldReplication, AppendRefusesOnlyPastTheLimit) {
    struct Case {
        const char* name;
        s64 held;      // bytes already in the packet (header included)
        s64 records;   // records already in it
        s64 record;    // bytes of the record to append
        bool taken;
    };
    // 1100 + 100 reaches the limit exactly and is taken; 1101 + 100 is one byte past it and
    // refused; a packet with no records takes even a 2000-byte record.
    const Case cases[] = {
        {"reaches the limit exactly", 1100, 3, 100, true},
        {"one byte past the limit", 1101, 3, 100, false},
        {"first record of any size", 3, 0, 2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet packet{};
        // The packet is filled with c.held bytes, standing for a header plus earlier records.
        std::vector<u8> held(static_cast<size_t>(c.held), 1);
        pw_bytes(&packet, held.data(), c.held);
        Packet record{};
        std::vector<u8> body(static_cast<size_t>(c.record), 2);
        pw_bytes(&record, body.data(), c.record);
        s64 records = c.records;
        EXPECT_EQ(try_append_entity_update_record(&packet, &records, record), c.taken);
        // The record count rises by one, and the packet grows by the record's size, only when the
        // record is taken.
        EXPECT_EQ(records, c.records + (c.taken ? 1 : 0));
        EXPECT_EQ(packet.count, c.held + (c.taken ? c.record : 0));
    }
}

// A batch filled to exactly the limit stays; the next record flushes it first
// and counts one size flush.
TEST_F(WorldReplication, SizeFlushSendsTheFullBatchFirst) {
    const size_t client = connect_player(7);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    add_chunk_subscription(player_id{7}, chunk->key);
    Elf* probe = add_elf(chunk->group, world_tile{1, 1}, 500);
    Packet record{};
    packet_write(&record, static_cast<u8>(ENTITY_TYPE::ELF));
    packet_write(&record, *probe);
    // The size of one elf record as queue_entity_update writes it: the type byte plus the Elf.
    const s64 record_bytes = record.count;
    // Names lengthen the record; pick the count of records and a padding
    // (a longer name for the first elf) that fills the batch exactly.
    const s64 fit = (ENTITY_UPDATE_BATCH_MAX_BYTES - REPLICATION_HEADER_BYTES) / record_bytes;
    const s64 padding = (ENTITY_UPDATE_BATCH_MAX_BYTES - REPLICATION_HEADER_BYTES) - fit * record_bytes;
    probe->name += std::string(static_cast<size_t>(padding), 'a');
    // Elves 501 to 500 + fit are added; 500 to 500 + fit - 1 fill the batch, and 500 + fit is the
    // record that overflows it.
    for (s64 i = 1; i <= fit; ++i) add_elf(chunk->group, world_tile{2, 2}, 500 + static_cast<u64>(i));

    EntityUpdateBatches& batches = begin_entity_update_batches();
    EntityUpdateBatchStats stats;
    for (s64 i = 0; i < fit; ++i) {
        queue_entity_update(&batches, &stats,
                            static_cast<Elf*>(find_entity_by_id(&chunk->group->entities, entity_id{500 + static_cast<u64>(i)})));
    }
    ASSERT_EQ(batches.size(), 1u);
    // The full batch is still held: an exact fit does not flush.
    EXPECT_EQ(batches[0].packet.count, ENTITY_UPDATE_BATCH_MAX_BYTES);
    EXPECT_EQ(stats.size_flushes, 0);
    EXPECT_EQ(stats.packets, 0);
    // This record no longer fits, so the full batch goes out first and the new one starts the next
    // batch alone.
    queue_entity_update(&batches, &stats,
                        static_cast<Elf*>(find_entity_by_id(&chunk->group->entities, entity_id{500 + static_cast<u64>(fit)})));
    EXPECT_EQ(stats.size_flushes, 1);
    EXPECT_EQ(stats.packets, 1);
    EXPECT_EQ(stats.max_packet_bytes, ENTITY_UPDATE_BATCH_MAX_BYTES);
    EXPECT_EQ(batches[0].record_count, 1);
    // Sends the second batch, holding the one overflow record.
    flush_entity_update_batch(&batches[0], &stats);
    ASSERT_TRUE(pump_until([&] { return received(client).size() >= 2; }));
    EXPECT_EQ(static_cast<s64>(received(client)[0].size()), ENTITY_UPDATE_BATCH_MAX_BYTES);
}

// Who gets an elf's UPDATE and DESTROY: the chunk's subscribers and the
// connected owner, each once. A, A reaches a batch once, A, B, A three times;
// the owner outside the chunk never hears of B, so A, B, A reaches it once.
TEST_F(WorldReplication, OwnerOutsideTheChunkHearsUpdatesAndDestroyOnce) {
    struct Case {
        const char* name;
        bool owner_subscribes;
    };
    // Each case starts over, dropping clients too, so owner and watcher are indexes 0 and 1 again.
    for (const Case c : {Case{"owner elsewhere", false}, Case{"owner subscribed", true}}) {
        SCOPED_TRACE(c.name);
        reset_state();
        loopback_.drop_clients();
        const size_t owner = connect_player(7);
        const size_t watcher = connect_player(8);
        Chunk* chunk = ready_chunk(chunk_key{0, 0});
        add_chunk_subscription(player_id{8}, chunk->key);
        // The owner's only subscription may be a chunk far away; the owner hears of its own elf
        // through ownership, not the chunk.
        add_chunk_subscription(player_id{7}, chunk_key{5, 5});
        if (c.owner_subscribes) add_chunk_subscription(player_id{7}, chunk->key);
        Elf* mine = add_elf(chunk->group, world_tile{1, 1}, 600, 7);
        Elf* other = add_elf(chunk->group, world_tile{2, 2}, 601);
        // Elf 600 is looked up again after elf 601 was added, rather than keeping the pointer
        // add_elf gave.
        mine = static_cast<Elf*>(find_entity_by_id(&chunk->group->entities, entity_id{600}));

        EntityUpdateBatches& batches = begin_entity_update_batches();
        EntityUpdateBatchStats stats;
        // Two back-to-back updates of 600 go out once; the later 600 after 601 counts again,
        // giving 600, 601, 600.
        queue_entity_update(&batches, &stats, mine);
        queue_entity_update(&batches, &stats, mine);
        queue_entity_update(&batches, &stats, other);
        queue_entity_update(&batches, &stats, mine);
        for (EntityUpdateBatch& batch : batches) flush_entity_update_batch(&batch, &stats);
        send_replication_destroy_entity(mine);
        ASSERT_TRUE(pump_until([&] { return received(owner).size() >= 2 && received(watcher).size() >= 2; }));
        settle();

        ASSERT_EQ(received(watcher).size(), 2u);
        EXPECT_EQ(batch_elf_ids(received(watcher)[0]), (std::vector<u64>{600, 601, 600}));
        const std::vector<u64> owner_expected =
            c.owner_subscribes ? std::vector<u64>{600, 601, 600} : std::vector<u64>{600};
        ASSERT_EQ(received(owner).size(), 2u);
        EXPECT_EQ(batch_elf_ids(received(owner)[0]), owner_expected);
        for (size_t client : {owner, watcher}) {
            const Bytes& destroy = received(client)[1];
            ASSERT_TRUE(is_replication(destroy, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ENTITY));
            // Twelve bytes: the three-byte header, the entity type byte and the eight-byte id.
            ASSERT_EQ(destroy.size(), 12u);
            EXPECT_EQ(destroy[3], static_cast<u8>(ENTITY_TYPE::ELF));
            u64 id = 0;
            std::memcpy(&id, destroy.data() + 4, sizeof id);
            EXPECT_EQ(id, 600u);
        }
    }
}

// By-id senders: id 0, unknown ids and destroyed objects send nothing; the
// destroy look-up of a block still finds a destroyed one.
TEST_F(WorldReplication, ByIdSendersFindOnlyWhatTheyMay) {
    const size_t client = connect_player(7);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    add_chunk_subscription(player_id{7}, chunk->key);
    add_block<Wall>(chunk, world_tile{1, 1}, 100);
    add_block<Wall>(chunk, world_tile{2, 1}, 101, BLOCK_STATE::DESTROYED);
    Elf* dead = add_elf(chunk->group, world_tile{3, 3}, 700);
    dead->lifecycle_state = ENTITY_STATE::DESTROYED;

    // Id 0, unknown ids and the destroyed block 101 all return false and send nothing.
    EXPECT_FALSE(send_replication_init_block_by_id(block_id{0}, nullptr));
    EXPECT_FALSE(send_replication_init_block_by_id(block_id{999}, nullptr));
    EXPECT_FALSE(send_replication_init_block_by_id(block_id{101}, nullptr));
    EXPECT_FALSE(send_replication_init_entity_by_id(entity_id{0}, nullptr));
    // A destroyed elf is not found for an upsert.
    EXPECT_FALSE(send_replication_init_entity_by_id(entity_id{700}, nullptr));
    EXPECT_FALSE(send_replication_init_item_by_id(item_id{0}, nullptr));
    EXPECT_FALSE(send_replication_init_item_by_id(item_id{12345}, nullptr));
    // The destroy look-up still finds the destroyed block, so this one is sent.
    EXPECT_TRUE(send_replication_destroy_block_by_id(block_id{101}));
    EXPECT_TRUE(send_replication_init_block_by_id(block_id{100}, nullptr));
    ASSERT_TRUE(pump_until([&] { return received(client).size() >= 2; }));
    settle();
    ASSERT_EQ(received(client).size(), 2u);
    // The destroy arrives first, as it was sent first.
    EXPECT_TRUE(is_replication(received(client)[0], REPLICATION_TYPE::DESTROY, OBJECT_TYPE::BLOCK));
    EXPECT_TRUE(is_replication(received(client)[1], REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK));
}

// A stack on the ground goes to its chunk's subscribers, a DESTROY of a stack
// with neither holder nor place to everyone.
TEST_F(WorldReplication, ItemRoutesFollowTheHolder) {
    const size_t subscriber = connect_player(7);
    const size_t elsewhere = connect_player(8);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    add_chunk_subscription(player_id{7}, chunk->key);
    // A log stack of 2 on the ground of chunk (0, 0), which player 7 subscribes to.
    const ItemSpawnResult spawned = spawn_log(world_tile{4, 4}, 2, player_id{7});
    ASSERT_TRUE(spawned.ok);
    EXPECT_TRUE(send_replication_init_item_by_id(spawned.id, nullptr));
    send_replication_update_item(get_item(spawned.id));
    // A stack never stored, with no holder and no place, so its destroy cannot be routed by chunk.
    ItemStack orphan = create_item_stack(ClassDescription<Log>::type, 1, item_id{4242}, player_id{7});
    send_replication_destroy_item(&orphan);
    ASSERT_TRUE(pump_until([&] { return received(subscriber).size() >= 3 && received(elsewhere).size() >= 1; }));
    settle();
    ASSERT_EQ(received(subscriber).size(), 3u);
    EXPECT_TRUE(is_replication(received(subscriber)[0], REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ITEM));
    EXPECT_TRUE(is_replication(received(subscriber)[1], REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ITEM));
    ASSERT_EQ(received(elsewhere).size(), 1u);
    EXPECT_TRUE(is_replication(received(elsewhere)[0], REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM));
    // Eleven bytes: the three-byte header and the eight-byte item id.
    EXPECT_EQ(received(elsewhere)[0].size(), 11u);
}

// What one replication window makes of several committed changes to one
// object: frames are driven here (commit, then the pending destroys), the
// pass runs once the window closes. Nothing is stored (no database).
class ReplicationWindow : public WorldReplication {
protected:
    // The consumers are installed and reset after the base setup, with persistence state reset
    // too, so each test starts with an empty window.
    void SetUp() override {
        WorldReplication::SetUp();
        install_world_change_consumers();
        reset_server_world_change_consumers();
        reset_server_persistence_state();
    }
    // The consumers and persistence state are reset before the base TearDown clears players and
    // chunks.
    void TearDown() override {
        reset_server_world_change_consumers();
        reset_server_persistence_state();
        WorldReplication::TearDown();
    }
    // One frame: commit the recorded changes, then send the pending destroys; the results are not
    // checked here, only what the clients receive.
    static void frame() {
        (void)commit_authoritative_world_changes();
        (void)retry_pending_server_destroys();
    }
    // Ends the window: the replication pass sends what the window's changes add up to.
    static void close_window() { (void)flush_server_committed_replication_changes(); }
    // Every message a client received, after stragglers.
    std::vector<Bytes> everything(size_t client) {
        settle();
        return received(client);
    }
    // An eight-byte value at an offset, read with memcpy so the offset may be unaligned.
    static u64 u64_at(const Bytes& m, size_t offset) {
        u64 value = 0;
        std::memcpy(&value, m.data() + offset, sizeof value);
        return value;
    }
};

TEST_F(ReplicationWindow, ABlockCreatedThenUpdatedArrivesAsOneUpsertWithItsLatestState) {
    const size_t client = connect_player(7);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    add_chunk_subscription(player_id{7}, chunk->key);
    add_block<Wall>(chunk, world_tile{2, 2}, 100);
    Block* wall = get_block_raw(block_id{100});
    ASSERT_NE(wall, nullptr);
    ASSERT_TRUE(record_block_committed_change(wall, CommittedWorldOperation::CREATE));
    frame();
    wall->health = 37;
    // The update is recorded with the new health and a raised revision.
    wall->revision += 1;
    ASSERT_TRUE(record_block_committed_change(wall, CommittedWorldOperation::UPDATE));
    frame();
    close_window();

    ASSERT_TRUE(pump_until([&] { return !received(client).empty(); }));
    const std::vector<Bytes> m = everything(client);
    ASSERT_EQ(m.size(), 1u);
    // One UPSERT, no separate UPDATE, and its body carries health 37 from the later change.
    ASSERT_TRUE(is_replication(m[0], REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK));
    Packet reader{};
    packet_reader_init(&reader, m[0].data() + REPLICATION_HEADER_BYTES,
                       static_cast<s64>(m[0].size()) - REPLICATION_HEADER_BYTES);
    u8 type = 0;
    Wall body;
    ASSERT_TRUE(packet_read(&reader, &type));
    ASSERT_TRUE(packet_read(&reader, &body));
    EXPECT_EQ(body.id, block_id{100});
    EXPECT_EQ(body.health, 37);
    EXPECT_EQ(reader.read_pos, reader.capacity) << "one body";
}

// An object born and dead inside one window: the clients hear only of its
// death, sent at once by the pending destroys; the pass adds nothing.
TEST_F(ReplicationWindow, ABlockCreatedThenDestroyedArrivesAsItsDestroyOnly) {
    const size_t client = connect_player(7);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    add_chunk_subscription(player_id{7}, chunk->key);
    add_block<Wall>(chunk, world_tile{2, 2}, 100);
    Block* wall = get_block_raw(block_id{100});
    ASSERT_TRUE(record_block_committed_change(wall, CommittedWorldOperation::CREATE));
    frame();
    // The block is marked destroyed before its DESTROY is recorded.
    ASSERT_TRUE(mark_block_destroyed(*wall));
    ASSERT_TRUE(record_block_committed_change(wall, CommittedWorldOperation::DESTROY));
    frame();
    close_window();

    ASSERT_TRUE(pump_until([&] { return !received(client).empty(); }));
    const std::vector<Bytes> m = everything(client);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(is_replication(m[0], REPLICATION_TYPE::DESTROY, OBJECT_TYPE::BLOCK));
    // After the window the block is gone from the raw look-up too.
    EXPECT_EQ(get_block_raw(block_id{100}), nullptr);
}

TEST_F(ReplicationWindow, AnItemUpdatedThenDestroyedInALaterFrameArrivesAsItsDestroyOnly) {
    const size_t client = connect_player(7);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    add_chunk_subscription(player_id{7}, chunk->key);
    const ItemSpawnResult spawned = spawn_log(world_tile{4, 4}, 2, player_id{7});
    ASSERT_TRUE(spawned.ok);
    ItemStack* stack = get_item_raw(spawned.id);
    // The revision is raised before the update is recorded.
    bump_item_stack_revision(stack);
    ASSERT_TRUE(record_item_committed_change(stack, CommittedWorldOperation::UPDATE));
    frame();
    // The stack is flagged destroyed in a later frame than its update.
    stack->state |= ITEM_STATE::DESTROYED;
    ASSERT_TRUE(record_item_committed_change(stack, CommittedWorldOperation::DESTROY));
    frame();
    close_window();

    ASSERT_TRUE(pump_until([&] { return !received(client).empty(); }));
    const std::vector<Bytes> m = everything(client);
    ASSERT_EQ(m.size(), 1u);
    ASSERT_TRUE(is_replication(m[0], REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM));
    // The destroy carries the item id right after the header.
    EXPECT_EQ(u64_at(m[0], REPLICATION_HEADER_BYTES), spawned.id.value);
    EXPECT_EQ(get_item_raw(spawned.id), nullptr);
}

// A stack carried over a chunk border: everyone drops the old copy (the
// 11-byte destroy), then only the new chunk's subscribers get its upsert.
TEST_F(ReplicationWindow, AnItemMovedBetweenChunksIsDestroyedEverywhereThenUpsertedToItsNewChunk) {
    const size_t old_watcher = connect_player(7);
    const size_t new_watcher = connect_player(8);
    Chunk* from = ready_chunk(chunk_key{0, 0});
    Chunk* to = ready_chunk(chunk_key{1, 0});
    ASSERT_EQ(from->group, to->group);
    add_chunk_subscription(player_id{7}, from->key);
    add_chunk_subscription(player_id{8}, to->key);
    const ItemSpawnResult spawned = spawn_log(world_tile{4, 4}, 2, player_id{7});
    ASSERT_TRUE(spawned.ok);
    // Tile (36, 4) lies in chunk (1, 0), in the same group as the source chunk.
    const world_tile across{CHUNK_SIDE_TILES + 4, 4};
    ASSERT_TRUE(move_item_between_owners(spawned.id, item_owner_chunk_group(to->group->id), across));
    // The move is published as a committed change before the frame commits it.
    ASSERT_TRUE(publish_committed_item_move(get_item_raw(spawned.id)));
    frame();
    close_window();

    ASSERT_TRUE(pump_until([&] { return !received(old_watcher).empty() && received(new_watcher).size() >= 2; }));
    const std::vector<Bytes> old_side = everything(old_watcher);
    const std::vector<Bytes> new_side = received(new_watcher);
    ASSERT_EQ(old_side.size(), 1u);
    ASSERT_TRUE(is_replication(old_side[0], REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM));
    EXPECT_EQ(old_side[0].size(), 11u);
    EXPECT_EQ(u64_at(old_side[0], REPLICATION_HEADER_BYTES), spawned.id.value);
    ASSERT_EQ(new_side.size(), 2u);
    // The new chunk's subscriber gets the same destroy bytes first, then the upsert.
    EXPECT_EQ(new_side[0], old_side[0]);
    ASSERT_TRUE(is_replication(new_side[1], REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ITEM));
    ItemStack upserted;
    Packet reader{};
    packet_reader_init(&reader, new_side[1].data() + REPLICATION_HEADER_BYTES,
                       static_cast<s64>(new_side[1].size()) - REPLICATION_HEADER_BYTES);
    ASSERT_TRUE(packet_read(&reader, &upserted));
    EXPECT_EQ(upserted.id, spawned.id);
}

// An elf born and changed inside one window reaches its chunk's subscriber
// and its owner (elsewhere) as one UPSERT each, with no UPDATE behind it.
TEST_F(ReplicationWindow, AnEntityCreatedThenUpdatedArrivesAsOneUpsertToSubscribersAndOwner) {
    const size_t owner = connect_player(7);
    const size_t watcher = connect_player(8);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    add_chunk_subscription(player_id{8}, chunk->key);
    add_chunk_subscription(player_id{7}, chunk_key{5, 5});
    // Elf 600 belongs to player 7, whose only subscription is chunk (5, 5).
    Elf* elf = add_elf(chunk->group, world_tile{1, 1}, 600, 7);
    ASSERT_TRUE(record_entity_committed_change(elf, CommittedWorldOperation::CREATE));
    frame();
    elf->p = tile_to_world_center(world_tile{2, 1});
    ASSERT_TRUE(record_entity_committed_change(elf, CommittedWorldOperation::UPDATE));
    frame();
    close_window();

    ASSERT_TRUE(pump_until([&] { return !received(owner).empty() && !received(watcher).empty(); }));
    settle();
    for (size_t client : {owner, watcher}) {
        SCOPED_TRACE(client);
        const std::vector<Bytes>& m = received(client);
        ASSERT_EQ(m.size(), 1u);
        ASSERT_TRUE(is_replication(m[0], REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ENTITY));
        Packet reader{};
        packet_reader_init(&reader, m[0].data() + REPLICATION_HEADER_BYTES,
                           static_cast<s64>(m[0].size()) - REPLICATION_HEADER_BYTES);
        u8 type = 0;
        Elf body;
        ASSERT_TRUE(packet_read(&reader, &type));
        ASSERT_TRUE(packet_read(&reader, &body));
        EXPECT_EQ(body.id, entity_id{600});
        // The upsert carries the position from the update, not from the create.
        EXPECT_EQ(body.p, tile_to_world_center(world_tile{2, 1})) << "the latest state";
    }
}

// A deposit that splits a stack: the share that stays in the exchange reaches
// the exchange chunk's subscriber as an UPSERT of its own.
TEST_F(ReplicationWindow, ASplitDepositsShareInTheExchangeArrivesAsAnUpsert) {
    // The item look-ups are installed before any deposit so the split's new stack is seen by the
    // pass.
    install_item_committed_change_lookups();  // as init does
    const size_t client = connect_player(7);
    Chunk* chunk = ready_chunk(chunk_key{0, 0});
    add_chunk_subscription(player_id{7}, chunk->key);
    add_block<Exchange>(chunk, world_tile{10, 10}, 300);
    Exchange* exchange = get_exchange_from_chunk(world_tile{10, 10}, block_id{300});
    ASSERT_NE(exchange, nullptr);
    const world_tile elf_tile{4, 4};
    const ItemSpawnResult carried = spawn_log(elf_tile, 5, player_id{7});
    ASSERT_TRUE(carried.ok);
    // The carried stack of 5 is reserved before the deposit of 3 is made.
    get_item_raw(carried.id)->state |= ITEM_STATE::RESERVED;
    ASSERT_TRUE(
        exchange_deposit_delivery(exchange, player_id{7}, carried.id, ClassDescription<Log>::type, 3, elf_tile));
    std::vector<item_id> held;
    exchange_player_stacks(exchange, player_id{7}, ClassDescription<Log>::type, false, held);
    // The deposit leaves exactly one stack held for player 7 in the exchange; its id is what the
    // client must receive.
    ASSERT_EQ(held.size(), 1u);
    frame();
    close_window();

    const auto share_upserted = [&] {
        for (const Bytes& m : received(client)) {
            if (!is_replication(m, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ITEM)) continue;
            ItemStack body;
            Packet reader{};
            packet_reader_init(&reader, m.data() + REPLICATION_HEADER_BYTES,
                               static_cast<s64>(m.size()) - REPLICATION_HEADER_BYTES);
            if (packet_read(&reader, &body) && body.id == held[0]) return true;
        }
        return false;
    };
    // The share's upsert may arrive among other messages, so only its presence is checked.
    EXPECT_TRUE(pump_until(share_upserted));
}

}  // namespace
}  // namespace tamrik
