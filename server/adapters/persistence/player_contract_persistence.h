// Saving player contracts: the write of a contract after each of its
// changes, the list of contracts whose write must be made again, and the
// start-up load of the stored contracts into the contract table.
//
// A contract is always written whole from memory (its row and all its
// terms), so a later write repairs any earlier one. A write that cannot be
// sent (no connection), is refused at once, or is handed back by a batch that
// rolled back or was lost with the connection (persistence_route_failed_write)
// puts the contract on the retry list once, in order; every frame, before
// the frame flush, while the connection is up, the listed contracts still in
// the table are written again and those gone from it are dropped. A
// contract whose write fails on its own again and again is kept apart by the
// frame flush's isolation (persistence_flush.h) like any other object: while
// it is held, its writes wait on the list instead of joining the frame batch.
// The listed contracts count into the persistence backlog (the shutdown's
// "not written" figure).
//
// An ACTIVE contract that supersedes another is written after the superseded
// one, so the database never holds two ACTIVE rows for one vassal (its
// one-active-per-vassal index would refuse the write and roll back the
// batch); the journal may list the new contract first when its proposal and
// acceptance fell in one frame.
//
// The writes use the connection bound to the persistence state
// (persistence_bind_db): the main connection in the server.
//
// Threads: main thread only (the owner of the main connection).
#pragma once

#include <vector>

#include "game/protocol/player_contract.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// Writes the contract (queued into the open batch while the pipeline runs).
// True when the write went out; false for null, and false when the contract
// waits on the retry list instead: without a connection, while the flush
// holds it, or when the write was refused (with the error line "Player
// contract persistence failed id=%: %").
bool player_contract_persist(PlayerContract* contract);

// Appends the id unless already listed; 0 is ignored.
void queue_player_contract_persistence_retry(player_contract_id id);
// Writes every listed contract that is still in the table and not held by
// the flush; a written one and one gone from the table leave the list.
void flush_player_contract_persistence_retries();
void reset_player_contract_persistence_retries();
const std::vector<player_contract_id>& player_contract_persistence_retries();

// The frame flush's write of one held contract into its own probe batch:
// the contract with the id, whole, whatever holds it; nothing when it has
// left the table. It leaves the retry list; a refusal puts it back.
void write_held_player_contract(DbState& db, player_contract_id id);

// Reads every stored contract (pipeline inactive) into the contract table and
// raises the contract id counter above the stored ids. The table is not
// emptied here: a reload resets the stored tables first. A failed read logs
// "Failed to load player contracts from the database: %" and returns false.
bool load_player_contracts(DbState& db);

}  // namespace tamrik
