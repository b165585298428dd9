// The elf worker: its per-step update (hunger and starvation, the start of
// the behaviour tree of an assigned task, the tick of that tree and the task's
// completion or failure, the publication of the elf's change), and the small
// questions other code asks of an elf (equipped tool, cargo, nearest elf, a
// new name).
//
// The task, tree and workshop operations are reached through
// `elf_work_call_sites()` (elf_work_call_sites.h).
//
// Threads: `update` and everything it calls, `equipped_tool`,
// `equipped_tool_work_rate_multiplier` and `elf_has_cargo` run on the thread
// of the elf's group (or the main thread outside the step); the elf's
// publications go to its group's journal. `get_closest_elf` and
// `generate_elf_name` run on the main thread; the name draws from the calling
// thread's random generator.
#pragma once

#include <string>

#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// Game seconds per real second at rate 1.
inline constexpr f32 ELF_GAME_SECONDS_PER_SECOND = 60.0f;
// Hunger lost per game second: the f32 nearest 1/360 (full to empty in 10 game hours).
inline constexpr f32 ELF_HUNGER_PER_GAME_SECOND = 0.0027777778f;
// Starvation damage per game second: the f32 nearest 1/12.
inline constexpr f32 ELF_STARVATION_DAMAGE_PER_GAME_SECOND = 0.083333336f;
// A unit of damage is dealt once the accumulator reaches this.
inline constexpr f32 ELF_STARVATION_DAMAGE_UNIT = 1.0f;
// Health and hunger of an elf made by init.
inline constexpr s32 ELF_INIT_HEALTH = 100;
inline constexpr f32 ELF_FULL_HUNGER = 100.0f;
// Entries of the name table.
inline constexpr u64 ELF_NAME_COUNT = 27;

// One step of the elf (the chunk group's step calls it for every live elf).
void update(Elf* elf, f32 dt);

// dt x 60 x max(rate, 0) in f32 (the rate narrowed after the max); 0 for dt <= 0.
f32 authoritative_game_delta(f32 dt);
// Hunger, then starvation damage and death; true when a replicated field
// changed (a death publishes its own DESTROY and returns false).
bool update_elf_hunger(Elf* elf, f32 dt);
// health := max(health - amount, 0) for amount > 0; true when health < 1 then.
bool apply_entity_damage(Entity* entity, s32 amount);

// The elf's equipped stack when it is live, carried by this elf and a tool
// with the action's capability of at least minimum_power (any tool for
// action NONE); else null.
ItemStack* equipped_tool(Elf* elf, TOOL_ACTION action, s32 minimum_power);
// That tool's work-rate multiplier, else 1.0.
f32 equipped_tool_work_rate_multiplier(Elf* elf, TOOL_ACTION action, s32 minimum_power);
// A carried stack that is not destroyed and is not the equipped tool.
bool elf_has_cargo(Elf* elf);
// The first elf, in storage order, of the group of the tile's chunk with the
// smallest distance to the tile's corner; destroyed and ownerless elves
// count. Null when the tile's chunk has no group.
Elf* get_closest_elf(world_tile tile);
// An entry of the name table picked by the calling thread's generator.
std::string generate_elf_name();
// The name table's entry (index modulo its size).
std::string_view elf_name_at(u64 index);
// Header, health 100, hunger 100, a new name.
void init(Elf* elf, entity_id id, player_id owner_id, world_pos p);

// Frees the elf's tree, if it holds one (before its record leaves its
// storage; main thread).
void release_held_tree(Elf* elf);
// Frees the tree of every elf record (world reset and shutdown; main thread).
void release_every_elf_tree();

}  // namespace tamrik
