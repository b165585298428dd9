// Id watermarks: after the stored state is loaded, each id counter is set
// above the largest id stored in its table, so a new object never takes a
// stored object's id (and its upsert never overwrites the stored row).
//
// Threads: main thread only, synchronous statements on the main connection
// while it is not in pipeline mode, while no other thread allocates ids.
// The counters are written with plain stores here; afterwards they move only
// by atomic fetch-and-add in their allocators.
#pragma once

#include "server/database/postgres_backend.h"

#include <atomic>

namespace tamrik {

// The six process-wide counters set from the account, subscription, order,
// transaction and contract tables. Each holds the next id to hand out; the
// owners of the allocators hand their counters in.
struct DbApplicationIdCounters {
    std::atomic<u64>* next_player = nullptr;
    std::atomic<u64>* next_subscription = nullptr;
    std::atomic<u64>* next_ask_order = nullptr;
    std::atomic<u64>* next_bid_order = nullptr;
    std::atomic<u64>* next_transaction = nullptr;
    std::atomic<u64>* next_player_contract = nullptr;
};

// One read (op "read", table "id_watermarks"): each counter becomes the
// largest stored id + 1 (1 for an empty table). Columns are taken in order
// and the first bad one stops: counters set before it keep their new values.
DbOutcome db_initialize_application_ids(DbState& db, const DbApplicationIdCounters& counters);

// The largest stored ids of blocks, entities and item stacks that are not
// world-generated ids (bit 62 clear), and of every task and stockpile row
// (loaded or kept by the load); 0 for none. Start-up raises the block,
// entity, item, task and stockpile counters above them.
struct DbObjectIdWatermarks {
    u64 max_block_id = 0;
    u64 max_entity_id = 0;
    u64 max_item_id = 0;
    u64 max_task_id = 0;
    u64 max_stockpile_id = 0;
};

// One read (op "read", table "object_id_watermarks").
DbOutcome db_read_object_id_watermarks(DbState& db, DbObjectIdWatermarks& out);

// Bit 62 marks ids of world-generated blocks and creatures.
static constexpr u64 DB_WORLD_GENERATED_ID_BIT = u64{1} << 62;

}  // namespace tamrik
