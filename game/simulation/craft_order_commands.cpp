/*
 * Adds and cancels a workshop's craft orders, and on each call of
 * schedule_authoritative_workshop_crafts starts crafting at idle workshops. Both commands share
 * the checks in find_owned_workshop. Adding appends an order and records its creation. Cancelling
 * stops any active craft task for the order, resets the workshop when no other order is mid-craft,
 * records the destruction and removes the order. Scheduling takes each idle workshop's first
 * eligible order, builds a CraftTask root with one CraftHaulTask per short input, marks the order
 * INPROGRESS and records both. A tree that cannot be completed is taken out of storage again by
 * rollback_authoritative_craft_task_tree.
 */
#include "game/simulation/craft_order_commands.h"

#include <algorithm>
#include <span>

#include "engine/assert.h"
#include "engine/context.h"
#include "game/changes/committed_change_recorders.h"
#include "game/entity/entity.h"
#include "game/item/item_consumption.h"
#include "game/player.h"
#include "game/task/tasks.h"
#include "game/workshop/recipes.h"
#include "game/workshop/workshops.h"
#include "game/world/chunk.h"

namespace tamrik {

namespace {

using Error = AuthoritativeCommandError;

// object_id carries the order's id value; the other unset fields stay zero.
AuthoritativeGameCommandResult order_success(const AuthoritativeGameCommandEntry& entry, craftorder_id order) {
    AuthoritativeGameCommandResult result{};
    result.ok = true;
    result.kind = static_cast<u8>(entry.command.kind);
    result.actor_id = entry.actor_id;
    result.object_id = order.value;
    result.created_count = 1;
    return result;
}

// The checks both order commands share, in their order: the actor's player
// and its live workshop at exactly the tile, or the first error.
struct OwnedWorkshop {
    Player* player = nullptr;
    Workshop* workshop = nullptr;
    // NONE means both pointers are set; any other error leaves both null.
    Error error = Error::NONE;
};

OwnedWorkshop find_owned_workshop(const AuthoritativeGameCommandEntry& entry, world_tile tile, block_id id) {
    if (entry.actor_id.value == 0) return {nullptr, nullptr, Error::INVALID_ACTOR};
    Player* player = get_player(entry.actor_id);
    if (player == nullptr) return {nullptr, nullptr, Error::MISSING_PLAYER};
    if (player->task_manager == nullptr) return {nullptr, nullptr, Error::MISSING_TASK_MANAGER};
    const Chunk* chunk = get_chunk(tile);
    if (chunk == nullptr) return {nullptr, nullptr, Error::MISSING_CHUNK};
    if (chunk->generation_state != ChunkGenerationState::READY) return {nullptr, nullptr, Error::CHUNK_NOT_READY};
    Workshop* workshop = get_workshop_from_chunk(tile, id);
    // The workshop filed under the id must also sit at exactly the commanded tile; one found
    // elsewhere counts as a failed lookup.
    if (workshop == nullptr || workshop->pos != tile) return {nullptr, nullptr, Error::BLOCK_LOOKUP_FAILED};
    // Only the workshop's owner may change its orders.
    if (workshop->owner_id != entry.actor_id) return {nullptr, nullptr, Error::WORKSHOP_NOT_OWNED};
    return {player, workshop, Error::NONE};
}

// Fails for a missing recipe and for a recipe that belongs to another workshop type.
bool recipe_fits(const Recipe* recipe, const Workshop* workshop) {
    return recipe != nullptr && recipe->workshop_type == workshop->type;
}

bool order_is_eligible(const CraftOrder& order) {
    // Only untouched orders with a type qualify. A MANY order also needs at least one to make; for
    // example, MANY with amount 0 is skipped. An INFINITE order qualifies with its stored amount
    // of 0.
    if (order.state != CRAFT_ORDER_STATE::NONE || order.type == CRAFT_ORDER_TYPE::NONE) return false;
    return !(order.type == CRAFT_ORDER_TYPE::MANY && order.amount < 1);
}

// Whether an elf is in the middle of a cycle at the workshop for an order
// other than `except`.
bool another_order_is_crafting(Player* player, const Workshop* workshop, craftorder_id except) {
    for (CraftTask& task : player->task_manager->tasks._crafttask) {
        if (task.workshopid != workshop->id || task.craftorderid == except || !task_is_active(&task)) continue;
        // A task with no assigned elf, or whose elf is not in CRAFTING, does not count as
        // crafting.
        const Elf* elf = task.assigned_elf_id.value != 0 ? get_elf(task.assigned_elf_id) : nullptr;
        if (elf != nullptr && elf->state == ELF_STATE::CRAFTING) return true;
    }
    return false;
}

}  // namespace

// Each new order takes the next counter id and starts in state NONE at revision 1.
CraftOrder new_authoritative_craft_order(CRAFT_ORDER_TYPE order_type, Type item_type, s32 amount) {
    CraftOrder order;
    order.id = next_craft_order_id();
    order.state = CRAFT_ORDER_STATE::NONE;
    order.type = order_type;
    order.item_type = item_type;
    order.amount = amount;
    order.revision = 1;
    return order;
}

AuthoritativeGameCommandResult execute_authoritative_add_craft_order(const AuthoritativeGameCommandEntry& entry) {
    const AddCraftOrderSlot& slot = entry.command.add_craft_order;
    const OwnedWorkshop found = find_owned_workshop(entry, slot.workshop_tile, slot.workshop);
    if (found.error != Error::NONE) return authoritative_command_failure(entry, found.error);
    Workshop* workshop = found.workshop;
    // A workshop still under construction takes no orders.
    if (has_flag(workshop->state, BLOCK_STATE::BUILDING)) {
        return authoritative_command_failure(entry, Error::INVALID_CRAFT_ORDER);
    }
    if (!recipe_fits(find_recipe_for_output(slot.item), workshop)) {
        return authoritative_command_failure(entry, Error::INVALID_CRAFT_ORDER);
    }
    s32 amount = slot.amount;
    const auto order_type = static_cast<CRAFT_ORDER_TYPE>(slot.order_type);
    // MANY needs an amount of at least 1. INFINITE ignores the sent amount and stores 0, so
    // INFINITE with amount 5 is kept with 0. Any other type is refused.
    if (order_type == CRAFT_ORDER_TYPE::MANY) {
        if (amount < 1) return authoritative_command_failure(entry, Error::INVALID_CRAFT_ORDER);
    } else if (order_type == CRAFT_ORDER_TYPE::INFINITE) {
        amount = 0;
    } else {
        return authoritative_command_failure(entry, Error::INVALID_CRAFT_ORDER);
    }
    // With WORKSHOP_MAX_CRAFT_ORDERS orders already listed, the add is refused.
    if (static_cast<s64>(workshop->orders.size()) >= WORKSHOP_MAX_CRAFT_ORDERS) {
        return authoritative_command_failure(entry, Error::INVALID_CRAFT_ORDER);
    }

    workshop->orders.push_back(new_authoritative_craft_order(order_type, slot.item, amount));
    // Looked up again by id to get a pointer into the stored list rather than the copy that was
    // pushed.
    CraftOrder* stored = find_craft_order(workshop, workshop->orders.back().id);
    if (stored == nullptr) return authoritative_command_failure(entry, Error::ROLLBACK_FAILED);
    const bool recorded = record_craft_order_committed_change(workshop, stored, CommittedWorldOperation::CREATE);
    tamrik_assert(recorded, "craft order publication failed workshop=% order=%", workshop->id, stored->id);
    return order_success(entry, stored->id);
}

AuthoritativeGameCommandResult execute_authoritative_cancel_craft_order(const AuthoritativeGameCommandEntry& entry) {
    const CancelCraftOrderSlot& slot = entry.command.cancel_craft_order;
    const OwnedWorkshop found = find_owned_workshop(entry, slot.workshop_tile, slot.workshop);
    if (found.error != Error::NONE) return authoritative_command_failure(entry, found.error);
    Workshop* workshop = found.workshop;
    // The order must belong to this workshop.
    CraftOrder* order = find_craft_order(workshop, slot.order);
    if (order == nullptr) return authoritative_command_failure(entry, Error::CRAFT_ORDER_NOT_FOUND);
    const craftorder_id order_id = order->id;

    // Only an INPROGRESS order has a task or workshop crafting state to unwind.
    if (order->state == CRAFT_ORDER_STATE::INPROGRESS) {
        if (CraftTask* task = find_active_craft_task_for_order(found.player, workshop->id, order_id)) {
            // Only an active task for this order and workshop is cancelled; a finished or missing
            // one is left alone.
            task_cancel(task, CRAFT_ORDER_REMOVED_REASON, entity_id{});
        }
        // The cancel may have changed the list's storage: look the order up again.
        order = find_craft_order(workshop, order_id);
        tamrik_assert(order != nullptr, "cancelled craft order vanished workshop=% order=%", workshop->id, order_id);
        // The workshop is reset to idle with no recipe and no progress only if no other order's
        // elf is mid-cycle there. Otherwise that craft keeps its state.
        if (!another_order_is_crafting(found.player, workshop, order_id)) {
            workshop->workshopstate = WORKSHOP_STATE::IDLE;
            workshop->active_recipe = Recipe{};
            workshop->has_active_recipe = false;
            workshop->craft_progress = 0;
            (void)record_block_committed_change(workshop, CommittedWorldOperation::UPDATE);
        }
    }
    // Recorded while the order is still in the list, then removed.
    const bool recorded = record_craft_order_committed_change(workshop, order, CommittedWorldOperation::DESTROY);
    tamrik_assert(recorded, "craft order destroy publication failed workshop=% order=%", workshop->id, order_id);
    if (!remove_craft_order(workshop, order_id)) return authoritative_command_failure(entry, Error::ROLLBACK_FAILED);
    return order_success(entry, order_id);
}

// Returns the first active task that matches both the workshop and the order; a null player or
// task manager gives null.
CraftTask* find_active_craft_task_for_order(Player* player, block_id workshop, craftorder_id order) {
    if (player == nullptr || player->task_manager == nullptr) return nullptr;
    for (CraftTask& task : player->task_manager->tasks._crafttask) {
        if (task.workshopid == workshop && task.craftorderid == order && task_is_active(&task)) return &task;
    }
    return nullptr;
}

CraftTask* create_authoritative_craft_task_tree(Player* player, Workshop* workshop, CraftOrder* order) {
    if (player == nullptr || player->task_manager == nullptr || workshop == nullptr || order == nullptr) {
        return nullptr;
    }
    const Recipe* recipe = find_recipe_for_output(order->item_type);
    if (!recipe_fits(recipe, workshop)) return nullptr;
    TaskManager* manager = player->task_manager;
    CraftTask craft;
    init_new_task(&craft, player->id, task_id{});
    craft.location = workshop->pos;
    craft.workshopid = workshop->id;
    craft.craftorderid = order->id;
    craft.item_type = order->item_type;
    CraftTask* root = task_add_root(manager, craft);
    if (root == nullptr) return nullptr;

    // Each of the recipe's input_count inputs is compared with what the workshop's slots already
    // hold, and only the shortfall is hauled. Example: the recipe needs 4, the slots hold 1, so
    // the haul asks for 3; holding 4 or more adds no haul.
    for (const RecipeItemRow& row : std::span(recipe->inputs.data(), static_cast<std::size_t>(recipe->input_count))) {
        const s64 held = sum_items_of_type_in_storage(&workshop->item_slots, row.item_type);
        if (held >= row.amount) continue;
        CraftHaulTask haul;
        init_new_task(&haul, player->id, root->id);
        haul.location = workshop->pos;
        haul.workshopid = workshop->id;
        haul.item_type = row.item_type;
        haul.itemamount = static_cast<s32>(row.amount - held);
        haul.haul_state = HAUL_STATE::START;
        haul.has_found_item = false;
        haul.itemid = item_id{};
        // A refused child undoes the whole tree, root included. If that undo fails, the process
        // stops.
        if (task_add_child(manager, root->id, haul) != nullptr) continue;
        const bool undone = rollback_authoritative_craft_task_tree(manager, root);
        tamrik_assert(undone, "craft task-tree rollback failed workshop=% order=%", workshop->id, order->id);
        return nullptr;
    }
    return root;
}

bool rollback_authoritative_craft_task_tree(TaskManager* manager, Task* root) {
    if (manager == nullptr || root == nullptr) return false;
    // The child ids are copied first, because each child's removal may change the storage that
    // root points into.
    const std::size_t child_count = root->children.size();
    // At least one slot, so the allocation size is never zero even for a root without children.
    auto* children = static_cast<task_id*>(talloc(sizeof(task_id) * std::max<std::size_t>(child_count, 1)));
    std::copy(root->children.begin(), root->children.end(), children);
    bool all_removed = true;
    for (std::size_t i = 0; i < child_count; ++i) {
        Task* child = find_task_by_id(&manager->tasks, children[i]);
        // A child that can no longer be found makes the result false, but the remaining children
        // are still removed.
        if (child == nullptr) {
            all_removed = false;
            continue;
        }
        // Swapping with an empty vector releases the child's own child list before the child
        // leaves storage.
        std::vector<task_id>().swap(child->children);
        all_removed = task_remove_from_storage(child) && all_removed;
    }
    // The root may have moved while its children left the storage.
    const task_id root_id = root->id;
    Task* stored_root = find_task_by_id(&manager->tasks, root_id);
    if (stored_root == nullptr) return false;
    std::vector<task_id>().swap(stored_root->children);
    // True only when the root and every child were removed.
    return task_remove_from_storage(stored_root) && all_removed;
}

s64 schedule_authoritative_workshop_crafts() {
    s64 count = 0;
    // Only READY chunks are scanned, and each workshop starts at most one order per call.
    for (Chunk& chunk : world_tilemap().chunk_storage) {
        if (chunk.generation_state != ChunkGenerationState::READY) continue;
        for (Workshop& workshop : chunk.blocks._workshop) {
            if (has_flag(workshop.state, BLOCK_STATE::DESTROYED) || has_flag(workshop.state, BLOCK_STATE::BUILDING)) {
                continue;
            }
            if (workshop.workshopstate != WORKSHOP_STATE::IDLE) continue;
            // Orders are tried in list order, so the earliest eligible order starts first.
            auto eligible = std::find_if(workshop.orders.begin(), workshop.orders.end(), order_is_eligible);
            if (eligible == workshop.orders.end()) continue;
            Player* player = get_player(workshop.owner_id);
            if (player == nullptr || player->task_manager == nullptr) continue;
            CraftOrder* order = &*eligible;
            CraftTask* root = create_authoritative_craft_task_tree(player, &workshop, order);
            if (root == nullptr) continue;
            // Set only after the tree exists, so a workshop whose tree failed keeps the order in
            // NONE and is tried again on the next call.
            order->state = CRAFT_ORDER_STATE::INPROGRESS;
            const bool order_recorded =
                record_craft_order_committed_change(&workshop, order, CommittedWorldOperation::UPDATE);
            const bool tree_recorded =
                record_task_tree_committed_change(root->id, CommittedWorldOperation::CREATE, 1);
            tamrik_assert(order_recorded && tree_recorded,
                          "craft scheduling publication failed workshop=% order=% task=%", workshop.id, order->id,
                          root->id);
            notify_idle_elf_of_new_task(player);
            count += 1;
        }
    }
    // The number of orders started in this call.
    return count;
}

}  // namespace tamrik
