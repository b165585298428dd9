// The per-frame persistence flush: dirty marks become queued row statements,
// one batch and one pipeline sync per frame (one transaction), plus the
// periodic and shutdown sweeps over the live world.
//
// Flow: code that changes a persisted object marks it dirty
// (persistence_state.h). db_flush_frame, called once per frame in the
// publish phase (and once at shutdown as db_flush_final_frame), takes every
// queue under the mutex and writes, in this order: task deletes, entity
// deletes, block deletes and tombstones, item-stack deletes, then entities,
// tasks, stockpiles, item stacks and blocks (entities before tasks:
// tasks.assigned_elf_id refers to entities and is checked at once). Each
// object written is marked saved when its statement is queued; a write that
// fails later comes back through the requeue (installed by
// persistence_flush_install) and is written again.
//
// Player contracts are not marked: each change writes the whole contract at
// once (player_contract_persistence.h), and only failure mode below treats
// them like the other objects (the flush's probes write a held contract).
// The economy's production events and closed days are the same: written when
// they happen, retried from their own lists, held and probed like the rest.
//
// Failure mode: a statement that keeps failing would roll back every frame
// batch and stop all persistence. When two batches in a row are rolled back,
// the objects handed back are sent in their own, halved batches in the
// frames that follow until the failing object stands alone (the statements
// of one object stay together and in order). It is then kept aside: one
// error line names its table, operation and id, its later marks stay out of
// the normal batch, and it is retried alone every
// PERSISTENCE_ISOLATED_RETRY_SECONDS until it commits. Normal frames keep
// one batch and one sync; failure mode ends when nothing is left to isolate
// and the normal batches commit again. At shutdown no frame follows, so
// every held object goes out alone in the final flush.
//
// Lost connection: the writes of batches the database had not confirmed come
// back marked connection_lost. They are marked dirty again (or their delete
// or tombstone queued again) like rolled-back writes, but they count neither
// as a rollback nor as a commit: failure mode does not start, an isolated
// object stays isolated and a group held apart keeps waiting. While the
// connection is down the flush sends nothing; the marks wait in the queues.
//
// Threads: main thread only (the owner of the main connection). The queue
// mutex is held only while the queues are taken.
#pragma once

#include <string_view>

#include "game/object/object.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// A lone failing object is retried at most this often.
static constexpr f64 PERSISTENCE_ISOLATED_RETRY_SECONDS = 1.0;
// Most probe batches (halves of rolled-back batches, isolated retries) a
// frame sends besides its normal batch.
static constexpr s64 PERSISTENCE_MAX_PROBE_BATCHES_PER_FRAME = 16;
// Rolled-back batches in a row that start failure mode.
static constexpr s64 PERSISTENCE_FAILURE_MODE_ROLLBACKS = 2;

struct DbFlushStats {
    s64 stockpiles = 0;
    s64 tasks = 0;
    s64 entities = 0;
    s64 items = 0;
    s64 blocks = 0;
    s64 asks = 0;
    s64 bids = 0;
    s64 transactions = 0;
    s64 deletes = 0;
    s64 never_submitted_deletes = 0;

    s64 total() const {
        return stockpiles + tasks + entities + items + blocks + asks + bids + transactions + deletes +
               never_submitted_deletes;
    }
};

// Writers and passes of subsystems that come later (stockpiles, the exchange
// flush). Null: that part is skipped.
struct PersistenceFlushHooks {
    DbOutcome (*upsert_stockpile)(DbState& db, const Stockpile* stockpile) = nullptr;
    DbOutcome (*replace_stockpile_slots)(DbState& db, const Stockpile* stockpile) = nullptr;
    // The deletes of removed stockpiles' rows, before the frame's upserts
    // (counted into *written), and the retry of one whose delete failed.
    void (*write_stockpile_deletes)(DbState& db, s64* written) = nullptr;
    void (*queue_stockpile_delete_retry)(u64 id) = nullptr;
    // The orders and transactions waiting for a write, into the frame batch
    // (after the dirty queues); writes the failure mode holds stay out.
    void (*flush_exchanges)(DbState& db, DbFlushStats& stats) = nullptr;
    // The write of one exchange key (BID_ORDER, ASK_ORDER, TRANSACTION or an
    // order delete) that the failure mode sends in a batch of its own.
    void (*write_exchange_key)(DbState& db, PersistKey key, DbFlushStats& stats) = nullptr;
    // The economy's writes (events and closed days), which keep their own
    // retry lists: a failed write routed back by its table label and row id,
    // and the write of one held event or day into its probe batch.
    void (*queue_economy_retry)(std::string_view table, u64 id) = nullptr;
    void (*write_held_economy)(DbState& db, PersistKey key) = nullptr;
    // The starting-bundle markers (the starter state's pending list): a
    // marker write that did not commit, and the write of a held one.
    void (*starting_bundle_marker_failed)(u64 player, bool connection_lost) = nullptr;
    void (*write_held_starting_bundle_marker)(DbState& db, u64 player) = nullptr;
};
PersistenceFlushHooks& persistence_flush_hooks();

// Binds the persistence state to db and installs on it the requeue of failed
// writes and the count of held writes (persistence_backlog). Call once the connection exists, before the pipeline runs.
void persistence_flush_install(DbState& db);
// Forgets the failure-mode bookkeeping (with reset_server_persistence_state).
void persistence_flush_reset();

// The frame flush: nothing without a connection or with the pipeline off.
void db_flush_frame(DbState& db);
// The shutdown's flush: the frame flush, except that every object failure
// mode holds goes out in a batch of its own, whatever its retry time and the
// probe budget, and leaves the hold: no later frame would probe or retry it,
// and one that fails comes back and is counted like any other write.
void db_flush_final_frame(DbState& db);
// The dirty-queue part of the frame flush (in_frame_flush set by the caller).
void db_flush_dirty_queues(DbState& db, DbFlushStats& stats);

bool entity_should_persist(const Entity* entity);
// One object of a sweep: written (or, with the pipeline on outside a flush,
// marked for the next flush) when it needs it. See the rules in the .cpp.
bool persist_block_if_needed(DbState& db, Block* block, bool force);
bool persist_entity_if_needed(DbState& db, Entity* entity, bool force);
// The sweeps over every block of every READY chunk and every entity of every
// active chunk group; 0 without a connection.
s64 persist_dirty_blocks(DbState& db, bool force);
s64 persist_dirty_entities(DbState& db, bool force);

// What waits to be written: the distinct objects in the dirty queues or held
// apart by failure mode, and the statements waiting for a retry (deletes,
// tombstones, timetables, the rows of new accounts and home claims not known
// to be written). Main thread.
struct PersistenceBacklog {
    s64 objects = 0;
    s64 statements = 0;
};
PersistenceBacklog persistence_backlog(DbState& db);

// Failure-mode view, for diagnostics and tests.
bool persistence_failure_mode();
bool persistence_is_isolated(PersistKey key);
// Kept out of the frame batch: waiting in a group, in a probe batch in
// flight, or isolated. Writers outside the flush (the contract writes) test
// it before they queue a statement.
bool persistence_is_held(PersistKey key);
s64 persistence_held_count();

}  // namespace tamrik
