// Rows of item stacks: the item_stacks row of a stack and the item_slots row
// of the slot that holds it, always written together (stack first, then
// slot, in the same batch), and the delete of a stack's row (its slot row
// follows by the foreign key's cascade).
//
// Writers as in block_records.h: queued while the pipeline runs, otherwise
// run synchronously.
//
// The slot of a stack is found through item_slot_lookup, which finds the slot
// of a live pooled stack (game/item/item_pool.h) unless a test installs its
// own; a stack without a slot fails its upsert with "upsert.item_stacks:
// missing slot stack=%".
//
// Threads: main thread only.
#pragma once

#include "game/object/object.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

inline constexpr const char* ITEM_STACK_UPSERT_SQL =
    "INSERT INTO item_stacks(id, owner_id, item_type, count, state) VALUES ($1, $2, $3, $4, $5) ON CONFLICT "
    "(id) DO UPDATE SET owner_id = EXCLUDED.owner_id, item_type = EXCLUDED.item_type, count = EXCLUDED.count, "
    "state = EXCLUDED.state";
inline constexpr const char* ITEM_SLOT_UPSERT_SQL =
    "INSERT INTO item_slots(stack_id, owner_kind, owner_key, x, y, slot_index, state) VALUES ($1, $2, $3, $4, "
    "$5, $6, $7) ON CONFLICT (stack_id) DO UPDATE SET owner_kind = EXCLUDED.owner_kind, owner_key = "
    "EXCLUDED.owner_key, x = EXCLUDED.x, y = EXCLUDED.y, slot_index = EXCLUDED.slot_index, state = "
    "EXCLUDED.state";
inline constexpr const char* ITEM_STACK_DELETE_SQL = "DELETE FROM item_stacks WHERE id = $1";

// The slot that holds a live stack, or null.
using ItemSlotLookup = const ItemSlot* (*)(item_id id);
ItemSlotLookup& item_slot_lookup();

// The stack's row, then its slot's row (queued or run now).
DbOutcome db_write_item_rows(DbState& db, const ItemStack* stack);
DbOutcome db_delete_item(DbState& db, item_id id);

}  // namespace tamrik
