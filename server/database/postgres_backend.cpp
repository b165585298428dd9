/*
 * Wraps libpq for the server's database layer: connecting through a bounded, interruptible poll
 * loop, tearing connection state down, naming prepared statements, logging each statement's start
 * and finish, checking result statuses, decoding binary result fields and validating parameters.
 * Synchronous statements go through the db_wait_* senders, which all end in one wait loop that
 * drains results, watches for stalls and for the owner giving up, and reports a lost connection
 * through db_connection_lost. db_exec_params chains these steps: validate the parameters, log the
 * start, send and wait, check the status, log the finish. The binary decoders return zero or false
 * for a NULL or wrongly sized field instead of failing.
 */
#include "server/database/postgres_backend.h"

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/float_text.h"
#include "server/database/libpq_compat.h"
#include "server/database/pipeline.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>

namespace tamrik {

namespace {

// libpq prints server notices (such as "relation already exists, skipping"
// from IF NOT EXISTS) to stderr by default; the server's console belongs to
// its logger, so they are dropped.
void db_ignore_notice(void*, const char*) {}

// Folds the bytes big-endian: bytes 01 02 with size 2 give 0x0102 = 258.
u64 read_be(const char* bytes, int size) {
    u64 value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<u8>(bytes[i]);
    return value;
}

// Returns null for a missing column (-1 from PQfnumber), a negative row, a NULL field, or a length
// other than size. For example, an int4 field read as int8 has length 4, so the call returns null.
const char* field_bytes(const PGresult* result, s32 row, s32 column, int size) {
    if (result == nullptr || column < 0 || row < 0) return nullptr;
    if (PQgetisnull(result, row, column)) return nullptr;
    if (PQgetlength(result, row, column) != size) return nullptr;
    return PQgetvalue(result, row, column);
}

}  // namespace

// The steady clock has no fixed epoch, so only differences between two readings mean anything.
f64 db_now_seconds() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<f64>(now).count();
}

std::string_view db_status_name(ExecStatusType status) { return PQresStatus(status); }

// ---- connection ----

namespace {

// The next search starts after the inserted text, so a replacement that contains what is not
// matched again. An empty what returns at once, because it would match at every position.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// Every quoted fragment of a parse error may be a piece of the string libpq
// could not parse; only one-character syntax tokens such as "=" stay.
std::string hide_quoted_fragments(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        // The message 'missing "=" after "abc"' becomes 'missing "=" after "..."'. An unclosed
        // quote hides everything after it, and the scan stops there.
        const std::size_t close = text.find('"', i + 1);
        const std::size_t length = close == std::string_view::npos ? std::string_view::npos : close - i - 1;
        // A one-character fragment is kept whole: quote, character, quote, which is three
        // characters from i.
        if (length == 1) {
            out.append(text.substr(i, 3));
        } else {
            out += "\"...\"";
        }
        if (close == std::string_view::npos) break;
        i = close + 1;
    }
    return out;
}

// libpq error messages end in a newline; trailing newlines, carriage returns and spaces are cut
// before the message is logged.
std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

constexpr const char* CONNECT_NULL_ERROR = "PQconnectdb returned null.";
constexpr const char* CONNECT_TIMEOUT_ERROR = "timeout expired";

}  // namespace

// Returns seconds to wait, or -1 for no limit. When the string does not parse or has no usable
// connect_timeout, the default applies.
f64 db_connect_timeout_seconds(const char* connection_string) {
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection_string, &parse_error);
    // Only success matters here; the parse error text is freed unread.
    if (parse_error != nullptr) PQfreemem(parse_error);
    if (options == nullptr) return DB_CONNECT_TIMEOUT_SECONDS;
    f64 timeout = DB_CONNECT_TIMEOUT_SECONDS;
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (std::strcmp(option->keyword, "connect_timeout") != 0 || option->val == nullptr) continue;
        std::string_view text(option->val);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        s64 seconds = 0;
        auto parsed = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // libpq refuses such a value itself; the default then bounds the wait.
        if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) break;
        // A zero or negative connect_timeout means no limit, so db_connect skips its timeout
        // check.
        if (seconds <= 0) {
            timeout = -1.0;
        } else {
            // A positive value below DB_CONNECT_TIMEOUT_MIN_SECONDS is raised to that minimum.
            timeout = static_cast<f64>(std::max(seconds, DB_CONNECT_TIMEOUT_MIN_SECONDS));
        }
    }
    PQconninfoFree(options);
    return timeout;
}

