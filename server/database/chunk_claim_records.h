// The chunk_claims table: one row per home claim, written once when a
// player's first login claims a chunk and read back at start-up.
//
// Threads: main thread only, on the main connection. The reader needs the
// pipeline to be inactive (start-up, or inside a synchronous barrier). The
// insert queues its statement while the pipeline is active (success then only
// means "queued"); its caller, the home claim, runs it inside the barrier
// "home chunk claim", so in practice it runs synchronously and its result is
// final. The database refuses a second claim of a chunk, a second home of a
// player, a reused spiral index and an owner without a users row.
#pragma once

#include <vector>

#include "game/world/home_claims.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

DbOutcome db_insert_chunk_claim(DbState& db, const ChunkClaim& claim);

// Every claim, ascending by spiral_index.
DbRead<std::vector<ChunkClaim>> db_read_chunk_claims(DbState& db);

}  // namespace tamrik
