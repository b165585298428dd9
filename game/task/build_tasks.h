// Construction sites as task trees: a BuildTask root per BUILDING block with
// one BuildsiteHaulTask child that repeats its log haul while the block
// still needs materials; the finders and the repair that brings every
// player-owned BUILDING block of a hydrated chunk back to exactly one such
// tree; the release of RESERVED stacks of a hydrated chunk that no task
// names any more (a restart forgets claimed tools and found items).
//
// Ownership: tasks belong to their owner's manager (game/task/tasks.h);
// blocks and chunks are the world map's. Pointers returned are borrowed.
//
// Threads: `repeat_buildsite_haul_if_needed` and `block_needs_materials` run
// on the thread that completes the haul (under the task operation's scope);
// everything else on the main thread while no group steps (command
// execution, chunk hydration inside its database barrier).
#pragma once

#include <string_view>

#include "engine/types.h"
#include "game/object/object.h"
#include "game/player.h"

namespace tamrik {

struct Chunk;

// The reason of the cancellation of a haul whose block needs nothing more.
inline constexpr std::string_view BUILD_MATERIALS_DELIVERED_REASON = "build materials already delivered";
// Build progress of a finished block.
inline constexpr f32 BUILD_PROGRESS_COMPLETE = 1.0f;

BuildTask* add_build_task(TaskManager* manager, world_tile location, block_id block, player_id owner,
                          bool with_haul);
BuildsiteHaulTask* add_buildsite_haul_task(TaskManager* manager, BuildTask* parent);
bool block_needs_materials(const Block* block);
bool repeat_buildsite_haul_if_needed(Task* task, entity_id elf);
BuildTask* find_active_build_task_for_block(TaskManager* manager, const Block* block);
BuildsiteHaulTask* find_or_relink_active_buildsite_haul_task(TaskManager* manager, BuildTask* build);
s64 cancel_redundant_buildsite_haul_tasks(TaskManager* manager, BuildTask* build);
GatherTask* find_active_gather_task_for_bush(block_id bush);
HuntTask* find_active_hunt_task_for_target(entity_id target);

// The repair of a hydrated chunk: number of blocks repaired.
s64 repair_build_tasks_for_chunk(Chunk* chunk);
bool repair_build_task_for_block(Block* block);

// Releases every RESERVED live stack lying in the chunk's world slots or in
// a stockpile tile of the chunk that no task names (claimed tool, found,
// carried or kept item of any kind): RESERVED cleared, revision raised, ITEM
// UPDATE recorded. Stacks held by exchanges, workshops and entities are left
// alone. Returns the number released. Main thread, after the chunk's stored
// items are attached.
s64 release_stale_reserved_stacks_for_chunk(Chunk* chunk);

}  // namespace tamrik
