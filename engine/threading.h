// Reusable thread barrier built from one mutex and two counting semaphores.
//
// A fixed set of `count` threads meets in phase1 (everyone arrived) and
// leaves through phase2 (everyone departed). Since no thread can leave
// phase2 before all have entered it, no thread reaches the next phase1
// while another still waits in the current one, so the barrier can be used
// again at once without a generation counter.
//
// Threads: init_barrier runs before any participant uses the barrier;
// phase1, phase2 and wait are then called concurrently by exactly `count`
// threads. A thread that waits on a barrier it is not counted in blocks
// forever. The barrier must outlive every thread that uses it; it is neither
// copyable nor movable.
#pragma once

#include <mutex>
#include <semaphore>

#include "engine/types.h"

namespace tamrik {

struct Barrier {
    s32 count = 0;
    s32 arrived = 0;  // arrived in phase1 and not yet left in phase2; guarded by mutex
    std::mutex mutex;
    std::counting_semaphore<> phase1_release{0};
    std::counting_semaphore<> phase2_release{0};
};

// count must be at least 1; any other count is a broken invariant that stops
// the process.
void init_barrier(Barrier& barrier, s32 count);

// Arrive and wait until all `count` threads have arrived.
void phase1(Barrier& barrier);

// Depart and wait until all `count` threads have departed.
void phase2(Barrier& barrier);

// phase1 then phase2.
void wait(Barrier& barrier);

}  // namespace tamrik
