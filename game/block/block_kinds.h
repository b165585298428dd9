// What the block kinds do on their own and under work: bushes and wheat grow,
// felled trees and mined-out ore turn into items and production events, and
// construction consumes delivered material; a bed's sleep claim is released
// here. (The kind records and their defaults are generated from
// game/object/classes/blocks.toml; build costs, spawning and removal are the
// world map's, game/world/block_placement.h; which blocks are stepped at all
// is game/block/block_steps.h.)
//
// Growth: 0.1 of full growth per simulated second, in 32-bit floats, so 2400
// steps of 1/240 s take a block from 0 to GROWN at exactly 1.0. Every growing
// step records an UPDATE of the block (revision + 1); repeated updates of one
// block in a frame merge into one journal entry.
//
// Depletion: a tree (or ore block) whose health is 0 or less and that has an
// economic producer spawns its material as logs (iron ore) owned by the
// producer on its tile (merging into the producer's lying stack there),
// records the spawn, a HARVEST (MINING) production event in the tile's group
// and its own DESTROY. A failed spawn is a warning and the block tries again
// at the next step; a refused record after the spawn stops the process.
//
// Threads: update_block runs on the group thread of the block's chunk and
// writes the block, the pool, journal and production events of that same
// group and the item locator index. consume_block_material runs on group
// threads inside construction work; release_bed_sleep_claim on group threads
// and the main thread. Both take the lock of the block's group
// (game/world/group_guard.h), so a block in another group's chunk is changed
// whole; a caller already holding other groups names that group in its scope.
#pragma once

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// Growth per simulated second of bushes and wheat, and full growth.
inline constexpr f32 BUSH_GROWTH_PER_SECOND = 0.1f;
inline constexpr f32 WHEAT_GROWTH_PER_SECOND = 0.1f;
inline constexpr f32 BLOCK_FULL_GROWTH = 1.0f;

// One fixed step of a block of the kind.
void update_block(Bush& bush, f32 dt);
void update_block(Tree& tree, f32 dt);
void update_block(Wheat& wheat, f32 dt);
void update_block(IronOre& ore, f32 dt);

// Takes up to `amount` of the material from the block's needed rows 0 to 7 in
// order; returns what is left over (max(amount, 0) for a null block).
s64 consume_block_material(Block* block, Type material, s64 amount);

// Frees the bed (found anywhere, destroyed beds included) when elf_id is 0 or
// holds the claim; otherwise nothing. Records nothing.
void release_bed_sleep_claim(block_id bed_id, entity_id elf_id);

// Lets waiting haul tasks for items of the kind be tried again, after a felled
// tree has put logs on the ground (a mined-out ore notifies nobody: its hauls
// wait for their back-off). The task system defines it (game/task/tasks.h).
// It is called on the group thread of the tree's chunk: what it does to other
// groups' tasks and elves needs the cross-group guard or a deferral to the
// main thread.
void notify_idle_tamrik_of_available_item(Type item_type);

}  // namespace tamrik
