/*
 * Runs the server binary as a child process inside a throwaway game root and collects what it
 * writes. The constructor builds the root: a hard link to the binary if one can be made, otherwise
 * a copy, plus the economy data. start spawns the child with pipes on its standard output and
 * error and a filtered environment. pump is the only reader, and wait_for_output,
 * read_available_output and wait all loop over it. finished_ records that the child has been
 * reaped, so wait can return the result it cached and the destructor skips the kill.
 */
#include "tests/support/blackbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tamrik {

namespace {

using Clock = std::chrono::steady_clock;

// Inherited variables with this prefix are dropped, so only the ones passed to start reach the
// server.
constexpr std::string_view blackbox_environment_prefix = "TAMRIK_";
// Pause between non-blocking reap attempts once the child's output has closed.
constexpr std::chrono::milliseconds blackbox_reap_step{5};
// One read per ready stream per pump round. With the 256-round cap, read_available_output takes at
// most 256 × 4096 × 2 = 2,097,152 bytes per call.
constexpr size_t blackbox_read_chunk = 4096;
// Chunks read_available_output takes at most in one call.
constexpr int blackbox_available_chunks_max = 256;

// mkdtemp rewrites the trailing XXXXXX in place and creates the directory, so it needs a writable
// NUL-terminated buffer rather than the string.
std::filesystem::path make_temporary_root(const std::string& base) {
    std::string pattern = base + "/tamrik-blackbox-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("blackbox: cannot create a temporary game root");
    }
    return std::filesystem::path(buffer.data());
}

// An empty TMPDIR is treated like an unset one.
std::string temporary_base() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

// A fresh root under base with the binary hard-linked into it, or an empty
// path (and no root) when base is on another file system than the binary.
std::filesystem::path root_with_linked_binary(const std::string& base, const std::string& binary) {
    std::filesystem::path root = make_temporary_root(base);
    std::filesystem::create_directories(root / "bin");
    std::error_code error;
    std::filesystem::create_hard_link(binary, root / "bin" / "server", error);
    // Any link error, not only a cross-device one, removes the new root, so the caller never gets
    // a half-built root.
    if (!error) return root;
    std::filesystem::remove_all(root, error);
    return {};
}

// Inherited entries keep their order, then the extras follow. Example: environ {PATH=/bin,
// TAMRIK_X=1, HOME=/h} with extra {HOME=/a, HOME=/b} gives {PATH=/bin, HOME=/b}.
std::vector<std::string> build_environment(const Blackbox_Environment& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with(blackbox_environment_prefix)) continue;
        // An entry with no '=' makes find return npos, so the whole entry counts as the name.
        const std::string_view name = text.substr(0, text.find('='));
        const bool overridden = std::any_of(extra.begin(), extra.end(),
                                            [&](const auto& pair) { return pair.first == name; });
        if (!overridden) entries.emplace_back(text);
    }
    for (size_t i = 0; i < extra.size(); ++i) {
        bool later_wins = false;
        // Only the last extra of each name is emitted, at that last one's position among the
        // extras.
        for (size_t j = i + 1; j < extra.size(); ++j) {
            if (extra[j].first == extra[i].first) later_wins = true;
        }
        if (!later_wins) entries.push_back(extra[i].first + "=" + extra[i].second);
    }
    return entries;
}

std::chrono::milliseconds remaining_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at zero because a negative poll time-out would wait forever.
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

