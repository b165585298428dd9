#include "server/database/pipeline.h"

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "server/database/libpq_compat.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tamrik {

namespace {

// One row (true: signalled) or none (gone). Our own backend may have taken
// the process id of one that is gone: it is not ended.
constexpr const char* END_ABANDONED_BACKEND_SQL =
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = $1::int8 AND datname = current_database() "
    "AND usename = current_user AND pid <> pg_backend_pid()";

f64 elapsed_ms(f64 since) { return (db_now_seconds() - since) * 1000.0; }

void end_abandoned_backends(DbState& db);
void settle_abandoned_backends(DbState& db);

// The connection can no longer answer: nothing queued will ever resolve.
bool connection_lost(const DbState& db) {
    return db.conn == nullptr || PQstatus(db.conn) == CONNECTION_BAD || PQsocket(db.conn) < 0;
}

std::string_view connection_message(const DbState& db) {
    return db.conn == nullptr ? std::string_view("no connection") : std::string_view(PQerrorMessage(db.conn));
}

// An error that ends the session: the server shuts the backend down (class
// 57P) or the connection failed (class 08).
bool session_ended(const PGresult* result) {
    if (PQresultStatus(result) != PGRES_FATAL_ERROR) return false;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state == nullptr) return false;
    const std::string_view code(state);
    return code.rfind("57P", 0) == 0 || code.rfind("08", 0) == 0;
}

// A connection with reconnection on that turns out lost is handled here, so
// that a failed send or read reports the loss once instead of its own line.
bool handled_as_lost(DbState& db) {
    if (!db.reconnect.enabled || !connection_lost(db)) return false;
    db_connection_lost(db, connection_message(db));
    return true;
}


// ---- reconnection ----

s64 held_writes(DbState& db) { return db.count_held_writes != nullptr ? db.count_held_writes(db) : 0; }

s64 whole_seconds_since(f64 since) { return static_cast<s64>(db_now_seconds() - since); }

void maybe_log_down_summary(DbState& db, f64 now) {
    DbReconnect& r = db.reconnect;
    if (now - r.last_summary_at < DB_DOWN_SUMMARY_INTERVAL_SECONDS) return;
    r.last_summary_at = now;
    log_warning(LOG_TOPIC_DATABASE,
                "Database still down after % s: % writes held, % reconnect attempts failed (last: %).",
                whole_seconds_since(r.down_since), held_writes(db), r.failed_attempts, r.last_error);
}

// message may live in the attempt: it is copied before the attempt goes.
void attempt_failed(DbState& db, std::string_view message) {
    DbReconnect& r = db.reconnect;
    r.last_error = db_redacted_connection_error(r.connection_string.c_str(), message);
    if (r.attempt != nullptr) PQfinish(r.attempt);
    r.attempt = nullptr;
    r.failed_attempts += 1;
    r.next_attempt_at = db_now_seconds() + r.next_delay;
    r.next_delay = std::min(r.next_delay * 2.0, DB_RECONNECT_MAX_DELAY_SECONDS);
}

// Starts an attempt; false when it failed at once (recorded).
bool start_attempt(DbState& db) {
    DbReconnect& r = db.reconnect;
    r.attempt = PQconnectStart(r.connection_string.c_str());
    r.attempt_started = db_now_seconds();
    r.attempt_polling = PGRES_POLLING_WRITING;
    if (r.attempt == nullptr) {
        attempt_failed(db, "PQconnectdb returned null.");
        return false;
    }
    if (PQstatus(r.attempt) == CONNECTION_BAD) {
        attempt_failed(db, PQerrorMessage(r.attempt));
        return false;
    }
    return true;
}

bool attempt_timed_out(const DbReconnect& r) {
    return r.connect_timeout_seconds >= 0.0 && db_now_seconds() - r.attempt_started >= r.connect_timeout_seconds;
}

// The attempt connected: it becomes the connection and the pipeline runs.
void attempt_connected(DbState& db) {
    DbReconnect& r = db.reconnect;
    PGconn* conn = r.attempt;
    r.attempt = nullptr;
    db_adopt_connection(db, conn);
    if (!db_async_start(db)) {
        PQfinish(db.conn);
        db.conn = nullptr;
        attempt_failed(db, "the new connection could not enter pipeline mode");
        return;
    }
    r.down = false;
    log_info(LOG_TOPIC_DATABASE,
             "Database connection re-established after % s and % failed attempts; % held writes go out with the "
             "next frame batches.",
             whole_seconds_since(r.down_since), r.failed_attempts, held_writes(db));
    end_abandoned_backends(db);
}

// One step of the reconnection, without blocking: start an attempt when its
// time has come, move it on as far as its socket allows.
void reconnect_step(DbState& db) {
    DbReconnect& r = db.reconnect;
    const f64 now = db_now_seconds();
    if (r.attempt == nullptr) {
        if (now < r.next_attempt_at || !start_attempt(db)) {
            maybe_log_down_summary(db, now);
            return;
        }
    }
    for (s64 step = 0; step < DB_RECONNECT_POLLS_PER_PUMP; ++step) {
        const DbConnectStep result = db_connect_poll(r.attempt, r.attempt_polling, 0);
        if (result == DbConnectStep::OK) return attempt_connected(db);
        if (result == DbConnectStep::FAILED) {
            attempt_failed(db, PQerrorMessage(r.attempt));
            break;
        }
    }
    if (r.attempt != nullptr && attempt_timed_out(r)) attempt_failed(db, "timeout expired");
    maybe_log_down_summary(db, now);
}

