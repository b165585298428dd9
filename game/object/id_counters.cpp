/*
 * Holds the process's object id counters as a function-local static and raises a counter past an
 * id read back from storage using a compare-exchange loop. A world reset sets every counter back
 * to the first id.
 */
#include "game/object/id_counters.h"

#include "engine/lifetime.h"

namespace tamrik {

ObjectIdCounters& object_id_counters() {
    static ObjectIdCounters counters;
    return counters;
}

void remember_object_id(std::atomic<u64>& counter, u64 id) {
    u64 current = counter.load(std::memory_order_relaxed);
    // The loop ends once the counter is above id or the exchange stores id + 1. A failed exchange
    // reloads current, so a rival raise to 10 stops a raise to 7. Example: counter 5 and id 7 give
    // 8.
    while (id >= current && !counter.compare_exchange_weak(current, id + 1, std::memory_order_relaxed)) {
    }
}

void remember_task_id(task_id id) { remember_object_id(object_id_counters().task, id.value); }

void reset_object_id_counters() {
    ObjectIdCounters& counters = object_id_counters();
    counters.entity.store(OBJECT_FIRST_ID, std::memory_order_relaxed);
    counters.block.store(OBJECT_FIRST_ID, std::memory_order_relaxed);
    counters.item.store(OBJECT_FIRST_ID, std::memory_order_relaxed);
    counters.task.store(OBJECT_FIRST_ID, std::memory_order_relaxed);
    counters.craft_order.store(OBJECT_FIRST_ID, std::memory_order_relaxed);
}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_LAST, reset_object_id_counters);

}  // namespace tamrik
