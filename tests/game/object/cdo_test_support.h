// Shared fixture of the class-default tests: a fresh game root per test (with
// or without its data folder), an empty registry, and the console lines
// logged meanwhile (tests/support/log_capture.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/definitions.h"
#include "engine/runtime_paths.h"
#include "game/object/class_defaults.h"
#include "tests/support/log_capture.h"

namespace tamrik::cdo_testing {

namespace fs = std::filesystem;

// Folder of the expected class-default files, next to this header.
inline fs::path expected_folder() { return fs::path(TAMRIK_TESTS_DIR) / "game/object/cdo_expected"; }

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string expected_file(std::string_view class_name) {
    const fs::path path = expected_folder() / (std::string(class_name) + ".cdo");
    // A missing expected file would compare equal to an unwritten one.
    if (!fs::exists(path)) ADD_FAILURE() << "missing expected file " << path;
    return read_file(path);
}

class CdoFixture : public ::testing::Test {
protected:
    fs::path root;

    // Whether the game root gets its data folder.
    virtual bool with_data_folder() const { return true; }

    void SetUp() override {
        char pattern[] = "/tmp/tamrik-cdo-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        if (with_data_folder()) fs::create_directory(root / "data");
        game_filesystem_set_root_for_testing(root.string());
        cdo_registry_reset_for_testing();
    }

    void TearDown() override {
        cdo_registry_reset_for_testing();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path cdo_path(std::string_view class_name) const {
        return root / "data" / "CDO" / (std::string(class_name) + ".cdo");
    }

    // Puts a file in place before anything is registered.
    void put_file(std::string_view class_name, std::string_view text) {
        fs::create_directories(root / "data" / "CDO");
        write_file(cdo_path(class_name), text);
    }

    std::vector<std::string> lines() { return console_.texts(); }
    void clear_lines() { console_.clear(); }
    std::vector<std::string> lines_containing(std::string_view part) { return console_.containing(part); }

private:
    test::LogCapture console_{test::LogCaptureScope::CONSOLE};
};

}  // namespace tamrik::cdo_testing
