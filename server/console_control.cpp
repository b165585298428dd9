/*
 * Turns the console signals (SIGINT, SIGQUIT, SIGHUP, SIGTERM) into server console events on a
 * thread of their own. The main thread blocks them first, and threads created afterwards inherit
 * that mask, so the signals wait in a signalfd. The control thread polls that fd and an eventfd,
 * maps each signal to an event and calls the ctrl handler, which stops the main loop. Stopping
 * writes the eventfd to wake the thread, then joins it and closes both fds, either directly or
 * from the atexit hook.
 */
#include "server/console_control.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "engine/context.h"
#include "engine/definitions.h"
#include "server/runtime.h"

namespace tamrik {

namespace {

// Both fds are -1 while closed; the thread is joinable only between a successful start and its
// join.
struct Console_Control_State {
    int signal_fd = -1;
    int wake_fd = -1;
    Thread thread;
};

// Main thread only. Never destroyed: a std::exit from anywhere must not run
// a destructor that joins a thread still waiting for signals; the atexit
// hook below wakes and joins it first.
Console_Control_State& console_control = *new Console_Control_State;

// Blocking, the signalfd and the fallback unblock all use this one set, so they always agree.
sigset_t console_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

void close_console_control_fds() {
    if (console_control.signal_fd >= 0) close(console_control.signal_fd);
    if (console_control.wake_fd >= 0) close(console_control.wake_fd);
    console_control.signal_fd = -1;
    console_control.wake_fd = -1;
}

// Handles one pending signal; false when none is pending.
bool handle_one_pending_signal(int signal_fd) {
    signalfd_siginfo info;
    const ssize_t read_bytes = read(signal_fd, &info, sizeof(info));
    // The fd is non-blocking, so once no signal is left the read fails and the drain loop ends.
    if (read_bytes != static_cast<ssize_t>(sizeof(info))) return false;
    u32 event = 0;
    if (server_console_event_from_signal(static_cast<int>(info.ssi_signo), &event)) {
        server_console_ctrl_handler(event);
    }
    return true;
}

void console_control_thread_proc(int signal_fd, int wake_fd) {
    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // A timeout of -1 waits with no limit; EINTR is retried, and any other poll error ends the
        // thread.
        const int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Signals are checked before the wake fd, so the wake is taken only in a poll where no
        // signal is pending.
        if (fds[0].revents & POLLIN) {
            // Signals that came before the wake are still handled, so a close
            // event arriving during shutdown keeps its wait.
            while (handle_one_pending_signal(signal_fd)) {
            }
            continue;
        }
        if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    }
}

bool start_console_control_thread() {
    const sigset_t set = console_signal_set();
    // A signalfd only receives signals that are blocked, so server_block_console_signals must run
    // before this.
    console_control.signal_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    console_control.wake_fd = eventfd(0, EFD_CLOEXEC);
    if (console_control.signal_fd < 0 || console_control.wake_fd < 0) {
        close_console_control_fds();
        return false;
    }
    const int signal_fd = console_control.signal_fd;
    const int wake_fd = console_control.wake_fd;
    try {
        console_control.thread = start_thread(
            "console control", [signal_fd, wake_fd] { console_control_thread_proc(signal_fd, wake_fd); });
    } catch (const std::exception&) {
        close_console_control_fds();
        return false;
    }
    // Registered once per process, even if the thread is started again.
    static bool exit_hook_registered = false;
    if (!exit_hook_registered) {
        exit_hook_registered = true;
        std::atexit([] { stop_server_signal_handlers(); });
    }
    return true;
}

}  // namespace

void server_block_console_signals() {
    const sigset_t set = console_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Any other signal returns false and leaves *event untouched.
bool server_console_event_from_signal(int signal_number, u32* event) {
    switch (signal_number) {
        case SIGINT: *event = server_console_event_ctrl_c; return true;
        case SIGQUIT: *event = server_console_event_ctrl_break; return true;
        case SIGHUP: *event = server_console_event_close; return true;
        case SIGTERM: *event = server_console_event_shutdown; return true;
        default: return false;
    }
}

bool install_server_signal_handlers() {
    if (start_console_control_thread()) return true;
    log_warning("Failed to install Windows console control handler.");
    // Without the thread nobody would ever take these signals; let them end
    // the process the ordinary way instead.
    const sigset_t set = console_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
}

void stop_server_signal_handlers() {
    // Does nothing if the thread never started or was already joined, so the atexit call after an
    // explicit stop has no effect.
    if (!console_control.thread.joinable()) return;
    const u64 one = 1;
    // An eventfd write takes an 8-byte counter value; a write interrupted by a signal is retried.
    while (write(console_control.wake_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    console_control.thread.join();
    close_console_control_fds();
}

bool server_console_ctrl_handler(u32 event) {
    server_console_event.store(event);
    server_running.store(false);
    if (event == server_console_event_close || event == server_console_event_logoff ||
        event == server_console_event_shutdown) {
        // Runs on the control thread, so further signals wait in the signalfd until shutdown is
        // done or the limit passes.
        for (u32 waited = 0;
             waited < server_console_wait_limit_milliseconds && !server_shutdown_done.load();
             waited += server_console_wait_step_milliseconds) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(server_console_wait_step_milliseconds));
        }
    }
    return true;
}

void server_log_shutdown_reason() {
    const u32 event = server_console_event.load();
    // 0 means no signal was handled.
    if (event != 0) {
        log_info("Server main loop stopping after Windows console control event %.", event);
    }
}

}  // namespace tamrik
