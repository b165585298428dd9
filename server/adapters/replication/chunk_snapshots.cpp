/*
 * Holds per-player chunk snapshot requests in a FIFO deque, with a hash set of (chunk, player)
 * pairs so duplicates are refused, and sends a bounded number of them each frame through
 * send_chunk_snapshot. Each request taken from the deque queues a CHUNK_READY acknowledgement,
 * whether or not anything was sent, and flush_pending_init_acks releases it once its due time has
 * passed. Both queues live in one function-local static shared by every function here, and the
 * world lifetime reset empties them. Timestamps from seconds_since_init follow a request from
 * queueing to send to acknowledgement for the perf log.
 */
#include "server/adapters/replication/chunk_snapshots.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <vector>

#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "engine/timing.h"
#include "game/item/item_pool.h"
#include "game/player.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "generated/object_storage.h"
#include "generated/rpc_events.h"
#include "server/adapters/chunk_generation_workers.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/player_sessions.h"
#include "server/adapters/replication/replication_senders.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

constexpr f64 MILLISECONDS_PER_SECOND = 1000.0;

// queued_at is carried into the acknowledgement, so snapshot_to_ack_ms measures the whole span
// from request to CHUNK_READY.
struct PendingChunkSnapshot {
    chunk_key key{};
    player_id player{};
    f64 queued_at = 0.0;
};

// due_at is the earliest time the acknowledgement may go out, snapshot_queued_at comes from the
// original request, and queued_at is when the acknowledgement entered the list.
struct PendingInitAck {
    chunk_key key{};
    player_id player{};
    f64 due_at = 0.0;
    f64 snapshot_queued_at = 0.0;
    f64 queued_at = 0.0;
};

struct PendingSnapshotKey {
    chunk_key key{};
    player_id player{};
    bool operator==(const PendingSnapshotKey& other) const {
        return key == other.key && player == other.player;
    }
};

// XOR of the chunk key hash and the player hash; equal pairs hash equally, and collisions fall
// back to operator==.
struct PendingSnapshotKeyHash {
    std::size_t operator()(const PendingSnapshotKey& k) const {
        return static_cast<std::size_t>(hash_chunk_key(k.key)) ^ std::hash<u64>{}(k.player.value);
    }
};

struct ChunkSnapshotQueues {
    std::deque<PendingChunkSnapshot> snapshots;
    // The (chunk, player) pairs in `snapshots`, so a repeated request is
    // refused without scanning the queue.
    std::unordered_set<PendingSnapshotKey, PendingSnapshotKeyHash> pending;
    // Kept unordered, because flush_pending_init_acks removes entries by swapping them with the
    // last one.
    std::vector<PendingInitAck> acks;
};

// Constructed on the first call, with one instance for the process.
ChunkSnapshotQueues& queues() {
    static ChunkSnapshotQueues the_queues;
    return the_queues;
}

// Null once the player record is gone, so work queued for a departed player sends nothing.
ENetPeer* logged_in_session_peer(player_id id) {
    if (get_player(id) == nullptr) return nullptr;
    return server_player_session_peer(id);
}

f64 milliseconds_between(f64 from, f64 to) { return (to - from) * MILLISECONDS_PER_SECOND; }

// Scans the whole array once per chunk, so the cost grows with the group's entity count and not
// with the chunk's.
template <typename EntityClass>
void send_chunk_entities(BucketArray<EntityClass, STORAGE_BUCKET_SLOTS>& array, chunk_key key, ENetPeer* peer) {
    for (EntityClass& entity : array) {
        if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
        if (!is_entity_in_chunk(&entity, key)) continue;
        send_entity_snapshot(&entity, peer);
    }
}

}  // namespace

void queue_chunk_snapshot(chunk_key key, player_id player) {
    ChunkSnapshotQueues& q = queues();
    // insert().second is false when the pair is already pending, and the request is then dropped.
    if (!q.pending.insert(PendingSnapshotKey{key, player}).second) return;
    q.snapshots.push_back(PendingChunkSnapshot{key, player, seconds_since_init()});
    log_verbose(LOG_TOPIC_PERF, "chunk.timeline server_snapshot_queued key=% player=% frame=% queue_depth=%", key,
                player, server_state.frame_counter, static_cast<s64>(q.snapshots.size()));
}

void flush_pending_chunk_snapshots() {
    ChunkSnapshotQueues& q = queues();
    // For example, with 5 requests queued, 2 are sent and 3 wait for later frames.
    const s64 n = std::min(static_cast<s64>(q.snapshots.size()), CHUNK_SNAPSHOTS_PER_FRAME);
    for (s64 i = 0; i < n; ++i) {
        // Copied by value because pop_front invalidates a reference to the front.
        const PendingChunkSnapshot entry = q.snapshots.front();
        q.snapshots.pop_front();
        // Sent (or given up): a later request queues a new snapshot.
        q.pending.erase(PendingSnapshotKey{entry.key, entry.player});
        if (ENetPeer* peer = logged_in_session_peer(entry.player)) {
            if (Chunk* chunk = get_chunk(entry.key)) {
                const f64 t1 = seconds_since_init();
                const ChunkSnapshotSent sent = send_chunk_snapshot(chunk, peer);
                const f64 t2 = seconds_since_init();
                log_verbose(LOG_TOPIC_PERF,
                            "chunk.timeline server_snapshot_sent key=% player=% frame=% queue_ms=% send_ms=% "
                            "packets=% bytes=% remaining=%",
                            entry.key, entry.player, server_state.frame_counter,
                            milliseconds_between(entry.queued_at, t1), milliseconds_between(t1, t2), sent.packets,
                            sent.bytes, static_cast<s64>(q.snapshots.size()));
            }
        }
        // Queued even when the peer or the chunk was missing; the flush drops it later if there is
        // still no peer.
        queue_rpc_init_chunk_ack(entry.key, entry.player, entry.queued_at);
    }
}

