/*
 * Captures log output for tests in one of two ways. It either points the calling thread's Context
 * logger at thread_proc, or takes over the console sink with console_proc. Both paths append
 * CapturedLine values to lines_ under mutex_, and every query reads under the same mutex. The
 * constructor saves the Context before changing it and the destructor writes it back. The gate
 * lets a test stop the console writer: arm_gate sets a marker, the matching console_proc call
 * blocks until release, and wait_until_blocked reports that it has.
 */
#include "tests/support/log_capture.h"

namespace tamrik::test {

// saved_ is declared after scope_ and is initialised before the body changes the context.
LogCapture::LogCapture(LogCaptureScope scope) : scope_(scope), saved_(context()) {
    if (scope_ == LogCaptureScope::CONSOLE) {
        install_project_logger();
        console_set_sink_for_testing(&LogCapture::console_proc, this);
    } else {
        install();
    }
}

LogCapture::~LogCapture() {
    if (scope_ == LogCaptureScope::CONSOLE) {
        // The gate is opened before the sink is removed, so a writer still blocked in console_proc
        // can return.
        release();
        console_set_sink_for_testing(nullptr, nullptr);
    }
    context() = saved_;
}

void LogCapture::install() {
    Context& c = context();
    // Every thread that calls install points at this object, so the capture must outlive their
    // logging.
    c.logger = &LogCapture::thread_proc;
    c.logger_data = this;
    c.log_level = Log_Level::VERY_VERBOSE;
}

void LogCapture::thread_proc(std::string_view message, void* data, const Log_Info& info) {
    // to_standard_error mirrors the ERROR flag, so both scopes fill the field the same way.
    static_cast<LogCapture*>(data)->add(CapturedLine{info.common_flags, info.user_flags, std::string(message),
                                                     log_flags_has(info.common_flags, Log_Flags::ERROR)});
}

void LogCapture::console_proc(std::string_view line, bool to_standard_error, void* data) {
    auto* self = static_cast<LogCapture*>(data);
    std::unique_lock lock(self->mutex_);
    // The gate fires once per arm: armed is cleared first, so later matching lines pass straight
    // through.
    if (self->gate_armed_ && line.find(self->gate_marker_) != std::string_view::npos) {
        self->gate_armed_ = false;
        self->gate_open_ = false;
        self->gate_blocked_ = true;
        self->gate_changed_.notify_all();
        // The wait releases mutex_, so other writers, the queries and release can proceed. The
        // marked line is stored only after release.
        self->gate_changed_.wait(lock, [&] { return self->gate_open_; });
    }
    self->lines_.push_back(CapturedLine{to_standard_error ? Log_Flags::ERROR : Log_Flags::NONE, 0, std::string(line),
                                        to_standard_error});
}

void LogCapture::add(CapturedLine line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<CapturedLine> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    // lines() hands back a copy, so the texts can be moved out, and the lock is held only while
    // copying.
    for (CapturedLine& line : lines()) out.push_back(std::move(line.text));
    return out;
}

s64 LogCapture::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<s64>(lines_.size());
}

std::string LogCapture::all_text() const {
    std::string out;
    // No separator is added between texts.
    for (const CapturedLine& line : lines()) out += line.text;
    return out;
}

std::vector<std::string> LogCapture::starting_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (CapturedLine& line : lines()) {
        if (line.text.starts_with(prefix)) out.push_back(std::move(line.text));
    }
    return out;
}

std::vector<std::string> LogCapture::containing(std::string_view part) const {
    std::vector<std::string> out;
    for (CapturedLine& line : lines()) {
        if (line.text.find(part) != std::string::npos) out.push_back(std::move(line.text));
    }
    return out;
}

bool LogCapture::contains(std::string_view part) const { return count(part) > 0; }

// Counts lines, not occurrences: a line holding part twice counts once. An empty part matches
// every line.
s64 LogCapture::count(std::string_view part) const {
    std::lock_guard lock(mutex_);
    s64 n = 0;
    for (const CapturedLine& line : lines_) n += line.text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

s64 LogCapture::count_starting_with(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    s64 n = 0;
    for (const CapturedLine& line : lines_) n += line.text.starts_with(prefix) ? 1 : 0;
    return n;
}

bool LogCapture::has_line(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const CapturedLine& line : lines_) {
        // Exact comparison, so any trailing line feed in the stored text must be part of the
        // argument too.
        if (line.text == text) return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

void LogCapture::arm_gate(std::string marker) {
    std::lock_guard lock(mutex_);
    gate_marker_ = std::move(marker);
    gate_armed_ = true;
    // blocked is reset so wait_until_blocked waits for this arm's block, not an earlier one.
    gate_blocked_ = false;
}

void LogCapture::wait_until_blocked() {
    std::unique_lock lock(mutex_);
    // No time-out: this waits until a marked line arrives.
    gate_changed_.wait(lock, [&] { return gate_blocked_; });
}

void LogCapture::release() {
    std::lock_guard lock(mutex_);
    // gate_open_ stays true until the next marked line closes it again.
    gate_open_ = true;
    gate_changed_.notify_all();
}

}  // namespace tamrik::test
