/*
 * Leaf ticks for work at a block. Building and sowing add progress each tick until it reaches 1.
 * Reaping and gathering turn a grown plant into 16 items and a production event within one tick.
 * The two craft ticks first start a workshop's recipe cycle and then advance it. Each tick checks
 * the task kind, then fetches its block again by id from the chunk at task->location, and fails if
 * the block is gone. update_craft_node only runs after update_set_recipe_node has put the workshop
 * into CRAFTING with an active recipe.
 */
#include <optional>

#include "engine/assert.h"
#include "game/behaviour/behaviour_nodes.h"
#include "game/block/block_steps.h"
#include "game/changes/committed_change_recorders.h"
#include "game/changes/production_events.h"
#include "game/item/item_spawning.h"
#include "game/workshop/recipes.h"
#include "game/workshop/workshops.h"
#include "game/world/block_placement.h"
#include "game/world/chunk.h"

namespace tamrik {

namespace {

using Result = BehaviourReturnType;

// Progress ticks call this on every tick that does not finish, so a block under work is journalled
// on every such step.
void publish_progress(Block* block) {
    // The work goes on whatever the journal answers; the finished block is
    // published by the task's completion.
    (void)record_block_committed_change(block, CommittedWorldOperation::UPDATE);
}

// A harvest's production event: one OUTPUT line for the task's owner.
economic_event_id record_harvest(const Task* task, ECONOMIC_PRODUCTION_KIND kind, block_id source, Type item,
                                 s64 count) {
    EconomicProductionEvent event;
    event.producer_id = task->owner_id;
    event.location = task->location;
    event.kind = kind;
    event.source_id = source.value;
    // A refused line yields a zero id, and the harvest ticks' assertions catch that.
    if (!economy_add_production_line(&event, item, count, ECONOMIC_FLOW_DIRECTION::OUTPUT)) return {};
    return record_economic_production_event(get_chunk_group(task->location), event);
}

}  // namespace

BehaviourReturnType update_build_node(Elf* elf, Task* task, f32 dt) {
    if (task == nullptr || task->task_type != &type::BuildTask) return Result::FAILURE;
    Block* block = get_block_from_chunk(task->location, static_cast<const BuildTask*>(task)->blockid);
    if (block == nullptr) return Result::FAILURE;
    elf->state = ELF_STATE::BUILDING;
    // Example: building ability 2 at dt = 1/240 s adds 2 × 0.1 / 240 ≈ 0.00083 per tick, so the
    // block finishes in 1200 ticks, 5 s. Ability 0 never finishes.
    block->build_progress += static_cast<f32>(elf->abilities.building) * BUILD_PROGRESS_PER_ABILITY_SECOND * dt;
    if (block->build_progress < BLOCK_BUILD_DONE_PROGRESS) {
        publish_progress(block);
        return Result::RUNNING;
    }
    // Clamping drops the last tick's overshoot. Clearing BUILDING ends the construction, and a
    // workshop becomes IDLE so update_set_recipe_node will accept it.
    block->build_progress = BLOCK_BUILD_DONE_PROGRESS;
    block->state &= ~BLOCK_STATE::BUILDING;
    if (block->block_type == &type::Workshop) static_cast<Workshop*>(block)->workshopstate = WORKSHOP_STATE::IDLE;
    return Result::SUCCESS;
}

BehaviourReturnType update_sow_node(Elf* elf, Task* task, f32 dt) {
    if (task == nullptr || task->task_type != &type::SowTask) return Result::FAILURE;
    Wheat* wheat = get_wheat_from_chunk(task->location, static_cast<const SowTask*>(task)->wheatid);
    if (wheat == nullptr) return Result::FAILURE;
    elf->state = ELF_STATE::SOWING;
    // This fails after the state is set, so the elf shows as sowing on that tick.
    if (!has_flag(wheat->state, BLOCK_STATE::BUILDING)) return Result::FAILURE;  // sown already
    wheat->build_progress += SOW_PROGRESS_PER_SECOND * dt;
    if (wheat->build_progress < BLOCK_BUILD_DONE_PROGRESS) {
        publish_progress(wheat);
        return Result::RUNNING;
    }
    wheat->build_progress = BLOCK_BUILD_DONE_PROGRESS;
    wheat->state &= ~BLOCK_STATE::BUILDING;
    // Scheduling is needed because a GROWING wheat acts. Without it the wheat would never grow,
    // and the debug check in post_update_chunk would find it missing from the step lists.
    wheat->wheatstate = WHEAT_STATE::GROWING;
    schedule_block_step(wheat);  // it grows from now on
    return Result::SUCCESS;
}

BehaviourReturnType update_reap_node(Elf* elf, Task* task) {
    if (task == nullptr || task->task_type != &type::ReapTask) return Result::FAILURE;
    Wheat* wheat = get_wheat_from_chunk(task->location, static_cast<const ReapTask*>(task)->wheatid);
    if (wheat == nullptr) return Result::FAILURE;
    elf->state = ELF_STATE::REAPING;
    // Only fully sown wheat in GROWN state can be reaped.
    if (has_flag(wheat->state, BLOCK_STATE::BUILDING) || wheat->wheatstate != WHEAT_STATE::GROWN) {
        return Result::FAILURE;
    }
    // The items are spawned first, so a failed spawn leaves the wheat untouched.
    const ItemSpawnResult spawned = spawn_itemwheat(task->location, HARVEST_ITEM_COUNT, task->owner_id);
    if (!spawned.ok) return Result::FAILURE;
    const bool item_published = record_item_spawn_committed_change(spawned);
    const economic_event_id event =
        record_harvest(task, ECONOMIC_PRODUCTION_KIND::HARVEST, wheat->id, &type::ItemWheat, HARVEST_ITEM_COUNT);
    (void)mark_block_destroyed(*wheat);
    const bool block_published = record_block_committed_change(wheat, CommittedWorldOperation::DESTROY);
    tamrik_assert(item_published && event.value != 0 && block_published,
                  "Wheat harvest commit publication failed wheat=% stack=%", wheat->id, spawned.id);
    return Result::SUCCESS;
}

BehaviourReturnType update_gather_node(Elf* elf, Task* task) {
    if (task == nullptr || task->task_type != &type::GatherTask) return Result::FAILURE;
    Bush* bush = get_bush_from_chunk(task->location, static_cast<const GatherTask*>(task)->bushid);
    if (bush == nullptr) return Result::FAILURE;
    elf->state = ELF_STATE::GATHERING;
    if (bush->bushstate != BUSH_STATE::GROWN) return Result::FAILURE;
    // The bush is set IDLE before the spawn and put back to GROWN if the spawn fails, so a failed
    // gather leaves it gatherable.
    bush->bushstate = BUSH_STATE::IDLE;
    const ItemSpawnResult spawned = spawn_berry(bush->pos, HARVEST_ITEM_COUNT, task->owner_id);
    if (!spawned.ok) {
        bush->bushstate = BUSH_STATE::GROWN;
        return Result::FAILURE;
    }
    const bool item_published = record_item_spawn_committed_change(spawned);
    const economic_event_id event =
        record_harvest(task, ECONOMIC_PRODUCTION_KIND::GATHER, bush->id, &type::Berry, HARVEST_ITEM_COUNT);
    const bool block_published = record_block_committed_change(bush, CommittedWorldOperation::UPDATE);
    // IDLE is an acting bush state, so its next step restarts growth from 0.
    schedule_block_step(bush);  // it grows back
    tamrik_assert(item_published && event.value != 0 && block_published,
                  "Berry harvest commit publication failed bush=% stack=%", bush->id, spawned.id);
    return Result::SUCCESS;
}

// Leaves the elf's state as the walk left it.
BehaviourReturnType update_set_recipe_node(Elf*, Task* task) {
    if (task == nullptr || task->task_type != &type::CraftTask) return Result::FAILURE;
    const CraftTask* craft = static_cast<const CraftTask*>(task);
    Workshop* workshop = get_workshop_from_chunk(task->location, craft->workshopid);
    // Only an IDLE workshop is accepted, that is, one that has finished construction or its last
    // cycle.
    if (workshop == nullptr || workshop->workshopstate != WORKSHOP_STATE::IDLE) return Result::FAILURE;
    const Recipe* recipe = find_recipe_for_output(craft->item_type);
    if (recipe == nullptr) return Result::FAILURE;
    // The recipe and the reset progress are stored before the checks below, so a failure leaves
    // them set while the workshop stays IDLE.
    workshop->active_recipe = *recipe;
    workshop->has_active_recipe = true;
    workshop->craft_progress = 0.0f;
    if (!is_recipe_satisfied(workshop)) return Result::FAILURE;
    // Nowhere to put the outputs: fail before any input is taken.
    if (!find_workshop_output_tile(workshop)) return Result::FAILURE;
    // Inputs are taken only after both checks pass; CRAFTING then marks them as taken.
    if (!consume_recipe_inputs(workshop)) return Result::FAILURE;
    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
    publish_progress(workshop);
    return Result::SUCCESS;
}

BehaviourReturnType update_craft_node(Elf* elf, Task* task, f32 dt) {
    if (task == nullptr || task->task_type != &type::CraftTask) return Result::FAILURE;
    const CraftTask* craft = static_cast<const CraftTask*>(task);
    Workshop* workshop = get_workshop_from_chunk(task->location, craft->workshopid);
    if (workshop == nullptr) return Result::FAILURE;
    if (workshop->workshopstate != WORKSHOP_STATE::CRAFTING || !workshop->has_active_recipe) return Result::FAILURE;
    elf->state = ELF_STATE::CRAFTING;
    // Progress grows by the crafting ability each second, and the workshop is published on every
    // tick, including the finishing one.
    workshop->craft_progress += static_cast<f32>(elf->abilities.crafting) * dt;
    publish_progress(workshop);
    if (workshop->craft_progress < WORKSHOP_CRAFT_DONE_PROGRESS) return Result::RUNNING;
    workshop->craft_progress = WORKSHOP_CRAFT_DONE_PROGRESS;
    // The workshop goes back to IDLE before outputs are made, so even a failed cycle leaves it
    // free for a new recipe.
    workshop->workshopstate = WORKSHOP_STATE::IDLE;
    const std::optional<world_tile> drop = find_workshop_output_tile(workshop);
    if (!drop || !create_workshop_outputs(workshop, *drop)) {
        // The consumed inputs go back to the workshop before the cycle fails.
        (void)give_back_recipe_inputs(workshop);
        return Result::FAILURE;
    }
    // Only a successful cycle is counted against the craft order.
    finish_craft_order_cycle(workshop, craft->craftorderid);
    return Result::SUCCESS;
}

}  // namespace tamrik
