// The items of one kind in one slot storage (a workshop's inputs, say): how
// many there are, and their consumption for a recipe. Consumption changes the
// stacks in place and records nothing; it returns one `TouchedItemStack` per
// stack it changed, carrying what the caller needs to record the change (the
// operation) and to undo it (count, state and revision before). The caller
// compares the consumed number with what it asked for: on a shortfall it puts
// the touched stacks back from their records, the last touched first;
// otherwise it records an ITEM change with each record's operation.
//
// Threads: the storage's holder's rules (item_pool.h): the group thread of the
// holder's group during the step, the main thread outside it.
#pragma once

#include <vector>

#include "engine/types.h"
#include "game/changes/journal.h"
#include "game/object/object.h"

namespace tamrik {

// One stack changed by consume_items_of_type_in_storage.
struct TouchedItemStack {
    item_id id{};
    // UPDATE when the stack was decremented, DESTROY when it was used up.
    CommittedWorldOperation operation = CommittedWorldOperation::NONE;
    // The stack's count, state and revision before the change.
    s64 count = 0;
    ITEM_STATE state = ITEM_STATE::NONE;
    u64 revision = 0;
};

// The count of the live stacks of the kind in the storage's slots (RESERVED
// ones included); 0 for a null storage.
s64 sum_items_of_type_in_storage(const ItemSlotStorage* storage, Type item_type);

// Takes up to `amount` items of the kind from the storage's live stacks in
// slot order (RESERVED ones too): a stack holding more than what is still
// needed is decremented, any other is used up (DESTROYED, its count kept).
// Each changed stack's revision is raised. Returns the number taken, less
// than `amount` when the storage held too few; appends one record per changed
// stack to `touched` when given. 0 for a null storage or an amount below 1.
s64 consume_items_of_type_in_storage(ItemSlotStorage* storage, Type item_type, s64 amount,
                                     std::vector<TouchedItemStack>* touched);

}  // namespace tamrik
