/*
 * Turns one hauling offer into a StockpileHaulTask. It checks the stack, the stockpile and the
 * tile, makes the task unpublished in the player's manager, reserves the tile and the stack in
 * memory, then publishes the stockpile, item and task changes and notifies the player's idle
 * elves. The unpublished add and remove pair lets the transaction take a task back out when the
 * tile reservation fails. The cancellation path undoes only the tile reservation, under a
 * cross-group scope that names the world.
 */
#include "game/stockpile/stockpile_haul_tasks.h"

#include <algorithm>

#include "engine/definitions.h"
#include "game/changes/committed_change_recorders.h"
#include "game/item/item_pool.h"
#include "game/player.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/stockpile/stockpiles.h"
#include "game/task/tasks.h"
#include "game/world/group_guard.h"

namespace tamrik {

namespace {

// The revision a new task tree is published with.
constexpr u64 HAUL_TASK_FIRST_REVISION = 1;

// Unlike stack_is_haulable this accepts any item type; it needs a nonzero id, at least one item,
// and neither DESTROYED nor RESERVED.
bool stack_can_be_claimed(const ItemStack* stack) {
    return stack != nullptr && stack->id.value != 0 && stack->count >= 1 &&
           (stack->state & (ITEM_STATE::DESTROYED | ITEM_STATE::RESERVED)) == ITEM_STATE::NONE;
}

// The slot of the stockpile at the tile, or null outside it.
ItemSlot* stockpile_slot_at(Stockpile* stockpile, world_tile tile) {
    // Slots are built lazily, so a lookup also works on a stockpile whose slot vector is still
    // empty.
    if (stockpile->item_slots.slots.empty()) init_stockpile_slots(stockpile);
    const s64 index = stockpile_slot_index(stockpile, tile);
    // A tile outside the rectangle, or an index past the slot vector, gives null.
    if (index < 0 || index >= static_cast<s64>(stockpile->item_slots.slots.size())) return nullptr;
    return &stockpile->item_slots.slots[static_cast<std::size_t>(index)];
}

// Copies only the tile and index, so the stack fields stay default; stockpile_store_slot_in_memory
// stamps the owner when it stores the slot.
ItemSlot slot_at(const ItemSlot& place, ITEM_SLOT_STATE state) {
    ItemSlot slot{};
    slot.pos = place.pos;
    slot.index = place.index;
    slot.state = state;
    slot.pool_index = STOCKPILE_NO_SLOT;
    return slot;
}

}  // namespace

StockpileHaulTask* stockpile_add_haul_task_unpublished(TaskManager* manager, item_id item, stockpile_id stockpile,
                                                       world_tile tile, player_id owner) {
    // These inputs are refused before init_new_task, so they spend no task id.
    if (manager == nullptr || item.value == 0 || stockpile.value == 0 || owner.value == 0) return nullptr;
    StockpileHaulTask task{};
    init_new_task(&task, owner, task_id{});
    task.location = tile;
    task.haul_state = HAUL_STATE::START;
    task.itemid = item;
    task.stockpileid = stockpile;
    StockpileHaulTask* stored = task_add_to_storage(manager, task);
    if (stored == nullptr) return nullptr;
    // Appended at the end of taskqueue, behind the player's queued roots.
    manager->taskqueue.push_back(stored->id);
    return stored;
}

bool stockpile_remove_haul_task_unpublished(TaskManager* manager, Task* task) {
    if (manager == nullptr || task == nullptr) return false;
    // A task of another manager is refused with nothing changed.
    if (!task_manager_contains(manager, task->id)) return false;
    // Drops the queue entry (order kept), the record and its index entry.
    return task_remove_from_storage(task);
}

bool stockpile_publish_haul_task_create(const Task* task) {
    if (task == nullptr) return false;
    // The revision is always the first one, because the task was just made.
    return record_task_tree_committed_change(task->id, CommittedWorldOperation::CREATE, HAUL_TASK_FIRST_REVISION);
}

bool stockpile_publish_item_update(ItemStack* stack) {
    if (stack == nullptr) return false;
    // The revision is bumped before recording, so the UPDATE carries the new revision.
    bump_item_stack_revision(stack);
    return record_item_committed_change(stack, CommittedWorldOperation::UPDATE);
}

StockpileHaulTask* schedule_stockpile_haul_transaction(Player* player, ItemStack* stack, Stockpile* stockpile,
                                                       world_tile tile) {
    if (player == nullptr || player->task_manager == nullptr) return nullptr;
    if (!stack_can_be_claimed(stack)) return nullptr;
    // A stockpile of another player, or one where current has reached capacity, is refused.
    if (stockpile == nullptr || stockpile->owner_id != player->id || stockpile->current >= stockpile->capacity) {
        return nullptr;
    }
    // Refused before a task id is spent: the tile must be a free tile of this stockpile.
    const ItemSlot* place = stockpile_slot_at(stockpile, tile);
    // Only a NONE slot qualifies; RESERVED and OCCUPIED tiles are refused before a task is made.
    if (place == nullptr || place->state != ITEM_SLOT_STATE::NONE) return nullptr;

    TaskManager* manager = player->task_manager;
    StockpileHaulTask* task = stockpile_add_haul_task_unpublished(manager, stack->id, stockpile->id, tile, player->id);
    if (task == nullptr) return nullptr;
    // The task exists by now, so a failed reservation must remove it again; only its spent id
    // remains.
    if (!stockpile_store_slot_in_memory(stockpile, slot_at(*place, ITEM_SLOT_STATE::RESERVED))) {
        stockpile_remove_haul_task_unpublished(manager, task);
        return nullptr;
    }
    // With RESERVED set, both stack_can_be_claimed and stack_is_haulable refuse the stack, so
    // later offers cannot claim it twice.
    stack->state = stack->state | ITEM_STATE::RESERVED;
    // Storing the slot recounts current but leaves the revision alone, so the bump happens here,
    // before STOCKPILE UPDATE is published.
    stockpile_bump_revision(stockpile);

    // All three go out whatever the others answer; a failure is reported and
    // the haul stays (the reservations are real in memory).
    const bool stockpile_ok = stockpile_publish_update(stockpile);
    const bool item_ok = stockpile_publish_item_update(stack);
    const bool task_ok = stockpile_publish_haul_task_create(task);
    if (!stockpile_ok || !item_ok || !task_ok) {
        log_error(LOG_TOPIC_TASKS,
                  "stockpile.haul publication failed task=% stockpile=% item=% stockpile_ok=% item_ok=% task_ok=%",
                  task->id, stockpile->id, stack->id, stockpile_ok, item_ok, task_ok);
    }
    // Elves are notified even when a publication failed, because the task is queued in memory.
    notify_idle_elf_of_new_task(player);
    return task;
}

void stockpile_release_cancelled_haul_tile(Task* task) {
    // Tasks of any other type return with nothing changed.
    if (task == nullptr || task->task_type != &type::StockpileHaulTask) return;
    const auto* haul = static_cast<const StockpileHaulTask*>(task);
    GroupGuardSet world;
    world.add_world();
    // The scope stays open to the end of the function and covers the lookup, the store and the
    // publication.
    CrossGroupScope scope(world);
    Stockpile* stockpile = find_stockpile_by_id(haul->stockpileid);
    if (stockpile == nullptr) return;
    const ItemSlot* place = stockpile_slot_at(stockpile, task->location);
    // A delivered stack (OCCUPIED) or a tile someone else holds now stays.
    if (place == nullptr || place->state != ITEM_SLOT_STATE::RESERVED || place->stack_id.value != 0) return;
    // If storing fails the function returns before the bump and the publication; the stack's
    // RESERVED flag is not touched here.
    if (!stockpile_store_slot_in_memory(stockpile, slot_at(*place, ITEM_SLOT_STATE::NONE))) return;
    stockpile_bump_revision(stockpile);
    if (!stockpile_publish_update(stockpile)) {
        log_error(LOG_TOPIC_TASKS, "stockpile.haul release publication failed task=% stockpile=%", task->id,
                  stockpile->id);
    }
}

void install_stockpile_haul_transaction() {
    stockpile_haul_call_sites().schedule_transaction = &schedule_stockpile_haul_transaction;
}

}  // namespace tamrik