std::string db_redacted_connection_error(const char* connection_string, std::string_view message) {
    std::string text = trimmed(message);
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection_string, &parse_error);
    if (parse_error != nullptr) PQfreemem(parse_error);
    // When the string does not parse, the password cannot be located, so every quoted fragment is
    // hidden instead.
    if (options == nullptr) return hide_quoted_fragments(text);
    // The whole string is replaced first: if the password were masked first, the message would no
    // longer contain the full string to match.
    if (connection_string != nullptr) replace_all(text, connection_string, "***");
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr) {
            replace_all(text, option->val, "***");
        }
    }
    PQconninfoFree(options);
    return text;
}

// Waits up to wait_usec for the socket to be ready in the direction libpq last asked for, then
// advances the connect one step.
DbConnectStep db_connect_poll(PGconn* conn, PostgresPollingStatusType& polling, s64 wait_usec) {
    if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) return DbConnectStep::FAILED;
    const DbSocketPollResult ready = db_socket_poll(PQsocket(conn), polling == PGRES_POLLING_READING,
                                                    polling == PGRES_POLLING_WRITING,
                                                    db_current_time_usec() + wait_usec);
    // Without a ready socket PQconnectPoll would take a connect still under
    // way for a finished one.
    if (ready.status == 0) return DbConnectStep::PENDING;
    polling = PQconnectPoll(conn);
    if (polling == PGRES_POLLING_OK) return DbConnectStep::OK;
    if (polling == PGRES_POLLING_FAILED) return DbConnectStep::FAILED;
    return DbConnectStep::PENDING;
}

// Takes over an established connection: clears the given-up flag, silences notices, and drops
// prepared statements recorded on any earlier connection.
void db_adopt_connection(DbState& db, PGconn* conn) {
    db.conn = conn;
    db.wait_given_up = false;
    PQsetNoticeProcessor(db.conn, db_ignore_notice, nullptr);
    db_forget_prepared_statements(db);
    // Names need only be unique on one connection.
    db.next_statement_number = 1;
}

DbOutcome db_connect(DbState& db, const char* connection_string, bool quiet) {
    // Cleared before connecting so that no statement name from an old connection is assumed to
    // exist on the new one.
    db_forget_prepared_statements(db);
    db.next_statement_number = 1;
    f64 start = db_log_begin("connect", "postgres", "PQconnectdb", "");
    if (!quiet) log_info(LOG_TOPIC_DATABASE, "Database connection starting.");
    const f64 timeout = db_connect_timeout_seconds(connection_string);
    PGconn* conn = PQconnectStart(connection_string);
    // libpq's asynchronous connect starts as if polling had returned PGRES_POLLING_WRITING.
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    std::string reason;
    bool interrupted = false;
    if (conn == nullptr) {
        reason = CONNECT_NULL_ERROR;
    } else {
        for (;;) {
            const DbConnectStep step = db_connect_poll(conn, polling, DB_WAIT_SLICE_USEC);
            if (step == DbConnectStep::OK) break;
            if (step == DbConnectStep::FAILED) {
                reason = db_redacted_connection_error(connection_string, PQerrorMessage(conn));
                break;
            }
            // Elapsed time is measured from start, the time db_log_begin returned. A timeout of -1
            // never triggers here.
            if (timeout >= 0.0 && db_now_seconds() - start >= timeout) {
                reason = CONNECT_TIMEOUT_ERROR;
                break;
            }
            // The owner is asked after every wait slice whether to go on, so a connect attempt can
            // be abandoned between slices.
            if (!db_keep_waiting(db)) {
                interrupted = true;
                break;
            }
        }
    }
    if (interrupted) {
        // conn is non-null here: interrupted is set only inside the poll loop, which runs only for
        // a non-null conn.
        PQfinish(conn);
        if (!quiet) log_info(LOG_TOPIC_DATABASE, "Database connection attempt stopped: its owner stopped waiting.");
        DbOutcome outcome = DbOutcome::failure("Connection to database stopped: its owner stopped waiting.");
        outcome.interrupted = true;
        return outcome;
    }
    if (!reason.empty()) {
        if (conn != nullptr) PQfinish(conn);
        std::string error = "Connection to database failed: " + reason;
        if (!quiet) log_error(LOG_TOPIC_DATABASE, "%", error);
        return DbOutcome::failure(std::move(error));
    }
    db_adopt_connection(db, conn);
    db_log_finish("connect", "postgres", start, -1, "");
    return DbOutcome::success();
}

