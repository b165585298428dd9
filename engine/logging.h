// Asynchronous log writer and session log files.
//
// log_file_open("server") creates logs/server_<yyyy-mm-dd>_<nnn>.log under
// the game root, writes its header line, starts one log worker thread and
// installs two hooks into the project logger (definitions.h): ordinary lines
// are copied onto the heap and pushed into a 4096-entry ring that the worker
// drains to the console and the file; critical lines are written to the
// console and the file at once and flushed. The last
// LOG_RING_IMPORTANT_RESERVE slots of the ring take only warning and error
// lines, so a flood of info (and verbose) lines loses its own lines first
// and never the warnings that arrive meanwhile; a line that finds no room
// is lost, and the worker reports the number lost after its next drain.
// Nobody waits for room. log_file_close lets the worker drain what was
// queued, write the trailer and end.
//
// Threads: log_file_open and log_file_close run on one controlling thread
// (the main thread in the server), never concurrently with each other.
// log_ring_enqueue and log_write_critical_line_sync are called by the logger
// on any thread. log_file_is_open may be read from any thread. The file is
// written only whole lines at a time under one file lock.
//
// Strings returned here are heap strings (cheap, not on hot paths).
#pragma once

#include "engine/context.h"
#include "engine/thread_safe_ring.h"
#include "engine/types.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>

namespace tamrik {

enum class Log_Enqueue_Result : u8 {
    QUEUED = 0,
    FULL = 1,
    NOT_RUNNING = 2,
};

struct Log_Ring_Transport {
    Thread_Safe_Ring ring;
    s64 dropped = 0;
    bool running = false;
    bool stop_requested = false;
    bool console_suppressed = false;
    std::unique_ptr<std::counting_semaphore<>> wake;  // created at open, destroyed at close
};

// Ring slots that only warning and error lines may take: info lines are
// refused once the ring holds THREAD_SAFE_RING_CAPACITY minus these.
static constexpr s64 LOG_RING_IMPORTANT_RESERVE = 1024;
static constexpr s64 LOG_RING_ORDINARY_CAPACITY = THREAD_SAFE_RING_CAPACITY - LOG_RING_IMPORTANT_RESERVE;

static constexpr std::size_t LOG_WORKER_TEMPORARY_STORAGE_SIZE = 16384;
static constexpr int LOG_FILE_COUNTER_MAX = 9999;
static constexpr const char* LOG_DIRECTORY_NAME = "logs";

// ---- session log ----

// Client-chosen text made safe for one log line, and valid UTF-8 whatever
// the input:
// - control bytes (below 0x20 and 0x7F) and the backslash as \xNN, so a name
//   cannot start a new line or fake one;
// - every byte that is not part of a valid UTF-8 sequence as \xNN;
// - the C1 controls (U+0080..U+009F), the bidirectional marks, embeddings,
//   overrides and isolates (U+061C, U+200E, U+200F, U+202A..U+202E,
//   U+2066..U+2069) and the line and paragraph separators (U+2028, U+2029)
//   as \u{XXXX}, so a name cannot reorder or break what a viewer shows;
// every other character is copied. Since the backslash itself is escaped,
// no escape can be forged. The result lives in the calling thread's
// temporary storage (or is the text itself when nothing needed escaping).
std::string_view log_escape_text(std::string_view text);
// The same for at most the first max_input_bytes of text (never cutting a
// character in two); longer text gets "...(<n> bytes)" after it, n being the
// whole length. For text a client may make as long as a request allows.
std::string_view log_escape_text_clipped(std::string_view text, size_t max_input_bytes);

// Opens the session log in game_path("logs"). True when open afterwards.
bool log_file_open(std::string_view name);
// The same with an explicit folder (created with its parents when missing);
// log_file_open calls it with game_path("logs").
bool log_file_open_in_directory(std::string_view directory, std::string_view name);
// Ends the session log when one is open; with keep_console false the worker
// writes the lines it still drains to the file only.
void log_file_close(bool keep_console);

bool log_file_is_open();
// Full path of the open session log ("" when closed).
std::string log_file_path();

// ---- hooks ----

void log_ring_enqueue(std::string_view line, u32 destinations, bool to_standard_error, bool important);
void log_write_critical_line_sync(std::string_view line, bool to_standard_error);
void log_ring_fallback_write(std::string_view line, u32 destinations, bool to_standard_error);

// ---- transport ----

// The one process-wide transport used by the session log.
Log_Ring_Transport& log_transport();

void log_ring_transport_init(Log_Ring_Transport& transport);
// FULL for an entry that finds no room: the whole ring, or for an entry
// that is not important the ring short of its reserve.
Log_Enqueue_Result log_ring_try_enqueue(Log_Ring_Transport& transport, const Log_Entry& entry);
bool log_ring_try_dequeue(Log_Ring_Transport& transport, Log_Entry& out);

// ---- lines ----

Log_Line log_copy_line(std::string_view line);
void log_free_line(Log_Line& line);
// Reports "Invalid log line at % count=% data=% embedded_nul=%" on standard
// error when the line breaks the text rule; never stops the process.
bool log_assert_line_valid(const Log_Line& line, std::string_view where);
bool log_assert_entry_valid(const Log_Entry& entry, std::string_view where);

// ---- names and times ----

// Local date, "yyyy-mm-dd".
std::string log_date_string();
// Local date and time, "yyyy-mm-ddTHH:MM:SS.mmm".
std::string log_date_time_string();
// directory/<name>_<date>_<counter>.log for the first unused counter
// 1..9999 (three digits at least); "" when all are taken.
std::string log_file_session_filename(std::string_view directory, std::string_view name);

// ---- worker ----

void log_worker_proc();
void log_worker_report_drops(s64 dropped, bool console_suppressed);

}  // namespace tamrik
