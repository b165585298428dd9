/*
 * Manages a work item's stored-rows record: made on first use, freed with any of its pipeline
 * reads still pending forgotten first, and checked for a failed prefetch.
 */
#include "server/adapters/persistence/chunk_stored_rows.h"

#include "server/database/pipeline.h"

namespace tamrik {

ChunkStoredRows& chunk_stored_rows(ChunkGenerationWork* work) {
    if (work->stored_rows == nullptr) work->stored_rows = new ChunkStoredRows();
    return *work->stored_rows;
}

// Every ticket is zeroed even with no connection, so a second call, or a release after this one,
// forgets nothing twice.
void forget_chunk_stored_row_reads(ChunkStoredRows& rows) {
    for (u64* ticket : {&rows.generated_block_overrides_read, &rows.persisted_generated_entities_read,
                        &rows.blocks_read, &rows.entities_read, &rows.items_read}) {
        if (*ticket != 0 && rows.read_connection != nullptr) db_async_read_forget(*rows.read_connection, *ticket);
        *ticket = 0;
    }
}

void release_chunk_stored_rows(ChunkGenerationWork* work) {
    if (work->stored_rows != nullptr) forget_chunk_stored_row_reads(*work->stored_rows);
    delete work->stored_rows;
    work->stored_rows = nullptr;
}

bool chunk_stored_rows_failed(const ChunkGenerationWork* work) {
    const ChunkStoredRows* rows = work->stored_rows;
    return rows != nullptr && (rows->read_failed || rows->persisted_entity_prefetch_failed);
}

}  // namespace tamrik