// Hands back every statement whose batch the database has not confirmed:
// those of the batch at the head whose own result was a success, and every
// statement not answered yet (the open batch included). Prepares are no
// writes. The number handed back.
s64 hand_back_unconfirmed(DbState& db) {
    const s64 size = static_cast<s64>(db.pending_results.size());
    s64 first = db.pending_head;
    if (first < size) {
        const u64 batch = db.pending_results[static_cast<std::size_t>(first)].batch_id;
        while (first > 0) {
            const PendingResult& previous = db.pending_results[static_cast<std::size_t>(first - 1)];
            if (previous.kind == PENDING_RESULT_SYNC || previous.batch_id != batch) break;
            first -= 1;
        }
    }
    // Copies: the retry path must not see the queue change under it.
    std::vector<PendingResult> unconfirmed;
    for (s64 i = first; i < size; ++i) {
        const PendingResult& entry = db.pending_results[static_cast<std::size_t>(i)];
        if (entry.kind != PENDING_RESULT_STATEMENT) continue;
        // Failures before the head were handed back when they arrived.
        if (i < db.pending_head && !entry.succeeded) continue;
        unconfirmed.push_back(entry);
        unconfirmed.back().connection_lost = true;
    }
    for (const PendingResult& entry : unconfirmed) db_requeue_pending_write(db, entry);
    return static_cast<s64>(unconfirmed.size());
}

// Keeps the server process of a connection being given up until a later
// connection has ended it.
void remember_abandoned_backend(DbState& db, s32 pid) {
    DbReconnect& r = db.reconnect;
    if (r.abandoned_count == DB_ABANDONED_BACKENDS_MAX) {
        log_warning(LOG_TOPIC_DATABASE,
                    "% database connections given up wait for their backends to be ended; backend % is no longer "
                    "ended by the next connection.",
                    DB_ABANDONED_BACKENDS_MAX, r.abandoned[0].pid);
        std::copy(r.abandoned.begin() + 1, r.abandoned.end(), r.abandoned.begin());
        r.abandoned_count -= 1;
    }
    r.abandoned[static_cast<std::size_t>(r.abandoned_count)] = DbAbandonedBackend{pid, 0};
    r.abandoned_count += 1;
}

s64 close_lost_connection(DbState& db) {
    const s64 handed_back = hand_back_unconfirmed(db);
    for (DbAsyncRead& read : db.async_reads) {
        if (read.state == DbReadState::PENDING) read.state = DbReadState::FAILED;
    }
    // Endings answered before the loss count; the others go out again.
    settle_abandoned_backends(db);
    if (db.conn != nullptr) {
        // Only the main connection makes a new one to end it with; the
        // workers' connections only read.
        if (db.reconnect.enabled) remember_abandoned_backend(db, PQbackendPID(db.conn));
        PQfinish(db.conn);
    }
    db.conn = nullptr;
    db.pipeline_active = false;
    db.open_batch_statements = 0;
    db.open_batch_prepares = 0;
    db.open_batch_id = 0;
    db.open_batch_started = 0.0;
    db.batch_aborted = false;
    db.pending_results.clear();
    db.pending_head = 0;
    db.unresolved_prepares = 0;
    db.output_backpressure = false;
    db.output_backpressure_started = 0.0;
    db_forget_prepared_statements(db);
    return handed_back;
}

// Ends the server processes of the connections given up, as the first
// statements of the new one: a silent backend must not come back and commit a
// batch whose writes were handed back and go out again. Each ending is a batch
// of its own, so that one refused does not skip the others. Only a backend of
// this database and role is ended.
void end_abandoned_backends(DbState& db) {
    DbReconnect& r = db.reconnect;
    for (s64 i = 0; i < r.abandoned_count; ++i) {
        // Lost again while sending: the rest go out on the next connection.
        if (!db.pipeline_active) return;
        const s32 pid = r.abandoned[static_cast<std::size_t>(i)].pid;
        DbParams<1> params;
        params.add_int8(pid);
        const u64 ending = db_async_send_read(db, "end", "abandoned_backend", static_cast<u64>(pid),
                                              END_ABANDONED_BACKEND_SQL, params.count, params.types, params.values,
                                              params.lengths, params.formats, DB_FORMAT_TEXT);
        if (ending == 0) continue;
        r.abandoned[static_cast<std::size_t>(i)].ending = ending;
        (void)db_async_sync_frame(db);
    }
}

// Takes the answers to the endings: an answered one (signalled, or no such
// process) leaves the list; a refused, skipped or lost one stays, to be sent
// again on the next connection.
void settle_abandoned_backends(DbState& db) {
    DbReconnect& r = db.reconnect;
    s64 kept = 0;
    for (s64 i = 0; i < r.abandoned_count; ++i) {
        DbAbandonedBackend backend = r.abandoned[static_cast<std::size_t>(i)];
        if (backend.ending != 0) {
            PgResult answer;
            const DbReadState state = db_async_read_poll(db, backend.ending, &answer);
            if (state == DbReadState::DONE) {
                const bool signalled = PQntuples(answer.get()) == 1 && db_text_value(answer.get(), 0, 0) == "t";
                log_verbose(LOG_TOPIC_DATABASE, "Database backend % of a connection given up is %.", backend.pid,
                            signalled ? "ended" : "gone");
                continue;
            }
            if (state == DbReadState::FAILED) backend.ending = 0;
        }
        r.abandoned[static_cast<std::size_t>(kept)] = backend;
        kept += 1;
    }
    r.abandoned_count = kept;
}
}  // namespace

