// Craft orders at a player's workshops: adding and cancelling them, the
// scheduler that gives each idle workshop's first waiting order a craft task
// tree once per frame, the tree's construction and its undo, and the search
// for an order's active craft task.
//
// Ownership: orders live by value in their workshop's `orders` (a pointer
// stays valid until the list changes); tasks in their owner's manager.
//
// Threads: main thread only, in the command phase, while no group steps
// (the groups change order lists when a cycle ends).
#pragma once

#include "engine/protocol/packet.h"
#include "game/simulation/authoritative_commands.h"

namespace tamrik {

// Orders one workshop may hold: a record with more is refused by its
// readers (the counted-array limit of the rows and the wire), so the next
// add is INVALID_CRAFT_ORDER instead.
inline constexpr s64 WORKSHOP_MAX_CRAFT_ORDERS = PACKET_MAX_READ_COUNT;
// The cancel reason of an order's craft task tree.
inline constexpr std::string_view CRAFT_ORDER_REMOVED_REASON = "craft order removed";

// Waiting (NONE), revision 1, the next craft-order id.
CraftOrder new_authoritative_craft_order(CRAFT_ORDER_TYPE order_type, Type item_type, s32 amount);

AuthoritativeGameCommandResult execute_authoritative_add_craft_order(const AuthoritativeGameCommandEntry& entry);
// Cancelling an order in progress cancels its craft task tree. The workshop
// goes back to IDLE without a recipe only when no other order's craft task
// there has its elf crafting; otherwise that running cycle (whose inputs are
// consumed already) is left to finish.
AuthoritativeGameCommandResult execute_authoritative_cancel_craft_order(const AuthoritativeGameCommandEntry& entry);

// The first active CraftTask of the player for the workshop and order.
CraftTask* find_active_craft_task_for_order(Player* player, block_id workshop, craftorder_id order);
// A CraftTask root queued for the player with one CraftHaulTask child per
// recipe input the workshop does not hold in full; records nothing. Null
// when something is missing or the recipe does not fit the workshop.
CraftTask* create_authoritative_craft_task_tree(Player* player, Workshop* workshop, CraftOrder* order);
// Removes an unpublished tree: its children, then the root from the queue
// (order of the others kept) and the storage. True when every removal did.
bool rollback_authoritative_craft_task_tree(TaskManager* manager, Task* root);
// Gives the first eligible waiting order of every idle, built workshop in a
// READY chunk a task tree (at most one per workshop and frame); the number
// of trees made.
s64 schedule_authoritative_workshop_crafts();

}  // namespace tamrik
