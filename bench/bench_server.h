// The server the in-process benchmarks measure from inside: started in this
// process on a fresh database of the test cluster (scripts/with-test-db),
// with a game root of its own holding the game data it reads, its lines in
// <root>/server_out.txt and the figures on the real standard output; then
// stopped, its database dropped and its root removed unless kept.
//
// Threads: start and stop on the main thread, which runs the frames between.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "bench/bench_database.h"
#include "engine/definitions.h"
#include "engine/logging.h"
#include "engine/runtime_paths.h"
#include "server/adapters/server_config_runtime.h"
#include "server/runtime.h"
#include "server/runtime_state.h"

namespace tamrik::bench {

// The nearest folder above this program holding data/economy.json (empty
// when there is none).
inline std::filesystem::path default_game_data() {
    namespace fs = std::filesystem;
    const fs::path exe = fs::canonical("/proc/self/exe");
    for (fs::path at = exe.parent_path(); !at.empty() && at != at.root_path(); at = at.parent_path()) {
        if (fs::exists(at / "data" / "economy.json")) return at / "data";
    }
    return {};
}

struct BenchServer {
    // name: the benchmark's, for its database, its root and its lines.
    explicit BenchServer(std::string bench_name) : name(std::move(bench_name)) {}

    std::string name;
    const char* admin_url = nullptr;
    std::string db_name;
    std::string url;
    std::filesystem::path root;
    // The real standard output: the figures.
    std::FILE* out = stdout;
    Server_Config config;

    // False, with the reason written, when the server could not start.
    bool start(const std::filesystem::path& data) {
        namespace fs = std::filesystem;
        admin_url = std::getenv("TAMRIK_TEST_DATABASE_URL");
        if (admin_url == nullptr || !fs::exists(data / "economy.json")) {
            std::fprintf(stderr, "needs TAMRIK_TEST_DATABASE_URL (scripts/with-test-db) and %s/economy.json\n",
                         data.c_str());
            return false;
        }
        const std::string own = "tamrik_" + name + "_" + std::to_string(getpid());
        db_name = own;
        sql(admin_url, "CREATE DATABASE " + db_name);
        url = database_url_named(admin_url, db_name);
        root = fs::temp_directory_path() / own;
        fs::create_directories(root / "bin");
        fs::create_directories(root / "data");
        fs::copy_file(data / "economy.json", root / "data" / "economy.json", fs::copy_options::overwrite_existing);

        out = fdopen(dup(STDOUT_FILENO), "w");
        if (std::freopen((root / "server_out.txt").c_str(), "w", stdout) == nullptr) return false;
        install_project_logger();
        game_filesystem_set_root_for_testing(root.string(), (root / "bin").string());
        // As the server's own start does: the session log moves the writing
        // of lines to the log worker, off the frame.
        (void)log_file_open("server");
        setenv("TAMRIK_DATABASE_URL", url.c_str(), 1);
        const std::string port = std::to_string(20000 + getpid() % 20000);
        const char* const server_argv[] = {"server", "--port", port.c_str()};
        const Server_Config_Result loaded = load_server_config(3, server_argv);
        if (!loaded.ok) {
            std::fprintf(out, "%s: configuration: %s\n", name.c_str(), loaded.error.c_str());
            return false;
        }
        config = loaded.config;
        (void)init(config);
        if (!server_running.load()) {
            std::fprintf(out, "%s: the server did not start; see %s\n", name.c_str(),
                         (root / "server_out.txt").c_str());
            return false;
        }
        return true;
    }

    // Stops the server, drops its database and removes its root unless
    // keep_lines (then it names where the server's lines are).
    void stop(bool keep_lines) {
        server_running.store(false);
        shutdown_server();
        log_file_close(false);
        std::fflush(stdout);
        if (keep_lines) {
            std::fprintf(out, "%s: server lines in %s\n", name.c_str(), (root / "server_out.txt").c_str());
        } else {
            std::filesystem::remove_all(root);
        }
        std::fflush(out);
        sql(admin_url, "DROP DATABASE " + db_name + " WITH (FORCE)");
    }
};

}  // namespace tamrik::bench