bool db_async_on_owner_thread(DbState& db, std::string_view operation) {
    u32 current = context().thread_index;
    if (!db.owner_known) {
        db.owner_thread = current;
        db.owner_known = true;
        log_info(LOG_TOPIC_DATABASE, "db pipeline owner thread established thread=%", current);
        return true;
    }
    if (db.owner_thread == current) return true;
    log_error(LOG_TOPIC_DATABASE, "db pipeline thread violation operation=% owner_thread=% current_thread=%",
              operation, db.owner_thread, current);
    return false;
}

bool db_async_start(DbState& db) {
    if (db.pipeline_active) return true;
    if (db.conn == nullptr) return false;
    if (!db_async_on_owner_thread(db, "start")) return false;
    if (PQsetnonblocking(db.conn, 1) != 0) {
        log_error(LOG_TOPIC_DATABASE, "Could not enable nonblocking PostgreSQL mode: %", PQerrorMessage(db.conn));
        return false;
    }
    if (PQenterPipelineMode(db.conn) == 0) {
        log_error(LOG_TOPIC_DATABASE, "Could not enter PostgreSQL pipeline mode: %", PQerrorMessage(db.conn));
        return false;
    }
    db.pipeline_active = true;
    log_verbose(LOG_TOPIC_DATABASE, "db pipeline mode active nonblocking=true next_batch=%", db.next_batch_id);
    return true;
}

namespace {

// Prepare entries and statement entries both wait for an answer; the drain
// waits for all of them.
s64 unanswered_entries(const DbState& db) {
    return static_cast<s64>(db.pending_results.size()) - db.pending_head;
}

// Queues one statement, by name when prepared is the index of a prepared
// statement (queueing its prepare first when needed), unnamed for -1.
bool send_statement(DbState& db, std::string_view op, std::string_view table, u64 object_id, const char* sql,
                    s32 count, const u32* types, const char* const* values, const s32* lengths,
                    const s32* formats, s32 result_format, ExecStatusType expected, s64 prepared,
                    u8 kind = PENDING_RESULT_STATEMENT, u64 read_ticket = 0) {
    tamrik_assert(db.pipeline_active, "db_async_send_params requires pipeline mode");
    if (!db_async_on_owner_thread(db, "send")) return false;
    if (!db_params_valid(count, values, lengths, formats)) {
        db_assert_params_valid(tprint("%.%", op, table), count, values, lengths, formats);
    }
    // A connection with nothing outstanding owed no answer: its silence
    // counts from now.
    if (unanswered_entries(db) == 0) db.last_answer_at = db_now_seconds();
    if (db.open_batch_statements == 0 && db.open_batch_prepares == 0) {
        db.open_batch_id = db.next_batch_id;
        db.next_batch_id += 1;
        db.open_batch_started = db_now_seconds();
    }
    s64 sequence = db.open_batch_statements + 1;
    const char* name = nullptr;
    if (prepared >= 0) {
        DbPreparedStatement& statement = db.prepared_statements[static_cast<std::size_t>(prepared)];
        if (statement.state == DB_STATEMENT_UNPREPARED) {
            if (PQsendPrepare(db.conn, statement.name.c_str(), sql, count, reinterpret_cast<const Oid*>(types)) ==
                0) {
                if (handled_as_lost(db)) return false;
                log_error(LOG_TOPIC_DATABASE, "db async send failed %.% id=%: %", op, table, object_id,
                          PQerrorMessage(db.conn));
                return false;
            }
            PendingResult entry;
            entry.kind = PENDING_RESULT_PREPARE;
            entry.batch_id = db.open_batch_id;
            entry.sequence = sequence;
            entry.op = op;
            entry.table = table;
            entry.object_id = object_id;
            entry.expected_status = PGRES_COMMAND_OK;
            entry.sent_at = db_now_seconds();
            entry.prepared_index = prepared;
            entry.prepared_generation = db.prepared_generation;
            db.pending_results.push_back(entry);
            db.unresolved_prepares += 1;
            db.open_batch_prepares += 1;
            statement.state = DB_STATEMENT_PREPARING;
            statement.preparing_batch = db.open_batch_id;
        }
        // A prepare still unanswered from an earlier batch may yet fail:
        // only statements of its own batch rely on it.
        if (statement.state == DB_STATEMENT_PREPARED || statement.preparing_batch == db.open_batch_id) {
            name = statement.name.c_str();
        }
    }
    int sent = name != nullptr
                   ? PQsendQueryPrepared(db.conn, name, count, values, lengths, formats, result_format)
                   : PQsendQueryParams(db.conn, sql, count, reinterpret_cast<const Oid*>(types), values, lengths,
                                       formats, result_format);
    if (sent == 0) {
        if (handled_as_lost(db)) return false;
        log_error(LOG_TOPIC_DATABASE, "db async send failed %.% id=%: %", op, table, object_id,
                  PQerrorMessage(db.conn));
        return false;
    }
    PendingResult entry;
    entry.kind = kind;
    entry.batch_id = db.open_batch_id;
    entry.sequence = sequence;
    entry.op = op;
    entry.table = table;
    entry.object_id = object_id;
    entry.expected_status = expected;
    entry.sent_at = db_now_seconds();
    entry.read_ticket = read_ticket;
    db.pending_results.push_back(entry);
    db.open_batch_statements += 1;
    if (db_very_verbose_enabled()) {
        log_very_verbose(LOG_TOPIC_DATABASE, "db pipeline queued batch=% sequence=% %.% id=% pending_results=%",
                         entry.batch_id, sequence, op, table, object_id, db_async_unresolved(db));
    }
    return true;
}

// The prepared statement a prepare entry was sent for; null when the table
// was forgotten since.
DbPreparedStatement* prepared_statement_of(DbState& db, const PendingResult& entry) {
    if (entry.prepared_generation != db.prepared_generation || entry.prepared_index < 0 ||
        entry.prepared_index >= static_cast<s64>(db.prepared_statements.size())) {
        return nullptr;
    }
    return &db.prepared_statements[static_cast<std::size_t>(entry.prepared_index)];
}

}  // namespace

