/*
 * Stress tests the asynchronous log path from two sides. The first test drives the ring transport
 * directly: eight producers enqueue numbered entries, and one consumer repeats the wait, drain and
 * check-stop cycle, counting order, drops and lost wake-ups. The second logs through start_thread
 * and the logger into a session file, then parses every line back. It checks per-thread order,
 * that written plus reported-dropped lines equal what was logged, and that no critical line is
 * lost.
 */
#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/logging.h"
#include "engine/thread_safe_ring.h"
#include "tests/engine/log_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tamrik {
namespace {

using testing_support::read_file;
using testing_support::split_lines;
using testing_support::Temp_Directory;

// The producer index is packed into the top 8 bits of destination_flags, so it must stay below
// 256.
constexpr int PRODUCERS = 8;

// Many producers push through the transport while one consumer runs the
// worker's wake/drain protocol. Every accepted entry must come out exactly
// once and in each producer's order; every refused one must be counted; and
// the consumer must never sleep while entries wait (a lost wake-up).
TEST(LogRingConcurrency, ProducersAndOneConsumerLoseNothingUncounted) {
    static Log_Ring_Transport transport;
    log_ring_transport_init(transport);
    // The semaphore starts at zero, so the consumer sleeps until the first release.
    transport.wake = std::make_unique<std::counting_semaphore<>>(0);
    {
        std::lock_guard lock(transport.ring.mutex);
        // Set under the ring mutex, the same lock the consumer takes to read the transport state.
        transport.running = true;
    }

    constexpr u32 PER_PRODUCER = 60000;
    std::atomic<s64> queued{0};
    std::atomic<s64> refused{0};
    std::vector<u32> next_expected(PRODUCERS, 0);
    std::vector<u32> popped_per_producer(PRODUCERS, 0);
    bool out_of_order = false;
    bool lost_wake = false;
    s64 dropped_seen = 0;

    std::thread consumer([&] {
        for (;;) {
            // After a 5-second timeout, entries still in the ring mean a wake-up was lost; the
            // flag is recorded and the consumer waits again.
            if (!transport.wake->try_acquire_for(std::chrono::seconds(5))) {
                std::lock_guard lock(transport.ring.mutex);
                if (transport.ring.count > 0) lost_wake = true;
                continue;
            }
            Log_Entry entry;
            while (log_ring_try_dequeue(transport, entry)) {
                u32 producer = entry.destination_flags >> 24;
                // Low 24 bits hold the sequence; 60000 is well below 16777216, so it never spills
                // into the producer bits.
                u32 sequence = entry.destination_flags & 0xFFFFFF;
                // A sequence below the expected one is a repeat or reorder; gaps are allowed
                // because refused entries never arrive.
                if (entry.canary != LOG_ENTRY_CANARY || sequence < next_expected[producer]) out_of_order = true;
                next_expected[producer] = sequence + 1;
                popped_per_producer[producer] += 1;
            }
            bool stop;
            bool backlog;
            {
                std::lock_guard lock(transport.ring.mutex);
                dropped_seen += transport.dropped;
                // Taking and zeroing dropped under the lock counts each refusal exactly once.
                transport.dropped = 0;
                stop = transport.stop_requested;
                backlog = transport.ring.count > 0;
            }
            // Exits only once a stop is requested and the ring is empty, so the final drain loses
            // nothing.
            if (stop && !backlog) return;
        }
    });

    std::vector<std::thread> producers;
    for (u32 p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            Log_Entry entry;
            entry.canary = LOG_ENTRY_CANARY;
            for (u32 i = 0; i < PER_PRODUCER; ++i) {
                entry.destination_flags = (p << 24) | i;
                switch (log_ring_try_enqueue(transport, entry)) {
                    case Log_Enqueue_Result::QUEUED: queued.fetch_add(1); break;
                    case Log_Enqueue_Result::FULL: refused.fetch_add(1); break;
                    // running stays true while producers run, so NOT_RUNNING cannot legitimately
                    // occur.
                    case Log_Enqueue_Result::NOT_RUNNING: ADD_FAILURE(); break;
                }
            }
        });
    }
    for (std::thread& t : producers) t.join();
    {
        std::lock_guard lock(transport.ring.mutex);
        transport.running = false;
        transport.stop_requested = true;
        // Producers are already joined, so this release wakes the consumer for its last drain and
        // exit.
        transport.wake->release();
    }
    consumer.join();

    s64 popped = 0;
    for (u32 n : popped_per_producer) popped += n;
    EXPECT_EQ(popped, queued.load());
    EXPECT_EQ(dropped_seen, refused.load());
    // Every attempt is either queued or refused: 8 × 60000 = 480000.
    EXPECT_EQ(queued.load() + refused.load(), s64{PRODUCERS} * PER_PRODUCER);
    EXPECT_FALSE(out_of_order);
    EXPECT_FALSE(lost_wake);
    EXPECT_EQ(transport.ring.count, 0);
    transport.wake.reset();
}

