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

}  // namespace tamrik
