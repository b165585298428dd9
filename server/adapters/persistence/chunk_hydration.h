// A generated chunk comes back as the players left it: the stored rows of
// the chunk, read on the generation worker that generated it (the prefetch)
// or, when those are missing or failed, on the main connection, are laid
// over what generation produced when the chunk is finished (the hydration).
//
// Order of the hydration: overrides of natural blocks (a tombstone frees the
// tile of a felled tree), player blocks, build-task repair, entities, item
// stacks (their holders exist by then), exchange markets. Each step is
// timed into ChunkHydrationTimings and the metric
// "hydrate_generated_chunk_from_database".
//
// Decisions beyond the row tables:
// - a stored entity whose id is already live is not injected (warning with
//   the id and both positions): an animal that walked out of loaded chunks
//   is loaded by a later chunk; the live one stays;
// - an item row whose id is already pooled leaves that stack's persistence
//   state alone (marking it saved would clear the live stack's dirty mark);
// - a row whose integer column is NULL or does not fit its field is skipped
//   with a Database warning naming table, id and column (owner columns,
//   which the schema leaves nullable, read NULL as the world, 0);
// - an overlap with no block exactly on the tile names occupant 0.
//
// Ownership: a reader takes the result it is handed and frees it. The rows
// record belongs to the work item (chunk_stored_rows.h).
//
// Threads: the prefetch and prune_persisted_generated_entities run on a
// generation worker with the worker's own connection and the work's own
// storage; everything else on the main thread in the integrate phase, while
// the chunk-group threads wait. Nothing on the main thread waits for the
// database while the main connection's pipeline runs: missing rows are read
// through it, over several frames.
#pragma once

#include "game/simulation/chunk_generation.h"
#include "server/adapters/persistence/chunk_stored_rows.h"
#include "server/database/chunk_row_records.h"

namespace tamrik {

// ---- worker side ----

// Removes from the storage every live world creature (owner 0) whose id the
// result holds, decreasing its count; 0 for a null storage or result.
s64 prune_persisted_generated_entities(EntityStorage* storage, const PGresult* persisted);

// The prefetch installed with set_generated_chunk_prefetch: the five chunk
// queries on the worker's connection (thread_data, a DbState), in order, and
// the pruning. Without a connection nothing is read (no rows record). A read
// that failed marks the rows failed (the worker then reads again).
void prefetch_generated_chunk_rows(ChunkGenerationWork* work, void* thread_data);

// ---- main thread ----

// The rows record is complete: every query's result is there and ok, and
// the stored generated creatures were read (or there were none to ask for).
bool chunk_stored_rows_complete(const ChunkGenerationWork* work);

// Reads on db (the main connection) every query whose result the work's
// record lacks or holds failed, pruning the creatures as the worker would,
// without waiting when its pipeline runs: the first call sends the reads, in
// a batch of their own, and each later call takes the answers that came
// (WAITING until all did). Without the pipeline the reads are waited for one
// by one. FAILED when a read failed or was lost with the connection (the
// record keeps what it had; a later call sends the missing reads again) or
// db has no connection.
enum class ChunkRowsFill : u8 { DONE, WAITING, FAILED };
ChunkRowsFill fill_missing_chunk_stored_rows(DbState& db, ChunkGenerationWork* work);

// The four readers (reader protocol: with a handed-over result the result
// is decoded; with none and allow_query the query runs on db; otherwise
// nothing is loaded). db is the main connection.
void db_apply_generated_block_overrides_for_chunk(DbState& db, chunk_key key, PgResult result, bool allow_query);
void db_read_blocks_for_chunk(DbState& db, chunk_key key, PgResult result, bool allow_query);
void db_read_entities_for_chunk(DbState& db, chunk_key key, PgResult result, bool allow_query);
void db_read_items_for_chunk(DbState& db, chunk_key key, PgResult result, bool allow_query);

// Applies the stored rows to a FINALIZING chunk whose natural blocks have
// their ids. has_results: the rows come from the record (a missing result
// applies nothing); otherwise the readers query db themselves inside the
// "chunk hydration" barrier (when the pipeline runs; a failed barrier
// applies nothing and returns zero timings).
ChunkHydrationTimings hydrate_generated_chunk_from_database(DbState& db, Chunk* chunk, ChunkStoredRows* rows,
                                                            bool has_results);

// Installs the prefetch and the hydration (on the main connection) into the
// generation seams. Main thread, before the workers start.
void install_chunk_hydration();

// The step of a layer above persistence: the order books of an exchange
// block, which the market adapters install at start-up; unset, it does
// nothing.
struct ChunkHydrationCallSites {
    void (*restore_exchange_market)(Exchange* exchange);
};
ChunkHydrationCallSites& chunk_hydration_call_sites();
// Puts the empty step back.
void reset_chunk_hydration_call_sites();

}  // namespace tamrik