bool db_async_send_params(DbState& db, std::string_view op, std::string_view table, u64 object_id,
                          const char* sql, s32 count, const u32* types, const char* const* values,
                          const s32* lengths, const s32* formats, s32 result_format, ExecStatusType expected) {
    return send_statement(db, op, table, object_id, sql, count, types, values, lengths, formats, result_format,
                          expected, -1);
}

bool db_async_send_prepared(DbState& db, std::string_view op, std::string_view table, u64 object_id,
                            const char* sql, s32 count, const u32* types, const char* const* values,
                            const s32* lengths, const s32* formats, s32 result_format, ExecStatusType expected) {
    tamrik_assert(db.pipeline_active, "db_async_send_prepared requires pipeline mode");
    if (!db_async_on_owner_thread(db, "send")) return false;
    s64 prepared = db_prepared_statement(db, sql, count, types);
    return send_statement(db, op, table, object_id, sql, count, types, values, lengths, formats, result_format,
                          expected, prepared);
}

u64 db_async_send_read(DbState& db, std::string_view op, std::string_view table, u64 object_id, const char* sql,
                       s32 count, const u32* types, const char* const* values, const s32* lengths,
                       const s32* formats, s32 result_format) {
    tamrik_assert(db.pipeline_active, "db_async_send_read requires pipeline mode");
    const u64 ticket = db.next_read_ticket;
    if (!send_statement(db, op, table, object_id, sql, count, types, values, lengths, formats, result_format,
                        PGRES_TUPLES_OK, -1, PENDING_RESULT_READ, ticket)) {
        return 0;
    }
    db.next_read_ticket += 1;
    db.async_reads.push_back(DbAsyncRead{ticket, DbReadState::PENDING, PgResult{}});
    return ticket;
}

namespace {

std::vector<DbAsyncRead>::iterator find_read(DbState& db, u64 ticket) {
    return std::find_if(db.async_reads.begin(), db.async_reads.end(),
                        [ticket](const DbAsyncRead& read) { return read.ticket == ticket; });
}

}  // namespace

DbReadState db_async_read_poll(DbState& db, u64 ticket, PgResult* answer) {
    auto read = find_read(db, ticket);
    if (read == db.async_reads.end()) return DbReadState::FAILED;
    const DbReadState state = read->state;
    if (state == DbReadState::PENDING) return state;
    if (state == DbReadState::DONE && answer != nullptr) *answer = std::move(read->result);
    db.async_reads.erase(read);
    return state;
}

void db_async_read_forget(DbState& db, u64 ticket) {
    auto read = find_read(db, ticket);
    if (read != db.async_reads.end()) db.async_reads.erase(read);
}

bool db_async_fence(DbState& db, u64* mark) {
    *mark = 0;
    if (!db.pipeline_active) return true;
    if (!db_async_sync_frame(db)) return false;
    // Every batch sent so far has a smaller id (ids only grow).
    *mark = db.next_batch_id;
    return true;
}

DbFenceState db_async_fence_state(const DbState& db, u64 mark) {
    if (mark == 0) return DbFenceState::REACHED;
    // Answers come in send order: the first unanswered entry tells.
    if (db.pending_head >= static_cast<s64>(db.pending_results.size()) ||
        db.pending_results[static_cast<std::size_t>(db.pending_head)].batch_id >= mark) {
        return DbFenceState::REACHED;
    }
    // Nobody will answer and nobody will hand the writes back.
    if (!db.reconnect.enabled && (db.conn == nullptr || PQstatus(db.conn) == CONNECTION_BAD)) {
        return DbFenceState::FAILED;
    }
    return DbFenceState::WAITING;
}

namespace {

// A byte is there to read (the connection answers), without waiting.
bool input_waiting(const DbState& db) {
    return db_socket_poll(PQsocket(db.conn), true, false, 0).status > 0;
}

void handle_owned_result(DbState& db, PgResult& result);

}  // namespace

