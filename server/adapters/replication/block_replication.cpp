// Block replication: single UPSERT, UPDATE and DESTROY messages, and the
// UPSERT BLOCK batches of a chunk snapshot.
#include <string_view>

#include "engine/assert.h"
#include "engine/definitions.h"
#include "game/world/chunk.h"
#include "generated/object_storage.h"
#include "generated/wire_records.h"
#include "server/adapters/replication/chunk_subscribers.h"
#include "server/adapters/replication/replication_senders.h"

namespace tamrik {

namespace {

// Most block bodies in one UPSERT BLOCK batch packet.
constexpr s64 INIT_BLOCK_BATCH_MAX_BLOCKS = 64;

// The wire block type of the class itself, from its class description, whatever record type an
// instance carries.
template <typename BlockClass>
BLOCK_TYPE instance_block_type() {
    return block_type_of(ClassDescription<BlockClass>::type);
}

// Body layout: one byte of BLOCK_TYPE, then the record as packet_write writes that class.
template <typename BlockClass>
void write_block_body(Packet* packet, BLOCK_TYPE type, const BlockClass& block) {
    packet_write(packet, static_cast<u8>(type));
    packet_write(packet, block);
}

// A block whose tile lies in a chunk that is not loaded, or on water, is sent
// anyway; the line tells which.
void check_block_tile(const Block& block, std::string_view missing_chunk_line) {
    const TILE_TYPE tile = get_tile(block.pos);
    // The caller's line receives the id, record type and position.
    if (tile == TILE_TYPE::NONE) {
        log_error(LOG_TOPIC_NETWORK, missing_chunk_line, block.id, block.block_type, block.pos);
    } else if (tile == TILE_TYPE::WATER) {
        log_error(LOG_TOPIC_NETWORK, "Sending a block on a water tile.");
    }
}

// A destroyed block stays stored with the DESTROYED flag; init sends skip it, but destroy by id
// still finds it.
bool block_is_live(const Block& block) { return !has_flag(block.state, BLOCK_STATE::DESTROYED); }

// Calls f with the block as its concrete class, picked by its record type in
// BLOCK_TYPE order; false (f not called) for a record of no block class.
template <typename F>
bool with_concrete_block(Block* block, F&& f) {
    // Compares the record's type, so a Block* taken from storage is handled as the class it was
    // created as. A type not listed here returns false, and the by-id senders then report false.
    const Type type = block->block_type;
    if (type == ClassDescription<Bed>::type) return f(static_cast<Bed*>(block)), true;
    if (type == ClassDescription<Bush>::type) return f(static_cast<Bush*>(block)), true;
    if (type == ClassDescription<Door>::type) return f(static_cast<Door*>(block)), true;
    if (type == ClassDescription<Exchange>::type) return f(static_cast<Exchange*>(block)), true;
    if (type == ClassDescription<Tree>::type) return f(static_cast<Tree*>(block)), true;
    if (type == ClassDescription<Wall>::type) return f(static_cast<Wall*>(block)), true;
    if (type == ClassDescription<Wheat>::type) return f(static_cast<Wheat*>(block)), true;
    if (type == ClassDescription<Workshop>::type) return f(static_cast<Workshop*>(block)), true;
    if (type == ClassDescription<IronOre>::type) return f(static_cast<IronOre*>(block)), true;
    return false;
}

// The stored block with the id through the block index and the chunk's id
// index: the first in scan order, as a scan of the chunk would find it.
Block* find_stored_block(block_id id) {
    // The block index gives the chunk key. A block whose chunk is not loaded is not found, even
    // though it is indexed.
    if (id.value == 0) return nullptr;
    const auto& index = world_tilemap().block_index;
    const auto found = index.find(id);
    if (found == index.end()) return nullptr;
    Chunk* chunk = get_chunk(found->second);
    if (chunk == nullptr) return nullptr;
    return find_block_by_id(&chunk->blocks, id);
}

}  // namespace

// ---- the families ----

template <typename BlockClass>
void append_init_block_to_batch(Packet* packet, ENetPeer* peer, s64* count, BlockClass* block);
// Declared ahead so that append can flush a full batch.
void send_init_block_batch(Packet* packet, ENetPeer* peer, s64* count);

template <typename BlockClass>
void append_init_block_to_batch(Packet* packet, ENetPeer* peer, s64* count, BlockClass* block) {
    // Flushes before writing once the batch holds 64 bodies, so no packet carries more. Example:
    // 130 live blocks go out as 64, 64, then 2 at the final send_init_block_batch.
    if (*count >= INIT_BLOCK_BATCH_MAX_BLOCKS) send_init_block_batch(packet, peer, count);
    // A zero count means nothing is written yet, either a fresh packet or one just flushed, so the
    // header is written once per batch.
    if (packet->count == 0) packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
    write_block_body(packet, instance_block_type<BlockClass>(), *block);
    *count += 1;
    // The check runs after the write, so a logged block is still in the batch.
    check_block_tile(*block, "append_init_block: missing chunk for block id=% type=% pos=%");
}

void send_init_block_batch(Packet* packet, ENetPeer* peer, s64* count) {
    // An empty packet sends nothing. Otherwise the send result is ignored and the packet and
    // counter reset regardless, so a failed send drops that batch.
    if (packet->count == 0) return;
    (void)server_send_packet(peer, packet, SERVER_SEND_CHANNEL);
    packet->count = 0;
    *count = 0;
}

template <typename BlockClass>
bool send_replication_init_block(BlockClass* block, ENetPeer* peer) {
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
    write_block_body(&packet, instance_block_type<BlockClass>(), *block);
    check_block_tile(*block, "send_replication_init_block: missing chunk for block id=% type=% pos=%");
    // A null peer sends to every subscriber of the block's chunk instead.
    if (peer != nullptr) {
        (void)server_send_packet(peer, &packet, SERVER_SEND_CHANNEL);
    } else {
        (void)send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(block->pos, 0));
    }
    // True whether or not the send succeeded.
    return true;
}

