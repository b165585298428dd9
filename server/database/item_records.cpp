/*
 * Turns an item stack into two parameterized upserts, one for its item_stacks row and one for its
 * item_slots row, and turns a stack id into a delete of its item_stacks row. db_write_item_rows
 * checks the stack, finds its slot through the replaceable item_slot_lookup pointer and maps the
 * item type to its stored id. It then hands both writes to db_send_or_exec_params, stack first,
 * and folds their two outcomes into one. The parameter order built here must match the $n
 * placeholders of the SQL constants.
 */
#include "server/database/item_records.h"

#include "engine/definitions.h"
#include "game/item/item_pool.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"

namespace tamrik {

namespace {

// Fills $1..$7 of ITEM_SLOT_UPSERT_SQL in order: stack id, owner kind, owner key, x, y, slot
// index, state. Both enums pass through u8 before widening, so the stored value is the byte read
// as unsigned (0 to 255), never a sign-extended negative.
void build_slot_params(DbParams<7>& params, u64 stack, const ItemSlot& slot) {
    params.add_id(stack);
    params.add_int8(static_cast<s64>(static_cast<u8>(slot.owner.kind)));
    params.add_id(slot.owner.key);
    params.add_int8(slot.pos.x);
    params.add_int8(slot.pos.y);
    params.add_int8(slot.index);
    params.add_int8(static_cast<s64>(static_cast<u8>(slot.state)));
}

// The slot of a live pooled stack.
const ItemSlot* pooled_item_slot(item_id id) { return get_item_slot(id); }

}  // namespace

// A function-local static, so the pointer is pooled_item_slot from first use. It is returned by
// reference so a test can assign its own lookup; assigning null makes every later upsert fail as a
// missing slot.
ItemSlotLookup& item_slot_lookup() {
    static ItemSlotLookup lookup = &pooled_item_slot;
    return lookup;
}

DbOutcome db_write_item_rows(DbState& db, const ItemStack* stack) {
    if (stack == nullptr) {
        log_error(LOG_TOPIC_DATABASE, "upsert.item_stacks: null stack");
        return DbOutcome::failure("upsert.item_stacks: null stack");
    }
    // The pointer is tested before it is called, so a null lookup reads as a missing slot instead
    // of a call through null.
    const ItemSlot* slot = item_slot_lookup() ? item_slot_lookup()(stack->id) : nullptr;
    if (slot == nullptr) {
        std::string error = sprint("upsert.item_stacks: missing slot stack=%", stack->id);
        log_error(LOG_TOPIC_DATABASE, "%", error);
        return DbOutcome::failure(std::move(error));
    }
    // Zero is the not-found answer. The type must already be seeded in item_types, because
    // item_stacks.item_type references that table.
    s64 type_id = db_item_type_id(db, stack->item_type);
    if (type_id == 0) {
        std::string error = sprint("upsert.item_stacks: unknown item_type % (not seeded)", stack->item_type);
        log_error(LOG_TOPIC_DATABASE, "%", error);
        return DbOutcome::failure(std::move(error));
    }
    // Order matches $1..$5 of ITEM_STACK_UPSERT_SQL: id, owner_id, item_type, count, state.
    DbParams<5> stack_params;
    stack_params.add_id(stack->id.value);
    stack_params.add_id(stack->owner_id.value);
    stack_params.add_int8(type_id);
    stack_params.add_int8(stack->count);
    stack_params.add_int8(static_cast<s64>(static_cast<u8>(stack->state)));
    DbParams<7> slot_params;
    build_slot_params(slot_params, stack->id.value, *slot);

    std::string_view param_text;
    // The parameter text is formatted only under very verbose logging; otherwise start_params
    // stays an empty view.
    if (db_very_verbose_enabled()) {
        param_text = tprint("stack=% type=% count=% state=%", stack->id, db_item_type_name(stack->item_type),
                            stack->count, stack->state);
    }
    // One start line for the pair; the slot row shows only its finish line.
    DbWrite stack_write{.op = "upsert", .table = "item_stacks", .object_id = stack->id.value,
                        .sql = ITEM_STACK_UPSERT_SQL, .start_params = param_text};
    DbWrite slot_write{.op = "upsert", .table = "item_slots", .object_id = stack->id.value,
                       .sql = ITEM_SLOT_UPSERT_SQL, .start_line = false};
    // A failed statement stops the pair. A refused queue does not: the slot
    // is still offered, and either refusal reads under the stack's labels.
    DbOutcome stack_written = db_send_or_exec_params(db, stack_write, stack_params);
    // Returns only when the stack statement failed without being queued, and then the slot row is
    // never sent.
    if (!stack_written.ok && !stack_written.queued) return stack_written;
    DbOutcome slot_written = db_send_or_exec_params(db, slot_write, slot_params);
    // Traced by the flags: stack ok and slot ok return the slot's success. Stack ok and slot
    // failed without queueing return the slot's failure. Whenever the slot is queued and either
    // outcome is not ok, one failure with queued set is returned under the item_stacks label.
    if (slot_written.queued && (!stack_written.ok || !slot_written.ok)) {
        DbOutcome refused = DbOutcome::failure("upsert.item_stacks.async_send failed");
        refused.queued = true;
        return refused;
    }
    return slot_written;
}

// Deletes only the item_stacks row; the item_slots row goes with it through the ON DELETE CASCADE
// on item_slots.stack_id.
DbOutcome db_delete_item(DbState& db, item_id id) {
    DbParams<1> params;
    params.add_id(id.value);
    std::string_view param_text = db_very_verbose_enabled() ? tprint("stack=%", id) : std::string_view{};
    return db_send_or_exec_params(db,
                                  DbWrite{.op = "delete", .table = "item_stacks", .object_id = id.value,
                                          .sql = ITEM_STACK_DELETE_SQL, .start_params = param_text},
                                  params);
}

}  // namespace tamrik
