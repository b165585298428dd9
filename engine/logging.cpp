/*
 * Runs the server's asynchronous session log. Ordinary lines are copied onto the heap and pushed
 * into one process-wide ring, which a single worker thread drains to the console and the file;
 * critical lines are written and flushed by the calling thread. Opening creates a new dated file
 * exclusively, resets the transport, writes the header, starts the worker, marks the file open and
 * only then installs the two logger hooks. Closing stops intake, lets the worker drain and write
 * the trailer, then closes the file. The file state is guarded by the file lock and the transport
 * by the ring mutex. The file also escapes client text for log lines.
 */
#include "engine/logging.h"

#include "engine/definitions.h"
#include "engine/format.h"
#include "engine/runtime_paths.h"
#include "engine/utf8.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace tamrik {

namespace {
// Indexed by one nibble at a time: byte 0x1B gives '1' then 'B', so it is written as \x1B.
constexpr char LOG_ESCAPE_HEX_DIGITS[] = "0123456789ABCDEF";
}  // namespace

namespace {

// Shared by the opening thread, the worker and critical writers: file, name and path change only
// under file_lock, and is_open is also stored under that lock, so a critical writer holding it
// sees a file that stays open.
struct Log_File_State {
    std::FILE* file = nullptr;
    std::atomic<bool> is_open{false};
    std::string name;
    std::string path;
    // Handle of the drain thread; log_file_close joins it and puts an empty Thread in its place.
    Thread worker;
};

// Both live for the whole process (never destroyed), so threads that log
// while the process exits never meet a destroyed lock or ring.
Log_Ring_Transport& the_transport() {
    static Log_Ring_Transport* transport = new Log_Ring_Transport;
    return *transport;
}

Log_File_State& state() {
    static Log_File_State* s = new Log_File_State;
    return *s;
}

// Serialises every write, flush and close of the session file.
std::mutex& file_lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

constexpr std::string_view DROP_REPORT_FORMAT =
    "[Warning] [Logging] dropped % async log line(s) because the queue was full.\n";

// The caller must hold file_lock. Nothing is flushed here: the file is flushed by critical lines,
// by the trailer and by fclose.
void file_write_locked(std::string_view line) {
    std::FILE* file = state().file;
    if (file == nullptr || line.empty()) return;
    (void)std::fwrite(line.data(), 1, line.size(), file);  // a failed write is ignored
}

void file_write(std::string_view line) {
    std::lock_guard<std::mutex> lock(file_lock());
    file_write_locked(line);
}

// Reports go straight to standard error: they must not re-enter the ring
// that may be the very thing that is damaged.
template <typename... Args>
void report(std::string_view format, const Args&... args) {
    // Uses the calling thread's temporary storage and rolls it back to the mark, so repeated
    // reports do not make it grow.
    Temporary_Storage* storage = context().temporary_storage;
    Temporary_Storage::Mark mark = storage->mark();
    Text_Builder builder{storage};
    format_into(builder, format, args...);
    builder.append('\n');
    console_write(builder.view(), true);
    storage->restore(mark);
}

struct Local_Time {
    struct tm fields {};
    long milliseconds = 0;
};

// Wall-clock time turned into local calendar fields by localtime_r, which needs no shared buffer;
// nanoseconds are truncated to milliseconds, so 123999999 ns gives 123.
Local_Time local_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Local_Time t;
    time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &t.fields);
    t.milliseconds = now.tv_nsec / 1000000;
    return t;
}

// tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
std::string date_text(const struct tm& f) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday);
    return buffer;
}

// Any stat failure, not only a missing file, counts as unused.
bool path_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Log_Ring_Transport& log_transport() { return the_transport(); }

// ---- names and times ----

std::string log_date_string() { return date_text(local_now().fields); }

std::string log_date_time_string() {
    Local_Time t = local_now();
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%sT%02d:%02d:%02d.%03ld", date_text(t.fields).c_str(), t.fields.tm_hour,
                  t.fields.tm_min, t.fields.tm_sec, t.milliseconds);
    return buffer;
}

// A directory without a trailing slash gets one; an empty directory yields a name relative to the
// working directory.
std::string log_file_session_filename(std::string_view directory, std::string_view name) {
    std::string date = log_date_string();
    std::string prefix{directory};
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += name;
    prefix += '_';
    prefix += date;
    prefix += '_';
    // Counters are tried in order: with _001 and _002 present, _003 is returned. %03d is a minimum
    // width, so counter 1000 is written as 1000.
    for (int counter = 1; counter <= LOG_FILE_COUNTER_MAX; ++counter) {
        char number[16];
        std::snprintf(number, sizeof number, "%03d", counter);
        std::string path = prefix + number + ".log";
        if (!path_exists(path)) return path;
    }
    return {};
}

