// The PostgreSQL connection record and the statement helpers every table
// reader and writer uses.
//
// DbState is one libpq connection: the main connection of the server (owned
// by the main thread, which later puts it into nonblocking pipeline mode,
// see pipeline.h) or the connection of one chunk-generation worker (owned by
// that worker, synchronous reads only). A DbState is a plain record owned by
// its creator; nothing in it locks except persistence_mutex, which guards the
// dirty queues that world-change consumers fill.
//
// Statement conventions:
// - every statement carries an operation label and a table label (string
//   literals; PendingResult keeps views of them, so they must outlive it);
//   errors read "%.% failed: %" with those labels;
// - values from outside the server (names, texts, positions) are always
//   bound as parameters, never printed into SQL text;
// - integers travel as binary int8 (OID 20, big-endian), floats as decimal
//   text (float_text.h), booleans as "true"/"false", JSON and strings as text;
// - readers ask for binary results and find columns by name;
// - writes go through db_send_or_exec_params (pipeline.h), which prepares
//   each statement text once per connection and then executes it by name.
//
// Waits: every wait on a connection (connecting, a synchronous statement,
// the pipeline's drain) sleeps in the socket's poll in slices of
// DB_WAIT_SLICE_USEC and asks DbState::keep_waiting between two slices, so
// an owner that has to stop (the server after a stop request, a worker group
// being stopped) is never held by a database that does not answer. A
// connection that has received nothing for DbState::stall_limit_seconds
// (when set) while a statement of it waits for its answer is treated as lost
// (the same rule holds for the pipeline, pipeline.h): a backend that is
// stopped, or a peer that vanished without a reset, ends a wait as a closed
// connection would.
//
// Connection strings hold secrets: they are never logged, and libpq's
// connection errors are logged only through db_redacted_connection_error.
//
// The helpers without a DbState (logging, checks, decoding, DbParams) keep no
// state and may run on any thread. Text handed out by them (db_text_value,
// DbParams text copies) lives in the caller's temporary storage or in the
// PGresult; see each function.
#pragma once

#include "engine/assert.h"
#include "engine/types.h"
#include "server/database/exchange_cache_records.h"

#include <libpq-fe.h>

#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamrik {

// ---- outcomes ----

// (ok, error) of an operation; error is empty on success. queued: a write
// that went to the pipeline instead of running (success then only means it
// was queued; a failure means the queue refused it).
struct DbOutcome {
    bool ok = true;
    std::string error;
    bool queued = false;
    // A failure because the owner stopped waiting (DbState::keep_waiting),
    // not because the database refused.
    bool interrupted = false;

    static DbOutcome success() { return {}; }
    static DbOutcome failure(std::string text) { return {false, std::move(text)}; }
};

// What a read hands back: its value, or the text of its failure (the text
// the reader logged). Exactly one of the two is there; asking a failed read
// for its value is a broken invariant.
template <typename T>
class DbRead {
public:
    static DbRead success(T value) {
        DbRead read;
        read.value_.emplace(std::move(value));
        return read;
    }
    static DbRead failure(std::string error) {
        DbRead read;
        read.error_ = std::move(error);
        return read;
    }

    bool ok() const { return value_.has_value(); }
    const T& value() const {
        tamrik_assert(ok(), "value of a failed database read: %", error_);
        return *value_;
    }
    T& value() {
        tamrik_assert(ok(), "value of a failed database read: %", error_);
        return *value_;
    }
    const T* operator->() const { return &value(); }
    // Empty on success.
    const std::string& error() const { return error_; }

private:
    DbRead() = default;
    std::optional<T> value_;
    std::string error_;
};

// ---- result handle ----

// Owns one libpq result and clears it when it goes out of scope. Move-only;
// a moved-from or default handle holds nothing. Any thread (a result is a
// plain value once received).
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(PGresult* result) : result_(result) {}
    ~PgResult() { reset(); }
    PgResult(PgResult&& other) noexcept : result_(other.release()) {}
    PgResult& operator=(PgResult&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    PGresult* get() const { return result_; }
    explicit operator bool() const { return result_ != nullptr; }
    // Clears the held result and takes the new one.
    void reset(PGresult* result = nullptr) {
        if (result_ != nullptr) PQclear(result_);
        result_ = result;
    }
    // Hands the result over; the caller clears it.
    PGresult* release() {
        PGresult* result = result_;
        result_ = nullptr;
        return result;
    }

private:
    PGresult* result_ = nullptr;
};

