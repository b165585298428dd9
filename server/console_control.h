// Console control: how a stop request from the terminal or the system
// reaches the frame loop.
//
// The console events keep their numbers (0 Ctrl+C, 1 Ctrl+Break, 2 close,
// 5 logoff, 6 shutdown). On this platform they arrive as signals: SIGINT is
// event 0, SIGQUIT event 1, SIGHUP event 2 and SIGTERM event 6; nothing maps
// to logoff.
//
// Signals are taken synchronously on one dedicated thread (a signalfd), never
// in an asynchronous handler, so the handler may sleep and touch atomics
// freely. For that to work the four signals must be blocked in every thread:
// main calls server_block_console_signals before it starts any thread, and
// every later thread inherits the mask.
//
// Threads: server_block_console_signals, install_server_signal_handlers,
// stop_server_signal_handlers and server_log_shutdown_reason run on the main
// thread. server_console_ctrl_handler runs on the console control thread (and
// in tests on any thread); it shares only the flags of server/runtime.h.
#pragma once

#include "engine/types.h"

namespace tamrik {

constexpr u32 server_console_event_ctrl_c = 0;
constexpr u32 server_console_event_ctrl_break = 1;
constexpr u32 server_console_event_close = 2;
constexpr u32 server_console_event_logoff = 5;
constexpr u32 server_console_event_shutdown = 6;

// Close, logoff and shutdown hold the handler until shutdown is done, polling
// in steps of this length up to the limit.
constexpr u32 server_console_wait_step_milliseconds = 10;
constexpr u32 server_console_wait_limit_milliseconds = 5000;

// Blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM in the calling thread. Call at
// the very top of main, before any thread exists.
void server_block_console_signals();

// The console event a signal stands for; false for any other signal.
bool server_console_event_from_signal(int signal_number, u32* event);

// Starts the console control thread. On failure logs a warning, unblocks the
// signals on the calling thread (so they end the process as they would
// without a handler) and returns false.
bool install_server_signal_handlers();

// Wakes and joins the console control thread. A signal already pending is
// handled first, including the wait of a close or shutdown event (which ends
// at once when server_shutdown_done is set). Safe to call when the thread
// never started.
void stop_server_signal_handlers();

// Records the event, clears server_running and, for close, logoff and
// shutdown, waits for server_shutdown_done up to the limit. Always true.
bool server_console_ctrl_handler(u32 event);

// Logs which console event stopped the loop; nothing after Ctrl+C or when no
// event came.
void server_log_shutdown_reason();

}  // namespace tamrik
