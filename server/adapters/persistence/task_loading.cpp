#include "server/adapters/persistence/task_loading.h"

#include <vector>

#include "engine/definitions.h"
#include "game/object/id_counters.h"
#include "game/task/tasks.h"
#include "generated/object_rows.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/database/task_records.h"
#include "server/database/type_registry.h"

namespace tamrik {

namespace {

struct LoadedTask {
    task_id id{};
    player_id owner{};
    task_id parent{};
    s64 order_index = 0;
    bool resave = false;
};

struct LoadCounters {
    s64 loaded = 0;
    s64 skipped = 0;
    s64 requeued = 0;
};

// The task and every loaded descendant already linked to it leave the
// storage: their rows went with the parent's by the cascade.
void remove_loaded_subtree(Task* task, LoadCounters& counters) {
    const std::vector<task_id> children = task->children;
    for (task_id child_id : children) {
        if (Task* child = get_task(child_id)) {
            log_warning(LOG_TOPIC_TASKS, "read.tasks: task % removed with its parent %.", child_id, task->id);
            remove_loaded_subtree(child, counters);
        }
    }
    const task_id id = task->id;
    (void)task_remove_from_storage(task);
    remove_task_persistence_state(id);
    counters.skipped += 1;
    counters.loaded -= 1;
}

}  // namespace

Task* db_inject_task(TaskManager* manager, Type task_type, task_id id, player_id owner_id, task_id parent_id,
                     entity_id assigned_elf_id, TASK_STATE state, world_tile location, std::string_view data) {
    if (manager == nullptr) return nullptr;
    Task* stored = nullptr;
    (void)visit_new_task(task_type, [&](auto& record) {
        if (!data.empty() && !task_specialization_from_json(&record, data)) return;
        record.task_type = task_type;
        record.id = id;
        record.owner_id = owner_id;
        record.parent_id = parent_id;
        record.assigned_elf_id = assigned_elf_id;
        record.state = state;
        record.location = location;
        task_clear_transient_fields(&record);
        stored = task_add_loaded_record(manager, record);
    });
    if (stored == nullptr) return nullptr;
    remember_task_id(id);
    task_persistence_mark_saved(stored);
    return stored;
}

DbOutcome db_read_tasks(DbState& db) {
    const f64 start = db_log_begin("read", "tasks", TASK_READ_SQL, "");
    PgResult owned;
    DbOutcome outcome = db_exec_params(db, "read", "tasks", TASK_READ_SQL, 0, nullptr, nullptr, nullptr, nullptr,
                                       DB_FORMAT_BINARY, PGRES_TUPLES_OK, &owned);
    if (!outcome.ok) return outcome;
    const PGresult* result = owned.get();
    const s32 rows = PQntuples(result);
    const s32 id_column = PQfnumber(result, "id");
    const s32 type_column = PQfnumber(result, "task_type");
    const s32 owner_column = PQfnumber(result, "owner_id");
    const s32 parent_column = PQfnumber(result, "parent_id");
    const s32 elf_column = PQfnumber(result, "assigned_elf_id");
    const s32 state_column = PQfnumber(result, "state");
    const s32 x_column = PQfnumber(result, "location_x");
    const s32 y_column = PQfnumber(result, "location_y");
    const s32 order_column = PQfnumber(result, "order_index");
    const s32 data_column = PQfnumber(result, "data");

    LoadCounters counters;
    std::vector<LoadedTask> loaded;
    loaded.reserve(static_cast<std::size_t>(rows));
    for (s32 row = 0; row < rows; ++row) {
        const s64 raw_id = db_binary_int8(result, row, id_column);
        const s64 type_id = db_binary_int8(result, row, type_column);
        const s64 raw_owner = db_binary_int8(result, row, owner_column);
        const s64 raw_state = db_binary_int8(result, row, state_column);
        // Values the fields cannot hold: the row stays for a person to look at.
        if (raw_id < 0 || raw_owner < 0 || raw_state < 0 || raw_state > TASK_STATE_LARGEST_STORED) {
            log_warning(LOG_TOPIC_TASKS, "read.tasks: task % has values out of range (owner=% state=%); skipping.",
                        raw_id, raw_owner, raw_state);
            counters.skipped += 1;
            continue;
        }
        const task_id id{static_cast<u64>(raw_id)};
        const player_id owner{static_cast<u64>(raw_owner)};
        const task_id parent{static_cast<u64>(db_binary_int8(result, row, parent_column))};
        entity_id elf{static_cast<u64>(db_binary_int8(result, row, elf_column))};
        TASK_STATE state = static_cast<TASK_STATE>(static_cast<u8>(raw_state));
        const world_tile location{db_binary_int8(result, row, x_column), db_binary_int8(result, row, y_column)};
        const s64 order_index = db_binary_int8(result, row, order_column);
        const std::string_view data = db_text_value(result, row, data_column);

        // The registry answers the empty class, not null, for an id it has no
        // class for: such a row stays, whatever its state, for a build that
        // knows the kind.
        const Type task_type = db_task_type_from_id(db, type_id);
        if (task_type == nullptr || task_type == &type::Empty) {
            log_warning(LOG_TOPIC_TASKS, "read.tasks: task % has unknown task_type id=%; skipping.", id, type_id);
            counters.skipped += 1;
            continue;
        }
        const std::string_view class_name = db_task_type_name(task_type);
        Player* player = get_player(owner);
        if (player == nullptr || player->task_manager == nullptr) {
            log_warning(LOG_TOPIC_TASKS, "read.tasks: task % type=% has missing owner %; skipping.", id, class_name,
                        owner);
            counters.skipped += 1;
            continue;
        }
        if (state == TASK_STATE::COMPLETED || state == TASK_STATE::CANCELLED) {
            log_warning(LOG_TOPIC_TASKS, "read.tasks: deleting inactive persisted task % type=% state=%.", id,
                        class_name, state);
            (void)db_delete_task(db, id);
            counters.skipped += 1;
            continue;
        }
        bool resave = false;
        if (state == TASK_STATE::ASSIGNED || state == TASK_STATE::RUNNING) {
            log_info(LOG_TOPIC_TASKS, "read.tasks: requeue task % type=% from state=% assigned_elf=%", id, class_name,
                     state, elf);
            state = TASK_STATE::QUEUED;
            elf = entity_id{};
            resave = true;
            counters.requeued += 1;
        } else if (state != TASK_STATE::QUEUED) {
            log_warning(LOG_TOPIC_TASKS, "read.tasks: task % type=% has invalid active state=%; skipping.", id,
                        class_name, state);
            counters.skipped += 1;
            continue;
        }
        if (db_inject_task(player->task_manager, task_type, id, owner, parent, elf, state, location, data) ==
            nullptr) {
            log_warning(LOG_TOPIC_TASKS, "read.tasks: invalid subtype JSON for task % type=%; skipping.", id,
                        class_name);
            counters.skipped += 1;
            continue;
        }
        loaded.push_back(LoadedTask{id, owner, parent, order_index, resave});
        counters.loaded += 1;
    }
    owned.reset();

    for (const LoadedTask& entry : loaded) {
        Task* task = get_task(entry.id);
        Player* player = get_player(entry.owner);
        if (task == nullptr || player == nullptr || player->task_manager == nullptr) continue;
        if (entry.parent.value == 0) {
            player->task_manager->taskqueue.push_back(entry.id);
            continue;
        }
        Task* parent = get_task(entry.parent);
        if (parent == nullptr) {
            log_warning(LOG_TOPIC_TASKS, "read.tasks: task % missing parent %; deleting row.", entry.id, entry.parent);
            (void)db_delete_task(db, entry.id);
            remove_loaded_subtree(task, counters);
            continue;
        }
        parent->children.push_back(entry.id);
    }

    for (const LoadedTask& entry : loaded) {
        if (!entry.resave) continue;
        Task* task = get_task(entry.id);
        if (task == nullptr) continue;
        const DbOutcome saved = db_write_task_row(db, task);
        if (!saved.ok) log_warning(LOG_TOPIC_TASKS, "read.tasks: failed to persist requeued task %: %", entry.id,
                                   saved.error);
    }

    db_log_finish("read", "tasks", start, rows,
                  tprint("loaded=% skipped=% requeued=%", counters.loaded, counters.skipped, counters.requeued));
    log_info(LOG_TOPIC_TASKS, "Loaded % active tasks from the database (% skipped, % requeued).", counters.loaded,
             counters.skipped, counters.requeued);
    return DbOutcome::success();
}

void install_task_persistence_lookups() {
    task_order_index_lookup() = &task_order_index;
    persistence_object_lookups().get_task = &get_task;
}

}  // namespace tamrik