void db_async_pump(DbState& db) {
    if (db.reconnect.down) {
        if (db_async_on_owner_thread(db, "pump")) reconnect_step(db);
        return;
    }
    if (!db.pipeline_active || db.conn == nullptr) {
        // Left out of pipeline mode (a barrier could not enter it again) and
        // broken since: nothing else would ever notice.
        if (db.conn != nullptr && db.reconnect.enabled && PQstatus(db.conn) == CONNECTION_BAD &&
            db_async_on_owner_thread(db, "pump")) {
            db_connection_lost(db, connection_message(db));
        }
        return;
    }
    if (!db_async_on_owner_thread(db, "pump")) return;

    int flushed = PQflush(db.conn);
    if (flushed < 0) {
        if (handled_as_lost(db)) return;
        log_error(LOG_TOPIC_DATABASE, "db pipeline flush failed: %", PQerrorMessage(db.conn));
        return;
    }
    if (flushed == 1 && !db.output_backpressure) {
        db.output_backpressure = true;
        db.output_backpressure_started = db_now_seconds();
        log_verbose(LOG_TOPIC_DATABASE, "db pipeline output backpressure began pending_results=%",
                    db_async_unresolved(db));
    } else if (flushed == 0 && db.output_backpressure) {
        log_verbose(LOG_TOPIC_DATABASE, "db pipeline output backpressure cleared elapsed_ms=%",
                    elapsed_ms(db.output_backpressure_started));
        db.output_backpressure = false;
        db.output_backpressure_started = 0.0;
    }

    // Bytes may also arrive inside the flush; a result then shows them.
    bool heard = unanswered_entries(db) > 0 && input_waiting(db);
    if (PQconsumeInput(db.conn) == 0) {
        if (handled_as_lost(db)) return;
        log_error(LOG_TOPIC_DATABASE, "db pipeline input failed: %", PQerrorMessage(db.conn));
        return;
    }

    s64 iterations = 0;
    while (db.pending_head < static_cast<s64>(db.pending_results.size()) && PQisBusy(db.conn) == 0) {
        PgResult result(PQgetResult(db.conn));
        // The server ending the session: what follows are libpq's own
        // "aborted" answers for the rest of the batch, not verdicts.
        if (result && db.reconnect.enabled && session_ended(result.get())) {
            db_connection_lost(db, PQresultErrorMessage(result.get()));
            return;
        }
        if (result) {
            heard = true;
            handle_owned_result(db, result);
        }
        iterations += 1;
        if (iterations > 2 * static_cast<s64>(db.pending_results.size()) + 8) {
            log_error(LOG_TOPIC_DATABASE, "db pipeline pump guard exhausted pending_results=%",
                      db_async_unresolved(db));
            break;
        }
    }
    db_async_compact_results(db);
    if (handled_as_lost(db)) return;
    if (db.reconnect.abandoned_count > 0) settle_abandoned_backends(db);

    // A connection owed answers that sends nothing is given up like a lost
    // one once the stall limit has passed: its writes go back to their
    // objects and a new connection is made, instead of every later wait (a
    // fence, a barrier, the shutdown's drain) hanging on it.
    const f64 now = db_now_seconds();
    if (heard || unanswered_entries(db) == 0) {
        db.last_answer_at = now;
    } else if (db.reconnect.enabled && db.stall_limit_seconds > 0.0 &&
               now - db.last_answer_at >= db.stall_limit_seconds) {
        db_connection_lost(db, db_stall_reason(db));
    }
}

namespace {

// Hands back every statement of the batch ending just before index end whose
// own result had succeeded: the rollback undid them. Prepares are no writes.
void requeue_succeeded_statements(DbState& db, s64 end, u64 batch_id) {
    s64 first = end;
    while (first > 0) {
        const PendingResult& previous = db.pending_results[static_cast<std::size_t>(first - 1)];
        if (previous.kind == PENDING_RESULT_SYNC || previous.batch_id != batch_id) break;
        first -= 1;
    }
    for (s64 i = first; i < end; ++i) {
        // Copy: the retry path may queue further work on db.
        PendingResult entry = db.pending_results[static_cast<std::size_t>(i)];
        if (entry.kind == PENDING_RESULT_STATEMENT && entry.succeeded) db_requeue_pending_write(db, entry);
    }
}

// The answer to a prepare. Only a success makes the text prepared; a prepare
// that failed or was skipped is sent again on the next use. A failed prepare
// is the failure of the statement behind it, so it is logged in that
// statement's words, and the statement's own skip is not logged again.
void handle_prepare_result(DbState& db, s64 index, const PGresult* result) {
    ExecStatusType status = PQresultStatus(result);
    PendingResult entry = db.pending_results[static_cast<std::size_t>(index)];
    db.pending_head += 1;
    db.unresolved_prepares -= 1;
    const bool prepared = status == PGRES_COMMAND_OK;
    if (DbPreparedStatement* statement = prepared_statement_of(db, entry)) {
        statement->state = prepared ? DB_STATEMENT_PREPARED : DB_STATEMENT_UNPREPARED;
    }
    if (prepared) return;
    db.batch_aborted = true;
    if (status == PGRES_PIPELINE_ABORTED) return;
    log_error(LOG_TOPIC_DATABASE, "db batch=% sequence=% %.% id=% failed status=%: %", entry.batch_id,
              entry.sequence, entry.op, entry.table, entry.object_id, db_status_name(status),
              PQresultErrorMessage(result));
    if (index + 1 < static_cast<s64>(db.pending_results.size())) {
        PendingResult& next = db.pending_results[static_cast<std::size_t>(index + 1)];
        if (next.kind == PENDING_RESULT_STATEMENT && next.batch_id == entry.batch_id &&
            next.sequence == entry.sequence) {
            next.failure_reported = true;
        }
    }
}

// The answer to a read: rows are kept under its ticket for its owner (taken
// from owned when given, copied otherwise); anything else fails the read and,
// as for a statement, aborts the rest of its batch.
void resolve_read(DbState& db, s64 index, const PGresult* result, PgResult* owned) {
    const ExecStatusType status = PQresultStatus(result);
    const PendingResult entry = db.pending_results[static_cast<std::size_t>(index)];
    db.pending_head += 1;
    auto read = find_read(db, entry.read_ticket);
    const bool known = read != db.async_reads.end();
    if (status == entry.expected_status) {
        if (known) {
            read->state = DbReadState::DONE;
            read->result = owned != nullptr ? std::move(*owned)
                                            : PgResult(PQcopyResult(result, PG_COPYRES_ATTRS | PG_COPYRES_TUPLES));
        }
        if (db_very_verbose_enabled()) {
            log_very_verbose(LOG_TOPIC_DATABASE,
                             "db pipeline result batch=% sequence=% %.% id=% status=% latency_ms=%", entry.batch_id,
                             entry.sequence, entry.op, entry.table, entry.object_id, db_status_name(status),
                             elapsed_ms(entry.sent_at));
        }
        return;
    }
    db.batch_aborted = true;
    if (known) read->state = DbReadState::FAILED;
    if (status == PGRES_PIPELINE_ABORTED) {
        log_error(LOG_TOPIC_DATABASE, "db batch=% sequence=% %.% id=% skipped because its frame batch was aborted.",
                  entry.batch_id, entry.sequence, entry.op, entry.table, entry.object_id);
    } else {
        log_error(LOG_TOPIC_DATABASE, "db batch=% sequence=% %.% id=% failed status=%: %", entry.batch_id,
                  entry.sequence, entry.op, entry.table, entry.object_id, db_status_name(status),
                  PQresultErrorMessage(result));
    }
}

bool head_is_read(const DbState& db) {
    return db.pending_head < static_cast<s64>(db.pending_results.size()) &&
           db.pending_results[static_cast<std::size_t>(db.pending_head)].kind == PENDING_RESULT_READ;
}

void handle_owned_result(DbState& db, PgResult& result) {
    if (head_is_read(db)) {
        resolve_read(db, db.pending_head, result.get(), &result);
        return;
    }
    db_async_handle_result(db, result.get());
}

}  // namespace

