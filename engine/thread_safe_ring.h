// A fixed ring of log entries guarded by one mutex.
//
// The ring holds at most THREAD_SAFE_RING_CAPACITY entries in a fixed array
// (no allocation per slot); a free slot is all zero. Any thread may push and
// pop through the locking functions; the *_locked functions expect the
// caller to hold `mutex` already (the log transport uses them to update its
// own flags under the same lock). The mutex is created once and never
// destroyed, so a ring may be re-initialised (emptied) and reused.
#pragma once

#include "engine/types.h"

#include <mutex>
#include <string_view>

namespace tamrik {

static constexpr s64 THREAD_SAFE_RING_CAPACITY = 4096;
static constexpr u64 LOG_ENTRY_CANARY = 0x514C4F47;

// A heap copy of a line (log_copy_line); data is null when count is 0.
struct Log_Line {
    char* data = nullptr;
    s64 count = 0;

    std::string_view view() const {
        return data != nullptr && count > 0 ? std::string_view{data, static_cast<std::size_t>(count)}
                                            : std::string_view{};
    }
};

// One queued line. Trivially copyable; a zeroed entry is a free slot.
struct Log_Entry {
    Log_Line line;
    u32 destination_flags = 0;  // LOG_TO_CONSOLE and/or LOG_TO_FILE
    bool to_standard_error = false;
    bool important = false;     // a warning or error line (the log transport keeps room for these)
    u64 canary = 0;             // LOG_ENTRY_CANARY in every valid entry
};

struct Thread_Safe_Ring {
    Log_Entry entries[THREAD_SAFE_RING_CAPACITY] = {};
    s64 read_index = 0;
    s64 write_index = 0;
    s64 count = 0;
    std::mutex mutex;
    bool mutex_initialized = false;
    const char* name = "";
};

struct Ring_Push_Result {
    bool pushed = false;
    bool was_empty = false;
};

// Names the ring and empties it (reporting "Resetting a non-empty
// thread-safe ring." when it held entries; the entries' lines are not freed).
void thread_safe_ring_init(Thread_Safe_Ring& ring, const char* name);

// Caller holds ring.mutex.
Ring_Push_Result thread_safe_ring_try_push_locked(Thread_Safe_Ring& ring, const Log_Entry& entry);
bool thread_safe_ring_try_pop_locked(Thread_Safe_Ring& ring, Log_Entry& out);

// Takes the lock itself.
bool thread_safe_ring_try_pop(Thread_Safe_Ring& ring, Log_Entry& out);

}  // namespace tamrik