// ---- type registries ----

// Transparent hashing so registries can be probed with a string_view.
struct DbStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The map between the classes of one family and the ids of their rows in a
// type table. A class is represented by its family's one-byte type number
// (the position of its name in the family's enum, from 1); 0 stands for the
// empty class. Filled only by the seeders (type_registry.h).
struct TypeRegistry {
    std::unordered_map<std::string, s64, DbStringHash, std::equal_to<>> by_name;
    std::unordered_map<s64, u8> by_id;
    bool loaded = false;
};

// ---- pending results ----

// One queued statement (kind 0), one pipeline sync (kind 1), the prepare
// of a statement text (kind 2) or a read (kind 3) of the main connection, in
// send order. Labels are views of the writers' literals. A prepare carries the
// labels, batch and sequence of the statement sent right after it (the one
// that first needed the text); it is not a write and is never handed to the
// retry path. A read is no write either: its answer is kept for its owner
// under its ticket (DbAsyncRead).
struct PendingResult {
    u8 kind = 0;
    u64 batch_id = 0;
    s64 sequence = 0;
    std::string_view op;
    std::string_view table;
    u64 object_id = 0;
    ExecStatusType expected_status = PGRES_EMPTY_QUERY;
    f64 sent_at = 0.0;
    s64 statement_count = 0;
    f64 batch_started = 0.0;
    // Statement entries: its own result matched the expected status. Kept so
    // that a batch that is rolled back later hands these writes back too.
    bool succeeded = false;
    // Statement entries: the prepare sent for it failed and that failure was
    // logged under this statement's labels; its skip is not logged again.
    bool failure_reported = false;
    // Statement entries handed back because the connection was lost before
    // the end of their batch was confirmed (they count as rolled back, but
    // say nothing about the statement itself).
    bool connection_lost = false;
    // Prepare entries: the statement in DbState::prepared_statements and the
    // generation of that table when the prepare was sent.
    s64 prepared_index = -1;
    u64 prepared_generation = 0;
    // Read entries: the ticket its answer is kept under.
    u64 read_ticket = 0;
};

static constexpr u8 PENDING_RESULT_STATEMENT = 0;
static constexpr u8 PENDING_RESULT_SYNC = 1;
static constexpr u8 PENDING_RESULT_PREPARE = 2;
static constexpr u8 PENDING_RESULT_READ = 3;

// ---- reads in the pipeline ----

enum class DbReadState : u8 {
    // Sent, not answered yet.
    PENDING,
    // Answered with rows: the result waits for its owner.
    DONE,
    // Refused, skipped with its batch, lost with the connection, or unknown.
    FAILED,
};

// A read sent into the pipeline (db_async_send_read, pipeline.h), from its
// send until its owner takes the answer or forgets the ticket.
struct DbAsyncRead {
    u64 ticket = 0;
    DbReadState state = DbReadState::PENDING;
    PgResult result;
};

// ---- prepared statements ----

static constexpr u8 DB_STATEMENT_UNPREPARED = 0;
// Its prepare is queued in the pipeline and unanswered.
static constexpr u8 DB_STATEMENT_PREPARING = 1;
// The connection answered its prepare with success.
static constexpr u8 DB_STATEMENT_PREPARED = 2;

// One statement text with the parameter types it is sent with, under the
// name it is (or will be) prepared as on one connection. The name is made
// from a per-connection counter, never from input.
struct DbPreparedStatement {
    std::string sql;
    std::vector<u32> types;
    std::string name;
    u8 state = DB_STATEMENT_UNPREPARED;
    // PREPARING: the batch its prepare was queued in.
    u64 preparing_batch = 0;
    // Next entry with the same text and other parameter types, or -1.
    s64 next_same_text = -1;
};

struct DbState;

// Routes one write that did not reach the database back to its retry path.
// Filled in by the persistence state; until then failed writes are dropped.
using DbRequeuePendingWriteFn = void (*)(DbState& db, const PendingResult& entry);
// Asked by a wait between two poll slices: false gives the wait up.
using DbKeepWaitingFn = bool (*)(const DbState& db);
// The writes the owner holds back for a lost connection (for its log lines).
using DbCountHeldWritesFn = s64 (*)(DbState& db);

// ---- waits and timeouts ----