// Shuts down the pipeline first, while the connection is still open, then finishes both
// connections and returns every piece of per-connection state to its empty value.
void db_disconnect(DbState& db) {
    if (db.conn != nullptr && db.pipeline_active) (void)db_async_shutdown(db);
    if (db.reconnect.abandoned_count > 0) {
        log_warning(LOG_TOPIC_DATABASE,
                    "% backends of database connections given up were not confirmed ended; one that resumes may "
                    "still commit its last batch.",
                    db.reconnect.abandoned_count);
    }
    if (db.conn != nullptr) {
        PQfinish(db.conn);
        db.conn = nullptr;
    }
    // A pending reconnect attempt is finished before DbReconnect is reset, so its connection is
    // not simply dropped.
    if (db.reconnect.attempt != nullptr) PQfinish(db.reconnect.attempt);
    db.reconnect = DbReconnect{};
    db.pipeline_active = false;
    db.in_frame_flush = false;
    db.open_batch_statements = 0;
    db.batch_aborted = false;
    db.pending_results.clear();
    db.pending_results.shrink_to_fit();
    db.pending_head = 0;
    db.open_batch_id = 0;
    db.open_batch_started = 0.0;
    db.output_backpressure = false;
    db.output_backpressure_started = 0.0;
    db.owner_thread = 0;
    db.owner_known = false;
    db.unresolved_prepares = 0;
    db.open_batch_prepares = 0;
    db.async_reads.clear();
    db_forget_prepared_statements(db);
    {
        // The dirty id sets are cleared while persistence_mutex is held.
        std::lock_guard lock(db.persistence_mutex);
        db.task_dirty_ids.clear();
        db.stockpile_dirty_ids.clear();
        db.entity_dirty_ids.clear();
        db.item_dirty_ids.clear();
        db.block_dirty_ids.clear();
    }
    db.entity_registry.loaded = false;
    db.block_registry.loaded = false;
    db.item_registry.loaded = false;
    db.task_registry.loaded = false;
    db.exchange_caches_loaded = false;
}

// ---- prepared statements ----

void db_forget_prepared_statements(DbState& db) {
    // Empties both lookups and bumps prepared_generation, so a stored generation that differs
    // marks indexes from before the clear.
    db.prepared_statements.clear();
    db.prepared_by_text.clear();
    db.prepared_generation += 1;
}

// Returns the index of the entry for this SQL text and parameter types, creating it if needed.
// Entries with the same text form a chain through next_same_text, starting from prepared_by_text.
// Nothing is sent to the server here.
s64 db_prepared_statement(DbState& db, const char* sql, s32 count, const u32* types) {
    std::string_view text(sql);
    auto same_types = [&](const DbPreparedStatement& statement) {
        return statement.types.size() == static_cast<std::size_t>(count) &&
               (count == 0 || std::equal(types, types + count, statement.types.begin()));
    };
    s64 last = -1;
    auto found = db.prepared_by_text.find(text);
    if (found != db.prepared_by_text.end()) {
        // Walks the chain for this text; last ends on the tail, so a new type list can be linked
        // after it.
        for (s64 i = found->second; i >= 0; i = db.prepared_statements[static_cast<std::size_t>(i)].next_same_text) {
            if (same_types(db.prepared_statements[static_cast<std::size_t>(i)])) return i;
            last = i;
        }
    }
    DbPreparedStatement statement;
    statement.sql = std::string(text);
    if (count > 0) statement.types.assign(types, types + count);
    // Names come from a per-connection counter, so the first statement after a connect is
    // tamrik_s1.
    statement.name = sprint("tamrik_s%", db.next_statement_number);
    db.next_statement_number += 1;
    s64 index = static_cast<s64>(db.prepared_statements.size());
    db.prepared_statements.push_back(std::move(statement));
    // A new type list for known text joins the existing chain; new text gets its own map entry as
    // a chain head.
    if (last >= 0) {
        db.prepared_statements[static_cast<std::size_t>(last)].next_same_text = index;
    } else {
        db.prepared_by_text.emplace(std::string(text), index);
    }
    return index;
}

