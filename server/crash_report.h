// Crash report: a stack trace on standard error when the process dies of a
// fault (SIGSEGV, SIGBUS, SIGFPE) or an abort (SIGABRT).
//
// The handler runs asynchronously on an alternate signal stack, so a stack
// overflow on the installing thread still gets its report; it uses only
// async-signal-safe calls (write, backtrace_symbols_fd) and then re-raises
// the signal with the default action, so the process still dies of it (core
// dump, exit status) as it would without the handler. The alternate stack
// belongs to the installing thread; other threads report on their own stack.
//
// Sanitizer builds of the server do not install it (main decides): the
// sanitizer's own report is better there. Tests install it in a child process.
//
// Threads: call once from the main thread at start-up, before other threads
// start. Memory: the alternate stack is a static buffer, never freed.
#pragma once

namespace tamrik {

// True when the handlers are in place afterwards (false when the system
// refuses one of them).
bool install_server_crash_handlers();

}  // namespace tamrik
