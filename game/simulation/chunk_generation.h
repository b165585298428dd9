// The chunk-generation work item and the steps around world generation that
// touch a chunk record: the worker job that fills a chunk from the
// generation math (game/noise/world_generation.h), the ids of generated
// blocks and creatures, and the main-thread finish of a generated chunk.
//
// Ownership: a `ChunkGenerationWork` is heap-allocated by the request on the
// main thread, owned by the worker group while queued or running, and by the
// main thread again once completed (server/adapters/chunk_generation_workers.h).
// Its `entities` storage and its stored rows belong to it.
//
// Threads:
// - `generate_chunk_async` and everything it calls run on a generation worker
//   on the work's own chunk (state GENERATING_TILES) and its own entity
//   storage. Natural blocks get id 0, creatures get hash ids: the worker
//   touches no shared table or counter.
// - `assign_generated_chunk_block_ids` and `finalize_generated_chunk` write
//   the block index and the id counters: main thread only, while the
//   chunk-group threads wait at their start barrier. Creatures are attached
//   to their group with `attach_entity_to_group` (game/entity/entity.h).
// - The world seed and the chance seeds are set at start-up before any worker
//   starts and only read afterwards.
#pragma once

#include "engine/math.h"
#include "engine/types.h"
#include "game/world/chunk.h"
#include "game/entity/entity.h"
#include "game/object/object.h"

namespace tamrik {

// The stored rows of one chunk that a generation worker prefetched for its
// hydration. The server's persistence module defines, fills and frees it
// (server/adapters/persistence/chunk_stored_rows.h); game code only hands it
// from the worker to the hydration. Null: nothing was prefetched.
struct ChunkStoredRows;

// One request to generate one chunk. Times are seconds_since_init stamps.
struct ChunkGenerationWork {
    Chunk* chunk = nullptr;
    chunk_key key;           // the chunk's key at request time
    u64 generation_serial = 0;  // the chunk's serial at request time
    EntityStorage* entities = nullptr;  // the generated cows and pigs
    ChunkStoredRows* stored_rows = nullptr;
    // Failed reads of its missing stored rows on the main connection.
    s64 stored_rows_failed_reads = 0;
    f64 queued_at = 0.0;
    f64 worker_started_at = 0.0;
    f64 worker_finished_at = 0.0;
};

// The world seed that generated ids and generation read. Set once at
// start-up (before the workers start) from the server state's seed.
void set_world_generation_seed(s64 seed);
s64 world_generation_seed();

// ---- worker side ----

// The worker job: stamps the start, generates the chunk, gives the creatures
// their ids and runs the database prefetch (prepare), stamps the end and
// resets the calling thread's temporary storage. thread_data is the worker's
// data pointer (its database connection), handed to the prefetch.
void generate_chunk_async(ChunkGenerationWork* work, void* thread_data);

// Terrain, natural blocks (id 0, tile held by BLOCK_OCCUPANT_WITHOUT_ID) and
// wild creatures (id 0, owner 0) of work.chunk. Nothing for a null chunk; a
// null entity storage stops the process.
void generate_chunk(ChunkGenerationWork* work);
void validate_chunk_generation_inputs_for_target(Chunk* chunk, EntityStorage* entities);

// Generated creature ids, then the prefetch through the installed hook.
void prepare_generated_chunk_work_for_target(ChunkGenerationWork* work, void* thread_data);

// The database prefetch of a work item on the worker's own connection
// (thread_data). Installed by the server's hydration side before the workers
// start; none means nothing is prefetched.
using Generated_Chunk_Prefetch_Proc = void (*)(ChunkGenerationWork* work, void* thread_data);
void set_generated_chunk_prefetch(Generated_Chunk_Prefetch_Proc proc);

// ---- ids ----

// owner != 0 and id != 0: keeps the id (raising the counter above it);
// owner != 0 and id == 0: takes the next id; owner == 0: the generated id of
// kind and tile, replacing any id it had.
void assign_generated_block_id(Block* block);
void assign_generated_entity_id(Entity* entity);
// Every live creature of the storage: cows, then elves, then pigs.
void assign_generated_entity_ids(EntityStorage* storage);

// Main thread: gives every live block of the chunk (BLOCK_TYPE order) its id,
// its generated-block checkpoint time, and registers it (occupancy mark -> id,
// block index). Returns the elapsed
// milliseconds, also added to the metric "assign_generated_chunk_block_ids".
f64 assign_generated_chunk_block_ids(Chunk* chunk);

// ---- main-thread finish ----

// What one hydration of a generated chunk measured, step by step
// (milliseconds; a step that did not run leaves 0).
struct ChunkHydrationTimings {
    f64 barrier_begin_ms = 0.0;
    f64 generated_overrides_ms = 0.0;
    f64 blocks_ms = 0.0;
    f64 repair_ms = 0.0;
    f64 entities_ms = 0.0;
    f64 items_ms = 0.0;
    f64 exchanges_ms = 0.0;
    f64 barrier_end_ms = 0.0;
    // Exchange blocks whose markets were restored.
    s64 exchanges = 0;
};

// Requires state FINALIZING. Assigns the natural blocks' ids, then hydrates
// the chunk from the stored rows through the installed hook, and logs the
// verbose "chunk.hydrate timing" line (waiting_players: the players waiting
// for the chunk). Changes neither the state nor the results' ownership.
void finalize_generated_chunk(Chunk* chunk, ChunkStoredRows* rows, s64 waiting_players = 0);

using Chunk_Hydration_Proc = ChunkHydrationTimings (*)(Chunk* chunk, ChunkStoredRows* rows);
void set_chunk_hydration(Chunk_Hydration_Proc proc);

// A world-generated block (id bit 62) that just received its id gets `time`
// as its generated-block checkpoint time through the installed hook (the
// server's persistence state); other blocks, or no hook, nothing.
using Generated_Block_Checkpoint_Proc = void (*)(const Block* block, f64 time);
void set_generated_block_checkpoint(Generated_Block_Checkpoint_Proc proc);
void initialize_generated_block_target_state(const Block* block, f64 time);

}  // namespace tamrik
