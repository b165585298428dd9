/*
 * Carries every log call from log_message to its output. log_message fills a Log_Info from the
 * calling thread's context and calls that thread's logger. The project logger validates and clamps
 * the text, drops lines by verbosity and topic mask unless they are warnings or errors, and
 * formats them as level tag, topic tag and message in temporary storage. It then hands the line to
 * the critical hook, the async hook or the console, plus the extra-sink hook when asked. The hooks
 * are atomics, and console output goes through one process-wide mutex or a test sink.
 */
#include "engine/definitions.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace tamrik {

// install_project_logger enables every topic here; reads and writes go through std::atomic_ref, so
// the mask may change while other threads log.
u32 log_topic_mask = 0;

// Each hook is loaded with acquire on every line, so a hook installed by a release store is seen
// complete by the logging threads.
std::atomic<Log_Async_Line_Hook> log_async_line_hook{nullptr};
std::atomic<Log_Critical_Line_Hook> log_critical_line_hook{nullptr};
std::atomic<Log_Extra_Sink_Hook> log_extra_sink_hook{nullptr};

namespace {

struct Topic_Tag {
    u32 bit;
    std::string_view tag;
};

// Tested in this order: Pathfinding (0x1000) comes before Test (0x0800).
constexpr Topic_Tag TOPIC_TAGS[] = {
    {LOG_TOPIC_FONT, "[Font] "},
    {LOG_TOPIC_RENDERER, "[Renderer] "},
    {LOG_TOPIC_SHADER, "[Shader] "},
    {LOG_TOPIC_NETWORK, "[Network] "},
    {LOG_TOPIC_UI, "[UI] "},
    {LOG_TOPIC_CONTENT, "[Content] "},
    {LOG_TOPIC_DATABASE, "[Database] "},
    {LOG_TOPIC_TASKS, "[Tasks] "},
    {LOG_TOPIC_PERF, "[Perf] "},
    {LOG_TOPIC_ITEMS, "[Items] "},
    {LOG_TOPIC_BUILD, "[Build] "},
    {LOG_TOPIC_PATHFINDING, "[Pathfinding] "},
    {LOG_TOPIC_TEST, "[Test] "},
};

std::mutex& console_mutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: logging may run during exit
    return *mutex;
}

Console_Sink console_sink = nullptr;  // guarded by console_mutex()
void* console_sink_data = nullptr;

// Loops because write may take only part of the buffer; an interrupted call is retried, and any
// other error drops the rest of the line silently.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Reports a failed text check on standard error; never stops the process.
void report_invalid_text(std::string_view what, std::string_view label, Log_Text text) {
    // The report goes straight to console_write on standard error, not through the logger or any
    // hook, and its text is freed by restoring the mark.
    Temporary_Storage* storage = context().temporary_storage;
    Temporary_Storage::Mark mark = storage->mark();
    Text_Builder builder{storage};
    format_into(builder, "Invalid log % label=% count=% data=% embedded_nul=%\n", what, label, text.count,
                static_cast<const void*>(text.data), log_text_has_nul(text));
    console_write(builder.view(), true);
    storage->restore(mark);
}

u32 read_mask(void* data) {
    // A null data pointer gives mask 0, and topic-tagged lines that are neither warnings nor
    // errors are then dropped.
    if (data == nullptr) return 0;
    return std::atomic_ref<u32>(*static_cast<u32*>(data)).load(std::memory_order_relaxed) & LOG_TOPIC_BITS;
}

}  // namespace

// ---- logger ----

void install_project_logger() {
    // A console write to a pipe whose reader has gone must fail quietly like
    // any other console write, not end the process with SIGPIPE before it has
    // shut down and saved its state.
    std::signal(SIGPIPE, SIG_IGN);
    std::atomic_ref<u32>(log_topic_mask).store(LOG_TOPIC_MASK_ALL, std::memory_order_relaxed);
    set_project_logger_context(context());
}