ChunkSnapshotSent send_chunk_snapshot(Chunk* chunk, ENetPeer* peer) {
    if (chunk == nullptr || peer == nullptr) return {};
    ChunkSnapshotSent sent;
    ServerThreadContext& server_context = server_thread_context();
    // The per-peer send counters are redirected into `sent` so that this snapshot's packets and
    // bytes are counted apart, then restored at the end; the only early return comes before the
    // redirect.
    s64* const previous_packets = server_context.chunk_snapshot_packet_count;
    s64* const previous_bytes = server_context.chunk_snapshot_byte_count;
    server_context.chunk_snapshot_packet_count = &sent.packets;
    server_context.chunk_snapshot_byte_count = &sent.bytes;

    // A chunk without a group sends only its blocks.
    if (ChunkGroup* group = chunk->group) {
        for_each_entity_array(group->entities,
                              [&](auto& array) { send_chunk_entities(array, chunk->key, peer); });
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            // Stacks that lie in other chunks of the same group are skipped.
            if (!(world_tile_to_chunk_key(slot.pos, 0) == chunk->key)) continue;
            if (const ItemStack* stack = slot_get_stack(&slot)) (void)send_replication_init_item(stack, peer);
        }
    }
    if (chunk->blocks.count > 0) send_init_blocks(chunk->key, peer);
    // Pushes the queued ENet packets out now instead of waiting for the next host service.
    if (server_host != nullptr) enet_host_flush(server_host);

    server_context.chunk_snapshot_packet_count = previous_packets;
    server_context.chunk_snapshot_byte_count = previous_bytes;
    return sent;
}

template <typename EntityClass>
void send_entity_snapshot(EntityClass* entity, ENetPeer* peer) {
    (void)send_replication_init_entity(entity, peer);
    for (const ItemSlot& slot : entity->item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (stack == nullptr || has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
        (void)send_replication_init_item(stack, peer);
    }
}

// Explicit instantiations, because the template is defined only in this file.
template void send_entity_snapshot<Cow>(Cow*, ENetPeer*);
template void send_entity_snapshot<Elf>(Elf*, ENetPeer*);
template void send_entity_snapshot<Pig>(Pig*, ENetPeer*);

void queue_rpc_init_chunk_ack(chunk_key key, player_id player, f64 snapshot_queued_at) {
    const f64 now = seconds_since_init();
    // With a zero delay, due_at equals now, so the next flush sends it.
    queues().acks.push_back(PendingInitAck{key, player, now + CHUNK_READY_ACK_DELAY_SECONDS, snapshot_queued_at, now});
}

void flush_pending_init_acks() {
    std::vector<PendingInitAck>& acks = queues().acks;
    const f64 now = seconds_since_init();
    std::size_t i = 0;
    // i advances only when an entry is kept, so the entry swapped into place i is checked next.
    // For example, [A due, B not, C due]: A is removed, C moves to index 0 and is removed, and B
    // remains.
    while (i < acks.size()) {
        const PendingInitAck entry = acks[i];
        if (entry.due_at > now) {
            i += 1;
            continue;
        }
        if (ENetPeer* peer = logged_in_session_peer(entry.player)) {
            send_server_event_chunk_ready(entry.key, peer);
            log_verbose(LOG_TOPIC_PERF,
                        "chunk.timeline server_ready_sent key=% player=% frame=% ack_queue_ms=% snapshot_to_ack_ms=%",
                        entry.key, entry.player, server_state.frame_counter, milliseconds_between(entry.queued_at, now),
                        milliseconds_between(entry.snapshot_queued_at, now));
        }
        // When i is the last index this self-assigns before the pop, which is harmless.
        acks[i] = acks.back();
        acks.pop_back();
    }
}

void send_server_event_chunk_ready(chunk_key key, ENetPeer* peer) {
    chunk_group_id group{};
    player_id owner{};
    // An unknown chunk leaves the group and owner at their defaults, and those are what gets sent.
    if (const Chunk* chunk = get_chunk(key)) {
        group = chunk->chunk_group;
        owner = chunk->owner_id;
    }
    if (owner.value != 0) {
        const Player* player = get_player(owner);
        const vec3 colour = player != nullptr ? player->colour : vec3{};
        log_info(LOG_TOPIC_NETWORK, "Sending chunk ready owner key=% owner_id=% owner_colour=% group_id=%", key, owner,
                 colour, group);
    }
    send_rpc_chunk_ready(peer, key, group, owner);
}

s64 pending_chunk_snapshot_count() { return static_cast<s64>(queues().snapshots.size()); }
s64 pending_init_ack_count() { return static_cast<s64>(queues().acks.size()); }

void clear_pending_chunk_snapshots_and_acks() {
    ChunkSnapshotQueues& q = queues();
    q.snapshots.clear();
    q.pending.clear();
    q.acks.clear();
}
// Runs on world reset at the tables order plus 2.
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES + 2, clear_pending_chunk_snapshots_and_acks);

// Until this runs, the chunk-generation call sites have no snapshot queue to call.
void install_chunk_snapshot_queue() { chunk_generation_call_sites().queue_chunk_snapshot = &queue_chunk_snapshot; }

}  // namespace tamrik