// Poll slice of every wait on a connection.
static constexpr s64 DB_WAIT_SLICE_USEC = 100000;
// A connection that has received nothing for this long while a statement
// or a batch of it waits for an answer is treated as lost
// (DbState::stall_limit_seconds: the server's main connection during play,
// the generation workers' connections).
static constexpr f64 DB_STALL_LIMIT_SECONDS = 15.0;
// Limit of one connection attempt, unless the connection string sets its
// own connect_timeout.
static constexpr f64 DB_CONNECT_TIMEOUT_SECONDS = 10.0;
// libpq's rule for connect_timeout: smaller positive values count as this.
static constexpr s64 DB_CONNECT_TIMEOUT_MIN_SECONDS = 2;

// Reconnection of a lost connection (pipeline.h): the first attempt follows
// the loss at once; after each failed one the wait doubles from the first
// delay up to the largest.
static constexpr f64 DB_RECONNECT_FIRST_DELAY_SECONDS = 0.5;
static constexpr f64 DB_RECONNECT_MAX_DELAY_SECONDS = 5.0;
// While the connection stays down, one summary line per interval.
static constexpr f64 DB_DOWN_SUMMARY_INTERVAL_SECONDS = 10.0;
// Socket-ready steps of a connection attempt taken in one frame's pump.
static constexpr s64 DB_RECONNECT_POLLS_PER_PUMP = 8;

// Backends of given-up connections still waiting to be ended
// (DbReconnect::abandoned). A connection lost again and again before any
// ending is answered could otherwise grow the list without end; past this
// many the oldest is dropped with a warning (the one most likely gone by then).
static constexpr s64 DB_ABANDONED_BACKENDS_MAX = 8;

// The server process of a connection given up, until an answer on a later
// connection shows it signalled or gone.
struct DbAbandonedBackend {
    s32 pid = 0;
    // The read that ends it on the current connection (0: none sent on it).
    u64 ending = 0;
};

// The reconnection state of a connection (db_reconnect_enable). While down,
// conn is null and pipeline_active false; attempt is the connection being
// made, polled without blocking by each pump.
struct DbReconnect {
    bool enabled = false;
    // A copy of the connection string: holds secrets, never logged.
    std::string connection_string;
    f64 connect_timeout_seconds = DB_CONNECT_TIMEOUT_SECONDS;
    bool down = false;
    f64 down_since = 0.0;
    PGconn* attempt = nullptr;
    f64 attempt_started = 0.0;
    // PQconnectPoll's last answer (what the socket is waited for).
    PostgresPollingStatusType attempt_polling = PGRES_POLLING_WRITING;
    f64 next_attempt_at = 0.0;
    f64 next_delay = DB_RECONNECT_FIRST_DELAY_SECONDS;
    s64 failed_attempts = 0;
    // Redacted text of the last failure.
    std::string last_error;
    f64 last_summary_at = 0.0;
    // The server processes of the connections given up, oldest first: every
    // new connection ends them first, so that a silent backend that comes
    // back cannot commit writes that were handed back and are sent again. An
    // entry stays until the answer to its ending arrives; an ending lost with
    // its connection is sent again on the next one.
    std::array<DbAbandonedBackend, DB_ABANDONED_BACKENDS_MAX> abandoned{};
    s64 abandoned_count = 0;
};

// ---- connection record ----

struct DbState {
    PGconn* conn = nullptr;
    bool pipeline_active = false;
    bool in_frame_flush = false;
    s64 open_batch_statements = 0;
    bool batch_aborted = false;
    std::vector<PendingResult> pending_results;
    s64 pending_head = 0;
    u64 next_batch_id = 1;
    u64 open_batch_id = 0;
    f64 open_batch_started = 0.0;
    bool output_backpressure = false;
    f64 output_backpressure_started = 0.0;
    u32 owner_thread = 0;
    bool owner_known = false;
    // Prepare entries queued and not yet answered (not counted by
    // db_async_unresolved) and those of the open batch.
    s64 unresolved_prepares = 0;
    s64 open_batch_prepares = 0;
    // When the connection last showed that it answers: a byte received, or
    // the moment it was given work while it had none outstanding. The stall
    // limit is counted from here.
    f64 last_answer_at = 0.0;

    // Reads sent into the pipeline whose owner has not taken the answer yet,
    // in send order; tickets are never reused.
    std::vector<DbAsyncRead> async_reads;
    u64 next_read_ticket = 1;

