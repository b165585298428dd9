/*
 * The walk leaf tick: it picks a target tile once per walk, plans a path to it, then steers the
 * elf tile by tile until it arrives. The node's hastargetpos and hascalculatedpath flags carry the
 * walk across ticks, and elf->path holds the remaining tiles with the next one at the back. Target
 * choice for the four haul kinds also advances the task's haul state: START goes to the item's
 * tile and becomes GRABBING, GRABBING goes to the task's tile and becomes HAULING, and any other
 * state fails the walk. On success both flags are cleared, so the next walk chooses its target
 * afresh.
 */
#include <optional>

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "game/behaviour/behaviour_nodes.h"
#include "game/changes/committed_change_recorders.h"
#include "game/item/item_pool.h"
#include "game/navigation/pathfinding.h"
#include "game/task/tasks.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {

namespace {

using Result = BehaviourReturnType;

// These are the kinds whose haul state choose_target advances; ExchangeWithdrawTask is not among
// them, though update_walk_node still shows it as hauling.
bool is_haul_kind(Type kind) {
    return kind == &type::StockpileHaulTask || kind == &type::BuildsiteHaulTask || kind == &type::CraftHaulTask ||
           kind == &type::ExchangeDepositTask;
}

// The haul state and item of the four haul kinds, which declare them apart.
struct HaulFields {
    HAUL_STATE* state = nullptr;
    item_id item{};
};

template <typename T>
HaulFields haul_fields_of(Task* task) {
    T* haul = static_cast<T*>(task);
    return {&haul->haul_state, haul->itemid};
}

// Any other kind gets a null state; choose_target calls this only after is_haul_kind, so its
// dereference never sees that null.
HaulFields haul_fields(Task* task) {
    if (task->task_type == &type::StockpileHaulTask) return haul_fields_of<StockpileHaulTask>(task);
    if (task->task_type == &type::BuildsiteHaulTask) return haul_fields_of<BuildsiteHaulTask>(task);
    if (task->task_type == &type::CraftHaulTask) return haul_fields_of<CraftHaulTask>(task);
    if (task->task_type == &type::ExchangeDepositTask) return haul_fields_of<ExchangeDepositTask>(task);
    return {};
}

// For these kinds the walk ends at task->location with no haul state involved.
bool target_is_task_location(Type kind) {
    return kind == &type::WalkTask || kind == &type::BuildTask || kind == &type::CraftTask ||
           kind == &type::SowTask || kind == &type::ReapTask || kind == &type::GatherTask ||
           kind == &type::WoodCutTask || kind == &type::MineOreTask || kind == &type::EatTask ||
           kind == &type::SleepTask || kind == &type::ExchangeWithdrawTask;
}

void publish_haul_progress(Task* task, Elf* elf) {
    // The walk goes on whatever the journal answers.
    (void)record_task_committed_change(task, CommittedWorldOperation::UPDATE, elf->id);
}

// The tile the walk goes to; a haul advances its state as it chooses.
std::optional<world_tile> choose_target(Elf* elf, Task* task) {
    // A claimed tool overrides the kind's own target; if get_item_pos gives no tile, the walk
    // fails.
    if (task->claimed_tool_id.value != 0) return get_item_pos(task->claimed_tool_id);
    if (target_is_task_location(task->task_type)) return task->location;
    if (!is_haul_kind(task->task_type)) return std::nullopt;
    const HaulFields haul = haul_fields(task);
    // The state moves on when the leg is chosen, not when it is walked, and each change is
    // published at once.
    switch (*haul.state) {
        case HAUL_STATE::START: {
            // A vanished item fails the walk and leaves the state at START.
            if (get_item(haul.item) == nullptr) return std::nullopt;
            const std::optional<world_tile> tile = get_item_pos(haul.item);
            if (!tile) return std::nullopt;
            *haul.state = HAUL_STATE::GRABBING;
            publish_haul_progress(task, elf);
            return tile;
        }
        case HAUL_STATE::GRABBING:
            *haul.state = HAUL_STATE::HAULING;
            publish_haul_progress(task, elf);
            return task->location;
        default: return std::nullopt;
    }
}

// Zeroing both keeps the elf from drifting on after it stops.
void stop(Elf* elf) {
    elf->a = vec2{};
    elf->v = vec2{};
}

}  // namespace

