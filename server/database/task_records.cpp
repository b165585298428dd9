/*
 * Persists game tasks to the tasks table, deletes them, and resets the runtime-only fields of a
 * task. A write first rejects a null task, a task type the registry has no id for, and a task
 * without an owner. Each rejection returns a failure before anything is bound. It then takes the
 * order index from the installed lookup (0 when none is set) and encodes the task's own members as
 * JSON. Ten parameters are bound, with SQL NULL for a zero parent or assignee, and the write is
 * queued or run. A refused immediate write also logs the task's full context.
 */
#include "server/database/task_records.h"

#include "engine/definitions.h"
#include "generated/object_rows.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"

namespace tamrik {

// A function-local static, so the slot exists and starts null before any installer runs. The
// reference return lets an installer assign through it.
TaskOrderIndexLookup& task_order_index_lookup() {
    static TaskOrderIndexLookup lookup = nullptr;
    return lookup;
}

// A null task is ignored. Each static_cast relies on task_type matching the object's real type.
// Types not listed keep everything except the claimed tool.
void task_clear_transient_fields(Task* task) {
    if (task == nullptr) return;
    task->claimed_tool_id = item_id{};
    switch (task_type_of(task->task_type)) {
        case TASK_TYPE::STOCKPILEHAULTASK: {
            auto* haul = static_cast<StockpileHaulTask*>(task);
            haul->haul_state = HAUL_STATE::START;
            haul->itemid = item_id{};
            break;
        }
        case TASK_TYPE::BUILDSITEHAULTASK: {
            auto* haul = static_cast<BuildsiteHaulTask*>(task);
            haul->haul_state = HAUL_STATE::START;
            haul->has_found_item = false;
            haul->itemid = item_id{};
            break;
        }
        case TASK_TYPE::CRAFTHAULTASK: {
            auto* haul = static_cast<CraftHaulTask*>(task);
            haul->haul_state = HAUL_STATE::START;
            haul->has_found_item = false;
            haul->itemid = item_id{};
            break;
        }
        case TASK_TYPE::EXCHANGEDEPOSITTASK:
            static_cast<ExchangeDepositTask*>(task)->haul_state = HAUL_STATE::START;
            break;
        default:
            break;
    }
}

DbOutcome db_write_task_row(DbState& db, const Task* task) {
    if (task == nullptr) return DbOutcome::failure("upsert.tasks: null task");
    // A type id of 0 means the registry has no row for this task type.
    s64 type_id = db_task_type_id(db, task->task_type);
    if (type_id == 0) {
        std::string error = sprint("upsert.tasks: unknown task_type % (not seeded)", task->task_type);
        log_error(LOG_TOPIC_DATABASE, "%", error);
        return DbOutcome::failure(std::move(error));
    }
    if (task->owner_id.value == 0) {
        std::string error = sprint("upsert.tasks: task % has no owner_id", task->id);
        log_error(LOG_TOPIC_DATABASE, "%", error);
        return DbOutcome::failure(std::move(error));
    }
    // Until a lookup is installed every task is stored with order index 0.
    s64 order_index = task_order_index_lookup() ? task_order_index_lookup()(task) : 0;
    std::string data = task_specialization_to_json(task);
    DbParams<10> params;
    params.add_id(task->id.value);
    params.add_int8(type_id);
    params.add_id(task->owner_id.value);
    // A zero id is sent as a typed int8 NULL rather than 0, so no row points at id 0.
    if (task->parent_id.value == 0) {
        params.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
    } else {
        params.add_id(task->parent_id.value);
    }
    if (task->assigned_elf_id.value == 0) {
        params.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
    } else {
        params.add_id(task->assigned_elf_id.value);
    }
    // Passing through u8 first keeps the stored state in the range 0..255.
    params.add_int8(static_cast<s64>(static_cast<u8>(task->state)));
    params.add_int8(task->location.x);
    params.add_int8(task->location.y);
    params.add_int8(order_index);
    params.add_json(data);
    std::string_view param_text;
    if (db_very_verbose_enabled()) {
        param_text = tprint("id=% type=% owner=% parent=% state=% order=% data_len=%", task->id,
                            db_task_type_name(task->task_type), task->owner_id, task->parent_id, task->state,
                            order_index, data.size());
    }
    DbOutcome outcome = db_send_or_exec_params(db,
                                               DbWrite{.op = "upsert", .table = "tasks", .object_id = task->id.value,
                                                       .sql = TASK_UPSERT_SQL, .start_params = param_text},
                                               params);
    // A statement the database refused: the row's context follows its line.
    if (!outcome.ok && !outcome.queued) {
        // data_hex shows at most TASK_CONTEXT_HEX_BYTES (64) bytes of the JSON, while data_len
        // gives its full length.
        log_error(LOG_TOPIC_DATABASE,
                  "upsert.tasks context id=% type=% owner=% parent=% assigned=% state=% location=% data_len=% "
                  "data_hex=%",
                  task->id, db_task_type_name(task->task_type), task->owner_id, task->parent_id,
                  task->assigned_elf_id, task->state, task->location, data.size(),
                  db_hex_preview(data, TASK_CONTEXT_HEX_BYTES));
    }
    return outcome;
}

// Deletes by primary key only; the verbose parameter text is formatted only when very verbose
// logging is on.
DbOutcome db_delete_task(DbState& db, task_id id) {
    DbParams<1> params;
    params.add_id(id.value);
    std::string_view param_text = db_very_verbose_enabled() ? tprint("id=%", id) : std::string_view{};
    return db_send_or_exec_params(
        db, DbWrite{.op = "delete", .table = "tasks", .object_id = id.value, .sql = TASK_DELETE_SQL,
                    .start_params = param_text},
        params);
}

}  // namespace tamrik
