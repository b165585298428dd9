// The server side of the home chunk claims: the database store behind
// `accept_home_chunk_claim_target` and the start-up load of the stored claims.
//
// Threads: main thread only, on the main connection (`server_db`).
#pragma once

#include "game/world/home_claims.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// Installs accept_home_chunk_claim into the game's claim port. Called by
// `init` before anything can claim.
void install_chunk_claim_port();

// Writes the claim on the main connection: into the frame's batch while the
// pipeline runs (kept, and written again from memory when handed back;
// persistence/account_persistence.h), held for the reconnect while the
// connection is down, at once otherwise. A refusal (only a write at once
// can be refused here) logs
// "Failed to persist home chunk claim owner=% key=% spiral_index=%: %".
bool accept_home_chunk_claim(const ChunkClaim& claim);

// Reads every stored claim (pipeline inactive) and remembers each in
// ascending spiral order. The claim tables are not emptied here: the caller
// resets them first when it reloads.
bool load_chunk_claims(DbState& db);

}  // namespace tamrik
