// The project logger: log flags, topics, line format, routing, and the log
// calls every module uses.
//
// Log from anywhere with
//
//     log_info(LOG_TOPIC_NETWORK, "Client connected from %:%", host, port);
//     log_warning(LOG_TOPIC_DATABASE, "%.% failed: %", op, table, error);
//     log(Log_Flags::ERROR | Log_Flags::TO_FILE_ONLY, LOG_TOPIC_TASKS, "...", ...);
//
// The first user_flags argument carries the topic bits and optionally
// LOG_CRITICAL and destination bits; pass 0 for a line without topic. The
// message is formatted by format.h ("%" placeholders, no escape) into the
// calling thread's temporary storage, which is handed back when the call
// returns, so logging never grows it.
//
// A line is "[Error] "/"[Warning] "/"[Info] ", then the tag of its first
// topic, then the message and a final newline. Error lines go to standard
// error, everything else to standard output; while a session log is open
// (logging.h) lines are also written to the file by the log worker.
//
// Threads: install_project_logger runs once on the main thread before any
// other thread starts; the hook slots are filled by log_file_open on the
// main thread. After that every function here may be called from any thread.
// Each thread filters by its own context's log_level (context.h).
//
// Inside namespace tamrik the unqualified name `log` is this call; write
// std::log for the natural logarithm.
#pragma once

#include "engine/context.h"
#include "engine/format.h"
#include "engine/types.h"

#include <atomic>
#include <string_view>

namespace tamrik {

// ---- flags ----

// The common flags of a log call. Only ERROR, WARNING, TO_FILE_ONLY,
// VERBOSE_ONLY and VERY_VERBOSE_ONLY have an effect here.
enum class Log_Flags : u32 {
    NONE = 0,
    ERROR = 1,
    WARNING = 2,
    CONTENT = 4,
    TO_FILE_ONLY = 8,
    VERBOSE_ONLY = 16,
    VERY_VERBOSE_ONLY = 32,
    TOPIC_ONLY = 64,
};

constexpr Log_Flags operator|(Log_Flags a, Log_Flags b) { return Log_Flags(u32(a) | u32(b)); }
constexpr Log_Flags operator&(Log_Flags a, Log_Flags b) { return Log_Flags(u32(a) & u32(b)); }
constexpr bool log_flags_has(Log_Flags flags, Log_Flags bit) { return (u32(flags) & u32(bit)) != 0; }

// Topic bits of the user flags (bits 0-15). 0x2000, 0x4000 and 0x8000 have
// no tag but still take part in the topic filter.
constexpr u32 LOG_TOPIC_FONT = 0x0001;
constexpr u32 LOG_TOPIC_RENDERER = 0x0002;
constexpr u32 LOG_TOPIC_SHADER = 0x0004;
constexpr u32 LOG_TOPIC_NETWORK = 0x0008;
constexpr u32 LOG_TOPIC_UI = 0x0010;
constexpr u32 LOG_TOPIC_CONTENT = 0x0020;
constexpr u32 LOG_TOPIC_DATABASE = 0x0040;
constexpr u32 LOG_TOPIC_TASKS = 0x0080;
constexpr u32 LOG_TOPIC_PERF = 0x0100;
constexpr u32 LOG_TOPIC_ITEMS = 0x0200;
constexpr u32 LOG_TOPIC_BUILD = 0x0400;
constexpr u32 LOG_TOPIC_TEST = 0x0800;
constexpr u32 LOG_TOPIC_PATHFINDING = 0x1000;
constexpr u32 LOG_TOPIC_BITS = 0x0000FFFF;

constexpr u32 LOG_CRITICAL = 0x08000000;
constexpr u32 LOG_TO_CONSOLE = 0x10000000;
constexpr u32 LOG_TO_FILE = 0x20000000;
constexpr u32 LOG_TO_EXTRA_SINK = 0x40000000;
constexpr u32 LOG_DESTINATION_BITS = LOG_TO_CONSOLE | LOG_TO_FILE | LOG_TO_EXTRA_SINK;

// Longest valid message or line, in bytes.
constexpr s64 LOG_MAX_TEXT_BYTES = 16384;

constexpr u32 LOG_TOPIC_MASK_ALL = 0xFFFF;

// ---- records ----

struct Source_Code_Location {
    const char* fully_pathed_filename = "";
    s64 line_number = 0;
    s64 character_number = 0;
};

struct Log_Section {
    std::string_view name;
};

struct Log_Info {
    u64 source_identifier = 0;
    Source_Code_Location location;
    Log_Flags common_flags = Log_Flags::NONE;
    u32 user_flags = 0;
    Log_Section* section = nullptr;
};

// A text as the logger receives it: a byte count that may be negative or
// exceed the limit, and data that may be missing. Built from a string_view
// for ordinary callers.
struct Log_Text {
    const char* data = nullptr;
    s64 count = 0;