// ---- lines ----

bool log_assert_line_valid(const Log_Line& line, std::string_view where) {
    Log_Text text{line.data, line.count};
    // Only reports on failure: the caller gets false and the process goes on.
    if (log_validate_string(text, where)) return true;
    report("Invalid log line at % count=% data=% embedded_nul=%", where, line.count,
           static_cast<const void*>(line.data), log_text_has_nul(text));
    return false;
}

bool log_assert_entry_valid(const Log_Entry& entry, std::string_view where) {
    bool valid = true;
    if (entry.canary != LOG_ENTRY_CANARY) {
        report("Invalid log entry canary at %: expected=% got=%", where, LOG_ENTRY_CANARY, entry.canary);
        valid = false;
    }
    // The line check is the left operand, so it runs even after a bad canary, and both faults get
    // reported.
    return log_assert_line_valid(entry.line, where) && valid;
}

Log_Line log_copy_line(std::string_view line) {
    log_assert_line_valid(Log_Line{const_cast<char*>(line.data()), static_cast<s64>(line.size())},
                          "log_copy_line input");
    Log_Line copy;
    // Empty input gives an empty Log_Line without allocating; a failed malloc also gives an empty
    // line, so that entry carries no text.
    if (line.empty()) return copy;
    // The process heap, not the caller's allocator: the worker frees it.
    copy.data = static_cast<char*>(std::malloc(line.size()));
    if (copy.data == nullptr) return Log_Line{};
    std::memcpy(copy.data, line.data(), line.size());
    copy.count = static_cast<s64>(line.size());
    log_assert_line_valid(copy, "log_copy_line result");
    return copy;
}

// Leaves the line empty, so a second call on the same Log_Line frees nothing.
void log_free_line(Log_Line& line) {
    log_assert_line_valid(line, "log_free_line");
    if (line.data != nullptr) std::free(line.data);
    line = Log_Line{};
}

// ---- transport ----

void log_ring_transport_init(Log_Ring_Transport& transport) {
    thread_safe_ring_init(transport.ring, "Async log ring");
    std::lock_guard<std::mutex> lock(transport.ring.mutex);
    // Counters and flags are reset under the ring mutex. running stays false, so enqueues get
    // NOT_RUNNING until log_file_open sets it.
    transport.dropped = 0;
    transport.running = false;
    transport.stop_requested = false;
    transport.console_suppressed = false;
}

Log_Enqueue_Result log_ring_try_enqueue(Log_Ring_Transport& transport, const Log_Entry& entry) {
    // The running check, the push and the drop count all happen under one lock, so a line is
    // either queued or counted as dropped, never both.
    std::lock_guard<std::mutex> lock(transport.ring.mutex);
    if (!transport.running) return Log_Enqueue_Result::NOT_RUNNING;
    // Info lines stop short of the reserve, so warnings and errors still
    // find room while a flood of them waits for the worker.
    const bool room = entry.important || transport.ring.count < LOG_RING_ORDINARY_CAPACITY;
    // An info line is refused once the ring is 1024 entries short of its capacity; an important
    // line is refused only when the push itself fails.
    Ring_Push_Result pushed = room ? thread_safe_ring_try_push_locked(transport.ring, entry) : Ring_Push_Result{};
    if (!pushed.pushed) {
        transport.dropped += 1;
        return Log_Enqueue_Result::FULL;
    }
    // Only the push that makes the ring non-empty wakes the worker: it drains
    // until empty, so later pushes are picked up in the same cycle.
    if (pushed.was_empty && transport.wake) transport.wake->release();
    return Log_Enqueue_Result::QUEUED;
}

bool log_ring_try_dequeue(Log_Ring_Transport& transport, Log_Entry& out) {
    return thread_safe_ring_try_pop(transport.ring, out);
}

// ---- hooks ----

void log_ring_fallback_write(std::string_view line, u32 destinations, bool to_standard_error) {
    // Only the console: while no worker runs there is no file to write to, so the file flag is
    // ignored.
    if ((destinations & LOG_TO_CONSOLE) != 0) console_write(line, to_standard_error);
}

