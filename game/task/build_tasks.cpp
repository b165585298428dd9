// Build tasks, their haul child, the finders, the repair of a hydrated
// chunk and the release of stale reservations.
#include "game/task/build_tasks.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "game/changes/committed_change_recorders.h"
#include "game/item/item_pool.h"
#include "game/task/tasks.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {

namespace {

// Matches on block id and tile only; neither the owner nor the parent id is compared, so callers
// that need the link check parent_id themselves.
bool haul_belongs_to(const BuildsiteHaulTask& haul, const BuildTask& build) {
    return haul.blockid == build.blockid && world_tile_equals(haul.location, build.location);
}

// A build belongs to a block when owner, block id and the task's tile equal to the block's
// position all agree.
bool build_belongs_to(const BuildTask& build, const Block& block) {
    return build.owner_id == block.owner_id && build.blockid == block.id && world_tile_equals(build.location, block.pos);
}

// Both a null type and type::Empty count as no material, so such rows never make a block need
// materials.
bool is_material(Type material) { return material != nullptr && material != &type::Empty; }

// Every item id a task names: claimed tools, found, carried and kept items.
void collect_named_items(Task& task, std::unordered_set<u64>& named) {
    // A zero id means no claimed tool and is not added. Only the five kinds switched below carry a
    // single item id; every other kind contributes its tool alone.
    if (task.claimed_tool_id.value != 0) named.insert(task.claimed_tool_id.value);
    item_id item{};
    switch (task_type_of(task.task_type)) {
        case TASK_TYPE::BUILDSITEHAULTASK: item = static_cast<BuildsiteHaulTask&>(task).itemid; break;
        case TASK_TYPE::CRAFTHAULTASK: item = static_cast<CraftHaulTask&>(task).itemid; break;
        case TASK_TYPE::STOCKPILEHAULTASK: item = static_cast<StockpileHaulTask&>(task).itemid; break;
        case TASK_TYPE::EXCHANGEDEPOSITTASK: item = static_cast<ExchangeDepositTask&>(task).itemid; break;
        case TASK_TYPE::EATTASK: item = static_cast<EatTask&>(task).itemid; break;
        default: break;
    }
    if (item.value != 0) named.insert(item.value);
}

}  // namespace

// The root gets a fresh id with no parent and is queued on the manager's task queue by
// task_add_root. A failed haul child is ignored: the build is still returned, and the chunk repair
// later adds a missing haul.
BuildTask* add_build_task(TaskManager* manager, world_tile location, block_id block, player_id owner,
                          bool with_haul) {
    BuildTask task;
    init_new_task(&task, owner, task_id{});
    task.location = location;
    task.blockid = block;
    BuildTask* stored = task_add_root(manager, task);
    if (stored == nullptr) return nullptr;
    if (with_haul) (void)add_buildsite_haul_task(manager, stored);
    return stored;
}

// The haul copies owner, tile and block from the parent and starts at HAUL_STATE::START. It is
// linked into the parent's children only when get_task finds the parent by id.
BuildsiteHaulTask* add_buildsite_haul_task(TaskManager* manager, BuildTask* parent) {
    if (parent == nullptr) return nullptr;
    BuildsiteHaulTask task;
    init_new_task(&task, parent->owner_id, parent->id);
    task.location = parent->location;
    task.haul_state = HAUL_STATE::START;
    task.blockid = parent->blockid;
    return task_add_child(manager, parent->id, task);
}

// True when at least one row names a real material with a positive amount; an empty list or
// all-zero amounts give false.
bool block_needs_materials(const Block* block) {
    if (block == nullptr) return false;
    return std::any_of(block->needed_materials.begin(), block->needed_materials.end(),
                       [](const NeededMaterial& row) { return is_material(row.material) && row.amount > 0; });
}

