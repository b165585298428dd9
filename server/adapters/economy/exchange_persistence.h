// The exchange flush: once per frame, inside the frame flush and after the
// dirty queues, the orders and transactions that asked for a write
// (persistence_state.h: their states say dirty or delete_requested, and their
// ids wait in the exchange write queues) become statements in the frame
// batch. Clean orders and fills cost nothing: the flush visits only the
// queued ids, never every order of every exchange.
//
// Per order, by its state: a requested delete of a saved row is sent and the
// order dropped (its state removed, the removed order freed with
// remove_projected_exchange_order); a requested delete of a row never saved
// sends nothing (never_submitted_deletes) and drops it the same way; a dirty
// saved order sends its volume update, a dirty unsaved one its create with
// its own id; success marks it saved and clean. Per transaction: a dirty one
// sends its create. A write that cannot be queued stays asking and waits for
// the next frame. Failed order deletes handed back by the pipeline wait in
// their retry queues and are sent first.
//
// Writes that the database refuses come back through the pipeline
// (persistence_route_failed_write) and are written again; one that keeps
// failing is held out of the frame batch and retried alone by the frame
// flush's failure mode, which writes it through exchange_write_persist_key.
// An exchange flagged DESTROYED or missing gets no writes.
//
// Threads: main thread only, inside the frame flush.
#pragma once

#include "server/adapters/persistence/persistence_flush.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// The frame's exchange writes (persistence_flush_hooks().flush_exchanges).
void db_flush_exchanges(DbState& db, DbFlushStats& stats);
// The write of one exchange key in a probe batch
// (persistence_flush_hooks().write_exchange_key).
void exchange_write_persist_key(DbState& db, PersistKey key, DbFlushStats& stats);

}  // namespace tamrik
