#include "server/adapters/persistence/task_loading.h"

#include <unordered_map>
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

// Where a row stands once the load has decided on it. A kept row stays in the
// table untouched; so does every row below it.
enum class RowFate : u8 {
    UNDECIDED,
    DECIDING,  // its ancestors are being decided (a parent still DECIDING is a cycle)
    KEPT,
    FINISHED,  // deleted by the load
    LOADED,
};

struct TaskRow {
    s64 id = 0;
    s64 type_id = 0;
    s64 owner = 0;
    s64 parent = 0;
    s64 elf = 0;
    s64 state = 0;
    world_tile location{};
    std::string_view data;
    RowFate fate = RowFate::UNDECIDED;
    // KEPT: the row kept for a reason of its own, this one or an ancestor.
    s64 kept_by = 0;
    // LOADED: requeued from ASSIGNED or RUNNING, written again after the link pass.
    bool resave = false;
    // LOADED: every ancestor loaded too, so the task joins its parent (or its
    // owner's queue); otherwise it goes with an ancestor whose row is gone.
    bool linked = false;
};

struct LoadCounters {
    s64 loaded = 0;
    s64 skipped = 0;
    s64 requeued = 0;
};

// The rows by id, for the walks up the trees.
using RowIndex = std::unordered_map<s64, std::size_t>;

const TaskRow* parent_row(const std::vector<TaskRow>& rows, const RowIndex& index, const TaskRow& row) {
    if (row.parent == 0) return nullptr;
    const auto found = index.find(row.parent);
    return found == index.end() ? nullptr : &rows[found->second];
}

void keep_row(TaskRow& row, s64 kept_by, LoadCounters& counters) {
    row.fate = RowFate::KEPT;
    row.kept_by = kept_by;
    counters.skipped += 1;
}

// One row whose parent row (if any) is decided already.
void decide_row(DbState& db, std::vector<TaskRow>& rows, const RowIndex& index, std::size_t at,
                LoadCounters& counters) {
    TaskRow& row = rows[at];
    // Values the fields cannot hold: the row stays for a person to look at.
    if (row.id < 0 || row.owner < 0 || row.state < 0 || row.state > TASK_STATE_LARGEST_STORED) {
        log_warning(LOG_TOPIC_TASKS, "read.tasks: task % has values out of range (owner=% state=%); skipping.",
                    row.id, row.owner, row.state);
        keep_row(row, row.id, counters);
        return;
    }
    const task_id id{static_cast<u64>(row.id)};
    const player_id owner{static_cast<u64>(row.owner)};
    // The registry answers the empty class, not null, for an id it has no
    // class for: such a row stays, whatever its state, for a build that
    // knows the kind.
    const Type task_type = db_task_type_from_id(db, row.type_id);
    if (task_type == nullptr || task_type == &type::Empty) {
        log_warning(LOG_TOPIC_TASKS, "read.tasks: task % has unknown task_type id=%; skipping.", id, row.type_id);
        keep_row(row, row.id, counters);
        return;
    }
    const std::string_view class_name = db_task_type_name(task_type);
    Player* player = get_player(owner);
    if (player == nullptr || player->task_manager == nullptr) {
        log_warning(LOG_TOPIC_TASKS, "read.tasks: task % type=% has missing owner %; skipping.", id, class_name,
                    owner);
        keep_row(row, row.id, counters);
        return;
    }
    // Below a kept row the task is part of a tree a later load may take
    // whole: neither loaded, requeued nor deleted.
    const TaskRow* parent = parent_row(rows, index, row);
    if (parent != nullptr && parent->fate == RowFate::KEPT) {
        log_warning(LOG_TOPIC_TASKS, "read.tasks: task % is below kept task %; skipping.", id, parent->kept_by);
        keep_row(row, parent->kept_by, counters);
        return;
    }
    TASK_STATE state = static_cast<TASK_STATE>(static_cast<u8>(row.state));
    if (state == TASK_STATE::COMPLETED || state == TASK_STATE::CANCELLED) {
        log_warning(LOG_TOPIC_TASKS, "read.tasks: deleting inactive persisted task % type=% state=%.", id,
                    class_name, state);
        (void)db_delete_task(db, id);
        row.fate = RowFate::FINISHED;
        counters.skipped += 1;
        return;
    }
    entity_id elf{static_cast<u64>(row.elf)};
    if (state == TASK_STATE::ASSIGNED || state == TASK_STATE::RUNNING) {
        log_info(LOG_TOPIC_TASKS, "read.tasks: requeue task % type=% from state=% assigned_elf=%", id, class_name,
                 state, elf);
        state = TASK_STATE::QUEUED;
        elf = entity_id{};
        row.resave = true;
        counters.requeued += 1;
    } else if (state != TASK_STATE::QUEUED) {
        log_warning(LOG_TOPIC_TASKS, "read.tasks: task % type=% has invalid active state=%; skipping.", id,
                    class_name, state);
        keep_row(row, row.id, counters);
        return;
    }
    if (db_inject_task(player->task_manager, task_type, id, owner, task_id{static_cast<u64>(row.parent)}, elf, state,
                       row.location, row.data) == nullptr) {
        log_warning(LOG_TOPIC_TASKS, "read.tasks: invalid subtype JSON for task % type=%; skipping.", id,
                    class_name);
        row.resave = false;
        keep_row(row, row.id, counters);
        return;
    }
    row.fate = RowFate::LOADED;
    row.linked = row.parent == 0 || (parent != nullptr && parent->fate == RowFate::LOADED && parent->linked);
    counters.loaded += 1;
}

