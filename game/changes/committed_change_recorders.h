// The recorders: code that has just changed an object calls the recorder of
// the object's kind, which settles the object's revision, picks the journal
// from the object (its chunk, its item pool, its entity's group) and records
// the change there (game/changes/committed_changes.h). Exchanges and
// production events have their own recorders with the market and the economy.
//
// Revision rules:
// - block, entity, task, craft order: a stored revision of 0 becomes 1; an
//   UPDATE then adds 1 (a wrap to 0 gives 1). The revision stays changed on
//   the object even when the journal refuses the change.
// - item, stockpile, player timetable: 0 becomes 1; the caller raises the
//   revision before recording an update.
// - player contract: the revision is `player_contract_revision_counter`,
//   which then advances by 1 (a wrap to 0 gives 1).
// - task tree: the caller's value.
// Every recorder returns false for a null object or operation NONE, and
// otherwise the journal's answer (false for an id of 0).
//
// Threads:
// - Block, item, item spawn, entity, task, stockpile and craft-order recorders
//   run on a group thread during the step, and on the main thread outside it.
//   The one insert runs under the lock of the journal it writes (its group's
//   mutex, or the world mutex for the global journal; game/world/group_guard.h):
//   free when the caller already holds it (its own unit of work, or the
//   cross-group scope of the operation that publishes), taken here otherwise.
//   A caller holding other groups must name the journal's group in its scope.
// - Task tree, player contract and player timetable recorders write the
//   global journal. `player_contract_revision_counter` is main thread only.
// - The item lookups are installed while no group steps and read from any thread.
#pragma once

#include "engine/types.h"
#include "game/changes/item_spawn_result.h"
#include "game/object/object.h"
#include "game/changes/committed_changes.h"

namespace tamrik {

struct PlayerContract;

// The item lookups the recorders need, installed by the items module. With an
// entry left null the stack counts as missing: `record_item_committed_change`
// records into the global journal, `record_item_spawn_committed_change`
// refuses, and a carried slot's stack is passed over.
struct CommittedChangeItemLookups {
    // The chunk group whose item pool holds the stack (the item locator's
    // pool); a zero id when no stack has the id.
    chunk_group_id (*item_locator_pool)(item_id id) = nullptr;
    // The stack with the id, destroyed ones included; null when none.
    ItemStack* (*get_item_raw)(item_id id) = nullptr;
    // The stack the slot holds; null when none.
    ItemStack* (*slot_get_stack)(ItemSlot* slot) = nullptr;
};
CommittedChangeItemLookups& committed_change_item_lookups();

// The revision of the next PLAYER_CONTRACT change; starts at 1 and is set
// back to 1 with the contract runtime. Main thread.
extern u64 player_contract_revision_counter;
inline constexpr u64 PLAYER_CONTRACT_FIRST_REVISION = 1;

// BLOCK, Block.id; journal of the group of the loaded chunk holding Block.pos,
// else global.
bool record_block_committed_change(Block* block, CommittedWorldOperation op);

// ITEM, ItemStack.id; journal of the group whose item pool holds the stack,
// else global.
bool record_item_committed_change(ItemStack* stack, CommittedWorldOperation op);

// Publishes a spawn only while the stack is as the spawn left it: false for a
// result that is not ok or whose operation is not CREATE or UPDATE, a stack
// that no longer exists, or a non-zero result revision that differs from the
// stack's. Otherwise an ITEM CREATE or UPDATE as the result says; the stack's
// revision is not changed.
bool record_item_spawn_committed_change(const ItemSpawnResult& result);

// ENTITY, Entity.id; journal of the group the entity index names, else global.
// Every operation but DESTROY first moves the entity's carried stacks to its
// tile (before its revision changes).
bool record_entity_committed_change(Entity* entity, CommittedWorldOperation op);

// Sets every carried slot that is not on the entity's tile to that tile and,
// when the slot holds a stack, raises the stack's revision and records an
// ITEM UPDATE (a refusal stops the process). Returns the number of stacks so
// re-published; 0 for null.
s64 synchronize_authoritative_entity_item_positions(Entity* entity);

// TASK, Task.id; journal of the group of the task's assigned elf or, when
// none is assigned, of `elf` (may be 0), through the entity index; else global.
bool record_task_committed_change(Task* task, CommittedWorldOperation op, entity_id elf);

// TASK_TREE, the root's id, the given revision (creations pass 1); global.
bool record_task_tree_committed_change(task_id root_id, CommittedWorldOperation op, u64 revision);

// STOCKPILE, Stockpile.id; journal of the group of the loaded chunk holding
// Stockpile.start, else global.
bool record_stockpile_committed_change(Stockpile* stockpile, CommittedWorldOperation op);

// CRAFT_ORDER, CraftOrder.id, scope = the workshop's block id; journal of the
// group of the loaded chunk holding the workshop, else global.
bool record_craft_order_committed_change(Workshop* workshop, CraftOrder* order, CommittedWorldOperation op);

// PLAYER_CONTRACT, PlayerContract.id, revision from the counter; global.
bool record_player_contract_committed_change(PlayerContract* contract, CommittedWorldOperation op);

// PLAYER_TIMETABLE UPDATE, Player.id, Player.timetable_revision; global.
// False for a null player or player id 0 (the world owner).
bool record_player_timetable_committed_change(Player* player);

}  // namespace tamrik