// The whole path: threads started through start_thread log through the
// project logger into an open session log. Every line in the file is whole,
// each thread's lines keep their order, written plus reported-dropped lines
// add up to what was logged, and critical lines are never dropped.
TEST(LogRingConcurrency, SessionLogFromManyThreadsKeepsWholeOrderedLines) {
    // Held in an optional so the capture can end, at reset below, before the file is read.
    std::optional<test::LogCapture> console{std::in_place, test::LogCaptureScope::CONSOLE};
    Temp_Directory directory;
    std::string logs = directory.path() + "/logs";
    ASSERT_TRUE(log_file_open_in_directory(logs, "stress"));
    std::string path = log_file_path();

    constexpr int LINES = 20000;
    constexpr int CRITICAL_EVERY = 2500;
    {
        std::vector<Thread> threads;
        for (int p = 0; p < PRODUCERS; ++p) {
            threads.push_back(start_thread("producer", [p] {
                for (int i = 0; i < LINES; ++i) {
                    // i = 0, 2500, …, 17500 gives 8 critical lines per producer and 19992 ordinary
                    // ones.
                    if (i % CRITICAL_EVERY == 0) {
                        log_critical(LOG_TOPIC_TEST, "critical % %", p, i);
                    } else {
                        log_info(LOG_TOPIC_NETWORK, "producer % line % padding-padding-padding", p, i);
                    }
                }
            }));
        }
    }
    log_file_close(true);
    const s64 console_lines = console->size();
    console.reset();

    std::vector<std::string> lines = split_lines(read_file(path));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines.front().starts_with("=== stress log started at "));
    EXPECT_TRUE(lines.back().starts_with("=== stress log closed at "));

    const std::regex ordinary{"\\[Info\\] \\[Network\\] producer (\\d) line (\\d+) padding-padding-padding"};
    const std::regex critical{"\\[Error\\] \\[Test\\] critical (\\d) (\\d+)"};
    const std::regex drop{"\\[Warning\\] \\[Logging\\] dropped (\\d+) async log line\\(s\\) because the queue was full\\."};
    std::vector<int> last(PRODUCERS, -1);
    std::map<int, int> criticals;
    s64 written = 0;
    s64 dropped = 0;
    std::smatch m;
    // The first and last lines are the session header and footer, checked above.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        if (std::regex_match(lines[i], m, ordinary)) {
            int p = std::stoi(m[1]);
            int n = std::stoi(m[2]);
            // Each producer's numbers must rise strictly; gaps are dropped lines.
            EXPECT_GT(n, last[p]) << lines[i];
            last[p] = n;
            ++written;
        } else if (std::regex_match(lines[i], m, critical)) {
            criticals[std::stoi(m[1])] += 1;
        } else if (std::regex_match(lines[i], m, drop)) {
            dropped += std::stoll(m[1]);
        } else {
            ADD_FAILURE() << "damaged line: " << lines[i];
        }
    }
    // 8 × (20000 − 8) = 159936 ordinary lines, each either written or counted in a drop warning.
    const s64 ordinary_logged = s64{PRODUCERS} * (LINES - LINES / CRITICAL_EVERY);
    EXPECT_EQ(written + dropped, ordinary_logged);
    for (int p = 0; p < PRODUCERS; ++p) EXPECT_EQ(criticals[p], LINES / CRITICAL_EVERY) << p;
    // Every ordinary line that reached the file also reached the console.
    EXPECT_GE(console_lines, written);
    std::printf("stress: %lld written, %lld dropped\n", static_cast<long long>(written),
                static_cast<long long>(dropped));
}

}  // namespace
}  // namespace tamrik
