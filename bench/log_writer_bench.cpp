// Session-log throughput: 8 threads log file-only lines through the
// asynchronous writer (ring + worker), beside 8 threads issuing one plain
// write(2) per line to a file, measured in the same run. Prints rates and
// their ratio, and how many lines the full ring refused; asserts nothing.
#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace tamrik;

namespace {

// Together the threads offer 1,600,000 lines to each writer.
constexpr int THREADS = 8;
constexpr int LINES_PER_THREAD = 200000;
// The start of the line the logger writes when its ring refused lines; the number that follows is
// the count refused.
constexpr const char* DROP_PREFIX = "[Warning] [Logging] dropped ";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Produces the same text as the formatted log call in the async run, so both runs write the same
// number of bytes per line.
std::string make_line(int thread, int i) {
    return "[Info] [Network] bench thread " + std::to_string(thread) + " line " + std::to_string(i) +
           " peer=127.0.0.1:4242 chunk=(12, -7)\n";
}

// written and dropped are counted afterwards from the log file, not from the logger.
struct Async_Result {
    double producer_seconds;
    double total_seconds;  // until the worker has written everything and closed
    long long written;
    long long dropped;
};

// Opens the session log in the directory, times eight producer threads, then closes the log. It
// then reads the file back, counting bench lines as written and summing the numbers in the drop
// reports.
Async_Result run_async(const std::string& directory) {
    if (!log_file_open_in_directory(directory, "bench")) {
        std::fprintf(stderr, "could not open the session log in %s\n", directory.c_str());
        std::exit(1);
    }
    std::string path = log_file_path();
    // The worker's drop reports also go to the console; keep them out of the
    // figures printed below (they are counted from the file instead).
    console_set_sink_for_testing([](std::string_view, bool, void*) {}, nullptr);
    auto start = std::chrono::steady_clock::now();
    {
        std::vector<Thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.push_back(start_thread("bench", [t] {
                for (int i = 0; i < LINES_PER_THREAD; ++i) {
                    log(Log_Flags::TO_FILE_ONLY, LOG_TOPIC_NETWORK, "bench thread % line % peer=%:% chunk=(%, %)", t,
                        i, "127.0.0.1", 4242, 12, -7);
                }
            }));
        }
    }
    // The producer time is taken when the block holding the threads has ended.
    double producer_seconds = seconds_since(start);
    // The total time also includes closing the log, so it covers the worker writing out what is
    // left.
    log_file_close(false);
    double total_seconds = seconds_since(start);
    // Passing null restores the normal console output after the test sink.
    console_set_sink_for_testing(nullptr, nullptr);

    Async_Result result{producer_seconds, total_seconds, 0, 0};
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("[Info] [Network] bench ")) {
            ++result.written;
        } else if (line.starts_with(DROP_PREFIX)) {
            // atoll reads the digits right after the prefix; a report "…dropped 120 …" adds 120.
            result.dropped += std::atoll(line.c_str() + std::char_traits<char>::length(DROP_PREFIX));
        }
    }
    return result;
}

double run_plain_write(const std::string& directory) {
    std::string path = directory + "/plain.log";
    // With O_APPEND each write lands at the end of the file, so the threads sharing one descriptor
    // append whole lines rather than overwriting each other.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([t, fd] {
                for (int i = 0; i < LINES_PER_THREAD; ++i) {
                    std::string line = make_line(t, i);  // the same text the logger builds
                    // A failed write aborts the run, so the plain rate only ever counts lines that
                    // were all written.
                    if (::write(fd, line.data(), line.size()) < 0) std::abort();
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    double seconds = seconds_since(start);
    ::close(fd);
    return seconds;
}

}  // namespace

int main() {
    install_project_logger();
    std::string pattern = (std::filesystem::temp_directory_path() / "tamrik-log-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string directory = pattern;
    // 8 × 200000 = 1,600,000 lines.
    const double total_lines = double(THREADS) * LINES_PER_THREAD;

    Async_Result async = run_async(directory);
    double plain_seconds = run_plain_write(directory);

    // The offered rate counts every line, dropped ones included, over the producer time; the
    // written rate counts only lines that reached the file, over the total time.
    double async_offered_rate = total_lines / async.producer_seconds;
    double async_written_rate = double(async.written) / async.total_seconds;
    double plain_rate = total_lines / plain_seconds;

    std::printf("log_writer_bench: %d threads x %d lines\n", THREADS, LINES_PER_THREAD);
    std::printf("  async logger : %.0f lines/s offered, %.0f lines/s written to the file, %lld dropped (ring full), "
                "%lld written\n",
                async_offered_rate, async_written_rate, async.dropped, async.written);
    std::printf("  plain write(2): %.0f lines/s\n", plain_rate);
    std::printf("  ratio offered/plain = %.2f, written/plain = %.2f, dropped share = %.1f%%\n",
                async_offered_rate / plain_rate, async_written_rate / plain_rate,
                100.0 * double(async.dropped) / total_lines);
    // Lines written plus lines reported dropped should add up to every line offered; otherwise a
    // note is printed.
    if (async.written + async.dropped != static_cast<long long>(total_lines)) {
        std::printf("  note: written + dropped = %lld, expected %.0f\n", async.written + async.dropped, total_lines);
    }

    // The error_code overload keeps a failed removal from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return 0;
}