// ---- logging and checks ----

f64 db_log_begin(std::string_view op, std::string_view table, std::string_view sql, std::string_view params) {
    // Nothing is logged below very verbose level, but the start time is still returned for
    // db_log_finish.
    if (db_very_verbose_enabled()) {
        // The blocks upsert is the longest statement and the most frequent;
        // its text would drown the log, so only its length is shown.
        if (op == "upsert" && table == "blocks") {
            if (params.empty()) {
                log_very_verbose(LOG_TOPIC_DATABASE, "%.% sql_len=%", op, table, sql.size());
            } else {
                log_very_verbose(LOG_TOPIC_DATABASE, "%.% sql_len=% params=%", op, table, sql.size(), params);
            }
        } else if (params.empty()) {
            log_very_verbose(LOG_TOPIC_DATABASE, "%.% sql=\"%\"", op, table, sql);
        } else {
            log_very_verbose(LOG_TOPIC_DATABASE, "%.% sql=\"%\" params=%", op, table, sql, params);
        }
    }
    return db_now_seconds();
}

namespace {
// Milliseconds with exactly three digits after the point.
std::string millis3(f64 ms) {
    char buffer[64];
    // Fixed format with three decimals: 1.23456 ms becomes "1.235".
    auto r = std::to_chars(buffer, buffer + sizeof buffer, ms, std::chars_format::fixed, 3);
    return std::string(buffer, r.ptr);
}
}  // namespace

// rows -1 leaves the row count out; an empty detail leaves the trailing field out.
void db_log_finish(std::string_view op, std::string_view table, f64 start, s64 rows, std::string_view detail) {
    std::string ms = millis3((db_now_seconds() - start) * 1000.0);
    if (rows >= 0 && !detail.empty()) {
        log_verbose(LOG_TOPIC_DATABASE, "%.% ok rows=% %ms %", op, table, rows, ms, detail);
    } else if (rows >= 0) {
        log_verbose(LOG_TOPIC_DATABASE, "%.% ok rows=% %ms", op, table, rows, ms);
    } else if (!detail.empty()) {
        log_verbose(LOG_TOPIC_DATABASE, "%.% ok %ms %", op, table, ms, detail);
    } else {
        log_verbose(LOG_TOPIC_DATABASE, "%.% ok %ms", op, table, ms);
    }
}

std::string db_error_message(const PGresult* result, std::string_view op, std::string_view table) {
    std::string text;
    text.append(op).append(".").append(table);
    if (result == nullptr) {
        text.append(" failed: no PGresult");
    } else {
        // libpq's error message is appended as it is, including its trailing newline.
        text.append(" failed: ").append(PQresultErrorMessage(result));
    }
    return text;
}

DbOutcome db_result_ok(const PGresult* result, ExecStatusType expected, std::string_view op,
                       std::string_view table) {
    // Anything but the expected status, including a null result, is logged at error level and
    // returned as a failure.
    if (result != nullptr && PQresultStatus(result) == expected) return DbOutcome::success();
    std::string error = db_error_message(result, op, table);
    log_error(LOG_TOPIC_DATABASE, "%", error);
    return DbOutcome::failure(std::move(error));
}

std::string db_hex_preview(std::string_view bytes, s64 count) {
    static constexpr char digits[] = "0123456789abcdef";
    // count 2 on bytes 01 ab ff gives "01 ab ...". The reserve covers three characters per byte
    // plus the " ..." marker.
    std::size_t take = count <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(count), bytes.size());
    std::string out;
    out.reserve(take * 3 + 4);
    for (std::size_t i = 0; i < take; ++i) {
        if (i > 0) out += ' ';
        u8 b = static_cast<u8>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    if (take < bytes.size()) out += " ...";
    return out;
}

