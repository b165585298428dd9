// The replication senders: every message that carries object state to the
// game clients (REPLICATION packets, reliable, channel 0) is built and sent
// here. Each message starts with the three bytes PACKET_TYPE REPLICATION,
// a REPLICATION_TYPE and an OBJECT_TYPE (`packet_begin_replication`).
//
// Families: an operation that exists for several classes (nine block
// classes, sixteen task classes, three entity classes) is one template
// instantiated once per concrete class; callers that hold a base pointer
// pick the instance by the record's type, testing the classes in the order
// of the family's type enum.
//
// Routes: a sender that takes a peer sends only to that peer when it is not
// null; with null it takes its family's route (the subscribers of the
// object's chunk, or every logged-in player). Messages live in the frame's
// temporary storage and are handed to ENet before the sender returns; no
// sender keeps a message across calls.
//
// Ownership: senders read the objects they are given and keep no pointer to
// them. Entity update batches (`EntityUpdateBatches`) belong to the caller
// (the replication pass) for one pass; their packets live in the frame's
// temporary storage, so a batch list must be flushed and emptied within the
// frame it was filled in.
//
// Threads: main thread only (login in the command phase, chunk snapshots in
// the integrate phase, pending destroys in the simulate phase, the pass in
// the publish phase). Nothing here locks.
#pragma once

#include <enet/enet.h>

#include <vector>

#include "engine/math.h"
#include "engine/protocol/packet.h"
#include "engine/types.h"
#include "game/object/object.h"
#include "game/protocol/client_protocol.h"

