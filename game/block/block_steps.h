// Which blocks a chunk's step visits. The step walks the chunk's step lists
// (game/world/block_step_lists.h) rather than every block, so it costs in
// proportion to the blocks whose step does something: growing bushes and
// wheat, and felled trees and mined-out ore that wait for their yield. The
// results are those of stepping every live block of the chunk in kind and
// storage order, because a block whose step would do nothing is the only
// kind of block left off the lists:
// - every new block of a stepped kind is listed as it enters its chunk;
// - the step drops a block once its step has nothing left to do (a grown or
//   unsown plant, a standing tree, a destroyed or removed block);
// - whatever makes a block's step do something again (gathering a bush,
//   finishing a sowing, bringing a tree's or an ore block's health to 0 with
//   a producer, a command) calls schedule_block_step. Stored rows applied
//   while a chunk is hydrated need no call: every block of a chunk that has
//   not stepped yet is still listed.
// Builds with assertions check after every frame that each block whose step
// would act is listed, and stop the process naming the first that is not.
//
// Threads: step_chunk_blocks runs on the chunk's group thread.
// schedule_block_step may run on any thread (it sets one bit atomically);
// the write to the block that made it necessary follows the block's own rules.
#pragma once

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

struct Chunk;

// Whether the block's step would change it (a live block only).
bool block_step_acts(const Bush& bush);
bool block_step_acts(const Tree& tree);
bool block_step_acts(const Wheat& wheat);
bool block_step_acts(const IronOre& ore);

// Lists the block in its chunk's step list again; nothing for a null block, a
// block of a kind without a step or a block not stored in a loaded chunk.
void schedule_block_step(Block* block);

// Steps every live block of the chunk, kind by kind in BLOCK_TYPE order and in
// storage order within a kind: the reference the listed step must equal.
void step_every_block_of_chunk(Chunk& chunk, f32 dt);

// Blocks listed in the chunk's step lists (those still stored).
s64 block_step_listed_count(Chunk& chunk);
// The first live block whose step would act but that is not listed; null
// when the lists cover every such block.
Block* block_missing_from_step_lists(Chunk& chunk);

}  // namespace tamrik
