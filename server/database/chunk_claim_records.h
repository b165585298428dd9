// The chunk_claims table: one row per home claim, written when a player's
// first login claims a chunk and read back at start-up.
//
// Threads: main thread only, on the main connection. The reader needs the
// pipeline to be inactive (start-up, or inside a synchronous barrier). The
// inserts queue their statement while the pipeline is active (success then
// only means "queued"; server/adapters/persistence/account_persistence.h
// keeps the claim until its batch committed). The database refuses a second
// claim of a chunk, a second home of a player, a reused spiral index and an
// owner without a users row.
#pragma once

#include <vector>

#include "game/world/home_claims.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

DbOutcome db_insert_chunk_claim(DbState& db, const ChunkClaim& claim);
// The same claim again, for an insert that did not reach the database: a
// row its owner has already (the first insert committed after all) is left
// as it is. Same labels as the insert ("create" "chunk_claims").
DbOutcome db_insert_chunk_claim_again(DbState& db, const ChunkClaim& claim);

// Every claim, ascending by spiral_index.
DbRead<std::vector<ChunkClaim>> db_read_chunk_claims(DbState& db);

}  // namespace tamrik
