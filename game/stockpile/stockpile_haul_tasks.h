// The haul transaction: what turns one offer of the hauling scan into a
// StockpileHaulTask. It reserves the stockpile tile and the stack, makes the
// task as a queued root of the player's manager, and publishes STOCKPILE
// UPDATE, ITEM UPDATE and TASK_TREE CREATE in that order; then the player's
// idle elves seek. A refusal leaves nothing behind (after the task is made,
// only its spent id). Also here: giving back the tile of a haul that ends
// without a delivery (its task is cancelled).
//
// Ownership: the task returned lives in the player's task manager (see
// game/task/tasks.h for what invalidates it); stockpiles and stacks are
// borrowed for the call.
//
// Threads: the transaction and the adders run on the main thread while no
// group steps (the scan's place in the integrate phase). The tile release
// runs wherever a cancellation runs; on a group thread it opens a
// cross-group scope naming the world (stockpiles are world structures).
#pragma once

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// Reserves, makes and publishes one haul; the task or null (refused).
StockpileHaulTask* schedule_stockpile_haul_transaction(Player* player, ItemStack* stack, Stockpile* stockpile,
                                                       world_tile tile);

// Makes the task (the id is spent even when the storage refuses it) and
// appends it to the queue; records nothing. Null for a missing manager or a
// zero id or owner.
StockpileHaulTask* stockpile_add_haul_task_unpublished(TaskManager* manager, item_id item, stockpile_id stockpile,
                                                       world_tile tile, player_id owner);
// Takes an unpublished task back out of the queue and the storage; records
// nothing.
bool stockpile_remove_haul_task_unpublished(TaskManager* manager, Task* task);

// TASK_TREE CREATE of the task with revision 1 (global journal); false for null.
bool stockpile_publish_haul_task_create(const Task* task);
// Revision + 1 and ITEM UPDATE; false for null.
bool stockpile_publish_item_update(ItemStack* stack);

// The stockpile half of a cancellation: a cancelled StockpileHaulTask whose
// tile is still RESERVED without a stack gives it back (slot NONE, revision
// + 1, STOCKPILE UPDATE). Anything else is left alone.
void stockpile_release_cancelled_haul_tile(Task* task);

// Puts the transaction into `stockpile_haul_call_sites()`. While no group steps.
void install_stockpile_haul_transaction();

}  // namespace tamrik