void set_project_logger_context(Context& c) {
    c.logger = project_logger;
    c.logger_data = &log_topic_mask;
    // VERY_VERBOSE lets every verbosity flag pass, leaving the topic mask as the only filter for
    // ordinary lines.
    c.log_level = Log_Level::VERY_VERBOSE;
}

void project_logger(std::string_view message, void* data, const Log_Info& info) {
    project_logger_text(Log_Text{message}, data, info);
}

void project_logger_text(Log_Text message, void* data, const Log_Info& info) {
    if (message.count == 0) return;

    // An invalid message is reported but still logged in clamped form.
    if (!log_validate_string(message, "logger message")) report_invalid_text("message", "logger message", message);
    Log_Text clamped = log_clamp_string_for_release(message);

    u32 mask = read_mask(data);
    u32 user_flags = info.user_flags;
    Log_Flags common = info.common_flags;

    u32 destinations = user_flags & LOG_DESTINATION_BITS;
    if (destinations == 0) {
        // Without explicit destination bits a line goes to console and file, or only to file under
        // TO_FILE_ONLY.
        destinations = log_flags_has(common, Log_Flags::TO_FILE_ONLY) ? LOG_TO_FILE : (LOG_TO_CONSOLE | LOG_TO_FILE);
    }

    // Warnings and errors skip both the verbosity and the topic filters below.
    bool important = log_flags_has(common, Log_Flags::WARNING | Log_Flags::ERROR);
    if (!important) {
        Log_Level level = context().log_level;
        if (log_flags_has(common, Log_Flags::VERY_VERBOSE_ONLY)) {
            // VERY_VERBOSE_ONLY needs exactly VERY_VERBOSE and VERBOSE_ONLY needs VERBOSE or more:
            // a thread at VERBOSE prints a VERBOSE_ONLY line and drops a VERY_VERBOSE_ONLY one.
            if (level != Log_Level::VERY_VERBOSE) return;
        } else if (log_flags_has(common, Log_Flags::VERBOSE_ONLY)) {
            if (level < Log_Level::VERBOSE) return;
        }
        u32 topics = user_flags & LOG_TOPIC_BITS;
        // Untagged lines always pass; a tagged line needs one of its topics in the mask, so a line
        // tagged UI and Network passes when only Network is enabled.
        if (topics != 0 && (topics & mask) == 0) return;
    }

    Temporary_Storage* storage = context().temporary_storage;
    // The formatted line lives in temporary storage until the restore at the end, so any hook or
    // writer must copy text it keeps.
    Temporary_Storage::Mark mark = storage->mark();

    Log_Text line{log_format_line(clamped.view(), common, user_flags)};
    if (!log_validate_string(line, "logger line")) report_invalid_text("line", "logger line", line);
    std::string_view text = log_clamp_string_for_release(line).view();

    bool to_standard_error = log_flags_has(common, Log_Flags::ERROR);

    // Critical lines ignore destination bits and the async hook, going to the critical hook or
    // straight to the console.
    if ((user_flags & LOG_CRITICAL) != 0) {
        if (auto hook = log_critical_line_hook.load(std::memory_order_acquire)) {
            hook(text, to_standard_error);
        } else {
            console_write(text, to_standard_error);
        }
    } else if (auto hook = log_async_line_hook.load(std::memory_order_acquire)) {
        // The async hook receives only the console and file bits, and is not called when neither
        // is set.
        u32 d = destinations & (LOG_TO_CONSOLE | LOG_TO_FILE);
        if (d != 0) hook(text, d, to_standard_error, important);
    } else if ((destinations & LOG_TO_CONSOLE) != 0) {
        console_write(text, to_standard_error);
    }

    // Checked on its own, so a critical line that carries this bit reaches the extra sink too.
    if ((destinations & LOG_TO_EXTRA_SINK) != 0) {
        if (auto hook = log_extra_sink_hook.load(std::memory_order_acquire)) hook(text, info, destinations);
    }

    storage->restore(mark);
}

