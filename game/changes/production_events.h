// Recording of economic production: a producer (a felled tree, a harvest, a
// hunt, a workshop's output) builds an `EconomicProductionEvent` and records
// it into a chunk group, which keeps it in `ChunkGroup.economic_events` and
// notes an ECONOMIC_PRODUCTION CREATE in the group's committed-change journal.
// After the step the main thread's world-change consumer accepts the event
// into the economy and removes it from the group.
//
// Ownership: a group's event storage owns its events by value. A pointer into
// it is invalidated by the next recording or removal in that group, and by
// the resets.
//
// Threads:
// - `economy_add_production_line` works on the caller's own event: any thread.
// - `record_economic_production_event` and `economy_remove_group_event` write
//   the group's storage and journal: the group's own thread during the step,
//   the main thread outside it. Recording into another group from a group
//   thread needs the cross-group guard (added with the guard's issue); the
//   append, the journal entry and the undo of a refused entry are kept in one
//   call for it to enclose.
// - The event id counter is atomic: allocate and remember may run at once on
//   every group thread and the main thread. Its reset is a plain store, made
//   while no group steps.
#pragma once

#include <vector>

#include "engine/types.h"
#include "game/changes/journal.h"
#include "game/object/object.h"

namespace tamrik {

struct ChunkGroup;

// Lines an event holds.
inline constexpr s32 ECONOMIC_PRODUCTION_EVENT_MAX_LINES = 32;
// The first id the event counter hands out after a reset.
inline constexpr u64 ECONOMIC_EVENT_FIRST_ID = 1;

// Writes {item_type, quantity, direction} at lines[line_count] and adds 1 to
// line_count. False, changing nothing, for a null event, no class or the
// Empty class, a quantity below 1, or a line_count outside 0..31.
bool economy_add_production_line(EconomicProductionEvent* event, Type item_type, s64 quantity,
                                 ECONOMIC_FLOW_DIRECTION direction);

// Records a copy of the event into the group. Returns its id, or 0 when
// nothing was recorded: a null group, producer 0, a line_count below 1, or a
// journal that refused the entry (the event is then removed again). An event
// id of 0 takes a new id; a given id is kept and the counter raised above
// it. A negative game_created becomes the current game seconds.
economic_event_id record_economic_production_event(ChunkGroup* group, EconomicProductionEvent event);

// Removes the first event with the id from the group, keeping the order of
// the rest. False for a null group or an id the group does not hold.
bool economy_remove_group_event(ChunkGroup* group, economic_event_id id);

// The group's first pending event with the id, or null (also for a null
// group). The pointer is invalidated like any other into the group's
// storage. Main thread, outside the step (the consumer's commit).
EconomicProductionEvent* find_chunk_group_economic_event(ChunkGroup* group, economic_event_id id);

// The next event id (atomic fetch-and-add). A counter that has wrapped to 0
// stops the process.
economic_event_id economy_allocate_event_id();
// Raises the counter to id + 1 when it is lower; never lowers it.
void economy_remember_event_id(economic_event_id id);
// Sets the counter back to its first id (economy runtime reset).
void reset_economy_event_id_counter();

}  // namespace tamrik