// Returns false, leaving the task untouched, for other kinds, for a block that can no longer be
// found at the task's tile, or for one that needs nothing more. Otherwise the same record is put
// back in the queue with no elf instead of being finished.
bool repeat_buildsite_haul_if_needed(Task* task, entity_id elf) {
    if (task == nullptr || task->task_type != &type::BuildsiteHaulTask) return false;
    auto* haul = static_cast<BuildsiteHaulTask*>(task);
    const Block* block = get_block_from_chunk(task->location, haul->blockid);
    if (block == nullptr || !block_needs_materials(block)) return false;
    log_info(LOG_TOPIC_TASKS, "task.buildsite_haul repeat id=% block=% owner=%", task->id, haul->blockid,
             task->owner_id);
    // Taken before assigned_elf_id is cleared below; that field is the fallback when the caller
    // passes a zero elf, so reading it afterwards would always give zero.
    const entity_id publishing = elf.value != 0 ? elf : task->assigned_elf_id;
    task_finalize_success_payload(task);
    task->state = TASK_STATE::QUEUED;
    task->assigned_elf_id = entity_id{};
    // The UPDATE is recorded while the task is already QUEUED and unassigned, but before
    // task_clear_elf_assignment runs, and it names the elf that was doing the work.
    const bool recorded = record_task_committed_change(task, CommittedWorldOperation::UPDATE, publishing);
    tamrik_assert(recorded, "requeued buildsite haul publication failed task=%", task->id);
    task_clear_elf_assignment(task, publishing, true, true);
    return true;
}

// Returns the first active match in storage order. Further matches are only logged; cancelling
// them is left to other code.
BuildTask* find_active_build_task_for_block(TaskManager* manager, const Block* block) {
    if (manager == nullptr || block == nullptr) return nullptr;
    BuildTask* first = nullptr;
    for (BuildTask& build : manager->tasks._buildtask) {
        if (!task_is_active(&build) || !build_belongs_to(build, *block)) continue;
        if (first == nullptr) {
            first = &build;
            continue;
        }
        log_warning(LOG_TOPIC_TASKS,
                    "task.repair_build duplicate active BuildTask block=% first=% duplicate=% owner=% location=%",
                    block->id, first->id, build.id, block->owner_id, block->pos);
    }
    return first;
}

// Looks first among the build's linked children. Only when none is active does it scan the whole
// haul storage for an active haul whose parent_id names this build. The first such haul is
// returned, after being appended to the parent's children when it is missing there.
BuildsiteHaulTask* find_or_relink_active_buildsite_haul_task(TaskManager* manager, BuildTask* build) {
    if (manager == nullptr || build == nullptr) return nullptr;
    BuildsiteHaulTask* first = nullptr;
    for (task_id id : build->children) {
        Task* child = get_task(id);
        if (child == nullptr || child->task_type != &type::BuildsiteHaulTask || !task_is_active(child)) continue;
        auto* haul = static_cast<BuildsiteHaulTask*>(child);
        if (!haul_belongs_to(*haul, *build)) continue;
        if (first == nullptr) {
            first = haul;
            continue;
        }
        log_warning(LOG_TOPIC_TASKS,
                    "task.repair_build duplicate active child BuildsiteHaulTask block=% parent=% first=% duplicate=%",
                    build->blockid, build->id, first->id, haul->id);
    }
    if (first != nullptr) return first;
    for (BuildsiteHaulTask& haul : manager->tasks._buildsitehaultask) {
        if (!task_is_active(&haul) || haul.parent_id != build->id || !haul_belongs_to(haul, *build)) continue;
        if (!task_has_child(build, haul.id)) {
            build->children.push_back(haul.id);
            // The relink changes the parent's children list, so the parent gets its own UPDATE
            // here. The caller's changed flag is not set by a relink.
            const bool recorded = record_task_committed_change(build, CommittedWorldOperation::UPDATE, entity_id{});
            tamrik_assert(recorded, "task repair parent relink publication failed parent=% child=%", build->id,
                          haul.id);
            log_warning(LOG_TOPIC_TASKS, "task.repair_build relinked orphan BuildsiteHaulTask child=% parent=% block=%",
                        haul.id, build->id, build->blockid);
        }
        return &haul;
    }
    return nullptr;
}

