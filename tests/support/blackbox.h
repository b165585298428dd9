// Runs the built server binary as a black box.
//
// Each Blackbox_Server places the binary in a fresh temporary game root
// (<tmp>/bin/server, a hard link; when <tmp> is on another file system
// than the binary the root is made beside the binary instead, a copy being
// the last resort; so its logs land in <tmp>/logs and parallel runs never
// share a folder), with the game data files the server only reads
// (data/economy.json, as an installed game ships it), and removes that root
// again on destruction. It starts that
// binary with the given arguments and an environment that is the test
// process's own minus every TAMRIK_* variable, plus the given variables;
// standard input is /dev/null; standard output and standard error are
// captured separately. The child runs in its own process group with default
// signal dispositions and an empty signal mask.
//
// Test executables get the path of the binary of this build as the compile
// definition TAMRIK_SERVER_BINARY; pass it to the constructor.
//
// Threads: one object is driven from one thread; nothing here starts a thread
// (output is read while waiting).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrik {

enum class Blackbox_Stream { STDOUT, STDERR };

// Variables given on top of the cleaned environment; a later entry of the
// same name wins.
using Blackbox_Environment = std::vector<std::pair<std::string, std::string>>;

struct Blackbox_Result {
    bool timed_out = false;   // killed with SIGKILL at the time-out
    bool exited = false;      // ended through exit (exit_code is valid)
    int exit_code = -1;
    int term_signal = 0;      // the signal that ended it, when not exited
    std::string out;
    std::string err;
};

// Generous: a server under the test run's full load (three jobs per core,
// sanitizer builds) can take many seconds to start or stop, and a wait that
// ends in time costs nothing more.
constexpr std::chrono::milliseconds blackbox_default_timeout{60000};

class Blackbox_Server {
public:
    explicit Blackbox_Server(const std::string& binary);
    ~Blackbox_Server();
    Blackbox_Server(const Blackbox_Server&) = delete;
    Blackbox_Server& operator=(const Blackbox_Server&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path executable() const { return root_ / "bin" / "server"; }

    // Starts the server; arguments exclude the program name. Throws
    // std::runtime_error when it cannot be started or was started already.
    void start(const std::vector<std::string>& arguments, const Blackbox_Environment& environment);

    // Reads output until `text` has appeared on the stream (true), the
    // process closed its output, or the time-out passed (false).
    bool wait_for_output(Blackbox_Stream stream, std::string_view text,
                         std::chrono::milliseconds timeout = blackbox_default_timeout);

    // Reads the output that is there now (at most a bounded amount, so a
    // flood cannot hold the caller), without waiting.
    void read_available_output();

    // Sends a signal to the running process; false when it is not running.
    bool send_signal(int signal_number);

    // Reads all output and waits for the process to end; kills it with
    // SIGKILL after the time-out. Returns everything captured.
    Blackbox_Result wait(std::chrono::milliseconds timeout = blackbox_default_timeout);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // One poll-and-read round, waiting at most `timeout`; false once both
    // streams are closed.
    bool pump(std::chrono::milliseconds timeout);
    void close_pipes();

    std::filesystem::path root_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    bool finished_ = false;
    Blackbox_Result result_;
};

// Runs the binary to its end with the given arguments and environment.
Blackbox_Result blackbox_run(const std::string& binary, const std::vector<std::string>& arguments,
                             const Blackbox_Environment& environment,
                             std::chrono::milliseconds timeout = blackbox_default_timeout);

// The lines of a captured text, without their line feeds; a final line
// without a line feed counts too.
std::vector<std::string> blackbox_lines(std::string_view text);

// Regular files directly under <root>/logs, sorted by name.
std::vector<std::filesystem::path> blackbox_log_files(const std::filesystem::path& root);

// The whole content of a file ("" when it cannot be read).
std::string blackbox_read_file(const std::filesystem::path& path);

}  // namespace tamrik
