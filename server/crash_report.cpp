#include "server/crash_report.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>

namespace tamrik {

namespace {

constexpr int crash_report_max_frames = 128;
// Large enough for backtrace's own frames plus the handler, independent of
// the platform's MINSIGSTKSZ (not a constant on newer C libraries).
constexpr std::size_t crash_report_alternate_stack_bytes = 64 * 1024;

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT};

alignas(16) char crash_alternate_stack[crash_report_alternate_stack_bytes];

void crash_write(const char* text) {
    std::size_t length = strlen(text);
    while (length > 0) {
        const ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

const char* crash_signal_name(int signal_number) {
    switch (signal_number) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

void crash_write_decimal(int value) {
    char digits[16];
    int count = 0;
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 && count < 15);
    char text[18];
    int length = 0;
    if (value < 0) text[length++] = '-';
    while (count > 0) text[length++] = digits[--count];
    text[length] = '\0';
    crash_write(text);
}

void crash_signal_handler(int signal_number, siginfo_t*, void*) {
    // SA_RESETHAND has already restored the default action, so a fault
    // inside this handler ends the process instead of recursing.
    crash_write("\nFatal signal ");
    crash_write_decimal(signal_number);
    crash_write(" (");
    crash_write(crash_signal_name(signal_number));
    crash_write("). Stack trace:\n");
    void* frames[crash_report_max_frames];
    const int frame_count = backtrace(frames, crash_report_max_frames);
    backtrace_symbols_fd(frames, frame_count, STDERR_FILENO);
    crash_write("End of stack trace.\n");
    raise(signal_number);
}

}  // namespace

bool install_server_crash_handlers() {
    // The first backtrace call loads the unwinder (it allocates and may take
    // locks); do it now, outside any signal handler.
    void* warm_up[1];
    (void)backtrace(warm_up, 1);

    stack_t alternate{};
    alternate.ss_sp = crash_alternate_stack;
    alternate.ss_size = sizeof(crash_alternate_stack);
    alternate.ss_flags = 0;
    if (sigaltstack(&alternate, nullptr) != 0) return false;

    struct sigaction action{};
    action.sa_sigaction = crash_signal_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    bool installed = true;
    for (int signal_number : crash_signals) {
        if (sigaction(signal_number, &action, nullptr) != 0) installed = false;
    }
    return installed;
}

}  // namespace tamrik
