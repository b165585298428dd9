// The main connection's statement pipeline: libpq's nonblocking pipeline
// mode, one batch per frame committed as one implicit transaction, results
// matched back to the statements that caused them.
//
// Ownership: one thread owns a DbState's pipeline, the first that runs the
// owner test on it (db_async_start at start-up, on the main thread). Every
// operation here that touches the connection refuses any other thread with
// the error line "db pipeline thread violation ..." and does nothing. The
// pipeline fields of DbState are therefore used by one thread and unlocked.
//
// Batches: statements queued between two syncs form one batch. The frame
// flush closes it (db_async_sync_frame); results arrive in later frames and
// are consumed by db_async_pump, strictly in send order, one PendingResult
// per result. A statement that failed, was skipped, or belonged to a batch
// that was rolled back is handed to DbState::requeue_pending_write.
//
// Prepared statements: the write path (db_send_or_exec_params) prepares each
// statement text once per connection and executes it by name. In the
// pipeline the prepare is queued right before the first statement that
// needs it and has its own PendingResult; the text counts as prepared only
// once that answer came back successful (a prepare skipped by an aborted
// batch, or refused, is sent again on the next use). Until then statements
// of the same batch execute by name (they stand or fall with the prepare),
// and statements of later batches are sent unnamed.
//
// Blocking: only db_async_drain, the barrier and the shutdown wait for the
// database (in poll slices, as long as DbState::keep_waiting agrees); they
// fail at once when the connection is lost. Work that needs settled data
// during play waits without blocking instead: a fence (db_async_fence) is a
// mark that the frame polls until every batch sent before it is answered,
// and a read (db_async_send_read) goes into the pipeline like a write, its
// rows kept under a ticket until its owner takes them.
//
// Silence: a connection owed answers that receives nothing for
// DbState::stall_limit_seconds (a stopped backend, a peer gone without a
// reset) is treated as lost by the pump, with reconnection on; so are the
// synchronous waits (postgres_backend.h).
//
// Reconnection (db_reconnect_enable, the main connection): a connection
// found lost — by the pump, a send, a sync, the drain or a synchronous
// statement — is handled once by db_connection_lost: one error line, every
// statement whose batch the database had not confirmed handed back to
// requeue_pending_write as rolled back (marked connection_lost), the
// connection closed and its prepared statements forgotten. The connection is
// then down: conn is null, nothing is sent, the writers' dirty marks wait
// (db_batched_writes), reads still unanswered fail, and each pump takes one
// non-blocking step of a new connection attempt
// (PQconnectStart/PQconnectPoll), the first at once and then after a growing
// delay. A summary line follows every DB_DOWN_SUMMARY_INTERVAL_SECONDS while
// it stays down. Once connected the pipeline runs again, with one info line;
// its first statements end the server processes of the connections given up
// (which may only be silent, and would otherwise commit a batch whose writes
// go out again; DbReconnect::abandoned keeps each until an answer shows it
// ended or gone, so an ending lost with its connection goes out again on the
// next), and the statements are prepared anew on first use.
#pragma once

#include "server/database/postgres_backend.h"

#include <string_view>

