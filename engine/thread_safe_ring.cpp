/*
 * Implements the fixed log-entry ring. Entries go in at write_index and come out at read_index,
 * both wrapping modulo THREAD_SAFE_RING_CAPACITY, and count tells a full ring from an empty one.
 */
#include "engine/thread_safe_ring.h"

#include "engine/definitions.h"

#include <cstring>

namespace tamrik {

void thread_safe_ring_init(Thread_Safe_Ring& ring, const char* name) {
    // std::mutex needs no creation step; the flag and name are kept so a
    // re-initialised ring keeps the lock it was built with.
    if (!ring.mutex_initialized) {
        ring.name = name;
        ring.mutex_initialized = true;
    }
    std::lock_guard<std::mutex> lock(ring.mutex);
    if (ring.count != 0) console_write("Resetting a non-empty thread-safe ring.\n", true);
    // Clears every slot without freeing the lines they point to.
    std::memset(static_cast<void*>(ring.entries), 0, sizeof(ring.entries));
    ring.read_index = 0;
    ring.write_index = 0;
    ring.count = 0;
}

Ring_Push_Result thread_safe_ring_try_push_locked(Thread_Safe_Ring& ring, const Log_Entry& entry) {
    // A full ring stores nothing and reports both flags false.
    if (ring.count >= THREAD_SAFE_RING_CAPACITY) return Ring_Push_Result{false, false};
    bool was_empty = ring.count == 0;
    ring.entries[ring.write_index] = entry;
    // With capacity 4096, index 4095 wraps to 0.
    ring.write_index = (ring.write_index + 1) % THREAD_SAFE_RING_CAPACITY;
    ring.count += 1;
    return Ring_Push_Result{true, was_empty};
}

bool thread_safe_ring_try_pop_locked(Thread_Safe_Ring& ring, Log_Entry& out) {
    if (ring.count == 0) return false;
    out = ring.entries[ring.read_index];
    // The emptied slot is zeroed again, so every free slot stays all zero.
    ring.entries[ring.read_index] = Log_Entry{};
    ring.read_index = (ring.read_index + 1) % THREAD_SAFE_RING_CAPACITY;
    ring.count -= 1;
    return true;
}

bool thread_safe_ring_try_pop(Thread_Safe_Ring& ring, Log_Entry& out) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    return thread_safe_ring_try_pop_locked(ring, out);
}

}  // namespace tamrik
