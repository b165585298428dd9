// The stored rows of one chunk that a generation worker prefetches on its
// own connection, carried with the work item to the main thread, which
// hydrates the chunk from them (game/simulation/chunk_generation.h names the
// record; only this module knows what it holds).
//
// Ownership: a work item owns its rows (ChunkGenerationWork::stored_rows,
// null when nothing was prefetched); each result set is cleared with the
// record, and reads of it still in the main connection's pipeline are
// forgotten then. Threads: the worker fills them while it owns the item; the
// main thread reads, completes and frees them once the item is back.
#pragma once

#include "game/simulation/chunk_generation.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// A prefetch that could not read everything marks the rows failed (either
// flag); the worker then drops them, makes its connection again and runs the
// prefetch anew, so a chunk is never finished from incomplete rows.
struct ChunkStoredRows {
    PgResult generated_block_overrides;
    PgResult persisted_generated_entities;
    // Candidates existed but the read of which of them are stored failed.
    bool persisted_entity_prefetch_failed = false;
    // Any other read of the prefetch failed.
    bool read_failed = false;
    PgResult blocks;
    PgResult entities;
    PgResult items;

    // Reads of missing results sent on the main connection's pipeline and
    // not answered yet (tickets, 0: none), one per result set above, the
    // connection they went to and when.
    u64 generated_block_overrides_read = 0;
    u64 persisted_generated_entities_read = 0;
    u64 blocks_read = 0;
    u64 entities_read = 0;
    u64 items_read = 0;
    DbState* read_connection = nullptr;
    f64 reads_sent_at = 0.0;
};

// Forgets every read of the rows still in the pipeline (their answers are
// dropped when they come). Main thread.
void forget_chunk_stored_row_reads(ChunkStoredRows& rows);

// The work item's rows, made empty on first use.
ChunkStoredRows& chunk_stored_rows(ChunkGenerationWork* work);
// Frees the work item's rows; nothing when it has none.
void release_chunk_stored_rows(ChunkGenerationWork* work);
// A read of the prefetch failed (the rows are incomplete).
bool chunk_stored_rows_failed(const ChunkGenerationWork* work);

}  // namespace tamrik
