// The per-step updates that the chunk groups call, one entry per kind. The
// creature updates, block growth and depletion, and the group migration come
// with the subsystems that own those objects; until then each entry does
// nothing, so the call sites and their order are fixed here.
//
// Threads: the update_* entries run on the thread of the group that owns the
// object, between the group barriers; the migrate_* entries on the main
// thread before the groups run.
#pragma once

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

struct Chunk;
struct ChunkGroup;

void update_cow(ChunkGroup& group, Cow& cow, f32 dt);
void update_elf(ChunkGroup& group, Elf& elf, f32 dt);
void update_pig(ChunkGroup& group, Pig& pig, f32 dt);

// Blocks whose kind changes on its own.
void update_block(Bush& block, f32 dt);
void update_block(Tree& block, f32 dt);
void update_block(Wheat& block, f32 dt);
void update_block(IronOre& block, f32 dt);
// Bed, door, exchange, wall and workshop: changed only by work and commands.
void update_block_default(Block& block, f32 dt);

// Once per frame per chunk, before and after the group's steps.
void pre_update_chunk(Chunk& chunk);
void post_update_chunk(Chunk& chunk);

// Entities and item stacks that now stand in another group move there.
void migrate_entities_out(ChunkGroup& group);
void migrate_items_out(ChunkGroup& group);

}  // namespace tamrik
