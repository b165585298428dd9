// Chunk snapshots: a subscriber learns a chunk's contents (its entities with
// the stacks they carry, the stacks lying in it, its blocks), each as an
// ordinary UPSERT to its one peer, followed by CHUNK_READY.
//
// Requests are queued (chunk_generation_call_sites().queue_chunk_snapshot)
// when a chunk a player waits on becomes READY and when a player asks for a
// READY chunk; the integrate phase sends the oldest
// CHUNK_SNAPSHOTS_PER_FRAME of them each frame, each followed by its
// acknowledgement in the same frame. A player has at most one pending
// snapshot of a chunk: a request while one is pending queues nothing; once
// it has been sent, a new request queues a new one.
//
// Ownership: the two queues belong to this module, live as long as the
// world and are emptied by its reset. Snapshot messages live in the main
// thread's temporary storage and are sent before the call returns.
// Threads: main thread only (integrate phase), no lock.
#pragma once

#include <enet/enet.h>

#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

struct Chunk;

// Most snapshots sent in one frame, oldest first.
inline constexpr s64 CHUNK_SNAPSHOTS_PER_FRAME = 2;
// Delay between a snapshot and its CHUNK_READY: none, the same frame.
inline constexpr f64 CHUNK_READY_ACK_DELAY_SECONDS = 0.0;

// What one snapshot put on the wire (successful per-peer sends).
struct ChunkSnapshotSent {
    s64 packets = 0;
    s64 bytes = 0;
};

// Queues a snapshot of the chunk for the player unless one is pending.
void queue_chunk_snapshot(chunk_key key, player_id player);
// Sends the oldest snapshots (at most CHUNK_SNAPSHOTS_PER_FRAME) and queues
// an acknowledgement for each; once per frame.
void flush_pending_chunk_snapshots();
// One chunk's contents to one peer; (0, 0) for a null chunk or peer. Flushes
// the client host afterwards.
ChunkSnapshotSent send_chunk_snapshot(Chunk* chunk, ENetPeer* peer);
// The entity (UPSERT ENTITY) and the live stacks it carries, to the peer.
template <typename EntityClass>
void send_entity_snapshot(EntityClass* entity, ENetPeer* peer);

void queue_rpc_init_chunk_ack(chunk_key key, player_id player, f64 snapshot_queued_at);
// Sends every due acknowledgement to its player's peer (dropped without one);
// once per frame, right after flush_pending_chunk_snapshots.
void flush_pending_init_acks();
// CHUNK_READY with the chunk's group and owner (0 when the chunk is unknown).
void send_server_event_chunk_ready(chunk_key key, ENetPeer* peer);

s64 pending_chunk_snapshot_count();
s64 pending_init_ack_count();
// World reset: both queues and the pending index emptied.
void clear_pending_chunk_snapshots_and_acks();
// Installs queue_chunk_snapshot into the chunk-generation call sites.
void install_chunk_snapshot_queue();

}  // namespace tamrik
