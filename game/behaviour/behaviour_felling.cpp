#include <limits>

#include "engine/context.h"
#include "engine/definitions.h"
#include "game/behaviour/behaviour_nodes.h"
#include "game/block/block_steps.h"
#include "game/changes/committed_change_recorders.h"
#include "game/entity/elf.h"
#include "game/player.h"
#include "game/task/tasks.h"
#include "game/world/block_placement.h"
#include "game/world/group_guard.h"

namespace tamrik {

namespace {

using Result = BehaviourReturnType;

// A class-default file may give a huge or infinite multiplier; the damage is
// kept where the conversion to s32 is defined, and never below one point.
constexpr f32 STRIKE_DAMAGE_MIN = 1.0f;
constexpr f32 STRIKE_DAMAGE_MAX = static_cast<f32>(std::numeric_limits<s32>::max());

}  // namespace

s32 strike_damage(s32 ability, f32 multiplier) {
    const f32 raw = static_cast<f32>(ability) * multiplier;
    if (!(raw >= STRIKE_DAMAGE_MIN)) return static_cast<s32>(STRIKE_DAMAGE_MIN);  // NaN too
    // The largest f32 below 2^31 keeps the conversion in range.
    if (raw >= STRIKE_DAMAGE_MAX) return std::numeric_limits<s32>::max();
    return static_cast<s32>(raw);
}

namespace {

// One strike on a felled or mined block; SUCCESS once its health is gone, the
// owner then being its producer (its own update turns it into items).
template <typename B>
Result strike(Elf* elf, const Task* task, B* block, s32 ability) {
    const f32 multiplier = equipped_tool_work_rate_multiplier(elf, task->tool.action, task->tool.minimum_power);
    block->health -= strike_damage(ability, multiplier);
    if (block->health > 0) {
        (void)record_block_committed_change(block, CommittedWorldOperation::UPDATE);
        return Result::RUNNING;
    }
    block->health = 0;
    block->economic_producer_id = task->owner_id;
    (void)record_block_committed_change(block, CommittedWorldOperation::UPDATE);
    // Its own step turns it into items now: wake it.
    schedule_block_step(block);
    return Result::SUCCESS;
}

// Every task of the elf's owner, in storage order, at verbose level. Task
// managers belong to the world: read under its lock.
void log_owner_tasks(const Elf* elf) {
    if (context().log_level < Log_Level::VERBOSE) return;
    GroupGuardSet set;
    set.add_world();
    const CrossGroupScope scope(set);
    Player* player = get_player(elf->owner_id);
    if (player == nullptr || player->task_manager == nullptr) return;
    for_each_task_array(player->task_manager->tasks, [](auto& array) {
        for (auto& task : array) {
            log_verbose(LOG_TOPIC_TASKS, "woodcut failed context task id=% type=% state=% owner=% location=%", task.id,
                        task_kind_name(&task), task.state, task.owner_id, task.location);
        }
    });
}

}  // namespace

BehaviourReturnType update_woodcut_node(Elf* elf, Task* task) {
    if (task == nullptr || task->task_type != &type::WoodCutTask) return Result::FAILURE;
    const WoodCutTask* cut = static_cast<const WoodCutTask*>(task);
    Tree* tree = get_tree_from_chunk(task->location, cut->treeid);
    if (tree == nullptr) {
        log_warning(LOG_TOPIC_TASKS, "woodcut failed: missing tree task=% tree=% location=% elf=%", task->id,
                    cut->treeid, task->location, elf->id);
        log_owner_tasks(elf);
        return Result::FAILURE;
    }
    elf->state = ELF_STATE::WOODCUTTING;
    return strike(elf, task, tree, elf->abilities.woodcutting);
}

BehaviourReturnType update_mineore_node(Elf* elf, Task* task) {
    if (task == nullptr || task->task_type != &type::MineOreTask) return Result::FAILURE;
    const MineOreTask* mine = static_cast<const MineOreTask*>(task);
    IronOre* ore = get_ironore_from_chunk(task->location, mine->oreid);
    if (ore == nullptr) {
        log_warning(LOG_TOPIC_TASKS, "mine failed: missing ore task=% ore=% location=% elf=%", task->id, mine->oreid,
                    task->location, elf->id);
        return Result::FAILURE;
    }
    elf->state = ELF_STATE::MINING;
    return strike(elf, task, ore, elf->abilities.mining);
}

}  // namespace tamrik
