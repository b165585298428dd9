// The leaf nodes' ticks, called by `update_node` (behaviour.cpp) with the
// elf's task as looked up for this tick (null when it is gone). Same threads
// and ownership as game/behaviour/behaviour.h.
#pragma once

#include "game/behaviour/behaviour.h"

namespace tamrik {

// Construction progress per second at building ability 1 (ten seconds).
inline constexpr f32 BUILD_PROGRESS_PER_ABILITY_SECOND = 0.1f;
// Sowing progress per second, whatever the abilities (two seconds).
inline constexpr f32 SOW_PROGRESS_PER_SECOND = 0.5f;
// Progress at which a construction or a sowing is done.
inline constexpr f32 BLOCK_BUILD_DONE_PROGRESS = 1.0f;
// Items one reaping or gathering yields.
inline constexpr s64 HARVEST_ITEM_COUNT = 16;

// The hunt.
inline constexpr f32 HUNT_STRIKE_RANGE = 40.0f;  // world units
inline constexpr f32 HUNT_STRIKE_PERIOD_SECONDS = 1.0f;
inline constexpr s32 HUNT_STRIKE_DAMAGE = 25;
inline constexpr s64 HUNT_MEAT_FROM_COW = 3;
inline constexpr s64 HUNT_MEAT_FROM_PIG = 2;
inline constexpr f32 HUNT_REPATH_PERIOD_SECONDS = 0.5f;
// A meal: one unit of bread, hunger up by 50, never above 100.
inline constexpr s64 MEAL_BREAD_UNITS = 1;
inline constexpr f32 MEAL_HUNGER_GAIN = 50.0f;
inline constexpr f32 MEAL_HUNGER_CAP = 100.0f;

BehaviourReturnType update_walk_node(Elf* elf, WalkNode* node, Task* task, f32 dt);
BehaviourReturnType update_woodcut_node(Elf* elf, Task* task);
BehaviourReturnType update_mineore_node(Elf* elf, Task* task);
// Hit points one felling or mining strike takes: ability × multiplier,
// truncated, kept within [1, 2^31 - 1] (NaN gives 1).
BehaviourReturnType update_build_node(Elf* elf, Task* task, f32 dt);
BehaviourReturnType update_sow_node(Elf* elf, Task* task, f32 dt);
BehaviourReturnType update_reap_node(Elf* elf, Task* task);
BehaviourReturnType update_gather_node(Elf* elf, Task* task);
BehaviourReturnType update_set_recipe_node(Elf* elf, Task* task);
BehaviourReturnType update_craft_node(Elf* elf, Task* task, f32 dt);
BehaviourReturnType update_equip_tool_node(Elf* elf, Task* task);
BehaviourReturnType update_item_pickup_node(Elf* elf, Task* task);
BehaviourReturnType update_item_drop_node(Elf* elf, Task* task);
BehaviourReturnType update_attack_node(Elf* elf, AttackNode* node, Task* task, f32 dt);
BehaviourReturnType update_eat_node(Elf* elf, Task* task);
BehaviourReturnType update_sleep_node(Elf* elf, Task* task);
s32 strike_damage(s32 ability, f32 multiplier);

}  // namespace tamrik