Blackbox_Server::Blackbox_Server(const std::string& binary) {
    // The binary is hard-linked, which costs no space: a copy of the
    // sanitizer build's is about 200 MB and a test run starts a server per
    // parallel job (three per core), which filled a CI machine's disk. The
    // linker writes a new file rather than rewriting this one, so a rebuild
    // never changes a running test's server. When the temporary folder is on
    // another file system the root goes beside the binary instead; a copy is
    // the last resort.
    root_ = root_with_linked_binary(temporary_base(), binary);
    if (root_.empty()) root_ = root_with_linked_binary(std::filesystem::path(binary).parent_path().string(), binary);
    if (root_.empty()) {
        root_ = make_temporary_root(temporary_base());
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::copy_file(binary, executable());
    }
    // For a hard link this changes the mode of the one inode the binary shares with its link. The
    // server path is not a separate file.
    std::filesystem::permissions(executable(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    std::filesystem::create_directories(root_ / "data");
    // TAMRIK_GAME_DATA_DIR is a compile definition; copy_file throws if economy.json is not there.
    std::filesystem::copy_file(std::filesystem::path(TAMRIK_GAME_DATA_DIR) / "economy.json",
                               root_ / "data" / "economy.json");
}

Blackbox_Server::~Blackbox_Server() {
    // Only a started, not-yet-reaped child is killed. The blocking waitpid retries on EINTR so no
    // zombie is left.
    if (pid_ > 0 && !finished_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close_pipes();
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(root_, ignored);
}

void Blackbox_Server::close_pipes() {
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    out_fd_ = -1;
    err_fd_ = -1;
}

void Blackbox_Server::start(const std::vector<std::string>& arguments,
                            const Blackbox_Environment& environment) {
    // pid_ is never reset, so a second start throws even after the first run ended.
    if (pid_ > 0) throw std::runtime_error("blackbox: server already started");
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. dup2 clears that flag on the new
    // descriptors 1 and 2, so those survive exec.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("blackbox: pipe failed");
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw std::runtime_error("blackbox: pipe failed");
    }

    const std::string program = executable().string();
    std::vector<std::string> argument_texts;
    argument_texts.push_back(program);
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into argument_texts, which must stay alive until posix_spawn returns.
    for (std::string& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment_texts = build_environment(environment);
    std::vector<char*> envp;
    for (std::string& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so the server never reads the test's own input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    // Ignored dispositions survive exec. Resetting these signals to default makes them act
    // normally in the child whatever the test process ignores.
    for (int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE,
                              SIGABRT, SIGUSR1, SIGUSR2, SIGCHLD}) {
        sigaddset(&default_signals, signal_number);
    }
    posix_spawnattr_setsigmask(&attributes, &empty_mask);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    // Process group 0 makes the child leader of a new group, so signals sent to the test's group
    // do not reach it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must close its write ends. Otherwise the read ends never report end of file and
    // pump never returns false.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        // posix_spawn returns the error number instead of setting errno.
        throw std::runtime_error(std::string("blackbox: cannot start server: ") + std::strerror(spawned));
    }
    pid_ = pid;
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

bool Blackbox_Server::pump(std::chrono::milliseconds timeout) {
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // poll ignores entries whose descriptor is negative, so a stream that is already closed simply
    // gets no events.
    const int ready = poll(fds, 2, static_cast<int>(timeout.count()));
    // A time-out or a poll error, such as EINTR, counts as still open, so callers keep looping
    // until their own deadline.
    if (ready <= 0) return true;
    int* descriptors[2] = {&out_fd_, &err_fd_};
    std::string* buffers[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (*descriptors[i] < 0 || fds[i].revents == 0) continue;
        char chunk[blackbox_read_chunk];
        const ssize_t count = read(*descriptors[i], chunk, sizeof(chunk));
        if (count > 0) {
            buffers[i]->append(chunk, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            close(*descriptors[i]);
            *descriptors[i] = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Blackbox_Server::wait_for_output(Blackbox_Stream stream, std::string_view text,
                                      std::chrono::milliseconds timeout) {
    // A reference to the member, so text appended by pump is seen on the next check.
    const std::string& buffer = stream == Blackbox_Stream::STDOUT ? out_ : err_;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (buffer.find(text) != std::string::npos) return true;
        const auto left = remaining_until(deadline);
        // With a zero time-out this returns true only if the text was already captured.
        if (left.count() == 0) return false;
        // The last pump may have appended the text before both streams closed, hence one final
        // search.
        if (!pump(left)) return buffer.find(text) != std::string::npos;
    }
}

void Blackbox_Server::read_available_output() {
    for (int i = 0; i < blackbox_available_chunks_max; ++i) {
        const size_t before = out_.size() + err_.size();
        // Stops at the first round that adds nothing or finds both streams closed.
        if (!pump(std::chrono::milliseconds(0)) || out_.size() + err_.size() == before) return;
    }
}

bool Blackbox_Server::send_signal(int signal_number) {
    // Once the child is reaped its pid may belong to another process, so no signal is sent.
    if (pid_ <= 0 || finished_) return false;
    return kill(pid_, signal_number) == 0;
}

Blackbox_Result Blackbox_Server::wait(std::chrono::milliseconds timeout) {
    // Later calls return the cached result unchanged.
    if (finished_) return result_;
    if (pid_ <= 0) throw std::runtime_error("blackbox: server not started");
    const Clock::time_point deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        const auto left = remaining_until(deadline);
        if (left.count() == 0) break;
        // Slices of at most 100 ms keep the deadline checked even while output keeps arriving.
        if (!pump(std::min(left, std::chrono::milliseconds(100)))) {
            // Output closed: the process is ending (or handed its descriptors
            // away); reap it within the remaining time.
            while (remaining_until(deadline).count() > 0) {
                // A child can close its output slightly before it exits, so it is polled with
                // WNOHANG until the deadline.
                const pid_t reaped = waitpid(pid_, &status, WNOHANG);
                if (reaped == pid_) {
                    finished_ = true;
                    break;
                }
                std::this_thread::sleep_for(blackbox_reap_step);
            }
            // If the child is not reaped in time, finished_ stays false and the kill path below
            // runs.
            break;
        }
    }
    if (!finished_) {
        result_.timed_out = true;
        kill(pid_, SIGKILL);
        // A blocking reap after SIGKILL, so status then reports SIGKILL and timed_out is set.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        finished_ = true;
        // Whatever it wrote before being killed.
        while (pump(std::chrono::milliseconds(0))) {
        }
    }
    close_pipes();
    // Example: exit(3) sets exited to true and exit_code to 3. Death by SIGTERM sets term_signal
    // to SIGTERM and leaves exit_code at -1.
    if (WIFEXITED(status)) {
        result_.exited = true;
        result_.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.term_signal = WTERMSIG(status);
    }
    result_.out = out_;
    result_.err = err_;
    return result_;
}

Blackbox_Result blackbox_run(const std::string& binary, const std::vector<std::string>& arguments,
                             const Blackbox_Environment& environment,
                             std::chrono::milliseconds timeout) {
    // The server object, and with it the root and its logs, is destroyed on return. To inspect
    // files, use Blackbox_Server directly.
    Blackbox_Server server(binary);
    server.start(arguments, environment);
    return server.wait(timeout);
}

// "a\n\nb" gives "a", "", "b". "a\n" gives only "a", and "" gives no lines. A '\r' stays in the
// line.
std::vector<std::string> blackbox_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::filesystem::path> blackbox_log_files(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error_code overload, a missing logs folder yields an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(root / "logs", error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Sorted by full path, which here means by file name because all files share one folder.
    std::sort(files.begin(), files.end());
    return files;
}

std::string blackbox_read_file(const std::filesystem::path& path) {
    // Binary mode keeps bytes unchanged. A missing file and an empty file both give "".
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace tamrik