    // The statements this connection knows by name (db_prepared_statement).
    // Emptied by db_forget_prepared_statements; generation counts those
    // forgets, so an answer to a prepare sent before one is ignored.
    std::vector<DbPreparedStatement> prepared_statements;
    std::unordered_map<std::string, s64, DbStringHash, std::equal_to<>> prepared_by_text;
    u64 prepared_generation = 0;
    // Names are never reused on one connection, not even after a forget.
    u64 next_statement_number = 1;

    TypeRegistry entity_registry;
    TypeRegistry block_registry;
    TypeRegistry item_registry;
    TypeRegistry task_registry;

    // The exchange caches (exchange_caches.h): filled at start-up, then kept
    // in step by the order and transaction writers while the flag is set.
    DbExchangeCache<Cached_Bid_Order> bid_order_cache;
    DbExchangeCache<Cached_Ask_Order> ask_order_cache;
    DbExchangeCache<Cached_Transaction> transaction_cache;
    bool exchange_caches_loaded = false;

    std::vector<u64> task_dirty_ids;
    std::vector<u64> stockpile_dirty_ids;
    std::vector<u64> entity_dirty_ids;
    std::vector<u64> item_dirty_ids;
    std::vector<u64> block_dirty_ids;
    std::mutex persistence_mutex;

    DbRequeuePendingWriteFn requeue_pending_write = nullptr;
    DbCountHeldWritesFn count_held_writes = nullptr;
    // Null: waits have no limit.
    DbKeepWaitingFn keep_waiting = nullptr;
    // A connection with work outstanding that has received nothing for this
    // long is given up as lost; 0 (the default): never. Owners set
    // DB_STALL_LIMIT_SECONDS once long statements are behind them (start-up's
    // migrations may run quietly for longer); tests shorten it.
    f64 stall_limit_seconds = 0.0;
    // A wait ended because keep_waiting refused, and the connection was given
    // up with it. Kept until a connection is adopted, so a read failing after
    // that is known as given up even when keep_waiting agrees again (the
    // server's waits refuse between the stop request and shutdown's deadline).
    bool wait_given_up = false;
    DbReconnect reconnect;
};

// The connection is lost and being made again (db_reconnect_enable).
inline bool db_connection_down(const DbState& db) { return db.reconnect.down; }
// A database is in use: connected, or lost and being made again.
inline bool db_in_service(const DbState& db) { return db.conn != nullptr || db.reconnect.down; }
// Writes go through frame batches: the pipeline runs, or the connection is
// down and its writes wait for the flush after the reconnect.
inline bool db_batched_writes(const DbState& db) { return db.pipeline_active || db.reconnect.down; }
// True while the owner still waits (no keep_waiting, or it says so).
inline bool db_keep_waiting(const DbState& db) { return db.keep_waiting == nullptr || db.keep_waiting(db); }

// ---- connection ----

// Opens the connection described by the libpq connection string, waiting at
// most its connect timeout (db_connect_timeout_seconds) and only while
// keep_waiting agrees (a refusal of it ends with interrupted set). The
// string is never logged, and the error names no part of it. The new
// connection knows no prepared statement. quiet: no start line and no error
// line (the caller reports).
DbOutcome db_connect(DbState& db, const char* connection_string, bool quiet = false);

// The connect timeout of a connection string: its connect_timeout (libpq's
// rules: 0 or less waits without limit, as -1 here; below 2 counts as 2),
// otherwise DB_CONNECT_TIMEOUT_SECONDS. A string libpq cannot parse gives
// the default.
f64 db_connect_timeout_seconds(const char* connection_string);

// libpq's message about a connection string, safe to log: when libpq cannot
// parse the string every quoted fragment of its message (which may echo the
// string, password included) becomes "..."; otherwise every occurrence of the
// string's password and of the whole string is replaced. Line ends are
// trimmed.
std::string db_redacted_connection_error(const char* connection_string, std::string_view message);

// Starts a connection without blocking (besides a host name lookup) and
// drives it: each step polls the socket for at most wait_usec and moves the
// attempt on. Used by db_connect and by the reconnection (pipeline.h).
enum class DbConnectStep : u8 { PENDING, OK, FAILED };
DbConnectStep db_connect_poll(PGconn* conn, PostgresPollingStatusType& polling, s64 wait_usec);
// Makes a connection that finished connecting the connection of db (which has
// none): notices dropped, no statement prepared on it yet.
void db_adopt_connection(DbState& db, PGconn* conn);

// Ends the pipeline if it is active (final drain), closes the connection and
// resets every connection, batch and pending-result field, the prepared
// statements and the dirty queues, and clears exchange_caches_loaded.
// next_batch_id, the registry tables and the caches' entries stay.
void db_disconnect(DbState& db);