// Reads a non-negative integer from the text of row 0 in the named column and returns it plus one.
// " 41" gives 42; a NULL, empty or non-numeric field fails.
DbRead<s64> parse_next(const PGresult* result, const char* column) {
    auto invalid = [column] { return DbRead<s64>::failure(sprint("invalid id watermark in column %", column)); };
    if (result == nullptr) return invalid();
    int col = PQfnumber(result, column);
    if (col < 0 || PQntuples(result) < 1) return invalid();
    std::string_view text = db_text_value(result, 0, col);
    std::size_t i = 0;
    // Leading whitespace is skipped; trailing characters after the digits are ignored.
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool any = false;
    bool overflow = false;
    u64 value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any = true;
        u64 digit = static_cast<u64>(text[i] - '0');
        // This check keeps value*10+digit at or below s64 max. With value 922337203685477580,
        // digit 7 still fits (it gives max itself), but digit 8 sets overflow.
        if (value > (static_cast<u64>(std::numeric_limits<s64>::max()) - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
    }
    if (!any || overflow) return invalid();
    // "-0" is accepted as zero, and so returns 1.
    if (negative && value != 0) return invalid();
    // A value equal to s64 max is refused, because adding one would overflow.
    if (value >= static_cast<u64>(std::numeric_limits<s64>::max())) return invalid();
    return DbRead<s64>::success(static_cast<s64>(value) + 1);
}

// ---- result values ----

std::string_view db_text_value(const PGresult* result, s32 row, s32 column) {
    // The view points into the PGresult, so it is valid only while that result is alive. A NULL
    // field gives an empty view.
    if (result == nullptr || PQgetisnull(result, row, column)) return {};
    const char* value = PQgetvalue(result, row, column);
    if (value == nullptr) return {};
    return std::string_view(value, static_cast<std::size_t>(PQgetlength(result, row, column)));
}

s64 db_binary_int8(const PGresult* result, s32 row, s32 column) {
    const char* bytes = field_bytes(result, row, column, 8);
    // The big-endian bytes are reinterpreted as signed, so ff ff ff ff ff ff ff ff reads as -1.
    return bytes ? static_cast<s64>(read_be(bytes, 8)) : 0;
}

s32 db_binary_int4(const PGresult* result, s32 row, s32 column) {
    const char* bytes = field_bytes(result, row, column, 4);
    // Going through u32 keeps the sign: bytes ff ff ff ff give -1.
    return bytes ? static_cast<s32>(static_cast<u32>(read_be(bytes, 4))) : 0;
}

f32 db_binary_float4(const PGresult* result, s32 row, s32 column) {
    const char* bytes = field_bytes(result, row, column, 4);
    // The big-endian bits are reinterpreted as an IEEE float, not converted from an integer.
    return bytes ? std::bit_cast<f32>(static_cast<u32>(read_be(bytes, 4))) : 0.0f;
}

f64 db_binary_float8(const PGresult* result, s32 row, s32 column) {
    const char* bytes = field_bytes(result, row, column, 8);
    return bytes ? std::bit_cast<f64>(read_be(bytes, 8)) : 0.0;
}

bool db_binary_bool(const PGresult* result, s32 row, s32 column) {
    const char* bytes = field_bytes(result, row, column, 1);
    // A one-byte field; any nonzero byte counts as true.
    return bytes != nullptr && bytes[0] != 0;
}

// Returns the field's raw 8-byte integer, with no conversion.
s64 db_binary_timestamptz(const PGresult* result, s32 row, s32 column) { return db_binary_int8(result, row, column); }

// ---- parameters ----

void db_assert_params_valid(std::string_view label, s32 count, const char* const* values, const s32* lengths,
                            const s32* formats) {
    for (s32 i = 0; i < count; ++i) {
        const char* v = values[i];
        s32 n = lengths[i];
        s32 f = formats[i];
        tamrik_assert(n >= 0, "% param % has negative length %", label, i, n);
        if (n > 0) {
            tamrik_assert(v != nullptr, "% param % has length % but null value", label, i, n);
        } else if (v == nullptr) {
            tamrik_assert(n == 0, "% param % has null value with non-zero length %", label, i, n);
        }
        // Every non-empty binary parameter must be exactly 8 bytes.
        if (f != 0 && n > 0) {
            tamrik_assert(n == 8, "% binary param % length % != size_of(s64)", label, i, n);
        }
    }
}

// The quick form of db_assert_params_valid: no messages, first violation returns false.
bool db_params_valid(s32 count, const char* const* values, const s32* lengths, const s32* formats) {
    for (s32 i = 0; i < count; ++i) {
        s32 n = lengths[i];
        if (n < 0) return false;
        if (n > 0 && values[i] == nullptr) return false;
        if (formats[i] != 0 && n > 0 && n != 8) return false;
    }
    return true;
}

bool db_very_verbose_enabled() { return context().log_level == Log_Level::VERY_VERBOSE; }

s64 db_checked_signed(u64 value) {
    // Values of 2^63 and above would turn negative in a signed column, so they are refused.
    tamrik_assert(value < (u64{1} << 63), "unsigned value % does not fit a signed 64-bit column", value);
    return static_cast<s64>(value);
}

// Writes big-endian, most significant byte first: 258 becomes 00 00 00 00 00 00 01 02.
void db_encode_int8(char out[8], s64 value) {
    u64 bits = static_cast<u64>(value);
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(bits & 0xFF);
        bits >>= 8;
    }
}