void db_async_handle_result(DbState& db, const PGresult* result) {
    ExecStatusType status = PQresultStatus(result);
    if (db.pending_head >= static_cast<s64>(db.pending_results.size())) {
        log_error(LOG_TOPIC_DATABASE, "db pipeline returned an untracked result status=%", db_status_name(status));
        return;
    }
    s64 index = db.pending_head;
    PendingResult entry = db.pending_results[static_cast<std::size_t>(index)];

    if (entry.kind == PENDING_RESULT_PREPARE) {
        handle_prepare_result(db, index, result);
        return;
    }
    if (entry.kind == PENDING_RESULT_READ) {
        resolve_read(db, index, result, nullptr);
        return;
    }
    if (entry.kind == PENDING_RESULT_SYNC) {
        if (status == PGRES_FATAL_ERROR) {
            // The batch's implicit COMMIT failed (a deferred constraint, for
            // one): libpq delivers this error first and the sync result after
            // it. The sync entry waits for that result, so later batches stay
            // in step, and the whole batch is treated as rolled back.
            log_error(LOG_TOPIC_DATABASE, "db pipeline batch=% expected sync, got %: %", entry.batch_id,
                      db_status_name(status), PQresultErrorMessage(result));
            db.batch_aborted = true;
            return;
        }
        db.pending_head += 1;
        if (status == PGRES_PIPELINE_SYNC) {
            if (db.batch_aborted) {
                log_error(LOG_TOPIC_DATABASE, "db pipeline batch rolled back id=% statements=% elapsed_ms=%",
                          entry.batch_id, entry.statement_count, elapsed_ms(entry.batch_started));
                db.batch_aborted = false;
                requeue_succeeded_statements(db, index, entry.batch_id);
            } else {
                log_verbose(LOG_TOPIC_DATABASE,
                            "db pipeline batch committed id=% statements=% elapsed_ms=% pending_results=%",
                            entry.batch_id, entry.statement_count, elapsed_ms(entry.batch_started),
                            db_async_unresolved(db));
            }
        } else {
            log_error(LOG_TOPIC_DATABASE, "db pipeline batch=% expected sync, got %: %", entry.batch_id,
                      db_status_name(status), PQresultErrorMessage(result));
        }
        db.batch_aborted = false;
        return;
    }

    db.pending_head += 1;
    if (status == PGRES_PIPELINE_ABORTED) {
        db.batch_aborted = true;
        if (!entry.failure_reported) {
            log_error(LOG_TOPIC_DATABASE,
                      "db batch=% sequence=% %.% id=% skipped because its frame batch was aborted.", entry.batch_id,
                      entry.sequence, entry.op, entry.table, entry.object_id);
        }
        db_requeue_pending_write(db, entry);
    } else if (status == entry.expected_status) {
        db.pending_results[static_cast<std::size_t>(index)].succeeded = true;
        if (db_very_verbose_enabled()) {
            log_very_verbose(LOG_TOPIC_DATABASE,
                             "db pipeline result batch=% sequence=% %.% id=% status=% latency_ms=%", entry.batch_id,
                             entry.sequence, entry.op, entry.table, entry.object_id, db_status_name(status),
                             elapsed_ms(entry.sent_at));
        }
    } else {
        db.batch_aborted = true;
        log_error(LOG_TOPIC_DATABASE, "db batch=% sequence=% %.% id=% failed status=%: %", entry.batch_id,
                  entry.sequence, entry.op, entry.table, entry.object_id, db_status_name(status),
                  PQresultErrorMessage(result));
        db_requeue_pending_write(db, entry);
    }
}

void db_async_compact_results(DbState& db) {
    if (db.pending_head == 0 || db.pending_head < static_cast<s64>(db.pending_results.size())) return;
    db.pending_results.clear();
    db.pending_head = 0;
}

bool db_async_sync_frame(DbState& db) {
    if (!db.pipeline_active || (db.open_batch_statements == 0 && db.open_batch_prepares == 0)) return true;
    if (!db_async_on_owner_thread(db, "sync")) return false;
    if (db_send_pipeline_sync(db.conn) == 0) {
        if (handled_as_lost(db)) return false;
        log_error(LOG_TOPIC_DATABASE, "db pipeline sync send failed: %", PQerrorMessage(db.conn));
        return false;
    }
    PendingResult entry;
    entry.kind = PENDING_RESULT_SYNC;
    entry.batch_id = db.open_batch_id;
    entry.statement_count = db.open_batch_statements;
    entry.batch_started = db.open_batch_started;
    db.pending_results.push_back(entry);
    log_verbose(LOG_TOPIC_DATABASE, "db pipeline batch submitted id=% statements=% pending_results=%",
                entry.batch_id, entry.statement_count, db_async_unresolved(db));
    db.open_batch_statements = 0;
    db.open_batch_prepares = 0;
    db.open_batch_id = 0;
    db.open_batch_started = 0.0;
    return true;
}