// Decides the row after every undecided ancestor, top down, so whether a
// task lies below a kept row does not depend on the row order.
void decide_with_ancestors(DbState& db, std::vector<TaskRow>& rows, const RowIndex& index, std::size_t at,
                           LoadCounters& counters, std::vector<std::size_t>& chain) {
    if (rows[at].fate != RowFate::UNDECIDED) return;
    chain.clear();
    for (std::size_t next = at;;) {
        rows[next].fate = RowFate::DECIDING;
        chain.push_back(next);
        const auto found = rows[next].parent == 0 ? index.end() : index.find(rows[next].parent);
        if (found == index.end() || rows[found->second].fate != RowFate::UNDECIDED) break;
        next = found->second;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) decide_row(db, rows, index, *it, counters);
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
    const s32 data_column = PQfnumber(result, "data");

    std::vector<TaskRow> task_rows(static_cast<std::size_t>(rows));
    RowIndex index;
    index.reserve(static_cast<std::size_t>(rows));
    for (s32 row = 0; row < rows; ++row) {
        TaskRow& r = task_rows[static_cast<std::size_t>(row)];
        r.id = db_binary_int8(result, row, id_column);
        r.type_id = db_binary_int8(result, row, type_column);
        r.owner = db_binary_int8(result, row, owner_column);
        r.parent = db_binary_int8(result, row, parent_column);
        r.elf = db_binary_int8(result, row, elf_column);
        r.state = db_binary_int8(result, row, state_column);
        r.location = world_tile{db_binary_int8(result, row, x_column), db_binary_int8(result, row, y_column)};
        r.data = db_text_value(result, row, data_column);
        index.emplace(r.id, static_cast<std::size_t>(row));
    }

    LoadCounters counters;
    std::vector<std::size_t> chain;
    for (std::size_t at = 0; at < task_rows.size(); ++at) {
        decide_with_ancestors(db, task_rows, index, at, counters, chain);
    }

    // Link pass, in row order: the order of every queue and children list.
    // A task below a row that is gone (finished, or missing) goes too: the
    // topmost one's row is deleted, the rows below it go by the cascade.
    for (const TaskRow& row : task_rows) {
        if (row.fate != RowFate::LOADED) continue;
        const task_id id{static_cast<u64>(row.id)};
        Task* task = get_task(id);
        Player* player = get_player(player_id{static_cast<u64>(row.owner)});
        if (task == nullptr || player == nullptr || player->task_manager == nullptr) continue;
        const task_id parent_id{static_cast<u64>(row.parent)};
        if (!row.linked) {
            const TaskRow* parent = parent_row(task_rows, index, row);
            if (parent != nullptr && parent->fate == RowFate::LOADED) {
                log_warning(LOG_TOPIC_TASKS, "read.tasks: task % removed with its parent %.", id, parent_id);
            } else {
                log_warning(LOG_TOPIC_TASKS, "read.tasks: task % missing parent %; deleting row.", id, parent_id);
                (void)db_delete_task(db, id);
            }
            (void)task_remove_from_storage(task);
            remove_task_persistence_state(id);
            counters.skipped += 1;
            counters.loaded -= 1;
            continue;
        }
        if (row.parent == 0) {
            player->task_manager->taskqueue.push_back(id);
            continue;
        }
        Task* parent = get_task(parent_id);
        if (parent != nullptr) parent->children.push_back(id);
    }

    for (const TaskRow& row : task_rows) {
        if (row.fate != RowFate::LOADED || !row.resave) continue;
        const task_id id{static_cast<u64>(row.id)};
        Task* task = get_task(id);
        if (task == nullptr) continue;
        const DbOutcome saved = db_write_task_row(db, task);
        if (!saved.ok) log_warning(LOG_TOPIC_TASKS, "read.tasks: failed to persist requeued task %: %", id,
                                   saved.error);
    }
    owned.reset();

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