template <typename BlockClass>
void send_replication_update_block(BlockClass* block) {
    // Goes only to the chunk's subscribers; there is no single-peer form.
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::BLOCK);
    // The update names the class its record carries.
    write_block_body(&packet, block_type_of(block->block_type), *block);
    (void)send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(block->pos, 0));
}

template <typename BlockClass>
bool send_replication_destroy_block(BlockClass* block) {
    // The destroy carries the full body, with the class's own type byte.
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::BLOCK);
    write_block_body(&packet, instance_block_type<BlockClass>(), *block);
    (void)send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(block->pos, 0));
    return true;
}

// Explicit instantiations of the four senders for each block class defined here. Other files can
// link only to the classes listed.
#define TAMRIK_BLOCK_SENDERS(Class)                                                                    \
    template void append_init_block_to_batch<Class>(Packet*, ENetPeer*, s64*, Class*);                 \
    template bool send_replication_init_block<Class>(Class*, ENetPeer*);                               \
    template void send_replication_update_block<Class>(Class*);                                        \
    template bool send_replication_destroy_block<Class>(Class*);
TAMRIK_BLOCK_SENDERS(Bed)
TAMRIK_BLOCK_SENDERS(Bush)
TAMRIK_BLOCK_SENDERS(Door)
TAMRIK_BLOCK_SENDERS(Exchange)
TAMRIK_BLOCK_SENDERS(Tree)
TAMRIK_BLOCK_SENDERS(Wall)
TAMRIK_BLOCK_SENDERS(Wheat)
TAMRIK_BLOCK_SENDERS(Workshop)
TAMRIK_BLOCK_SENDERS(IronOre)
#undef TAMRIK_BLOCK_SENDERS

// ---- by id ----

bool send_replication_init_block_by_id(block_id id, ENetPeer* peer) {
    // False for an unknown id, an unloaded chunk, a destroyed block, or a type with no class here.
    Block* block = find_stored_block(id);
    if (block == nullptr || !block_is_live(*block)) return false;
    bool sent = false;
    (void)with_concrete_block(block, [&](auto* concrete) { sent = send_replication_init_block(concrete, peer); });
    return sent;
}

bool send_replication_destroy_block_by_id(block_id id) {
    // Unlike init, a block already flagged DESTROYED is still found and sent.
    Block* block = find_stored_block(id);
    if (block == nullptr) return false;
    bool sent = false;
    (void)with_concrete_block(block, [&](auto* concrete) { sent = send_replication_destroy_block(concrete); });
    return sent;
}

// ---- the blocks of a chunk ----

void send_init_blocks(chunk_key key, ENetPeer* peer) {
    Chunk* chunk = get_chunk(key);
    if (chunk == nullptr) {
        log_error(LOG_TOPIC_NETWORK, "Tried to replicate blocks of a non-existing chunk.");
        return;
    }
    // Calling with an empty chunk is an assertion failure. Without the assertion, the loop and
    // final send would send nothing.
    tamrik_assert(chunk->blocks.count > 0, "send_init_blocks called for chunk % without blocks", key);
    Packet packet{};
    s64 count = 0;
    // Destroyed blocks are skipped and take no room in a batch.
    for_each_block(chunk->blocks, [&](auto& block) {
        if (block_is_live(block)) append_init_block_to_batch(&packet, peer, &count, &block);
    });
    // Sends the last, partly filled batch; nothing when every block was destroyed.
    send_init_block_batch(&packet, peer, &count);
}

}  // namespace tamrik