std::string_view log_topic_tag(u32 user_flags) {
    u32 topics = user_flags & LOG_TOPIC_BITS;
    if (topics == 0) return {};
    for (const Topic_Tag& t : TOPIC_TAGS) {
        // Only the first matching tag is returned, so a line carries at most one topic tag.
        if ((topics & t.bit) != 0) return t.tag;
    }
    return {};
}

std::string_view log_format_line(std::string_view message, Log_Flags common_flags, u32 user_flags) {
    // ERROR wins over WARNING: "disk full" with ERROR and the database topic becomes "[Error]
    // [Database] disk full\n".
    std::string_view level = log_flags_has(common_flags, Log_Flags::ERROR)     ? "[Error] "
                             : log_flags_has(common_flags, Log_Flags::WARNING) ? "[Warning] "
                                                                               : "[Info] ";
    std::string_view topic = log_topic_tag(user_flags);
    bool has_newline = !message.empty() && message.back() == '\n';

    Text_Builder builder;
    builder.append(level);
    builder.append(topic);
    builder.append(message);
    if (!has_newline) builder.append('\n');
    // The view points into the thread's temporary storage, so it is valid only until the caller
    // restores its mark or the storage is reset.
    return builder.view();
}

bool log_text_has_nul(Log_Text text) {
    if (text.data == nullptr || text.count <= 0) return false;
    // At most LOG_MAX_TEXT_BYTES bytes are scanned, the same limit the clamp keeps.
    std::size_t n = static_cast<std::size_t>(text.count < LOG_MAX_TEXT_BYTES ? text.count : LOG_MAX_TEXT_BYTES);
    return std::memchr(text.data, '\0', n) != nullptr;
}

bool log_validate_string(Log_Text text, std::string_view) {
    // Text fails when its count is negative or above LOG_MAX_TEXT_BYTES, when a nonzero count has
    // no data, or when it holds a NUL byte.
    if (text.count < 0 || text.count > LOG_MAX_TEXT_BYTES) return false;
    if (text.count > 0 && text.data == nullptr) return false;
    return !log_text_has_nul(text);
}

Log_Text log_clamp_string_for_release(Log_Text text) {
    // Malformed text becomes empty and overlong text keeps its first LOG_MAX_TEXT_BYTES bytes;
    // embedded NUL bytes pass through unchanged.
    if (text.count < 0 || (text.count > 0 && text.data == nullptr)) return Log_Text{};
    if (text.count > LOG_MAX_TEXT_BYTES) return Log_Text{text.data, LOG_MAX_TEXT_BYTES};
    return text;
}

// ---- console ----

void console_write(std::string_view line, bool to_standard_error) {
    Console_Sink sink;
    void* sink_data;
    {
        // Sink and data are read together under the lock, so a concurrent
        // console_set_sink_for_testing cannot pair one sink with another's data.
        std::lock_guard<std::mutex> lock(console_mutex());
        sink = console_sink;
        sink_data = console_sink_data;
        if (sink == nullptr) {
            // Without a sink the write happens under the lock, so lines from different threads do
            // not interleave.
            write_all(to_standard_error ? STDERR_FILENO : STDOUT_FILENO, line.data(), line.size());
            return;
        }
    }
    // Outside the lock, so a test sink may block one writer without stopping
    // every other thread that logs.
    sink(line, to_standard_error, sink_data);
}

void console_set_sink_for_testing(Console_Sink sink, void* data) {
    std::lock_guard<std::mutex> lock(console_mutex());
    console_sink = sink;
    console_sink_data = data;
}

// ---- log calls ----

void log_message(Log_Flags common_flags, u32 user_flags, std::string_view message) {
    // From here the thread's logger and logger_data decide everything; the default logger ignores
    // the flags in info.
    Context& c = context();
    Log_Info info;
    info.source_identifier = c.log_source_identifier;
    info.common_flags = common_flags;
    info.user_flags = user_flags;
    c.logger(message, c.logger_data, info);
}

}  // namespace tamrik
