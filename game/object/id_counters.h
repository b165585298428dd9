// The id counters of the objects the world owns: blocks, entities, item
// stacks, tasks and the workshops' craft orders (restored orders raise it
// when their workshop is read back). Each counter holds the next id to hand out, starts at 1
// and never hands out 0.
//
// Threads: ids are taken and remembered with atomic operations from any
// thread (chunk-group threads spawn and split stacks while they step).
// Setting a counter back (the world reset) is a plain store made while no
// other thread allocates.
#pragma once

#include <atomic>

#include "engine/types.h"
#include "generated/object_types.h"

namespace tamrik {

// The first id every counter hands out.
inline constexpr u64 OBJECT_FIRST_ID = 1;

struct ObjectIdCounters {
    std::atomic<u64> entity{OBJECT_FIRST_ID};
    std::atomic<u64> block{OBJECT_FIRST_ID};
    std::atomic<u64> item{OBJECT_FIRST_ID};
    std::atomic<u64> task{OBJECT_FIRST_ID};
    std::atomic<u64> craft_order{OBJECT_FIRST_ID};
};

// The process's counters (one world at a time).
ObjectIdCounters& object_id_counters();

// Raises the counter above id (never lowers it).
void remember_object_id(std::atomic<u64>& counter, u64 id);

// A stored task's id: the task counter hands out ids above it.
void remember_task_id(task_id id);

// Every counter back to its first id (the world reset).
void reset_object_id_counters();

}  // namespace tamrik
