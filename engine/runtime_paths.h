// Game-relative paths.
//
// Every file the server reads or writes (class-default files, recipe and
// economy data, the session log folder) is named relative to the game root:
// the folder above the one holding the running executable. The executable
// is found through /proc/self/exe with symlinks resolved, so a symlinked
// launcher still finds the real build tree.
//
// Threads: init_game_filesystem (or game_filesystem_set_root_for_testing)
// runs on the main thread before any other thread starts; afterwards
// game_path / data_path may be called from any thread. The root never
// changes after it is set, except through the test seam.
//
// On this platform an absolute path is one starting with '/'; it is
// returned as is. Every '\' in a result is turned into '/', so callers may
// spell game files with either separator. Nothing else is normalised:
// ".." parts and doubled separators stay.
#pragma once

#include <string>
#include <string_view>

namespace tamrik {

// The folder of the executable and the game root computed from it.
struct Game_Filesystem_Layout {
    std::string executable_directory;  // no trailing separators; may be empty
    std::string game_root;             // never empty
};

// Pure computation of the layout from an executable path; working_directory
// stands in when the path has no folder part. Exposed for tests.
Game_Filesystem_Layout game_filesystem_layout_from(std::string_view executable_path,
                                                   std::string_view working_directory);

// The layout of the running executable (via /proc/self/exe), computed afresh
// without touching the stored state.
Game_Filesystem_Layout game_filesystem_layout_of_running_executable();

// Computes the executable folder and game root once; later calls do nothing.
void init_game_filesystem();

// Test seam: sets the root (and executable folder) explicitly and marks the
// state initialised, replacing whatever was there. Main thread only, with no
// other thread calling game_path at the same time.
void game_filesystem_set_root_for_testing(std::string_view game_root,
                                          std::string_view executable_directory = {});

// The folder of the running executable (init_game_filesystem runs first when
// it has not run yet).
const std::string& game_executable_directory();

// The game root (init_game_filesystem runs first when it has not run yet).
const std::string& game_root();

// Full path of a game file: game_root + "/" + path, or path itself when it is
// already absolute; every '\' becomes '/'.
std::string game_path(std::string_view path);

// Same as game_path; every data file of the game is opened through it.
std::string data_path(std::string_view path);

}  // namespace tamrik
