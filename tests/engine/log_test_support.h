// Helpers shared by the logging tests: throw-away folders and file reading.
// Console lines are captured with tests/support/log_capture.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tamrik::testing_support {

// Makes a unique folder under the system temp directory with mkdtemp and deletes it with all its
// contents on destruction. Also reads a whole file as binary into a string and splits text into
// lines. Tests open a log in such a folder, then read and split it to compare its lines.
class Temp_Directory {
public:
    Temp_Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tamrik-log-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place inside pattern's buffer, which is why path_ is
        // copied from pattern afterwards rather than built again.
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
    // For example, "a\nb\n" gives {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and empty text gives
    // no lines at all.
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