namespace db_detail {

const char* float_text_copy(f64 value, s32* length) {
    // The buffer comes from talloc, sized for the longest float text plus a terminating NUL.
    char* out = static_cast<char*>(talloc(FLOAT_TEXT_MAX_LENGTH + 1, 1));
    std::size_t n = float_text_write(out, value);
    out[n] = '\0';
    *length = static_cast<s32>(n);
    return out;
}

const char* text_copy(std::string_view text, s32* length) {
    // libpq takes lengths as int, so longer text is refused before the narrowing cast.
    tamrik_assert(text.size() <= static_cast<std::size_t>(INT_MAX), "text parameter of % bytes is too long",
                  text.size());
    *length = static_cast<s32>(text.size());
    return temp_copy(text).data();
}

void params_overflow(s32 capacity) {
    tamrik_assert(false, "statement parameter set holds at most % parameters", capacity);
    // The assert above reports the overflow; execution never continues past it.
    __builtin_unreachable();
}

}  // namespace db_detail

// ---- synchronous statements ----

namespace {

// PGRES_NONFATAL_ERROR counts as an error here too.
bool is_error_status(ExecStatusType status) {
    return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR;
}

// Waits for every result of the statement just sent (or for the send's
// failure, sent == 0): the last result, or the first error among them.
PgResult wait_for_results(DbState& db, int sent) {
    // A zero from the send means the statement never left; only a connection that is now bad is
    // reported as lost.
    if (sent == 0) {
        if (PQstatus(db.conn) == CONNECTION_BAD) db_connection_lost(db, PQerrorMessage(db.conn));
        return {};
    }
    PgResult kept;
    f64 last_heard = db_now_seconds();
    for (;;) {
        // PQflush returns 1 while output remains unsent; the poll below also waits for writability
        // only in that case.
        const int flushed = PQflush(db.conn);
        if (flushed < 0 || PQconsumeInput(db.conn) == 0) {
            db_connection_lost(db, PQerrorMessage(db.conn));
            return {};
        }
        // Drains every result available without blocking; a null result marks the end of the
        // statement's results.
        while (PQisBusy(db.conn) == 0) {
            PGresult* result = PQgetResult(db.conn);
            if (result == nullptr) return kept;
            // Once an error result is kept, later results are discarded, so the first error wins
            // over a final success.
            if (kept && is_error_status(PQresultStatus(kept.get()))) {
                PQclear(result);
            } else {
                kept.reset(result);
            }
        }
        if (!db_keep_waiting(db)) {
            // The statement is still running: the connection cannot serve
            // anything else until it ends, so it is given up.
            db.wait_given_up = true;
            db_connection_lost(db, "a statement was given up: its owner stopped waiting");
            return {};
        }
        // last_heard moves only when the socket reports activity, so the limit counts silence, not
        // total run time.
        if (db.stall_limit_seconds > 0.0 && db_now_seconds() - last_heard >= db.stall_limit_seconds) {
            const std::string reason = db_stall_reason(db);
            // With reconnection the loss has its own line; otherwise the
            // owner only sees the failed statement.
            if (!db.reconnect.enabled) log_warning(LOG_TOPIC_DATABASE, "Database connection closed: %.", reason);
            db_connection_lost(db, reason);
            return {};
        }
        const DbSocketPollResult polled =
            db_socket_poll(PQsocket(db.conn), true, flushed == 1, db_current_time_usec() + DB_WAIT_SLICE_USEC);
        if (polled.status > 0) last_heard = db_now_seconds();
        // A poll error ends the connection, unless it is a hang-up, which is handled below.
        if (polled.status < 0 && !polled.hung_up) {
            db_connection_lost(db, PQerrorMessage(db.conn));
            return {};
        }
        // A hang-up counts as loss only if the remaining input leaves libpq still waiting for
        // results.
        if (polled.hung_up && PQconsumeInput(db.conn) != 0 && PQisBusy(db.conn) != 0) {
            // The peer is gone and no more input is coming.
            db_connection_lost(db, "the server closed the connection");
            return {};
        }
    }
}

}  // namespace