void log_ring_enqueue(std::string_view line, u32 destinations, bool to_standard_error, bool important) {
    log_assert_line_valid(Log_Line{const_cast<char*>(line.data()), static_cast<s64>(line.size())},
                          "log_ring_enqueue input");
    Log_Entry entry;
    entry.line = log_copy_line(line);
    entry.destination_flags = destinations;
    entry.to_standard_error = to_standard_error;
    entry.important = important;
    entry.canary = LOG_ENTRY_CANARY;
    // On QUEUED the heap copy belongs to the ring and the worker frees it; on FULL it is freed
    // here, the drop having already been counted; on NOT_RUNNING it is freed and the caller's own
    // text goes straight to the console.
    switch (log_ring_try_enqueue(the_transport(), entry)) {
        case Log_Enqueue_Result::QUEUED:
            return;
        case Log_Enqueue_Result::FULL:
            log_free_line(entry.line);
            return;
        case Log_Enqueue_Result::NOT_RUNNING:
            log_free_line(entry.line);
            log_ring_fallback_write(line, destinations, to_standard_error);
            return;
    }
}

void log_write_critical_line_sync(std::string_view line, bool to_standard_error) {
    if (line.empty()) return;
    // The console gets the line even when no file is open.
    console_write(line, to_standard_error);
    std::lock_guard<std::mutex> lock(file_lock());
    // Checked under file_lock: log_file_close clears is_open under this same lock, so no critical
    // line reaches the file once close has begun.
    if (!state().is_open.load(std::memory_order_acquire)) return;
    file_write_locked(line);
    // Flushed at once, so the line is in the file even if the process ends right after.
    if (state().file != nullptr) std::fflush(state().file);
}

// ---- worker ----

void log_worker_report_drops(s64 dropped, bool console_suppressed) {
    if (dropped == 0) return;
    Temporary_Storage* storage = context().temporary_storage;
    Temporary_Storage::Mark mark = storage->mark();
    Text_Builder builder{storage};
    format_into(builder, DROP_REPORT_FORMAT, dropped);
    std::string_view text = builder.view();
    // The count bypasses the ring and goes to standard error unless suppressed, and to the file
    // when one is open.
    if (!console_suppressed) console_write(text, true);
    file_write(text);
    storage->restore(mark);
}

void log_worker_proc() {
    Log_Ring_Transport& transport = the_transport();
    for (;;) {
        // Sleeps until an enqueue fills an empty ring or log_file_close asks it to stop.
        transport.wake->acquire();

        bool console_suppressed;
        {
            std::lock_guard<std::mutex> lock(transport.ring.mutex);
            // Read once before the drain, so the whole drain uses a single setting.
            console_suppressed = transport.console_suppressed;
        }

        Log_Entry entry;
        while (log_ring_try_dequeue(transport, entry)) {
            log_assert_entry_valid(entry, "log_worker_proc");
            std::string_view line = entry.line.view();
            if ((entry.destination_flags & LOG_TO_CONSOLE) != 0 && !console_suppressed) {
                console_write(line, entry.to_standard_error);
            }
            if ((entry.destination_flags & LOG_TO_FILE) != 0) file_write(line);
            log_free_line(entry.line);
            // Cleared so the freed pointer never lingers in the next dequeue target.
            entry = Log_Entry{};
        }

        s64 dropped;
        bool stop_requested;
        bool backlog;
        {
            std::lock_guard<std::mutex> lock(transport.ring.mutex);
            dropped = transport.dropped;
            // Taking the count and zeroing it under the lock means each lost line is reported
            // exactly once.
            transport.dropped = 0;
            stop_requested = transport.stop_requested;
            console_suppressed = transport.console_suppressed;
            backlog = transport.ring.count > 0;
        }
        log_worker_report_drops(dropped, console_suppressed);
        // A stop with entries still queued goes round again; the push that refilled the emptied
        // ring released the semaphore, so the next acquire does not block.
        if (stop_requested && !backlog) break;
    }

    Log_File_State& s = state();
    // Written under file_lock and flushed; the file itself stays open until log_file_close closes
    // it.
    std::string trailer = sprint("=== % log closed at % ===\n", s.name, log_date_time_string());
    std::lock_guard<std::mutex> lock(file_lock());
    file_write_locked(trailer);
    if (s.file != nullptr) std::fflush(s.file);
}

// ---- session log ----

bool log_file_open(std::string_view name) {
    if (state().is_open.load(std::memory_order_acquire)) return true;
    return log_file_open_in_directory(game_path(LOG_DIRECTORY_NAME), name);
}

