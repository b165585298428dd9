// Workshops and craft cycles: a workshop block's placement, removal and
// teardown, the craft orders it keeps, and the operations of one cycle that
// change the workshop, its items and its orders: the recipe test, the
// consumption of the inputs (undone whole on a shortfall), the output tile,
// the outputs (undone whole on a failure) with their production event, the
// give-back of a failed cycle's inputs, and the end of a cycle (finish, fail).
//
// Journal records: consumption records its ITEM changes and a BLOCK UPDATE
// only when every row was taken; the outputs record each stack once (CREATE
// when any row created it) and the CRAFTING event only when every row was
// placed; finish and fail record CRAFT_ORDER and BLOCK changes. A refused
// record of an input or output stack, a stack lost between a change and its
// undo and a refused production event are broken invariants.
//
// Threads: placement, removal, teardown and the order operations run on the
// main thread (commands, the scheduler, a chunk's release). The cycle
// operations run on the group thread that steps the crafting elf, which may
// stand in another group than the workshop: each takes the cross-group guard
// for the workshop's group (its block, slots, pool, journal and events)
// around its whole work. Pointers to workshops and orders are borrowed for
// the call; an order pointer is invalidated by the removal of any order of
// its workshop.
#pragma once

#include <optional>
#include <vector>

#include "engine/types.h"
#include "game/changes/item_spawn_result.h"
#include "game/item/item_consumption.h"
#include "game/object/object.h"
#include "game/world/block_placement.h"

namespace tamrik {

// One stack a consumption touched (what the caller needs to record and undo).
using ConsumptionRecord = TouchedItemStack;

// One stack that received output items, for the undo.
struct OutputRecord {
    item_id stack_id{};
    ItemSpawnOperation operation = ItemSpawnOperation::NONE;
    s64 count = 0;     // UPDATE: the count before the merge
    u64 revision = 0;  // UPDATE: the revision before the merge
};

// Progress at which a cycle is done.
inline constexpr f32 WORKSHOP_CRAFT_DONE_PROGRESS = 1.0f;

// ---- placement and teardown ----

// A type a placed workshop may have: a named WORKSHOP_TYPE other than NONE.
// Any other byte would be stored with a type no load can read.
bool workshop_type_is_placeable(WORKSHOP_TYPE type);
BlockSpawnResult spawn_workshop(player_id owner_id, world_tile pos, WORKSHOP_TYPE type);
// The undo of a placement: the workshop must hold no orders and no items
// (otherwise the process stops). False when it is not there.
bool remove_workshop_from_world(world_tile pos, block_id id);
// Removes the workshop's stacks, empties its orders and recipe, state NONE;
// records nothing. Null is ignored.
void deinit_workshop_authoritative_runtime(Workshop* workshop);

// ---- the craft cycle ----

bool is_recipe_satisfied(Workshop* workshop);
bool consume_recipe_inputs(Workshop* workshop);
void rollback_consumption(const std::vector<ConsumptionRecord>& records);
// (x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1): the first walkable one in
// the workshop's own group; nullopt when none.
std::optional<world_tile> find_workshop_output_tile(Workshop* workshop);
bool create_workshop_outputs(Workshop* workshop, world_tile drop_pos);
void rollback_outputs(const std::vector<OutputRecord>& records);
// Puts the active recipe's inputs back into the workshop's slots as the
// owner's stacks (merged into a live stack of the owner and kind, else a new
// stack), recording ITEM CREATE or UPDATE: a cycle whose outputs could not be
// placed loses nothing. False for a null workshop, no active recipe or a
// stack that could not be made.
bool give_back_recipe_inputs(Workshop* workshop);
void finish_craft_order_cycle(Workshop* workshop, craftorder_id order_id);
void fail_craft_order_cycle(Workshop* workshop, craftorder_id order_id);

// ---- orders ----

CraftOrder* find_craft_order(Workshop* workshop, craftorder_id id);
// Moves the last order into the removed one's place; false when absent.
bool remove_craft_order(Workshop* workshop, craftorder_id id);
// The next craft-order id of the world (post-increment of its counter).
craftorder_id next_craft_order_id();
// Raises the counter above a restored id; never lowers it.
void remember_craft_order_id(craftorder_id id);

// Fills the workshop entry of elf_work_call_sites() (the crafting elf's
// failed cycle). Call while no group steps.
void install_workshop_elf_work_call_sites();

}  // namespace tamrik
