/*
 * Works out where the game lives from the running executable and turns game-relative names into
 * full paths. The layout is computed at most once into a function-local Path_State; the accessors
 * trigger init_game_filesystem before returning a stored string. game_filesystem_layout_from keeps
 * the path rules apart from the filesystem, so they can be tested with given strings.
 */
#include "engine/runtime_paths.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

namespace tamrik {
namespace {

struct Path_State {
    std::mutex mutex;  // serialises the one-time computation and the test seam
    std::atomic<bool> initialised{false};
    Game_Filesystem_Layout layout;
};

Path_State& path_state() {
    static Path_State state;
    return state;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Everything up to and including the last separator; empty when there is none.
std::string_view folder_part(std::string_view path) {
    for (size_t i = path.size(); i > 0; --i) {
        if (is_separator(path[i - 1])) return path.substr(0, i);
    }
    return {};
}

// keep_at_least lets a lone root separator survive: with 1 the folder / stays /, while with 0 it
// becomes empty.
std::string_view strip_trailing_separators(std::string_view path, size_t keep_at_least) {
    while (path.size() > keep_at_least && is_separator(path.back())) path.remove_suffix(1);
    return path;
}

std::string read_executable_path() {
    // readlink does not terminate the text and truncates silently, so grow
    // the buffer until the whole link fits.
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // A result that fills the whole buffer may have been cut short, so only a strictly shorter
        // result is taken. Otherwise the buffer doubles and readlink runs again.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string current_working_directory() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
}

bool is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

void use_forward_separators(std::string& path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
}

}  // namespace

Game_Filesystem_Layout game_filesystem_layout_from(std::string_view executable_path,
                                                   std::string_view working_directory) {
    // Example: /opt/game/bin/server gives dir /opt/game/bin/, trimmed to /opt/game/bin; its folder
    // part /opt/game/ is then trimmed to the root /opt/game. When the executable path is empty or
    // has no separator, the working directory becomes dir instead.
    std::string_view dir = folder_part(executable_path);
    if (dir.empty()) dir = working_directory;
    dir = strip_trailing_separators(dir, 0);

    std::string root(folder_part(dir));
    if (root.empty()) {
        // An executable in the top folder has no parent folder to name:
        // step up from it instead.
        root = std::string(dir) + "/..";
    }
    // Trimming keeps at least one character, so an executable at /opt/server gives the root /
    // rather than an empty string.
    root = std::string(strip_trailing_separators(root, 1));

    return Game_Filesystem_Layout{std::string(dir), std::move(root)};
}

Game_Filesystem_Layout game_filesystem_layout_of_running_executable() {
    return game_filesystem_layout_from(read_executable_path(), current_working_directory());
}

void init_game_filesystem() {
    Path_State& state = path_state();
    // Fast path without the lock: the acquire load pairs with the release stores, so a thread that
    // sees true also sees the layout. The flag is tested again under the mutex in case another
    // caller finished while this one waited.
    if (state.initialised.load(std::memory_order_acquire)) return;
    std::lock_guard lock(state.mutex);
    if (state.initialised.load(std::memory_order_relaxed)) return;
    state.layout = game_filesystem_layout_of_running_executable();
    state.initialised.store(true, std::memory_order_release);
}

void game_filesystem_set_root_for_testing(std::string_view game_root,
                                          std::string_view executable_directory) {
    Path_State& state = path_state();
    std::lock_guard lock(state.mutex);
    state.layout.game_root = std::string(game_root);
    state.layout.executable_directory = std::string(executable_directory);
    // Setting the flag makes later init_game_filesystem calls leave these test values in place.
    state.initialised.store(true, std::memory_order_release);
}

const std::string& game_executable_directory() {
    init_game_filesystem();
    return path_state().layout.executable_directory;
}

const std::string& game_root() {
    init_game_filesystem();
    return path_state().layout.game_root;
}

std::string game_path(std::string_view path) {
    std::string result;
    // A relative name is joined to the root before separators are turned, so data\x.txt under root
    // /opt/game becomes /opt/game/data/x.txt.
    if (is_absolute(path)) {
        result = std::string(path);
    } else {
        const std::string& root = game_root();
        result.reserve(root.size() + 1 + path.size());
        result += root;
        result += '/';
        result += path;
    }
    use_forward_separators(result);
    return result;
}

std::string data_path(std::string_view path) { return game_path(path); }

}  // namespace tamrik