// ---- prepared statements ----

// Forgets every statement this connection has prepared, so each is prepared
// again (under a new name) on its next use: for a new connection, and after
// the schema was rebuilt under a live one. The server keeps the old ones
// until the connection closes. Owner thread of the connection only.
void db_forget_prepared_statements(DbState& db);

// The entry of a statement text sent with these parameter types (made, not
// yet prepared, on first sight; no allocation once it exists). The index
// stays valid until the next forget.
s64 db_prepared_statement(DbState& db, const char* sql, s32 count, const u32* types);

// ---- statement logging and checks ----

// Start line (very verbose only) and the start time in monotonic seconds.
f64 db_log_begin(std::string_view op, std::string_view table, std::string_view sql, std::string_view params);
// Timing line (verbose only). rows < 0: the statement returns no rows.
void db_log_finish(std::string_view op, std::string_view table, f64 start, s64 rows, std::string_view detail);

// "%.% failed: %" with PQresultErrorMessage, or "%.% failed: no PGresult".
std::string db_error_message(const PGresult* result, std::string_view op, std::string_view table);

// Checks a synchronous result. Does not clear it. A failure is logged as one
// error line whose whole text is the error.
DbOutcome db_result_ok(const PGresult* result, ExecStatusType expected, std::string_view op,
                       std::string_view table);

// The first min(count, size) bytes as lowercase hex pairs separated by one
// space, then " ..." when bytes were left out.
std::string db_hex_preview(std::string_view bytes, s64 count);

// Next id after the largest stored one, from row 0 of a text column. Fails
// (with a text naming the column) for a missing column or row, a value that
// is not a non-negative integer, and a value with no successor.
DbRead<s64> parse_next(const PGresult* result, const char* column);

// ---- result values ----

// The raw bytes of a field; empty for NULL. A view into the result: valid
// until the result is cleared.
std::string_view db_text_value(const PGresult* result, s32 row, s32 column);

// Binary field decoders (big-endian on the wire). A NULL or wrongly sized
// field gives 0 / false.
s64 db_binary_int8(const PGresult* result, s32 row, s32 column);
s32 db_binary_int4(const PGresult* result, s32 row, s32 column);
f32 db_binary_float4(const PGresult* result, s32 row, s32 column);
f64 db_binary_float8(const PGresult* result, s32 row, s32 column);
bool db_binary_bool(const PGresult* result, s32 row, s32 column);
// Microseconds since 2000-01-01T00:00:00Z.
s64 db_binary_timestamptz(const PGresult* result, s32 row, s32 column);

// ---- parameters ----

static constexpr u32 DB_OID_INT8 = 20;
static constexpr u32 DB_OID_FLOAT4 = 700;
static constexpr u32 DB_OID_FLOAT8 = 701;
static constexpr s32 DB_FORMAT_TEXT = 0;
static constexpr s32 DB_FORMAT_BINARY = 1;

// Checks a parameter set before it is sent; a broken set stops the process.
void db_assert_params_valid(std::string_view label, s32 count, const char* const* values, const s32* lengths,
                            const s32* formats);

// The same checks as a plain test (for callers that build the label only
// when a check fails).
bool db_params_valid(s32 count, const char* const* values, const s32* lengths, const s32* formats);

// True when very-verbose-only lines of the calling thread are written; hot
// paths test it before building such a line.
bool db_very_verbose_enabled();

// An unsigned 64-bit value that a column stores as signed; it must be below
// 2^63 (a larger one is a broken invariant).
s64 db_checked_signed(u64 value);

// Writes the 8 big-endian bytes of value.
void db_encode_int8(char out[8], s64 value);

// The four parallel parameter arrays of one statement, filled in placeholder
// order. Integers live inside the set; text values are zero-terminated copies
// in the calling thread's temporary storage (valid until its reset), so the
// set allocates nothing from the heap.
template <s32 N>
struct DbParams {
    u32 types[N] = {};
    const char* values[N] = {};
    s32 lengths[N] = {};
    s32 formats[N] = {};
    char int8_bytes[N][8] = {};
    s32 count = 0;

