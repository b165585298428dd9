/*
 * The leaves for hunting, eating and sleeping. The attack node reads the target under the target
 * group's guard, then strikes when the target is within HUNT_STRIKE_RANGE and in the elf's own
 * group, and otherwise steps the elf along a path to it. The path is computed again when the
 * target changes tile, the next tile becomes blocked, or the repath timer runs out. A kill spawns
 * raw meat, records a production event and destroys the target. Eating uses up bread and raises
 * hunger up to a cap; sleeping holds the elf still and keeps RUNNING.
 */
#include <algorithm>
#include <optional>

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "game/behaviour/behaviour_nodes.h"
#include "game/changes/committed_change_recorders.h"
#include "game/changes/production_events.h"
#include "game/entity/elf_sleep.h"
#include "game/entity/entity.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawning.h"
#include "game/navigation/pathfinding.h"
#include "game/world/chunk.h"
#include "game/world/group_guard.h"

namespace tamrik {

namespace {

using Result = BehaviourReturnType;

bool is_destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

// The group comes from the world tilemap's entity index; an entity that is not indexed has none.
std::optional<chunk_group_id> entity_group(entity_id id) {
    const Tilemap& map = world_tilemap();
    const auto found = map.entity_index.find(id);
    if (found == map.entity_index.end()) return std::nullopt;
    return found->second;
}

// What the approach needs of the target, read under the guard of the
// target's group (it may be stepped by another thread).
struct TargetView {
    bool huntable = false;
    world_pos p{};
    std::optional<chunk_group_id> group;
};

// The guard is held only while the fields are copied, so the view may be stale by the time it is
// used.
TargetView view_target(entity_id id) {
    GroupGuardSet set;
    set.add_entity(id);
    const CrossGroupScope scope(set);
    TargetView view;
    const Entity* target = get_entity(id);
    view.huntable = entity_is_huntable(target);
    // When the target is not huntable, its position and group stay at their defaults.
    if (!view.huntable) return view;
    view.p = target->p;
    view.group = entity_group(id);
    return view;
}

// Any target that is not a Pig yields the Cow amount.
s64 meat_of(const Entity& target) {
    return target.entity_type == &type::Pig ? HUNT_MEAT_FROM_PIG : HUNT_MEAT_FROM_COW;
}

// The strike in contact; SUCCESS on the kill. The target is of the elf's own
// group, whose lock the elf's step holds.
Result strike(Elf* elf, AttackNode* node, const Task* task, entity_id target_id, world_tile target_tile, f32 dt) {
    // The elf stands still while in contact.
    elf->a = vec2{};
    elf->v = vec2{};
    // dt is added until the sum reaches the period; subtracting the period, rather than zeroing,
    // carries the overshoot into the next strike.
    node->attack_timer += dt;
    if (node->attack_timer < HUNT_STRIKE_PERIOD_SECONDS) return Result::RUNNING;
    node->attack_timer -= HUNT_STRIKE_PERIOD_SECONDS;
    Entity* target = get_entity(target_id);
    // Clamped at zero, so a kill is handled as zero health.
    const s32 health = std::max(0, target->health - HUNT_STRIKE_DAMAGE);
    if (health > 0) {
        target->health = health;
        (void)record_entity_committed_change(target, CommittedWorldOperation::UPDATE);
        return Result::RUNNING;
    }
    const s64 meat = meat_of(*target);
    const ItemSpawnResult spawned = spawn_raw_meat(target_tile, meat, task->owner_id);
    // If the meat cannot be spawned, the target keeps its old health and the next period tries
    // again.
    if (!spawned.ok) {
        log_error(LOG_TOPIC_ITEMS, "hunt.loot failed target=% type=% count=% error=%", target->id,
                  target->entity_type, meat, spawned.error);
        return Result::RUNNING;
    }
    const bool item_published = record_item_spawn_committed_change(spawned);
    EconomicProductionEvent event;
    event.producer_id = task->owner_id;
    event.location = target_tile;
    event.kind = ECONOMIC_PRODUCTION_KIND::HUNTING;
    event.source_id = target->id.value;
    const bool line = economy_add_production_line(&event, &type::RawMeat, meat, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    // The event is recorded only if its line was added; otherwise the id stays zero and the
    // assertion below fails.
    const economic_event_id recorded =
        line ? record_economic_production_event(get_chunk_group(target_tile), event) : economic_event_id{};
    target->health = 0;
    target->lifecycle_state = target->lifecycle_state | ENTITY_STATE::DESTROYED;
    const bool destroy_published = record_entity_committed_change(target, CommittedWorldOperation::DESTROY);
    tamrik_assert(item_published && recorded.value != 0 && destroy_published,
                  "Hunt completion commit publication failed target=% stack=%", target->id, spawned.id);
    return Result::SUCCESS;
}

// The attack timer restarts, so contact always begins a full strike period.
Result approach(Elf* elf, AttackNode* node, const Task* task, entity_id target_id, world_tile target_tile, f32 dt) {
    node->attack_timer = 0.0f;
    node->repath_timer -= dt;
    if (node->hascalculatedpath) {
        // The path's next tile is at its back; with an empty path the elf heads for the endpoint.
        const world_tile next = elf->path.empty() ? node->path_endpoint : elf->path.back();
        if (!is_traversable_for_pathfinding(next)) {
            elf->path.clear();
            node->hascalculatedpath = false;
            node->repath_timer = 0.0f;
        }
    }
    // A repath happens when there is no path yet, when the target has changed tile, or when the
    // timer has run out.
    if (!node->hascalculatedpath || !(node->last_target_tile == target_tile) || node->repath_timer <= 0.0f) {
        const world_tile start = world_to_tile(elf->p);
        const ChunkGroup* group = get_chunk_group(target_tile);
        if (group == nullptr) return Result::FAILURE;
        GoalPathResult found = find_interaction_path(start, target_tile, group->id, false);
        if (!found.ok) {
            log_warning(LOG_TOPIC_TASKS, "hunt path failed: elf=% task=% target=% start=% target_tile=%", elf->id,
                        task->id, target_id, start, target_tile);
            return Result::FAILURE;
        }
        elf->path = std::move(found.path);
        if (!elf->path.empty()) elf->path.pop_back();  // the start tile
        node->hascalculatedpath = true;
        node->last_target_tile = target_tile;
        // The tile where the interaction path ends serves as the goal once the path is used up.
        node->path_endpoint = found.reached;
        node->repath_timer = HUNT_REPATH_PERIOD_SECONDS;
    }
    const world_pos goal = tile_to_world_center(elf->path.empty() ? node->path_endpoint : elf->path.back());
    elf->target_p = goal;
    // Within reach of the tile, that tile is popped and the acceleration is only damped, with no
    // movement this tick.
    if (distance(elf->p, goal) < WALK_TILE_REACHED_DISTANCE) {
        if (!elf->path.empty()) elf->path.pop_back();
        elf->a = elf->a / WALK_TILE_REACHED_ACCELERATION_DIVISOR;
    } else if (!(goal == elf->p)) {
        const vec2 direction = tamrik_normalize(goal - elf->p, 0.0f, vec2{});
        elf->a = direction * WALK_STEERING_GAIN - elf->v * WALK_STEERING_DAMPING;
        elf->v = elf->v + elf->a * dt;
        elf->p = elf->p + elf->v * dt;
        (void)record_entity_committed_change(elf, CommittedWorldOperation::UPDATE);
    }
    return Result::RUNNING;
}

}  // namespace

// Owned, destroyed or zero-health entities are rejected before the type check.
bool entity_is_huntable(const Entity* entity) {
    if (entity == nullptr || entity->owner_id.value != 0 || is_destroyed(*entity) || entity->health < 1) return false;
    return entity->entity_type == &type::Cow || entity->entity_type == &type::Pig;
}

BehaviourReturnType update_attack_node(Elf* elf, AttackNode* node, Task* task, f32 dt) {
    if (task == nullptr || task->task_type != &type::HuntTask) return Result::FAILURE;
    const entity_id target_id = static_cast<const HuntTask*>(task)->target;
    const TargetView target = view_target(target_id);
    if (!target.huntable) return Result::FAILURE;
    elf->state = ELF_STATE::HUNTING;
    const world_tile target_tile = world_to_tile(target.p);
    const f32 d = distance(elf->p, target.p);
    const std::optional<chunk_group_id> own = entity_group(elf->id);
    const Chunk* target_chunk = get_chunk(target_tile);
    // In range is not enough: both must be indexed in the same group and the target's chunk must
    // be in it too, otherwise the elf keeps approaching.
    const bool same_group = own && target.group && *own == *target.group && target_chunk != nullptr &&
                            target_chunk->chunk_group == *own;
    if (d <= HUNT_STRIKE_RANGE && same_group) return strike(elf, node, task, target_id, target_tile, dt);
    return approach(elf, node, task, target_id, target_tile, dt);
}

// The node fails unless the task targets this elf and the stack is Bread belonging to the elf's
// owner, which must also own the task.
BehaviourReturnType update_eat_node(Elf* elf, Task* task) {
    if (task == nullptr || task->task_type != &type::EatTask) return Result::FAILURE;
    const EatTask* eat = static_cast<const EatTask*>(task);
    ItemStack* stack = get_item(eat->itemid);
    if (eat->target_elf_id != elf->id || stack == nullptr || stack->item_type != &type::Bread ||
        stack->owner_id != elf->owner_id || task->owner_id != elf->owner_id) {
        return Result::FAILURE;
    }
    elf->state = ELF_STATE::EATING;
    stack->state &= ~ITEM_STATE::RESERVED;
    // A stack of more than MEAL_BREAD_UNITS loses that many units; a stack of that many or fewer
    // is destroyed whole, with its count left as it is.
    if (stack->count > MEAL_BREAD_UNITS) {
        stack->count -= MEAL_BREAD_UNITS;
    } else {
        stack->state |= ITEM_STATE::DESTROYED;
    }
    bump_item_stack_revision(stack);
    const CommittedWorldOperation op = has_flag(stack->state, ITEM_STATE::DESTROYED) ? CommittedWorldOperation::DESTROY
                                                                                      : CommittedWorldOperation::UPDATE;
    const bool published = record_item_committed_change(stack, op);
    tamrik_assert(published, "eat consume publication failed stack=%", stack->id);
    // Hunger rises by MEAL_HUNGER_GAIN but never above MEAL_HUNGER_CAP.
    elf->hunger = std::min(MEAL_HUNGER_CAP, elf->hunger + MEAL_HUNGER_GAIN);
    return Result::SUCCESS;
}

// The bed claim is checked again on every tick; losing it fails the node.
BehaviourReturnType update_sleep_node(Elf* elf, Task* task) {
    if (task == nullptr || task->task_type != &type::SleepTask) return Result::FAILURE;
    if (!sleep_task_ensure_bed_claim(static_cast<SleepTask*>(task), elf)) return Result::FAILURE;
    elf->state = ELF_STATE::SLEEPING;
    elf->v = vec2{};
    elf->a = vec2{};
    return Result::RUNNING;  // the timetable ends the sleep
}

}  // namespace tamrik
