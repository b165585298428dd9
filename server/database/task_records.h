// Rows of the tasks table: the upsert of one task (its shared fields in
// columns, its own members as the specialization JSON of the data column)
// and the delete of a task's row. The start-up load comes with the task
// managers.
//
// Writer paths as in block_records.h. tasks.assigned_elf_id references
// entities and is checked at once, so the frame flush writes entities first.
//
// The order index of a task (its place among its parent's children, or a
// root's place in its owner's queue) comes from a lookup installed by the
// task managers (task_order_index_lookup); until then it is 0.
//
// Threads: main thread only.
#pragma once

#include "game/object/object.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// Bytes of the JSON text shown in the failure context line.
static constexpr s64 TASK_CONTEXT_HEX_BYTES = 64;

inline constexpr const char* TASK_UPSERT_SQL =
    "INSERT INTO tasks(id, task_type, owner_id, parent_id, assigned_elf_id, state, location_x, location_y, "
    "order_index, data) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (id) DO UPDATE SET "
    "task_type = EXCLUDED.task_type, owner_id = EXCLUDED.owner_id, parent_id = EXCLUDED.parent_id, "
    "assigned_elf_id = EXCLUDED.assigned_elf_id, state = EXCLUDED.state, location_x = EXCLUDED.location_x, "
    "location_y = EXCLUDED.location_y, order_index = EXCLUDED.order_index, data = EXCLUDED.data";
inline constexpr const char* TASK_DELETE_SQL = "DELETE FROM tasks WHERE id = $1";

using TaskOrderIndexLookup = s64 (*)(const Task* task);
TaskOrderIndexLookup& task_order_index_lookup();

// Resets the fields a stored task does not keep: the claimed tool of every
// task; the haul phase, carried item (and found flag) of the stockpile,
// build-site and craft haul tasks; the haul phase of an exchange deposit.
void task_clear_transient_fields(Task* task);

// The task's row (queued or run now).
DbOutcome db_write_task_row(DbState& db, const Task* task);
DbOutcome db_delete_task(DbState& db, task_id id);

}  // namespace tamrik
