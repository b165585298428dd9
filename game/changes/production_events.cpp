/*
 * Builds production events line by line, then records each one into a chunk group's event storage
 * together with an ECONOMIC_PRODUCTION CREATE entry in that group's journal. If the journal
 * refuses the entry, the stored event is taken out again, all inside one cross-group guard scope.
 * Event ids come from one process-wide atomic counter: new events take the next value, and events
 * with a given id push the counter past it. Lookup and removal scan the group's events in order.
 */
#include "game/changes/production_events.h"

#include <array>
#include <atomic>

#include "engine/assert.h"
#include "game/world/chunk_group.h"
#include "game/world/group_guard.h"
#include "game/changes/committed_changes.h"
#include "game/world_clock.h"

namespace tamrik {

namespace {

// Ties the array size to the constant, so the line_count bound checked when adding a line matches
// the array.
static_assert(std::tuple_size_v<decltype(EconomicProductionEvent::lines)> == ECONOMIC_PRODUCTION_EVENT_MAX_LINES);

// The revision of every production-event journal entry.
constexpr u64 PRODUCTION_EVENT_REVISION = 1;

// The next id to hand out, shared by every thread that records events.
std::atomic<u64> next_event_id{ECONOMIC_EVENT_FIRST_ID};

// Appends the event to the group and notes it in the group's journal; a
// refused entry takes the event out again. One unit under the group's lock
// (the cross-group guard), so a producer of another group records it whole.
bool publish_group_event(ChunkGroup* group, const EconomicProductionEvent& event) {
    // The scope covers the append, the journal entry and any undo, so these happen as one unit
    // under the group's lock.
    GroupGuardSet set;
    set.add(group);
    CrossGroupScope scope(set);
    group->economic_events.events.push_back(event);
    // The entry's identity is the event id with the group's id as scope. The revision is fixed, so
    // repeated recordings merge without raising it.
    const CommittedWorldChange change{CommittedWorldObjectKind::ECONOMIC_PRODUCTION, CommittedWorldOperation::CREATE,
                                      event.id.value, PRODUCTION_EVENT_REVISION, group->id.value};
    if (record_committed_world_change(&group->committed_changes, change)) return true;
    (void)economy_remove_group_event(group, event.id);
    return false;
}

}  // namespace

bool economy_add_production_line(EconomicProductionEvent* event, Type item_type, s64 quantity,
                                 ECONOMIC_FLOW_DIRECTION direction) {
    if (!event || !item_type || item_type == &type::Empty || quantity < 1) return false;
    // The bound check comes before the write: a line_count of 32 or a negative one is refused
    // rather than indexed.
    if (event->line_count < 0 || event->line_count >= ECONOMIC_PRODUCTION_EVENT_MAX_LINES) return false;
    EconomicProductionLine& line = event->lines[static_cast<std::size_t>(event->line_count)];
    line.item_type = item_type;
    line.quantity = quantity;
    line.direction = direction;
    event->line_count += 1;
    return true;
}

economic_event_id record_economic_production_event(ChunkGroup* group, EconomicProductionEvent event) {
    if (!group || event.producer_id.value == 0 || event.line_count < 1) return economic_event_id{};
    if (event.id.value == 0) {
        event.id = economy_allocate_event_id();
    } else {
        // Given ids raise the counter: with the counter at 5, id 9 sets it to 10, while id 3
        // leaves it at 5.
        economy_remember_event_id(event.id);
    }
    // A negative time means unset.
    if (event.game_created < 0.0) event.game_created = current_game_seconds();
    // The group stores a copy; the returned id is how the caller finds it again.
    if (!publish_group_event(group, event)) return economic_event_id{};
    return event.id;
}

bool economy_remove_group_event(ChunkGroup* group, economic_event_id id) {
    if (!group) return false;
    std::vector<EconomicProductionEvent>& events = group->economic_events.events;
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it->id != id) continue;
        // Erasing shifts the later events down, which keeps their order and invalidates pointers
        // into the storage.
        events.erase(it);
        return true;
    }
    return false;
}

EconomicProductionEvent* find_chunk_group_economic_event(ChunkGroup* group, economic_event_id id) {
    if (!group) return nullptr;
    for (EconomicProductionEvent& event : group->economic_events.events) {
        if (event.id == id) return &event;
    }
    return nullptr;
}

economic_event_id economy_allocate_event_id() {
    // fetch_add gives each caller a distinct value on any thread. Relaxed order is used, so the
    // call orders no other memory.
    const u64 id = next_event_id.fetch_add(1, std::memory_order_relaxed);
    // The counter returns 0 only after wrapping past its largest value.
    tamrik_assert(id > 0, "economic event id counter wrapped");
    return economic_event_id{id};
}

void economy_remember_event_id(economic_event_id id) {
    const u64 next = id.value + 1;
    u64 current = next_event_id.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, and weak failures are retried. The loop ends once any
    // thread has brought the counter to `next` or beyond, so it never lowers it.
    while (current < next && !next_event_id.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
    }
}

void reset_economy_event_id_counter() { next_event_id.store(ECONOMIC_EVENT_FIRST_ID, std::memory_order_relaxed); }

}  // namespace tamrik