    void add_int8(s64 value) {
        s32 i = take();
        db_encode_int8(int8_bytes[i], value);
        set(i, DB_OID_INT8, int8_bytes[i], 8, DB_FORMAT_BINARY);
    }
    void add_id(u64 value) { add_int8(db_checked_signed(value)); }
    // oid: DB_OID_FLOAT4, DB_OID_FLOAT8 or 0.
    void add_float(f64 value, u32 oid = 0);
    void add_bool(bool value) { add_text_constant(value ? "true" : "false"); }
    void add_text(std::string_view text);
    void add_json(std::string_view text) { add_text(text); }
    // SQL NULL with the statement's type and format for this placeholder.
    void add_null(u32 oid, s32 format) {
        s32 i = take();
        set(i, oid, nullptr, 0, format);
    }

private:
    s32 take();
    void set(s32 i, u32 oid, const char* value, s32 length, s32 format) {
        types[i] = oid;
        values[i] = value;
        lengths[i] = length;
        formats[i] = format;
    }
    void add_text_constant(const char* text);
};

namespace db_detail {
const char* float_text_copy(f64 value, s32* length);
const char* text_copy(std::string_view text, s32* length);
[[noreturn]] void params_overflow(s32 capacity);
}  // namespace db_detail

template <s32 N>
s32 DbParams<N>::take() {
    if (count >= N) db_detail::params_overflow(N);
    return count++;
}

template <s32 N>
void DbParams<N>::add_float(f64 value, u32 oid) {
    s32 i = take();
    s32 length = 0;
    const char* text = db_detail::float_text_copy(value, &length);
    set(i, oid, text, length, DB_FORMAT_TEXT);
}

template <s32 N>
void DbParams<N>::add_text(std::string_view text) {
    s32 i = take();
    s32 length = 0;
    const char* copy = db_detail::text_copy(text, &length);
    set(i, 0, copy, length, DB_FORMAT_TEXT);
}

template <s32 N>
void DbParams<N>::add_text_constant(const char* text) {
    s32 i = take();
    set(i, 0, text, static_cast<s32>(std::char_traits<char>::length(text)), DB_FORMAT_TEXT);
}

// ---- synchronous statements ----

// The libpq calls of a synchronous statement, sent and then waited for in
// poll slices (see Waits above): the result as PQexec and friends would give
// it (the last one, or the first error). Null when there is no connection,
// the send failed, the owner stopped waiting or the connection stayed silent
// for the stall limit; a connection given up halfway is closed then
// (db_connection_lost, pipeline.h; a connection without reconnection logs
// one warning for a stall). Pipeline off.
PgResult db_wait_exec(DbState& db, const char* sql);
PgResult db_wait_exec_params(DbState& db, const char* sql, s32 count, const u32* types, const char* const* values,
                             const s32* lengths, const s32* formats, s32 result_format);
PgResult db_wait_prepare(DbState& db, const char* name, const char* sql, s32 count, const u32* types);
PgResult db_wait_exec_prepared(DbState& db, const char* name, s32 count, const char* const* values,
                               const s32* lengths, const s32* formats, s32 result_format);

// Why a silent connection was given up: "the database gave no answer for % s".
std::string db_stall_reason(const DbState& db);

// The error of a statement that found no connection: "%.% failed: no
// database connection" (not logged: the lost connection was).
std::string db_no_connection_error(std::string_view op, std::string_view table);

// Runs one parameterised statement synchronously (connection not in
// pipeline mode; the wait as db_wait_exec_params), unnamed, checks it
// against expected and logs it. Without a connection it fails at once with
// db_no_connection_error and logs nothing. The
// result is cleared unless keep is given, which then holds it (and holds
// nothing on failure). Reads use it; writes go through
// db_send_or_exec_params.
DbOutcome db_exec_params(DbState& db, std::string_view op, std::string_view table, const char* sql, s32 count,
                         const u32* types, const char* const* values, const s32* lengths, const s32* formats,
                         s32 result_format, ExecStatusType expected, PgResult* keep = nullptr);

template <s32 N>
DbOutcome db_exec_params(DbState& db, std::string_view op, std::string_view table, const char* sql,
                         const DbParams<N>& params, s32 result_format, ExecStatusType expected,
                         PgResult* keep = nullptr) {
    return db_exec_params(db, op, table, sql, params.count, params.types, params.values, params.lengths,
                          params.formats, result_format, expected, keep);
}

// Name of a libpq status ("PGRES_COMMAND_OK", ...).
std::string_view db_status_name(ExecStatusType status);

// Monotonic seconds (the clock of every db timing and pending-result stamp).
f64 db_now_seconds();

}  // namespace tamrik