bool log_file_open_in_directory(std::string_view directory, std::string_view name) {
    Log_File_State& s = state();
    if (s.is_open.load(std::memory_order_acquire)) return true;

    std::error_code error;
    std::filesystem::path folder{std::string{directory}};
    // Folders are created only when missing; failure leaves the log closed and is reported through
    // the logger.
    if (!std::filesystem::is_directory(folder, error)) {
        error.clear();
        std::filesystem::create_directories(folder, error);
        if (error || !std::filesystem::is_directory(folder)) {
            log_warning(LOG_TOPIC_NETWORK, "Could not create logs directory at %.", directory);
            return false;
        }
    }

    // The file is created exclusively: a second server sharing the logs folder
    // may take the same unused name between the test and the open, and must
    // not truncate that server's file. It then moves on to the next name.
    std::string path;
    std::FILE* file = nullptr;
    for (;;) {
        path = log_file_session_filename(directory, name);
        if (path.empty()) {
            log_warning(LOG_TOPIC_NETWORK, "Could not find an unused log filename for %.", name);
            return false;
        }
        // "x" makes fopen fail with EEXIST when the name already exists, and the loop then asks
        // for the next free counter; any other failure ends the loop with a null file.
        file = std::fopen(path.c_str(), "wbxe");
        if (file != nullptr || errno != EEXIST) break;
    }
    if (file == nullptr) {
        log_warning(LOG_TOPIC_NETWORK, "Could not open log file %.", path);
        return false;
    }

    Log_Ring_Transport& transport = the_transport();
    {
        std::lock_guard<std::mutex> lock(file_lock());
        // The file is published under file_lock, but is_open is not set yet, so critical lines
        // still skip the file.
        s.file = file;
        s.name = std::string{name};
        s.path = path;
    }
    log_ring_transport_init(transport);
    // The semaphore must exist before the worker starts, because the worker acquires it first.
    transport.wake = std::make_unique<std::counting_semaphore<>>(0);

    // Written by this thread before the worker exists, so it is the file's first line.
    file_write(sprint("=== % log started at % ===\n", s.name, log_date_time_string()));

    try {
        s.worker = start_thread("log worker", log_worker_proc, LOG_WORKER_TEMPORARY_STORAGE_SIZE);
    } catch (const std::system_error&) {
        // No hook is installed yet, so this line goes wherever log_critical goes without the
        // session log.
        log_critical(0, "log worker thread_init failed");
        std::abort();
    }

    {
        std::lock_guard<std::mutex> lock(file_lock());
        // Set only after the worker is up; from here on critical lines also reach the file.
        s.is_open.store(true, std::memory_order_release);
    }
    {
        std::lock_guard<std::mutex> lock(transport.ring.mutex);
        // From here log_ring_try_enqueue accepts entries instead of returning NOT_RUNNING.
        transport.running = true;
    }

    Log_Async_Line_Hook no_async = nullptr;
    // Each hook is installed only when none is set, so a hook already present stays; they come
    // last, so no line reaches the ring before it is running.
    log_async_line_hook.compare_exchange_strong(no_async, log_ring_enqueue, std::memory_order_acq_rel);
    Log_Critical_Line_Hook no_critical = nullptr;
    log_critical_line_hook.compare_exchange_strong(no_critical, log_write_critical_line_sync,
                                                   std::memory_order_acq_rel);
    return true;
}

void log_file_close(bool keep_console) {
    Log_File_State& s = state();
    if (!s.is_open.load(std::memory_order_acquire)) return;

    Log_Ring_Transport& transport = the_transport();
    {
        // Intake stops and the worker is woken under one lock; an enqueue either lands before the
        // stop and is drained, or sees NOT_RUNNING and writes to the console itself.
        std::lock_guard<std::mutex> lock(transport.ring.mutex);
        transport.running = false;
        // Read by the worker on its next cycle, so with keep_console false the remaining drained
        // lines go to the file only.
        transport.console_suppressed = !keep_console;
        transport.stop_requested = true;
        transport.wake->release();
    }
    {
        std::lock_guard<std::mutex> lock(file_lock());
        // Cleared before the join, so log_file_is_open reports closed while the worker is still
        // draining.
        s.is_open.store(false, std::memory_order_release);
    }

    // The worker drains the ring and writes the trailer before it returns, so the file is closed
    // only after that.
    s.worker.join();
    s.worker = Thread{};

    {
        std::lock_guard<std::mutex> lock(file_lock());
        if (s.file != nullptr) std::fclose(s.file);
        s.file = nullptr;
        s.name.clear();
        s.path.clear();
    }
    // Destroyed only after the join, because the worker acquires it until it ends.
    transport.wake.reset();
}

bool log_file_is_open() { return state().is_open.load(std::memory_order_acquire); }

