// The world-change consumers: what the rest of the server does with each
// frame's committed changes, the destroys that wait until clients, database
// and memory are rid of an object, and the 10 Hz replication pass.
//
// Consumption (`consume_committed_world_changes`, installed as the commit's
// consumer by `install_world_change_consumers`) walks the merged journal in
// order: it marks changed rows dirty, hands production events to the economy
// and exchange changes to the market's projection, turns every DESTROY of a
// block, entity, item stack or task into a pending destroy (after dropping
// what the replication journal still holds of the object), and records every
// other replicable change into the replication journal, where it coalesces
// with the window's earlier changes of the same object. Two kinds change
// every step and are not written every frame: a stored creature's UPDATE
// is marked at most once per ENTITY_REWRITE_INTERVAL_SECONDS (10 s), and a
// world-generated block's change at most once per checkpoint interval
// (GENERATED_BLOCK_CHECKPOINT_INTERVAL_SECONDS, 5 s). A change inside its
// interval is deferred and marked when the interval ends, so the last state
// is written; one of an object destroyed meanwhile is dropped (its destroy
// writes it), and shutdown marks every deferred change before its sweeps.
//
// Pending destroys: right after the commit, `retry_pending_server_destroys`
// offers each entry to its kind's finalizer, which sends the destroy message
// once, removes the row once (a statement accepted into the frame's batch
// counts: a batch rolled back hands the whole statement to the persistence
// retry queues, persistence_route_failed_write), then takes the object out of
// memory. A step that fails is tried again next frame from where it stopped.
// While the connection is down a removal statement fails and its entry
// waits, so no stored row outlives its object.
//
// The replication pass (`flush_server_committed_replication_changes`, run by
// `send_replication_update` at 10 Hz and once at shutdown) sends every
// buffered change through the replication senders, entity updates last in
// one batch per recipient, and empties the journal whatever was sent.
//
// Seam: the market adapters sit above this layer; the runtime installs the
// exchange projection into `world_change_consumer_call_sites()` at start-up
// (null: the change is not projected).
//
// Ownership: the replication journal, the pending list, the entity batches
// and the deferred rewrites belong to this module (world lifetime); the flag
// saying that an object's change still waits is in its persistence state
// (persistence_state.h). Pointers to them are invalidated by the next
// consumption, retry, pass or reset. Emptying keeps their storage, so a
// steady frame allocates nothing.
//
// Threads: main thread only (the commit, the retry right after it, the pass
// in the publish phase and at shutdown), while the group threads wait.
#pragma once

#include <vector>

#include "game/changes/journal.h"
#include "game/object/object.h"
#include "server/adapters/replication/replication_senders.h"

namespace tamrik {

struct PlayerContract;

// One destroyed object on its way out; at most one per (kind, id).
struct PendingServerDestroy {
    CommittedWorldObjectKind kind = CommittedWorldObjectKind::NONE;  // BLOCK, ENTITY, ITEM or TASK
    u64 id = 0;
    bool replicated = false;        // the destroy message went out
    bool database_removed = false;  // the removal statement was accepted, or none was needed
};

// The market adapters, above this layer, installed at start-up.
struct WorldChangeConsumerCallSites {
    // The market's projection of an exchange change (kinds 10 to 13).
    bool (*project_exchange_change)(const CommittedWorldChange& change) = nullptr;
};
WorldChangeConsumerCallSites& world_change_consumer_call_sites();

// Makes consume_committed_world_changes the commit's consumer. Start-up.
void install_world_change_consumers();

// Shortest time between two rows of a stored creature that keeps changing.
inline constexpr f64 ENTITY_REWRITE_INTERVAL_SECONDS = 10.0;

// ---- consumption ----

void consume_committed_world_changes(CommittedChangeJournal* journal);
// The replication journal: changes waiting for the next pass.
CommittedChangeJournal* server_replication_changes();
// Forgets what the replication journal holds of the object (for a TASK also
// its TASK_TREE entry); found through the journal's index, never by a walk.
// Entries reached through a scope (craft orders, exchange kinds) are never
// discarded here.
void discard_buffered_replication_for_destroy(CommittedWorldObjectKind kind, u64 id);
// The task, then each child found by id, depth first, marked dirty.
void mark_committed_task_tree_for_persistence(const Task* task);
// Marks the stored creatures and world-generated blocks whose deferred
// change has come due (each at most once per deferral; destroyed ones are
// passed over). Every frame after the commit, also in frames that committed
// nothing.
void mark_due_deferred_rewrites();
// Marks every deferred change at once, due or not: shutdown, before the
// forced sweeps (which write a world-generated block only when it is dirty).
void mark_every_deferred_rewrite();

// ---- pending destroys ----

// Appends {kind, id} unless queued already (an index, not a walk). Any kind
// but BLOCK, ENTITY, ITEM or TASK stops the process.
void queue_server_pending_destroy(CommittedWorldObjectKind kind, u64 id);
// Offers every entry, in order, to its finalizer; finished entries leave the
// list in place, the rest keep their order. Returns the number finished.
s64 retry_pending_server_destroys();
const std::vector<PendingServerDestroy>& server_pending_destroys();
// The finalizer of the entry's kind; true (finished) for null or any other kind.
bool finalize_server_pending_destroy(PendingServerDestroy* entry);
bool finalize_server_pending_block_destroy(PendingServerDestroy* entry);
bool finalize_server_pending_entity_destroy(PendingServerDestroy* entry);
bool finalize_server_pending_item_destroy(PendingServerDestroy* entry);
bool finalize_server_pending_task_destroy(PendingServerDestroy* entry);

// Empties the replication journal and the pending list (world lifetime).
void reset_server_world_change_consumers();

// What is left when the world stops: destroys not finished (a row that may
// come back at the next start) and changes the last pass did not take.
struct WorldChangeBacklog {
    s64 pending_destroys = 0;
    s64 replication_changes = 0;  // live entries, holes left out
};
WorldChangeBacklog server_world_change_backlog();
// At shutdown, after the last pass: a warning line when anything is left,
// nothing otherwise.
void log_world_change_backlog_at_shutdown();

// ---- the replication pass ----

// One pass of replication (publish phase at 10 Hz, and at shutdown).
void send_replication_update();
// Sends the replication journal and empties it; the number of sends made.
s64 flush_server_committed_replication_changes();
// Running sums over every pass since the world was last reset, for
// measurements; read between frames.
struct ReplicationPassTotals {
    s64 passes = 0;
    s64 entities = 0;  // entities whose UPDATE was batched
    s64 records = 0;   // entity UPDATE records, one per entity and recipient
    s64 packets = 0;   // entity UPDATE packets
    s64 bytes = 0;
};
const ReplicationPassTotals& server_replication_pass_totals();
// The live entity's UPDATE into the batches of its chunk's subscribers;
// false without group or live entity.
bool queue_committed_entity_update(entity_id id, EntityUpdateBatches* batches, EntityUpdateBatchStats* stats);
// UPDATE TASK through the instance of the task's class; false for null or a
// class outside the sixteen task kinds.
bool send_committed_task_update(Task* task);
// Children first (found by id, at every depth), then the task itself.
void send_committed_task_tree_update(Task* task);
// UPDATE BLOCK of the live block with the id; false when there is none.
bool send_committed_block_update(block_id id);
// The 11-byte DESTROY ITEM to every logged-in player, then the stack's
// upsert; false when the stack is gone or the upsert could not be sent.
bool send_committed_item_move(item_id id);
// Children first, then DESTROY TASK of the task itself; nothing for null.
void send_committed_task_tree_destroy(Task* task);

}  // namespace tamrik