// Gathers both linked children and orphans that point at this build as parent, then cancels every
// one. Ids are collected before any cancel so that both walks finish before cancellation runs.
// Returns the number cancelled.
s64 cancel_redundant_buildsite_haul_tasks(TaskManager* manager, BuildTask* build) {
    if (manager == nullptr || build == nullptr) return 0;
    std::vector<task_id> ids;
    for (task_id id : build->children) {
        Task* child = get_task(id);
        if (child == nullptr || child->task_type != &type::BuildsiteHaulTask || !task_is_active(child)) continue;
        if (haul_belongs_to(*static_cast<BuildsiteHaulTask*>(child), *build)) ids.push_back(id);
    }
    for (BuildsiteHaulTask& haul : manager->tasks._buildsitehaultask) {
        if (!task_is_active(&haul) || haul.parent_id != build->id || !haul_belongs_to(haul, *build)) continue;
        if (!task_has_child(build, haul.id)) ids.push_back(haul.id);
    }
    s64 cancelled = 0;
    for (task_id id : ids) {
        Task* haul = get_task(id);
        if (haul == nullptr) continue;
        log_warning(LOG_TOPIC_TASKS, "task.repair_build cancelling redundant BuildsiteHaulTask child=% parent=% block=%",
                    id, build->id, build->blockid);
        task_cancel_internal(haul, BUILD_MATERIALS_DELIVERED_REASON, entity_id{}, true, entity_id{}, false);
        ++cancelled;
    }
    return cancelled;
}

// Searches every player's manager and returns the first active gather naming the bush, in
// player-table order. A zero bush id gives null.
GatherTask* find_active_gather_task_for_bush(block_id bush) {
    if (bush.value == 0) return nullptr;
    for (auto& [key, player] : player_table()) {
        if (player.task_manager == nullptr) continue;
        for (GatherTask& task : player.task_manager->tasks._gathertask) {
            if (task.bushid == bush && task_is_active(&task)) return &task;
        }
    }
    return nullptr;
}

// Same search as the gather finder, over hunts and their target entity.
HuntTask* find_active_hunt_task_for_target(entity_id target) {
    if (target.value == 0) return nullptr;
    for (auto& [key, player] : player_table()) {
        if (player.task_manager == nullptr) continue;
        for (HuntTask& task : player.task_manager->tasks._hunttask) {
            if (task.target == target && task_is_active(&task)) return &task;
        }
    }
    return nullptr;
}

s64 repair_build_tasks_for_chunk(Chunk* chunk) {
    if (chunk == nullptr) return 0;
    s64 repaired = 0;
    // A generic lambda, so one body serves each block kind's array type. Destroyed blocks are
    // skipped, and a block counts only when its repair changed something.
    auto visit = [&repaired](auto& array) {
        for (auto& block : array) {
            if (has_flag(block.state, BLOCK_STATE::DESTROYED)) continue;
            if (repair_build_task_for_block(&block)) ++repaired;
        }
    };
    // The repair walks the kinds in the storage's declared order (iron ore
    // before trees), not the scan order of the storage's own iterations.
    BlockStorage& blocks = chunk->blocks;
    visit(blocks._bed);
    visit(blocks._bush);
    visit(blocks._door);
    visit(blocks._exchange);
    visit(blocks._ironore);
    visit(blocks._tree);
    visit(blocks._wall);
    visit(blocks._wheat);
    visit(blocks._workshop);
    if (repaired > 0) log_info(LOG_TOPIC_TASKS, "task.repair_build chunk=% repaired=%", chunk->key, repaired);
    return repaired;
}