std::string log_file_path() {
    // Copied under file_lock, so the path never changes halfway through the copy; empty when
    // closed.
    std::lock_guard<std::mutex> lock(file_lock());
    return state().path;
}

namespace {

// Characters that a log viewer would act on rather than show: the C1
// controls, the bidirectional marks, embeddings, overrides and isolates
// (they reorder what follows them on screen), and the line and paragraph
// separators (they break a line where no line ends).
bool log_escape_code_point(u32 value) {
    if (value >= 0x80 && value <= 0x9F) return true;
    if (value == 0x061C || value == 0x200E || value == 0x200F) return true;
    if (value >= 0x2028 && value <= 0x202E) return true;
    return value >= 0x2066 && value <= 0x2069;
}

bool log_escape_byte(u8 byte) { return byte < 0x20 || byte == 0x7F || byte == '\\'; }

void log_append_byte_escape(Text_Builder& builder, u8 byte) {
    const char escaped[4] = {'\\', 'x', LOG_ESCAPE_HEX_DIGITS[byte >> 4], LOG_ESCAPE_HEX_DIGITS[byte & 0x0F]};
    builder.append(escaped, sizeof(escaped));
}

// \u{XXXX}: at least four upper-case digits.
void log_append_code_point_escape(Text_Builder& builder, u32 value) {
    builder.append("\\u{");
    constexpr u32 bits_per_digit = 4;
    constexpr s32 min_digits = 4;
    constexpr s32 max_digits = 8;
    s32 digits = min_digits;
    while (digits < max_digits && (value >> (bits_per_digit * static_cast<u32>(digits))) != 0) ++digits;
    for (s32 d = digits - 1; d >= 0; --d) {
        builder.append(LOG_ESCAPE_HEX_DIGITS[(value >> (bits_per_digit * static_cast<u32>(d))) & 0x0F]);
    }
    builder.append('}');
}

// Bytes of text, from the start, that log_escape_text copies unchanged.
size_t log_clean_prefix(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const u8 byte = static_cast<u8>(text[i]);
        if (byte < 0x80) {
            if (log_escape_byte(byte)) return i;
            ++i;
            continue;
        }
        const Utf8_Code_Point point = utf8_decode_at(text, i);
        // A decode length of 0 marks an invalid sequence; it ends the clean prefix just like a
        // character that needs escaping.
        if (point.length == 0 || log_escape_code_point(point.value)) return i;
        i += static_cast<size_t>(point.length);
    }
    return i;
}

// Escapes the characters of text that begin before max_input_bytes and end
// within it.
void log_append_escaped(Text_Builder& builder, std::string_view text, size_t max_input_bytes) {
    size_t i = 0;
    while (i < text.size()) {
        const u8 byte = static_cast<u8>(text[i]);
        if (byte < 0x80) {
            // Stops before a character that would cross the limit: with the two-byte "é" at offset
            // 0 and a limit of 1, nothing is appended.
            if (i + 1 > max_input_bytes) return;
            if (log_escape_byte(byte)) {
                log_append_byte_escape(builder, byte);
            } else {
                builder.append(static_cast<char>(byte));
            }
            ++i;
            continue;
        }
        const Utf8_Code_Point point = utf8_decode_at(text, i);
        // An invalid byte is escaped on its own and decoding resumes at the next byte.
        const size_t length = point.length == 0 ? 1 : static_cast<size_t>(point.length);
        if (i + length > max_input_bytes) return;
        if (point.length == 0) {
            log_append_byte_escape(builder, byte);
        } else if (log_escape_code_point(point.value)) {
            log_append_code_point_escape(builder, point.value);
        } else {
            builder.append(text.data() + i, length);
        }
        i += length;
    }
}

}  // namespace

std::string_view log_escape_text(std::string_view text) {
    // When nothing needs escaping, the input view itself comes back, with no copy; empty text
    // returns at once.
    if (log_clean_prefix(text) == text.size()) return text;
    Text_Builder builder;
    log_append_escaped(builder, text, text.size());
    return builder.view();
}

std::string_view log_escape_text_clipped(std::string_view text, size_t max_input_bytes) {
    // Example: 10 bytes of text with a limit of 4 give the escape of the first 4 bytes followed by
    // "...(10 bytes)".
    if (text.size() <= max_input_bytes) return log_escape_text(text);
    Text_Builder builder;
    log_append_escaped(builder, text, max_input_bytes);
    builder.append("...(");
    append_text(builder, static_cast<s64>(text.size()));
    builder.append(" bytes)");
    return builder.view();
}

}  // namespace tamrik
