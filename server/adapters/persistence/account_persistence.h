// The rows a login makes that nothing else would write again: a new
// account's users row (with its subscription row), and a player's home
// chunk claim, which refers to it.
//
// Both join the open batch of the main connection's pipeline and are kept
// here, by value, until a batch carrying them is answered without handing
// them back (results come in send order, so an answered batch that did not
// hand a row back committed it). A row handed back (its batch rolled back,
// or the connection lost before the batch was confirmed) is held and sent
// again from memory by the publish phase, with the ids the account already
// has, in a form that does nothing when the row is there already: a batch
// lost with the connection may have committed. While the connection is down
// the rows wait. A row the flush's failure mode holds apart
// (PersistKind::ACCOUNT, PersistKind::HOME_CLAIM) waits for its probes,
// which write it through write_held_account_row / write_held_home_claim.
//
// An account with a row here is PENDING (its login waits for it), or
// REFUSED once the failure mode has isolated its row (the database refuses
// it on its own, e.g. a name a row the server never loaded holds); the
// login then forgets the account (account_persistence_forget). Every other
// account is STORED: loaded at start-up, or its row committed. A users row
// that landed after it was handed back has its timetable written again,
// since the timetable's own write may have gone out before the row existed.
// A claim is only made for a STORED account, so its row never goes out
// before the users row it refers to.
//
// Threads: main thread only (the login in the command phase, the routing of
// failed writes in the pump, the flush in the publish phase and at
// shutdown). Nothing locks; nothing is handed out by pointer.
#pragma once

#include <string_view>

#include "engine/types.h"
#include "game/object/object.h"
#include "game/world/home_claims.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

enum class AccountRowState : u8 { STORED, PENDING, REFUSED };

// A new account's create, as db_create_user made it: queued into the open
// batch while the pipeline runs (then kept until its batch is answered);
// written already otherwise (nothing to keep).
void account_persistence_track_create(DbState& db, player_id id, u64 subscription_id, std::string_view username);
AccountRowState account_row_state(DbState& db, player_id id);
// Drops the account's row: the login refused the account and forgets it.
void account_persistence_forget(player_id id);

// The write of a new home claim: queued and kept while the pipeline runs,
// kept for the reconnect while the connection is down, written at once
// otherwise (the only case that can fail here).
DbOutcome home_claim_persistence_write(DbState& db, const ChunkClaim& claim);

// A users create or claim insert of batch_id that did not reach the
// database (from the routing of failed writes): held, to be sent again.
// Unknown ids, and a return from an older batch than the one the row went
// out in last, are ignored. One warning line per row, on its first return.
void account_row_write_failed(player_id id, u64 batch_id, bool connection_lost);
void home_claim_write_failed(player_id owner, u64 batch_id, bool connection_lost);

// Publish phase, before every other write that refers to a users row (and
// at shutdown): drops the rows whose batch committed and sends every held
// row the failure mode does not hold (nothing while the connection is down).
void flush_held_account_rows(DbState& db);
// The failure mode's write of one held row into its probe batch (also when
// it is in flight in a frame batch).
void write_held_account_row(DbState& db, player_id id);
void write_held_home_claim(DbState& db, player_id owner);

// Rows not yet known to be written (held or in flight), apart from those the
// failure mode holds: the persistence backlog counter of these rows (the
// shutdown counts them among the statements it could not write), on the
// connection the persistence state is bound to.
s64 account_persistence_backlog();
s64 account_persistence_held_accounts();
s64 account_persistence_held_claims();

void reset_account_persistence();

}  // namespace tamrik
