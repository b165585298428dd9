// Process entry: configuration, greeting, session log, console control,
// start-up, the frame loop, shutdown.
//
// Memory guard: the main thread keeps the ordinary allocator of its context.
// A page-per-allocation allocator that unmaps on free would catch stale
// pointers at once, but at a large cost in speed and address space on a
// server that allocates per frame; the address-sanitizer build that every
// test run uses already faults on use after free, with a better report.

#include <cstdlib>

#include "engine/definitions.h"
#include "engine/logging.h"
#include "engine/runtime_paths.h"
#include "server/adapters/server_config_runtime.h"
#include "server/console_control.h"
#include "server/crash_report.h"
#include "server/runtime.h"

namespace tamrik {
namespace {

constexpr int server_exit_configuration_error = 2;

int server_main(int argc, char** argv) {
    // Before any thread exists, so every thread inherits the mask and the
    // console control thread is the only one that ever takes these signals.
    server_block_console_signals();
#if !defined(TAMRIK_SANITIZER_BUILD)
    // A sanitizer reports faults better than a plain stack trace.
    install_server_crash_handlers();
#endif

    install_project_logger();
    init_game_filesystem();

    Server_Config_Result loaded = load_server_config(argc, argv);
    if (loaded.help) {
        print_server_usage();
        return EXIT_SUCCESS;
    }
    if (!loaded.ok) {
        log_error("Server configuration error: %", loaded.error);
        print_server_usage();
        std::exit(server_exit_configuration_error);
    }
    const Server_Config& config = loaded.config;

    // Both lines precede the session log, so they reach the console only.
    // The port is the configured one; nothing is bound yet.
    log_info("Hello, server");
    log_info(LOG_TOPIC_NETWORK, "Listening for clients on UDP port %.", config.port);

    // Without a session log the server runs on with console output only.
    (void)log_file_open("server");
    install_server_signal_handlers();

    // A start-up that cannot go on leaves through the same shutdown as a
    // stop request, so every thread it began ends before the process does.
    const int exit_code = init(config);

    f64 previous_frame_time = server_frame_clock();
    while (server_running.load()) {
        server_run_frame(&previous_frame_time);
    }

    server_log_shutdown_reason();
    shutdown_server();
    server_shutdown_done.store(true);
    // A failed start-up's error lines may still wait in the log ring: they
    // reach the console as well as the file.
    log_file_close(exit_code != EXIT_SUCCESS);
    stop_server_signal_handlers();
    return exit_code;
}

}  // namespace
}  // namespace tamrik

int main(int argc, char** argv) { return tamrik::server_main(argc, argv); }
