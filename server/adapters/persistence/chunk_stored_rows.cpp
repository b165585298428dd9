#include "server/adapters/persistence/chunk_stored_rows.h"

namespace tamrik {

ChunkStoredRows& chunk_stored_rows(ChunkGenerationWork* work) {
    if (work->stored_rows == nullptr) work->stored_rows = new ChunkStoredRows();
    return *work->stored_rows;
}

void release_chunk_stored_rows(ChunkGenerationWork* work) {
    delete work->stored_rows;
    work->stored_rows = nullptr;
}

bool chunk_stored_rows_failed(const ChunkGenerationWork* work) {
    const ChunkStoredRows* rows = work->stored_rows;
    return rows != nullptr && (rows->read_failed || rows->persisted_entity_prefetch_failed);
}

}  // namespace tamrik