// Applies only to owned blocks flagged BUILDING. A block whose progress reached 1.0 and needs
// nothing is finished in place: progress is clamped to 1.0, BUILDING is cleared, an UPDATE is
// recorded, and no task is touched.
bool repair_build_task_for_block(Block* block) {
    if (block == nullptr || block->owner_id.value == 0 || !has_flag(block->state, BLOCK_STATE::BUILDING)) return false;
    Player* player = get_player(block->owner_id);
    if (player == nullptr || player->task_manager == nullptr) {
        log_warning(LOG_TOPIC_TASKS, "task.repair_build missing owner/task_manager block=% owner=% location=%",
                    block->id, block->owner_id, block->pos);
        return false;
    }
    TaskManager* manager = player->task_manager;
    const bool needs = block_needs_materials(block);
    if (block->build_progress >= BUILD_PROGRESS_COMPLETE && !needs) {
        block->build_progress = BUILD_PROGRESS_COMPLETE;
        block->state = block->state & ~BLOCK_STATE::BUILDING;
        (void)record_block_committed_change(block, CommittedWorldOperation::UPDATE);
        log_info(LOG_TOPIC_TASKS, "task.repair_build completed stale BUILDING block=% type=% owner=% location=%",
                 block->id, block->block_type, block->owner_id, block->pos);
        return true;
    }
    bool changed = false;
    BuildTask* build = find_active_build_task_for_block(manager, block);
    if (build == nullptr) {
        // The haul is created here only when materials are needed. Example: a block at progress
        // 0.4 needing logs and with no build gets a build plus haul here; the lookup below then
        // finds that haul, so no second one is made.
        build = add_build_task(manager, block->pos, block->id, block->owner_id, needs);
        if (build == nullptr) {
            log_warning(LOG_TOPIC_TASKS, "task.repair_build failed to create BuildTask block=% owner=% location=%",
                        block->id, block->owner_id, block->pos);
            return false;
        }
        log_info(LOG_TOPIC_TASKS,
                 "task.repair_build created BuildTask id=% block=% owner=% location=% needs_materials=%", build->id,
                 block->id, block->owner_id, block->pos, needs);
        // Only a newly created build wakes an idle elf. Adding a haul to an existing build does
        // not.
        notify_idle_elf_of_new_task(player);
        changed = true;
    }
    if (needs) {
        if (find_or_relink_active_buildsite_haul_task(manager, build) == nullptr) {
            if (BuildsiteHaulTask* haul = add_buildsite_haul_task(manager, build)) {
                log_info(LOG_TOPIC_TASKS,
                         "task.repair_build created BuildsiteHaulTask id=% parent=% block=% owner=% location=%",
                         haul->id, build->id, block->id, block->owner_id, block->pos);
                changed = true;
            } else {
                log_warning(LOG_TOPIC_TASKS,
                            "task.repair_build failed to create BuildsiteHaulTask parent=% block=% owner=% location=%",
                            build->id, block->id, block->owner_id, block->pos);
            }
        }
    } else if (cancel_redundant_buildsite_haul_tasks(manager, build) > 0) {
        changed = true;
    }
    if (changed) {
        // The whole tree under the root is published as CREATE whenever a build or haul was
        // created or a haul was cancelled.
        const bool recorded = record_task_tree_committed_change(build->id, CommittedWorldOperation::CREATE, 1);
        tamrik_assert(recorded, "task repair publication failed root=% block=%", build->id, block->id);
    }
    return changed;
}

s64 release_stale_reserved_stacks_for_chunk(Chunk* chunk) {
    // Needs the chunk's group, because the item pool lives on the group. Without a group nothing
    // is released.
    if (chunk == nullptr || chunk->group == nullptr) return 0;
    std::unordered_set<u64> named;
    for (auto& [key, player] : player_table()) {
        if (player.task_manager == nullptr) continue;
        // Every task of every player is scanned. A stack reserved by a task in another player's
        // manager is therefore never released.
        for_each_task(player.task_manager->tasks, [&named](Task& task) { collect_named_items(task, named); });
    }
    // Ids first: publishing does not move stacks, but the pool is read whole
    // before anything changes.
    std::vector<item_id> stale;
    const ItemPool& pool = chunk->group->item_pool;
    // stacks and placements are read with the same index, so entry i of each describes the same
    // stack.
    for (std::size_t i = 0; i < pool.stacks.size(); ++i) {
        const ItemStack& stack = pool.stacks[i];
        const OWNER_KIND holder = pool.placements[i].owner.kind;
        if (holder != OWNER_KIND::CHUNK_GROUP && holder != OWNER_KIND::STOCKPILE) continue;
        if (!has_flag(stack.state, ITEM_STATE::RESERVED) || has_flag(stack.state, ITEM_STATE::DESTROYED)) continue;
        if (named.contains(stack.id.value)) continue;
        const std::optional<world_tile> pos = get_item_pos_raw(stack.id);
        // The group's pool can hold stacks lying in other chunks. Only stacks whose tile falls in
        // this chunk's key are released, and a stack with no position is skipped.
        if (!pos || !world_tile_equals(world_tile_to_chunk_key(*pos), chunk->key)) continue;
        stale.push_back(stack.id);
    }
    for (item_id id : stale) {
        ItemStack* stack = get_item(id);
        if (stack == nullptr) continue;
        // Only RESERVED is cleared; every other state flag is kept before the update is published.
        stack->state = stack->state & ~ITEM_STATE::RESERVED;
        publish_item_state_update(stack);
    }
    return static_cast<s64>(stale.size());
}

}  // namespace tamrik
