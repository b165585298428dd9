#include "engine/threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tamrik {
namespace {

TEST(Barrier, SingleParticipantNeverBlocks) {
    Barrier barrier;
    init_barrier(barrier, 1);
    for (int i = 0; i < 1000; ++i) wait(barrier);
    phase1(barrier);
    phase2(barrier);
    EXPECT_EQ(barrier.arrived, 0);
}

// Every participant writes its own plain (non-atomic) slot before phase1 and
// reads every slot between phase1 and phase2; nobody writes again before the
// next phase1. Any missing happens-before edge is a data race that TSan
// reports, and any thread let through early sees a stale slot.
void run_rounds(int participants, int rounds) {
    Barrier barrier;
    init_barrier(barrier, participants);
    std::vector<int> slots(participants, -1);
    auto arrived = std::make_unique<std::atomic<int>[]>(rounds);
    auto departed = std::make_unique<std::atomic<int>[]>(rounds);
    std::atomic<int> failures{0};

    auto body = [&](int me) {
        for (int round = 0; round < rounds; ++round) {
            slots[me] = round;
            arrived[round].fetch_add(1);
            phase1(barrier);
            // Everyone has arrived in this round...
            if (arrived[round].load() != participants) failures.fetch_add(1);
            // ...and every thread left the previous round's phase2 first.
            if (round > 0 && departed[round - 1].load() != participants) failures.fetch_add(1);
            for (int other = 0; other < participants; ++other) {
                if (slots[other] != round) failures.fetch_add(1);
            }
            phase2(barrier);
            departed[round].fetch_add(1);
        }
    };

    std::vector<std::thread> threads;
    for (int i = 1; i < participants; ++i) threads.emplace_back(body, i);
    body(0);  // the calling thread takes part, as the main thread does
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(barrier.arrived, 0);
    for (int round = 0; round < rounds; ++round) {
        ASSERT_EQ(departed[round].load(), participants) << "round " << round;
    }
}

TEST(Barrier, NineThreadsManyRounds) { run_rounds(9, 3000); }

TEST(Barrier, ManyMoreThreadsThanCores) { run_rounds(64, 300); }

TEST(Barrier, TwoBarriersFrameStepPattern) {
    // The main thread opens a step on one barrier and closes it on another;
    // the workers step in between. Repeated back to back, both barriers are
    // reused at once.
    constexpr int workers = 8;
    constexpr int frames = 2000;
    Barrier start, finish;
    init_barrier(start, workers + 1);
    init_barrier(finish, workers + 1);
    std::vector<long> work(workers, 0);
    long frame_input = 0;

    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (int f = 0; f < frames; ++f) {
                wait(start);
                work[w] += frame_input;
                wait(finish);
            }
        });
    }
    long expected = 0;
    for (int f = 0; f < frames; ++f) {
        frame_input = f;  // written by the main thread outside the step only
        expected += f;
        wait(start);
        wait(finish);
        for (int w = 0; w < workers; ++w) ASSERT_EQ(work[w], expected);
    }
    for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace tamrik