BehaviourReturnType update_walk_node(Elf* elf, WalkNode* node, Task* task, f32 dt) {
    // The end phase scales the velocity by 100 dt: above 0.01 s it would speed up.
    tamrik_assert(dt > 0.0f && dt < WALK_MAX_STEP_SECONDS, "walk node step out of range dt=%", dt);
    if (task == nullptr) return Result::FAILURE;
    const bool walk_task = task->task_type == &type::WalkTask;
    // The state is set before any check, so it is set even on ticks that then fail.
    elf->state = is_haul_kind(task->task_type) || task->task_type == &type::ExchangeWithdrawTask ? ELF_STATE::HAULING
                                                                                                   : ELF_STATE::WALKING;
    if (!node->hastargetpos) {
        const std::optional<world_tile> target = choose_target(elf, task);
        if (!target) return Result::FAILURE;
        node->target_tile = *target;
        node->hastargetpos = true;
    }
    if (node->hascalculatedpath) {
        // Revalidation looks at the next tile, or at the final tile once the path is empty; if
        // that tile became blocked, the code below plans again in this same tick.
        const world_tile next = elf->path.empty() ? world_to_tile(elf->target_p) : elf->path.back();
        if (!is_traversable_for_pathfinding(next)) {
            elf->path.clear();
            node->hascalculatedpath = false;
        }
    }
    if (!node->hascalculatedpath) {
        const world_tile start = world_to_tile(elf->p);
        world_tile goal = node->target_tile;
        bool found = false;
        Path path;
        // A WalkTask plans to the tile itself; other kinds plan to a tile from which the target
        // can be worked, searched within the target's chunk group, and goal becomes the tile
        // actually reached.
        if (walk_task) {
            PathResult result = find_path(start, goal);
            found = result.ok;
            path = std::move(result.path);
        } else {
            const ChunkGroup* group = get_chunk_group(node->target_tile);
            if (group == nullptr) return Result::FAILURE;
            GoalPathResult result = find_interaction_path(start, node->target_tile, group->id, true);
            found = result.ok;
            goal = result.reached;
            path = std::move(result.path);
        }
        if (!found) {
            log_warning(LOG_TOPIC_TASKS, "walk path failed: elf=% task=% type=% start=% logical_target=%", elf->id,
                        task->id, task_kind_name(task), start, node->target_tile);
            // The flag stays on the task, so its owner can tell a path failure from other
            // failures.
            task->walk_failed = true;
            return Result::FAILURE;
        }
        elf->target_p = tile_to_world_center(goal);
        // Already at the goal, the elf needs no path. For a work kind whose target is not yet
        // worker-local, the flag stays set and RUNNING is returned; later ticks then skip planning
        // and wait at the check further down.
        if (start == goal) {
            elf->path.clear();
            elf->target_p = elf->p;
            node->hascalculatedpath = true;
            if (!walk_task && !walk_interaction_target_is_worker_local(elf, node->target_tile)) return Result::RUNNING;
            stop(elf);
            node->hascalculatedpath = false;
            node->hastargetpos = false;
            return Result::SUCCESS;
        }
        elf->path = std::move(path);
        // The path runs goal-first with the start tile at the back; popping it leaves the first
        // step at the back.
        elf->path.pop_back();  // the start tile
        node->hascalculatedpath = true;
    }
    if (!elf->path.empty()) {
        elf->target_p = tile_to_world_center(elf->path.back());
        // Reaching a tile pops it and damps acceleration, but the elf does not move on that tick.
        if (distance(elf->p, elf->target_p) < WALK_TILE_REACHED_DISTANCE) {
            elf->path.pop_back();
            elf->a = elf->a / WALK_TILE_REACHED_ACCELERATION_DIVISOR;
        } else {
            const vec2 direction = tamrik_normalize(elf->target_p - elf->p, 0.0f, vec2{});
            // Steering is acceleration toward the tile minus velocity damping. Velocity is updated
            // before position, so the position step uses the new velocity.
            elf->a = direction * WALK_STEERING_GAIN - elf->v * WALK_STEERING_DAMPING;
            elf->v = elf->v + elf->a * dt;
            elf->p = elf->p + elf->v * dt;
        }
        return Result::RUNNING;
    }
    if (distance(elf->p, elf->target_p) >= WALK_ARRIVED_DISTANCE) {
        // With dt = 1/240 s and the factor of 100 dt, the velocity is multiplied by about 0.42
        // each tick while the elf coasts the last stretch.
        elf->v = elf->v * (WALK_END_VELOCITY_SCALE * dt);
        elf->p = elf->p + elf->v * dt;
        return Result::RUNNING;
    }
    // The elf has arrived, but a work target must be worker-local: it holds still and keeps
    // RUNNING with both flags unchanged.
    if (!walk_task && !walk_interaction_target_is_worker_local(elf, node->target_tile)) {
        stop(elf);
        return Result::RUNNING;
    }
    stop(elf);
    // Resetting target_p makes a later revalidation check the elf's own tile.
    elf->target_p = elf->p;
    node->hascalculatedpath = false;
    node->hastargetpos = false;
    return Result::SUCCESS;
}

}  // namespace tamrik