    Log_Text() = default;
    Log_Text(const char* d, s64 c) : data(d), count(c) {}
    Log_Text(std::string_view s) : data(s.data()), count(static_cast<s64>(s.size())) {}
    std::string_view view() const {
        return count > 0 && data != nullptr ? std::string_view{data, static_cast<std::size_t>(count)}
                                            : std::string_view{};
    }
};

// ---- process-wide state ----

// Only the low 16 bits are used. Written by install_project_logger.
extern u32 log_topic_mask;

// important: a warning or error line, for which the asynchronous writer keeps
// room when ordinary lines fill its queue.
using Log_Async_Line_Hook = void (*)(std::string_view line, u32 destinations, bool to_standard_error,
                                     bool important);
using Log_Critical_Line_Hook = void (*)(std::string_view line, bool to_standard_error);
using Log_Extra_Sink_Hook = void (*)(std::string_view line, const Log_Info& info, u32 destinations);

// Empty at start; once installed a hook stays for the rest of the process.
extern std::atomic<Log_Async_Line_Hook> log_async_line_hook;
extern std::atomic<Log_Critical_Line_Hook> log_critical_line_hook;
extern std::atomic<Log_Extra_Sink_Hook> log_extra_sink_hook;

// ---- logger ----

// Sets the mask to every topic and installs the logger on the calling thread.
// Also makes a console whose reader has gone (a closed pipe) fail writes
// instead of ending the process: SIGPIPE is ignored from here on.
void install_project_logger();
// logger := project_logger, logger_data := &log_topic_mask, level := VERY_VERBOSE.
void set_project_logger_context(Context& context);

// The logger procedure (reached through the context; do not call directly).
void project_logger(std::string_view message, void* data, const Log_Info& info);
// The same with a raw text, so malformed texts can be checked and clamped.
void project_logger_text(Log_Text message, void* data, const Log_Info& info);

// The line for a message: level tag, topic tag, message, final newline
// (not doubled). Lives in the calling thread's temporary storage.
std::string_view log_format_line(std::string_view message, Log_Flags common_flags, u32 user_flags);

// Tag of the first topic bit in table order ("" when none).
std::string_view log_topic_tag(u32 user_flags);

// Count 0 to 16384, data present when the count is positive, no NUL byte.
// Pure test; the callers report failures with their own texts. label names
// the text in those reports.
bool log_validate_string(Log_Text text, std::string_view label);
// Whether the first min(count, 16384) bytes hold a NUL byte (false when
// there is no data).
bool log_text_has_nul(Log_Text text);

// Negative count or missing data: empty; over 16384: the first 16384
// bytes; else unchanged. A view of the input, never a copy.
Log_Text log_clamp_string_for_release(Log_Text text);

// ---- console writer ----

// Writes a whole line in one write to standard output (or standard error)
// under one process-wide lock, so lines of different threads never mix.
void console_write(std::string_view line, bool to_standard_error);

// Test seam: while set, console_write calls sink instead of writing to the
// file descriptors. The sink is called without the console lock held (it
// serialises itself), so a test may block one writer in it. Set and clear
// it only while no other thread logs. nullptr restores.
using Console_Sink = void (*)(std::string_view line, bool to_standard_error, void* data);
void console_set_sink_for_testing(Console_Sink sink, void* data);

// ---- log calls ----

// Hands an already formatted message to the calling thread's logger.
void log_message(Log_Flags common_flags, u32 user_flags, std::string_view message);

template <typename... Args>
void log(Log_Flags common_flags, u32 user_flags, std::string_view format, const Args&... args) {
    Temporary_Storage* storage = context().temporary_storage;
    Temporary_Storage::Mark mark = storage->mark();
    Text_Builder builder{storage};
    format_into(builder, format, args...);
    log_message(common_flags, user_flags, builder.view());
    storage->restore(mark);
}

template <typename... Args>
void log_info(u32 user_flags, std::string_view format, const Args&... args) {
    log(Log_Flags::NONE, user_flags, format, args...);
}
template <typename... Args>
void log_info(std::string_view format, const Args&... args) {
    log(Log_Flags::NONE, 0, format, args...);
}
template <typename... Args>
void log_warning(u32 user_flags, std::string_view format, const Args&... args) {
    log(Log_Flags::WARNING, user_flags, format, args...);
}
template <typename... Args>
void log_warning(std::string_view format, const Args&... args) {
    log(Log_Flags::WARNING, 0, format, args...);
}
template <typename... Args>
void log_error(u32 user_flags, std::string_view format, const Args&... args) {
    log(Log_Flags::ERROR, user_flags, format, args...);
}
template <typename... Args>
void log_error(std::string_view format, const Args&... args) {
    log(Log_Flags::ERROR, 0, format, args...);
}
template <typename... Args>
void log_verbose(u32 user_flags, std::string_view format, const Args&... args) {
    log(Log_Flags::VERBOSE_ONLY, user_flags, format, args...);
}
template <typename... Args>
void log_very_verbose(u32 user_flags, std::string_view format, const Args&... args) {
    log(Log_Flags::VERY_VERBOSE_ONLY, user_flags, format, args...);
}
// A critical error line: written and flushed at once (console and, while
// a session log is open, the file), bypassing the asynchronous queue.
template <typename... Args>
void log_critical(u32 user_flags, std::string_view format, const Args&... args) {
    log(Log_Flags::ERROR, user_flags | LOG_CRITICAL, format, args...);
}

}  // namespace tamrik
