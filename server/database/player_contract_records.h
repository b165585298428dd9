// The player_contracts and player_contract_terms tables: one row per contract
// and one row per term in use, keyed by (contract_id, term_index). A contract
// is written whole every time it changes; its term rows are replaced.
//
// Threads: main thread only, on the main connection. The writer works in
// either mode: with the pipeline on, its statements join the open batch and
// commit with it (success then only means "queued"); with it off, they run
// at once inside one transaction of their own (unless the connection is in a
// transaction already, which then owns them), so a failed write leaves the
// stored contract and terms as they were. The reader needs the pipeline off
// (start-up, or inside a synchronous barrier).
#pragma once

#include <vector>

#include "game/protocol/player_contract.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// The upsert of the contract row, the delete of its term rows and one insert
// per term slot below term_count, in that order; each statement carries the
// contract id (labels "upsert"/"player_contracts", "delete" and
// "insert"/"player_contract_terms"). The first failure stops the write.
DbOutcome db_upsert_player_contract(DbState& db, const PlayerContract* contract);

// Every contract, ascending by id, with its terms: a term row whose slot lies
// outside 0..15 or whose contract was not read is dropped; term_count is one
// above the highest slot read (empty slots in between stay zero).
DbRead<std::vector<PlayerContract>> db_read_player_contracts(DbState& db);

}  // namespace tamrik
