/*
 * Implements the two-phase barrier. Arrivals are counted under the mutex, and the last thread
 * releases count permits so that every thread, itself included, passes its acquire.
 */
#include "engine/threading.h"

#include "engine/assert.h"

namespace tamrik {

void init_barrier(Barrier& barrier, s32 count) {
    tamrik_assert(count >= 1, "barrier count %", count);
    tamrik_assert(count <= std::counting_semaphore<>::max(), "barrier count %", count);
    barrier.count = count;
    barrier.arrived = 0;
}

void phase1(Barrier& barrier) {
    {
        std::lock_guard lock(barrier.mutex);
        barrier.arrived += 1;
        if (barrier.arrived == barrier.count) barrier.phase1_release.release(barrier.count);
    }
    barrier.phase1_release.acquire();
}

void phase2(Barrier& barrier) {
    {
        std::lock_guard lock(barrier.mutex);
        barrier.arrived -= 1;
        // The last thread to depart opens phase 2, leaving arrived at 0 for the next round.
        if (barrier.arrived == 0) barrier.phase2_release.release(barrier.count);
    }
    barrier.phase2_release.acquire();
}

void wait(Barrier& barrier) {
    phase1(barrier);
    phase2(barrier);
}

}  // namespace tamrik