bool db_async_pipeline_busy(const DbState& db) {
    if (!db.pipeline_active) return false;
    if (db.open_batch_statements >= 1 || db.open_batch_prepares >= 1) return true;
    return unanswered_entries(db) > 0;
}

bool db_async_drain(DbState& db) {
    if (!db.pipeline_active) return true;
    // Without this test a foreign thread would wait forever: the pump it
    // relies on refuses that thread and resolves nothing.
    if (!db_async_on_owner_thread(db, "drain")) return false;
    f64 start = db_now_seconds();
    s64 pending = db.open_batch_statements + db_async_unresolved(db);
    if (pending > 0) log_verbose(LOG_TOPIC_DATABASE, "db pipeline drain began pending=%", pending);
    if (!db_async_sync_frame(db)) return false;

    while (unanswered_entries(db) > 0) {
        db_async_pump(db);
        if (!db.pipeline_active) return false;  // lost meanwhile, and handled
        if (unanswered_entries(db) == 0) break;
        if (handled_as_lost(db)) return false;
        if (!db_keep_waiting(db)) {
            log_warning(LOG_TOPIC_DATABASE, "db pipeline drain stopped: its owner stopped waiting pending_results=%",
                        db_async_unresolved(db));
            return false;
        }
        if (connection_lost(db)) {
            log_error(LOG_TOPIC_DATABASE, "db pipeline connection lost while draining pending_results=%: %",
                      db_async_unresolved(db), db.conn ? PQerrorMessage(db.conn) : "no connection");
            return false;
        }
        int flushed = PQflush(db.conn);
        if (flushed < 0) return false;
        DbSocketPollResult polled = db_socket_poll(PQsocket(db.conn), true, flushed == 1,
                                                   db_current_time_usec() + DB_DRAIN_POLL_SLICE_USEC);
        if (polled.status < 0 && !polled.hung_up) {
            log_error(LOG_TOPIC_DATABASE, "db pipeline socket poll failed: %", PQerrorMessage(db.conn));
            return false;
        }
        if (polled.hung_up) {
            // Take what the server sent before it went away, then give up on
            // the rest: it can never arrive.
            db_async_pump(db);
            if (!db.pipeline_active) return false;
            if (unanswered_entries(db) == 0) break;
            if (db.reconnect.enabled) {
                db_connection_lost(db, connection_message(db));
                return false;
            }
            log_error(LOG_TOPIC_DATABASE, "db pipeline connection lost while draining pending_results=%: %",
                      db_async_unresolved(db), PQerrorMessage(db.conn));
            return false;
        }
    }
    if (pending > 0) {
        log_verbose(LOG_TOPIC_DATABASE, "db pipeline drain complete pending=% elapsed_ms=%", pending,
                    elapsed_ms(start));
    }
    return true;
}

bool db_sync_barrier_begin(DbState& db, std::string_view reason) {
    if (!db.pipeline_active) return true;
    f64 start = db_now_seconds();
    log_verbose(LOG_TOPIC_DATABASE, "db synchronous barrier begin reason=\"%\" pending_results=% unsynced=%", reason,
                db_async_unresolved(db), db.open_batch_statements);
    if (!db_async_drain(db)) return false;
    if (PQexitPipelineMode(db.conn) == 0) {
        log_error(LOG_TOPIC_DATABASE, "Could not leave PostgreSQL pipeline mode: %", PQerrorMessage(db.conn));
        return false;
    }
    db.pipeline_active = false;
    log_verbose(LOG_TOPIC_DATABASE, "db synchronous barrier ready reason=\"%\" elapsed_ms=%", reason,
                elapsed_ms(start));
    return true;
}

bool db_sync_barrier_end(DbState& db, std::string_view reason) {
    bool ok = db_async_start(db);
    if (ok) log_verbose(LOG_TOPIC_DATABASE, "db synchronous barrier end reason=\"%\"", reason);
    return ok;
}

bool db_async_shutdown(DbState& db) {
    if (!db.pipeline_active) return true;
    f64 start = db_now_seconds();
    log_info(LOG_TOPIC_DATABASE, "db pipeline shutdown drain begin pending_results=% unsynced=%",
             db_async_unresolved(db), db.open_batch_statements);
    bool ok = db_sync_barrier_begin(db, "shutdown");
    if (ok) log_info(LOG_TOPIC_DATABASE, "db pipeline shutdown drain complete elapsed_ms=%", elapsed_ms(start));
    return ok;
}

namespace {

// Runs one write synchronously by name, preparing its text first when this
// connection has not. A text whose prepare may still be unanswered (a
// pipeline left without a full drain) runs unnamed instead.
DbOutcome exec_prepared_now(DbState& db, std::string_view op, std::string_view table, const char* sql, s32 count,
                            const u32* types, const char* const* values, const s32* lengths, const s32* formats) {
    s64 index = db_prepared_statement(db, sql, count, types);
    DbPreparedStatement& statement = db.prepared_statements[static_cast<std::size_t>(index)];
    if (statement.state == DB_STATEMENT_UNPREPARED) {
        PgResult prepared = db_wait_prepare(db, statement.name.c_str(), sql, count, types);
        DbOutcome outcome = db_result_ok(prepared.get(), PGRES_COMMAND_OK, op, table);
        if (!outcome.ok) return outcome;
        // A connection lost meanwhile took the statement table with it.
        if (db.conn == nullptr) return DbOutcome::failure(db_no_connection_error(op, table));
        db.prepared_statements[static_cast<std::size_t>(index)].state = DB_STATEMENT_PREPARED;
    }
    const DbPreparedStatement& ready = db.prepared_statements[static_cast<std::size_t>(index)];
    PgResult result = ready.state == DB_STATEMENT_PREPARED
                          ? db_wait_exec_prepared(db, ready.name.c_str(), count, values, lengths, formats,
                                                  DB_FORMAT_TEXT)
                          : db_wait_exec_params(db, sql, count, types, values, lengths, formats, DB_FORMAT_TEXT);
    return db_result_ok(result.get(), PGRES_COMMAND_OK, op, table);
}

}  // namespace

