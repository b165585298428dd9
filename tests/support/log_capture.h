// The one log capture of the test suites.
//
//     test::LogCapture capture;                               // this thread's log calls
//     test::LogCapture console{test::LogCaptureScope::CONSOLE};  // every console line
//
// CALLING_THREAD (the default) replaces the calling thread's logger: each
// message is kept as logged, with its flags and topic, before any level or
// topic filter and without the "[Level] [Topic] " prefix. Another thread
// joins with install(); nothing reaches the console meanwhile.
//
// CONSOLE installs the project logger on the calling thread and takes every
// line the process writes to its console instead (console_set_sink_for_testing):
// whole formatted lines with their final "\n", from every thread (threads
// started through start_thread, the session-log writer), after the filters.
// Only one console capture may be alive at a time; create and destroy it
// while no other thread logs.
//
// The destructor restores the constructing thread's context (and, for
// CONSOLE, the console). A thread that called install() keeps pointing at
// the capture: it must stop logging before the capture goes away.
//
// The queries copy under a lock, so they may run while other threads log.
#pragma once

#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/types.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamrik::test {

struct CapturedLine {
    // CALLING_THREAD: the call's flags and user flags (topic bits and
    // destinations). CONSOLE: ERROR for a line written to standard error, no
    // user flags.
    Log_Flags flags = Log_Flags::NONE;
    u32 user_flags = 0;
    std::string text;
    bool to_standard_error = false;

    bool is_error() const { return log_flags_has(flags, Log_Flags::ERROR); }
};

enum class LogCaptureScope : u8 {
    CALLING_THREAD,
    CONSOLE,
};

class LogCapture {
public:
    explicit LogCapture(LogCaptureScope scope = LogCaptureScope::CALLING_THREAD);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // CALLING_THREAD: captures the calling thread too, at the very verbose
    // level. (The constructor does this for its own thread.)
    void install();

    std::vector<CapturedLine> lines() const;
    std::vector<std::string> texts() const;
    s64 size() const;
    // All texts one after the other.
    std::string all_text() const;
    // Texts that begin with prefix, in order.
    std::vector<std::string> starting_with(std::string_view prefix) const;
    // Texts that hold part, in order.
    std::vector<std::string> containing(std::string_view part) const;
    bool contains(std::string_view part) const;
    s64 count(std::string_view part) const;
    s64 count_starting_with(std::string_view prefix) const;
    // Whether one text is exactly line.
    bool has_line(std::string_view line) const;
    void clear();

    // CONSOLE only: the next line holding marker blocks its writer until
    // release() (once per arm), so a test can hold the log writer still.
    void arm_gate(std::string marker);
    void wait_until_blocked();
    void release();

private:
    static void thread_proc(std::string_view message, void* data, const Log_Info& info);
    static void console_proc(std::string_view line, bool to_standard_error, void* data);
    void add(CapturedLine line);

    LogCaptureScope scope_;
    Context saved_;
    mutable std::mutex mutex_;
    std::condition_variable gate_changed_;
    std::vector<CapturedLine> lines_;
    std::string gate_marker_;
    bool gate_armed_ = false;
    bool gate_blocked_ = false;
    bool gate_open_ = false;
};

}  // namespace tamrik::test
