#include "game/workshop/craft_cancellation.h"

#include "game/changes/committed_change_recorders.h"
#include "game/entity/entity.h"
#include "game/player.h"
#include "game/stockpile/stockpile_haul_tasks.h"
#include "game/task/tasks.h"
#include "game/workshop/workshops.h"
#include "game/world/chunk.h"
#include "game/world/group_guard.h"

namespace tamrik {

namespace {

Workshop* workshop_of(const CraftTask* craft) {
    if (Workshop* workshop = get_workshop_from_chunk(craft->location, craft->workshopid)) return workshop;
    return get_workshop_globally(craft->workshopid);
}

bool crafting_elf(entity_id id) {
    const Elf* elf = get_elf(id);
    return elf != nullptr && elf->state == ELF_STATE::CRAFTING;
}

// Whether an active CraftTask of another order at the workshop, in the
// manager, has its elf CRAFTING: that elf's cycle is the one running.
bool other_order_running_in(TaskManager* manager, const CraftTask* cancelled) {
    if (manager == nullptr) return false;
    for (const CraftTask& craft : manager->tasks._crafttask) {
        if (&craft == cancelled || craft.workshopid != cancelled->workshopid) continue;
        if (craft.craftorderid == cancelled->craftorderid || !task_is_active(&craft)) continue;
        if (crafting_elf(craft.assigned_elf_id)) return true;
    }
    return false;
}

bool other_order_running(const Workshop* workshop, const CraftTask* cancelled) {
    TaskManager* own = task_manager_for_task(cancelled);
    if (other_order_running_in(own, cancelled)) return true;
    // The workshop's owner schedules its crafts; look there too when the
    // cancelled task came from another manager.
    const Player* owner = get_player(workshop->owner_id);
    return owner != nullptr && owner->task_manager != own && other_order_running_in(owner->task_manager, cancelled);
}

}  // namespace

void workshop_release_cancelled_craft(Task* task) {
    if (task == nullptr || task->task_type != &type::CraftTask) return;
    const auto* craft = static_cast<const CraftTask*>(task);
    // A cancellation on a group thread already holds every group and the
    // world; the scope states what this release writes: the workshop's
    // block and orders (its group) and task records (the world).
    Workshop* workshop = workshop_of(craft);
    if (workshop == nullptr) return;
    GroupGuardSet set;
    set.add_tile(workshop->pos);
    set.add_world();
    CrossGroupScope scope(set);
    CraftOrder* order = find_craft_order(workshop, craft->craftorderid);
    if (order == nullptr || order->state != CRAFT_ORDER_STATE::INPROGRESS) return;
    if (workshop->workshopstate == WORKSHOP_STATE::CRAFTING && !other_order_running(workshop, craft)) {
        fail_craft_order_cycle(workshop, craft->craftorderid);
        return;
    }
    order->state = CRAFT_ORDER_STATE::NONE;
    record_craft_order_committed_change(workshop, order, CommittedWorldOperation::UPDATE);
}

void release_cancelled_task_holdings(Task* task) {
    stockpile_release_cancelled_haul_tile(task);
    workshop_release_cancelled_craft(task);
}

void install_task_cancel_releases() { task_cancel_hook() = &release_cancelled_task_holdings; }

}  // namespace tamrik
