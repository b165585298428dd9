// Stored task rows back into the players' task managers: the start-up load
// of the tasks table (every player's trees in their stored order, tasks that
// were running put back into the queue, rows that can no longer load
// removed) and the injection of one row into its owner's storage.
//
// Ownership: the tasks are stored in their owners' managers
// (game/task/tasks.h); the returned pointer is borrowed.
//
// Threads: main thread only, at start-up before the pipeline runs (the
// statements run synchronously on the main connection).
#pragma once

#include <string_view>

#include "game/object/object.h"
#include "game/player.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

inline constexpr const char* TASK_READ_SQL =
    "SELECT id, task_type, owner_id, parent_id, assigned_elf_id, state, location_x, location_y, order_index, "
    "data::text AS data FROM tasks ORDER BY owner_id, COALESCE(parent_id, 0), order_index, id";

// The largest stored state that fits the one-byte TASK_STATE.
inline constexpr s64 TASK_STATE_LARGEST_STORED = 255;

// Builds the row's task from its class defaults, the data JSON and the row
// columns, clears the fields a stored task does not keep, stores it in the
// manager (not in the queue, not in a parent's children), raises the task id
// counter above the id and marks it saved. Null for a class outside the
// family, data that does not read into the class, or a refused store.
Task* db_inject_task(TaskManager* manager, Type task_type, task_id id, player_id owner_id, task_id parent_id,
                     entity_id assigned_elf_id, TASK_STATE state, world_tile location, std::string_view data);

// The start-up load. Fails only when the query fails (its error text);
// every row problem is logged and the row skipped. Rows of finished tasks and
// of tasks below a row that is gone (finished or missing) are deleted; a row
// of a kind this build has no class for, a missing owner, a state out of
// place or unreadable data stays in the table, whatever its state, and so
// does every row below it, whatever the row order: nothing of such a tree is
// loaded, written or deleted. The task id counter is raised above the loaded
// rows only; start-up raises it above the kept ones
// (server_raise_object_id_counters).
DbOutcome db_read_tasks(DbState& db);

// The task system's lookups for the writers and the flush: the order index
// of a row and the task by id.
void install_task_persistence_lookups();

}  // namespace tamrik