namespace tamrik {

// Poll slice of the drain.
static constexpr s64 DB_DRAIN_POLL_SLICE_USEC = DB_WAIT_SLICE_USEC;

bool db_async_on_owner_thread(DbState& db, std::string_view operation);

// Enters nonblocking pipeline mode (true when already active).
bool db_async_start(DbState& db);

// Queues one statement into the open batch (opening one when none is). The
// labels must be string literals (kept by view until the result arrives).
// Precondition: pipeline_active (a call without it stops the process).
bool db_async_send_params(DbState& db, std::string_view op, std::string_view table, u64 object_id,
                          const char* sql, s32 count, const u32* types, const char* const* values,
                          const s32* lengths, const s32* formats, s32 result_format, ExecStatusType expected);

template <s32 N>
bool db_async_send_params(DbState& db, std::string_view op, std::string_view table, u64 object_id,
                          const char* sql, const DbParams<N>& params) {
    return db_async_send_params(db, op, table, object_id, sql, params.count, params.types, params.values,
                                params.lengths, params.formats, DB_FORMAT_TEXT, PGRES_COMMAND_OK);
}

// As db_async_send_params, executing the statement by name: queues its
// prepare first when the text is not prepared on this connection yet (see
// the file comment). The text must be a statement constant, never built
// from input.
bool db_async_send_prepared(DbState& db, std::string_view op, std::string_view table, u64 object_id,
                            const char* sql, s32 count, const u32* types, const char* const* values,
                            const s32* lengths, const s32* formats, s32 result_format, ExecStatusType expected);

// One nonblocking service step: flush, read, resolve the results at hand;
// a lost connection, or one silent for the stall limit while answers are
// owed, is handled (db_connection_lost; a silent one only with reconnection
// on); while the connection is down, one step of the reconnection instead.
void db_async_pump(DbState& db);

// ---- reads and fences without waiting ----

// Queues one read (a statement answering rows) into the open batch; its
// answer is kept for db_async_read_poll. The labels must be string literals.
// The ticket, or 0 when the send was refused (logged; a lost connection is
// handled). Owner thread, pipeline mode. A read that fails aborts the rest
// of its batch as a failed write would: callers close the batch before and
// after their reads (db_async_sync_frame) so that no write shares it.
u64 db_async_send_read(DbState& db, std::string_view op, std::string_view table, u64 object_id, const char* sql,
                       s32 count, const u32* types, const char* const* values, const s32* lengths,
                       const s32* formats, s32 result_format);

// PENDING while unanswered; DONE hands the rows over (into answer, when
// given) and forgets the ticket; FAILED (refused, skipped, lost with the
// connection, or an unknown ticket) forgets it too.
DbReadState db_async_read_poll(DbState& db, u64 ticket, PgResult* answer);
// The owner no longer wants the answer: it is dropped when it comes.
void db_async_read_forget(DbState& db, u64 ticket);

// Closes the open batch and gives the mark that every batch sent so far is
// below (0 with the pipeline off: nothing to wait for). False when the open
// batch could not be closed (logged; a lost connection is handled).
bool db_async_fence(DbState& db, u64* mark);

enum class DbFenceState : u8 {
    // A batch before the mark is still unanswered.
    WAITING,
    // Every batch before the mark is answered, or was handed back with a
    // lost connection: a read on another connection sees what was written.
    REACHED,
    // Unanswered, and the connection is broken without reconnection: no
    // answer and no hand-back will come.
    FAILED,
};
DbFenceState db_async_fence_state(const DbState& db, u64 mark);

// ---- reconnection ----

// Keeps a copy of the connection string (never logged) and makes the
// connection be made again whenever it is lost. Owner thread.
void db_reconnect_enable(DbState& db, const char* connection_string);

// The connection is lost or given up (reason: libpq's message or why; it is
// logged through db_redacted_connection_error): hands back every statement
// whose batch was not confirmed, closes the connection and resets the
// pipeline's bookkeeping. With reconnection enabled it logs one line (an
// error; a warning when DbState::wait_given_up says its owner gave the wait
// up) and the connection is down; otherwise nothing is logged (the caller
// reports). Owner thread.
void db_connection_lost(DbState& db, std::string_view reason);

// As db_connection_lost without a line and without going down: the owner
// gives the connection up for good (a shutdown whose last writes were not
// confirmed in time). The number of statements handed back.
s64 db_abandon_connection(DbState& db);

// One connection attempt for a connection that is down, waiting for it (in
// poll slices, within its connect timeout and while keep_waiting agrees);
// an attempt already under way is finished first, and a fresh one follows
// when it failed. True when the pipeline runs again. Owner thread.
bool db_reconnect_now(DbState& db);

// Resolves the head entry with one result (called by the pump).
void db_async_handle_result(DbState& db, const PGresult* result);

// Empties the queue once every entry is resolved (keeps its capacity).
void db_async_compact_results(DbState& db);

// Closes the open batch with a pipeline sync; true without effect when the
// pipeline is off or no batch is open.
bool db_async_sync_frame(DbState& db);

// True while pipeline mode is on and work is open or unanswered.
bool db_async_pipeline_busy(const DbState& db);

// Closes the open batch and waits until every entry is resolved (the
// persistence fence). False when the sync, the flush or the wait fails, or
// the connection is lost.
bool db_async_drain(DbState& db);

// Drain, then leave pipeline mode so synchronous statements may run.
bool db_sync_barrier_begin(DbState& db, std::string_view reason);
// Enter pipeline mode again.
bool db_sync_barrier_end(DbState& db, std::string_view reason);

// Final drain at shutdown; pipeline mode is not entered again.
bool db_async_shutdown(DbState& db);

// One write of a records module: its labels, its statement and the lines
// logged around it. The very-verbose start line ("%.% sql=... params=...")
// is written in either mode; the verbose finish line only after a
// synchronous success. Views must stay valid for the call.
struct DbWrite {
    std::string_view op{};
    std::string_view table{};
    u64 object_id = 0;
    // A statement constant (prepared by its text; never built from input).
    const char* sql = nullptr;
    bool start_line = true;
    // Shown instead of the statement by the start line, when set.
    std::string_view logged_sql{};
    // The params= part of the start line; build it only when
    // db_very_verbose_enabled() (empty: none).
    std::string_view start_params{};
    bool finish_line = true;
    // rows= of the finish line (-1: none) and its trailing detail.
    s64 finish_rows = -1;
    std::string_view finish_detail{};
};

// The one write path of the records modules: queued into the open batch
// while the pipeline is active (the outcome is marked queued: success means
// queued, a refused queue fails with "%.%.async_send failed"), run
// synchronously otherwise (a failure is the logged "%.% failed: %"). Either
// way the statement is executed by name, prepared first when this
// connection has not prepared it yet.
DbOutcome db_send_or_exec_params(DbState& db, const DbWrite& write, s32 count, const u32* types,
                                 const char* const* values, const s32* lengths, const s32* formats);

template <s32 N>
DbOutcome db_send_or_exec_params(DbState& db, const DbWrite& write, const DbParams<N>& params) {
    return db_send_or_exec_params(db, write, params.count, params.types, params.values, params.lengths,
                                  params.formats);
}

// The same without start or finish line.
DbOutcome db_send_or_exec_params(DbState& db, const char* sql, s32 count, const u32* types,
                                 const char* const* values, const s32* lengths, const s32* formats,
                                 std::string_view op, std::string_view table, u64 object_id);

template <s32 N>
DbOutcome db_send_or_exec_params(DbState& db, const char* sql, const DbParams<N>& params, std::string_view op,
                                 std::string_view table, u64 object_id) {
    return db_send_or_exec_params(db, sql, params.count, params.types, params.values, params.lengths,
                                  params.formats, op, table, object_id);
}

// Routes a write that did not reach the database back to its retry path
// (DbState::requeue_pending_write); dropped when none is installed.
void db_requeue_pending_write(DbState& db, const PendingResult& entry);

// The batch is answered: committed, or rolled back with its writes handed
// back. Results come in send order and batch ids only grow, so an answered
// batch that did not hand a write back committed it. False while it is the
// open batch.
inline bool db_async_batch_answered(const DbState& db, u64 batch_id) {
    if (db.open_batch_statements > 0 && db.open_batch_id == batch_id) return false;
    if (db.pending_head >= static_cast<s64>(db.pending_results.size())) return true;
    return db.pending_results[static_cast<std::size_t>(db.pending_head)].batch_id > batch_id;
}

// Unresolved statements and syncs of the queue (the figure the log lines
// show as pending results; unanswered prepares are not counted).
inline s64 db_async_unresolved(const DbState& db) {
    return static_cast<s64>(db.pending_results.size()) - db.pending_head - db.unresolved_prepares;
}

}  // namespace tamrik
