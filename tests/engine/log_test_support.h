// Helpers shared by the logging tests: console capture through the console
// sink seam, a blocking gate for the log worker, throw-away folders and file
// reading.
#pragma once

#include "engine/definitions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tamrik::testing_support {

struct Console_Line {
    std::string text;
    bool to_standard_error;
};

// Collects every console line while alive. A line holding gate_marker
// blocks its writer (once per arm) until release() is called.
class Console_Capture {
public:
    Console_Capture() { console_set_sink_for_testing(&Console_Capture::sink, this); }
    ~Console_Capture() {
        release();
        console_set_sink_for_testing(nullptr, nullptr);
    }

    void arm_gate(std::string marker) {
        std::lock_guard lock(mutex_);
        gate_marker_ = std::move(marker);
        gate_armed_ = true;
        gate_blocked_ = false;
    }
    void wait_until_blocked() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return gate_blocked_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        gate_open_ = true;
        changed_.notify_all();
    }

    std::vector<Console_Line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string all_text() {
        std::string out;
        for (const Console_Line& l : lines()) out += l.text;
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    static void sink(std::string_view line, bool to_standard_error, void* data) {
        auto* self = static_cast<Console_Capture*>(data);
        std::unique_lock lock(self->mutex_);
        if (self->gate_armed_ && line.find(self->gate_marker_) != std::string_view::npos) {
            self->gate_armed_ = false;
            self->gate_open_ = false;
            self->gate_blocked_ = true;
            self->changed_.notify_all();
            self->changed_.wait(lock, [&] { return self->gate_open_; });
        }
        self->lines_.push_back(Console_Line{std::string{line}, to_standard_error});
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Console_Line> lines_;
    std::string gate_marker_;
    bool gate_armed_ = false;
    bool gate_blocked_ = false;
    bool gate_open_ = false;
};

class Temp_Directory {
public:
    Temp_Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tamrik-log-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path_ = pattern;
    }
    ~Temp_Directory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Lines without their final "\n".
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace tamrik::testing_support