std::string db_stall_reason(const DbState& db) {
    return sprint("the database gave no answer for % s", db.stall_limit_seconds);
}

std::string db_no_connection_error(std::string_view op, std::string_view table) {
    return sprint("%.% failed: no database connection", op, table);
}

PgResult db_wait_exec(DbState& db, const char* sql) {
    if (db.conn == nullptr) return {};
    // Without a connection the result is empty, and db_result_ok reports "no PGresult".
    return wait_for_results(db, PQsendQuery(db.conn, sql));
}

PgResult db_wait_exec_params(DbState& db, const char* sql, s32 count, const u32* types, const char* const* values,
                             const s32* lengths, const s32* formats, s32 result_format) {
    if (db.conn == nullptr) return {};
    return wait_for_results(db, PQsendQueryParams(db.conn, sql, count, reinterpret_cast<const Oid*>(types), values,
                                                  lengths, formats, result_format));
}

PgResult db_wait_prepare(DbState& db, const char* name, const char* sql, s32 count, const u32* types) {
    if (db.conn == nullptr) return {};
    return wait_for_results(db, PQsendPrepare(db.conn, name, sql, count, reinterpret_cast<const Oid*>(types)));
}

PgResult db_wait_exec_prepared(DbState& db, const char* name, s32 count, const char* const* values,
                               const s32* lengths, const s32* formats, s32 result_format) {
    if (db.conn == nullptr) return {};
    return wait_for_results(db, PQsendQueryPrepared(db.conn, name, count, values, lengths, formats, result_format));
}

// Validates the parameters, logs the start, sends the statement and waits, then checks for the
// expected status. With keep set, the successful result is handed over instead of freed.
DbOutcome db_exec_params(DbState& db, std::string_view op, std::string_view table, const char* sql, s32 count,
                         const u32* types, const char* const* values, const s32* lengths, const s32* formats,
                         s32 result_format, ExecStatusType expected, PgResult* keep) {
    // keep is emptied first, so a failed call never leaves a stale result in it.
    if (keep != nullptr) keep->reset();
    // The asserting check runs only when the quick check fails, to name the bad parameter.
    if (!db_params_valid(count, values, lengths, formats)) {
        db_assert_params_valid(tprint("%.%", op, table), count, values, lengths, formats);
    }
    if (db.conn == nullptr) return DbOutcome::failure(db_no_connection_error(op, table));
    f64 start = db_log_begin(op, table, sql, "");
    PgResult result = db_wait_exec_params(db, sql, count, types, values, lengths, formats, result_format);
    DbOutcome outcome = db_result_ok(result.get(), expected, op, table);
    if (!outcome.ok) return outcome;
    // Only row-returning results report a row count; commands log -1, which omits it.
    s64 rows = PQresultStatus(result.get()) == PGRES_TUPLES_OK ? PQntuples(result.get()) : -1;
    if (keep != nullptr) *keep = std::move(result);
    db_log_finish(op, table, start, rows, "");
    return outcome;
}

}  // namespace tamrik
