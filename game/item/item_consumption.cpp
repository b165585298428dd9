/*
 * Counts and consumes the items of one kind in a slot storage, both walking the slots in order and
 * taking only what `live_stack_of_type` accepts: a stack of the requested kind that is not
 * DESTROYED. Consumption changes stacks in place, decrementing or destroying each, and raises each
 * changed stack's revision. When asked, it records each stack's count, state and revision from
 * before the change, together with the operation applied, so the caller can undo or record the
 * change.
 */
#include "game/item/item_consumption.h"

#include "game/item/item_pool.h"

namespace tamrik {

namespace {

// The live stack of the kind that the slot holds, or null.
ItemStack* live_stack_of_type(const ItemSlot& slot, Type item_type) {
    // A slot with no stack, a stack of another kind and a DESTROYED stack all give null.
    ItemStack* stack = slot_get_stack(&slot);
    if (!stack || stack->item_type != item_type || has_flag(stack->state, ITEM_STATE::DESTROYED)) return nullptr;
    return stack;
}

}  // namespace

s64 sum_items_of_type_in_storage(const ItemSlotStorage* storage, Type item_type) {
    if (!storage) return 0;
    s64 sum = 0;
    for (const ItemSlot& slot : storage->slots) {
        if (const ItemStack* stack = live_stack_of_type(slot, item_type)) sum += stack->count;
    }
    return sum;
}

s64 consume_items_of_type_in_storage(ItemSlotStorage* storage, Type item_type, s64 amount,
                                     std::vector<TouchedItemStack>* touched) {
    if (!storage) return 0;
    s64 remaining = amount;
    s64 consumed = 0;
    for (const ItemSlot& slot : storage->slots) {
        // remaining counts down to 0; an `amount` of 0 or less stops the loop before any stack is
        // touched.
        if (remaining < 1) break;
        ItemStack* stack = live_stack_of_type(slot, item_type);
        if (!stack) continue;
        // Taken before any change, so the record keeps the stack's original count, state and
        // revision.
        const TouchedItemStack before{stack->id, CommittedWorldOperation::NONE, stack->count, stack->state,
                                      stack->revision};
        CommittedWorldOperation operation = CommittedWorldOperation::UPDATE;
        // Example: amount 5 over stacks of 3 and 4: the first is used up (consumed 3, remaining
        // 2), the second drops to 2 (consumed 5, remaining 0).
        if (remaining < stack->count) {
            stack->count -= remaining;
            consumed += remaining;
            remaining = 0;
        } else {
            consumed += stack->count;
            remaining -= stack->count;
            // The used-up stack keeps its count; the DESTROYED flag alone marks it, and
            // live_stack_of_type skips it from then on.
            stack->state |= ITEM_STATE::DESTROYED;
            operation = CommittedWorldOperation::DESTROY;
        }
        bump_item_stack_revision(stack);
        if (touched) {
            TouchedItemStack record = before;
            record.operation = operation;
            touched->push_back(record);
        }
    }
    return consumed;
}

}  // namespace tamrik
