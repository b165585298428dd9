// The pieces of the UPDATE ENTITY batches below `queue_entity_update`
// (replication_senders.h), for the pass and its tests.
//
// Ownership: the batch list belongs to its caller for one pass; a returned
// batch pointer is invalidated by the next batch the list makes. Packets
// live in the main thread's temporary storage.
// Threads: main thread only.
#pragma once

#include "server/adapters/replication/replication_senders.h"

namespace tamrik {

// The batch list of one pass, emptied: one list for the process that keeps
// its capacity, so a pass in steady state allocates none. The list is only
// valid until the next call; main thread.
EntityUpdateBatches& begin_entity_update_batches();
// The player's batch in the list, made on first use (begun with the UPDATE
// ENTITY header); null, making nothing, when the player is unknown, not
// logged in or without a session peer.
EntityUpdateBatch* find_entity_update_batch(EntityUpdateBatches* batches, player_id player);
// Appends one update record (type byte and entity record) unless the packet
// already holds a record and the record would take it past
// ENTITY_UPDATE_BATCH_MAX_BYTES; the first record is always taken.
bool try_append_entity_update_record(Packet* packet, s64* record_count, const Packet& record);

}  // namespace tamrik