DbOutcome db_send_or_exec_params(DbState& db, const DbWrite& write, s32 count, const u32* types,
                                 const char* const* values, const s32* lengths, const s32* formats) {
    f64 start = 0.0;
    if (write.start_line) {
        std::string_view logged = write.logged_sql.empty() ? std::string_view(write.sql) : write.logged_sql;
        start = db_log_begin(write.op, write.table, logged, write.start_params);
    } else {
        start = db_now_seconds();
    }
    if (db.pipeline_active) {
        DbOutcome outcome = DbOutcome::success();
        if (!db_async_send_prepared(db, write.op, write.table, write.object_id, write.sql, count, types, values,
                                    lengths, formats, DB_FORMAT_TEXT, PGRES_COMMAND_OK)) {
            outcome = DbOutcome::failure(sprint("%.%.async_send failed", write.op, write.table));
        }
        outcome.queued = true;
        return outcome;
    }
    if (!db_params_valid(count, values, lengths, formats)) {
        db_assert_params_valid(tprint("%.%", write.op, write.table), count, values, lengths, formats);
    }
    // A lost connection was reported once; its writes fail quietly.
    if (db.conn == nullptr) return DbOutcome::failure(db_no_connection_error(write.op, write.table));
    DbOutcome outcome =
        exec_prepared_now(db, write.op, write.table, write.sql, count, types, values, lengths, formats);
    if (outcome.ok && write.finish_line) {
        db_log_finish(write.op, write.table, start, write.finish_rows, write.finish_detail);
    }
    return outcome;
}

DbOutcome db_send_or_exec_params(DbState& db, const char* sql, s32 count, const u32* types,
                                 const char* const* values, const s32* lengths, const s32* formats,
                                 std::string_view op, std::string_view table, u64 object_id) {
    DbWrite write;
    write.op = op;
    write.table = table;
    write.object_id = object_id;
    write.sql = sql;
    write.start_line = false;
    write.finish_line = false;
    return db_send_or_exec_params(db, write, count, types, values, lengths, formats);
}

void db_requeue_pending_write(DbState& db, const PendingResult& entry) {
    if (db.requeue_pending_write != nullptr) db.requeue_pending_write(db, entry);
}

void db_reconnect_enable(DbState& db, const char* connection_string) {
    db.reconnect.enabled = true;
    db.reconnect.connection_string = connection_string;
    db.reconnect.connect_timeout_seconds = db_connect_timeout_seconds(connection_string);
}

void db_connection_lost(DbState& db, std::string_view reason) {
    std::string why = db_redacted_connection_error(db.reconnect.connection_string.c_str(), reason);
    // The line goes on after the reason.
    while (!why.empty() && why.back() == '.') why.pop_back();
    const s64 handed_back = close_lost_connection(db);
    if (!db.reconnect.enabled) return;
    DbReconnect& r = db.reconnect;
    const f64 now = db_now_seconds();
    r.down = true;
    r.down_since = now;
    r.next_attempt_at = now;
    r.next_delay = DB_RECONNECT_FIRST_DELAY_SECONDS;
    r.failed_attempts = 0;
    r.last_error = why;
    r.last_summary_at = now;
    // A wait its owner gave up (the server stops) is no fault of the database.
    const Log_Flags level = db.wait_given_up ? Log_Flags::WARNING : Log_Flags::ERROR;
    log(level, LOG_TOPIC_DATABASE,
        "Database connection lost: %. % unconfirmed writes go back to their objects; % writes are held until "
        "the connection is made again in the background.",
        why, handed_back, held_writes(db));
}

s64 db_abandon_connection(DbState& db) { return close_lost_connection(db); }

namespace {

// Waits for the attempt under way; true when it connected.
bool finish_attempt(DbState& db) {
    DbReconnect& r = db.reconnect;
    for (;;) {
        const DbConnectStep step = db_connect_poll(r.attempt, r.attempt_polling, DB_WAIT_SLICE_USEC);
        if (step == DbConnectStep::OK) {
            attempt_connected(db);
            return !r.down;
        }
        if (step == DbConnectStep::FAILED) {
            attempt_failed(db, PQerrorMessage(r.attempt));
            return false;
        }
        if (attempt_timed_out(r)) {
            attempt_failed(db, "timeout expired");
            return false;
        }
        if (!db_keep_waiting(db)) {
            attempt_failed(db, "its owner stopped waiting");
            return false;
        }
    }
}

}  // namespace

bool db_reconnect_now(DbState& db) {
    DbReconnect& r = db.reconnect;
    if (!r.down) return db.conn != nullptr;
    if (!db_async_on_owner_thread(db, "reconnect")) return false;
    // An attempt already under way may have been answered before the
    // database came back (a reset in flight): when it fails, one fresh
    // attempt is still owed to the caller.
    if (r.attempt != nullptr) {
        if (finish_attempt(db)) return true;
        if (!db_keep_waiting(db)) return false;
    }
    if (!start_attempt(db)) return false;
    return finish_attempt(db);
}

}  // namespace tamrik