namespace tamrik {

struct Player;

// Writes PACKET_TYPE REPLICATION, the operation and the object type at the
// start of an empty packet.
void packet_begin_replication(Packet* packet, REPLICATION_TYPE operation, OBJECT_TYPE object_type);

// ---- blocks (instances: Bed, Bush, Door, Exchange, Tree, Wall, Wheat, Workshop, IronOre) ----

// UPSERT BLOCK to the peer, or to the subscribers of the chunk of the
// block's tile; always true.
template <typename BlockClass>
bool send_replication_init_block(BlockClass* block, ENetPeer* peer);
// UPDATE BLOCK to the subscribers of the chunk of the block's tile.
template <typename BlockClass>
void send_replication_update_block(BlockClass* block);
// DESTROY BLOCK to the subscribers of the chunk of the block's tile; always true.
template <typename BlockClass>
bool send_replication_destroy_block(BlockClass* block);
// The live block with the id; false when there is none.
bool send_replication_init_block_by_id(block_id id, ENetPeer* peer);
// The block with the id, destroyed ones included; false when there is none.
bool send_replication_destroy_block_by_id(block_id id);
// Every live block of the loaded chunk to the peer, in UPSERT BLOCK batches.
void send_init_blocks(chunk_key key, ENetPeer* peer);

// ---- items ----

// UPSERT ITEM (ItemStack and ItemSlot) to the peer, or to every logged-in
// player when an entity holds the stack, else to the subscribers of the
// chunk of its slot; false for null or a stack without slot.
bool send_replication_init_item(const ItemStack* stack, ENetPeer* peer);
// The live stack with the id; false for id 0 or when there is none.
bool send_replication_init_item_by_id(item_id id, ENetPeer* peer);
// UPDATE ITEM, routed as the upsert without peer.
void send_replication_update_item(const ItemStack* stack);
// DESTROY ITEM to every logged-in player when an entity holds the stack,
// else to the subscribers of the chunk of its position, else to everyone.
void send_replication_destroy_item(const ItemStack* stack);

// ---- entities (instances: Cow, Elf, Pig) ----

// UPSERT ENTITY to the peer, or to the subscribers of the chunk of the
// entity's position (true when at least one received it).
template <typename EntityClass>
bool send_replication_init_entity(EntityClass* entity, ENetPeer* peer);
// The live entity with the id; false for id 0 or when there is none.
bool send_replication_init_entity_by_id(entity_id id, ENetPeer* peer);
// DESTROY ENTITY to the subscribers of the chunk of the entity's position;
// nothing for null.
void send_replication_destroy_entity(const Entity* entity);

// Largest UPDATE ENTITY batch packet, header included.
inline constexpr s64 ENTITY_UPDATE_BATCH_MAX_BYTES = 1200;

// The UPDATE ENTITY batch of one recipient during one pass.
struct EntityUpdateBatch {
    player_id player{};
    ENetPeer* peer = nullptr;
    Packet packet{};  // begun with the UPDATE ENTITY header; frame storage
    s64 record_count = 0;
    entity_id last_entity{};
};
using EntityUpdateBatches = std::vector<EntityUpdateBatch>;

// The counters of one pass, in the order the statistics line prints them.
struct EntityUpdateBatchStats {
    s64 entities = 0;
    s64 records = 0;
    s64 packets = 0;
    s64 bytes = 0;
    s64 max_packet_bytes = 0;
    s64 fanout = 0;
    s64 size_flushes = 0;
    s64 oversized = 0;
};

// Appends the entity's UPDATE record to the batch of every subscriber of its
// chunk (a batch is made on first use and sent first when the record would
// take it past ENTITY_UPDATE_BATCH_MAX_BYTES).
template <typename EntityClass>
void queue_entity_update(EntityUpdateBatches* batches, EntityUpdateBatchStats* stats, EntityClass* entity);
// Sends a non-empty batch to its peer and begins it again; nothing for null.
void flush_entity_update_batch(EntityUpdateBatch* batch, EntityUpdateBatchStats* stats);

// ---- tasks (instances: the sixteen task classes) ----

// Every child found by id first (recursively), then UPSERT TASK of the
// task, to every logged-in player.
template <typename TaskClass>
void send_replication_init_task_with_children(TaskClass* task);
// UPDATE TASK to every logged-in player.
template <typename TaskClass>
void send_replication_update_task(TaskClass* task);
// DESTROY TASK built from the three values, to every logged-in player.
void send_replication_destroy_task(entity_id elf, Type task_type, task_id id);
// Every task stored in the player's task manager, each with the tasks below
// it, to every logged-in player; nothing without a manager or tasks.
void send_init_tasks(Player* player);

// ---- stockpiles and craft orders ----

// The 64-byte stockpile body: id, owner, start, end (exclusive), current,
// capacity.
void write_stockpile_replication_body(Packet* packet, const Stockpile& stockpile);

// UPSERT STOCKPILE to the peer, or to every logged-in player; always true.
bool send_replication_init_stockpile(const Stockpile& stockpile, ENetPeer* peer);
// UPDATE STOCKPILE to every logged-in player; nothing for null.
void send_replication_update_stockpile(const Stockpile* stockpile);
void send_replication_update_stockpile(const Stockpile& stockpile);
// UPSERT STOCKPILE of every stockpile of the table, in table order, to the peer.
void send_init_stockpiles(ENetPeer* peer);
// UPSERT / UPDATE / DESTROY CRAFTORDER to the subscribers of the chunk of
// the workshop's tile.
void send_replication_init_craftorder(block_id workshop, world_tile tile, const CraftOrder& order);
void send_replication_update_craftorder(block_id workshop, world_tile tile, const CraftOrder& order);
void send_replication_destroy_craftorder(block_id workshop, world_tile tile, craftorder_id id);

// ---- exchange orders and transactions ----
// Upserts, updates and fills go to the player's session peer (nothing when
// it has none), or to every logged-in player for player 0; an order's
// destroy always goes to every logged-in player. Orders carry the tile
// before the block id, a fill the block id before the tile.

void send_replication_init_ask_order(world_tile tile, block_id exchange, const AskOrder& order, player_id player);
void send_replication_init_bid_order(world_tile tile, block_id exchange, const BidOrder& order, player_id player);
void send_replication_update_order(const AskOrder& order, world_tile tile, block_id exchange, player_id player);
void send_replication_update_order(const BidOrder& order, world_tile tile, block_id exchange, player_id player);
void send_replication_destroy_order(const AskOrder& order, world_tile tile, block_id exchange);
void send_replication_destroy_order(const BidOrder& order, world_tile tile, block_id exchange);
void send_replication_init_transaction(world_tile tile, block_id exchange, const Transaction& transaction,
                                       player_id player);

// ---- installation ----

// Fills the login's initial-state seam (login_state_senders(), login.h) with
// the stockpile and task senders. Main thread, at start-up.
void install_replication_login_senders();

}  // namespace tamrik
