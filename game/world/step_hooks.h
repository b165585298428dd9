// The per-step updates that the chunk groups call, one entry per kind. Each
// is defined by the subsystem that owns those objects (the blocks' step in
// game/block/, the item migration in game/item/); the entries whose subsystem
// is not built yet are empty definitions in game/simulation/step_hooks.cpp,
// so the call sites and their order are fixed here.
//
// Threads: the update_* and step_* entries and the per-chunk hooks run on the
// thread of the group that owns the object, between the group barriers; the migrate_* entries on the main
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

// One fixed step of a chunk's blocks: the blocks its step lists name
// (game/world/block_step_lists.h), kind by kind in step order (bush, tree,
// wheat, iron ore) and in storage order within a kind. Bed, door, exchange,
// wall and workshop have no step of their own: work and commands change them.
void step_chunk_blocks(Chunk& chunk, f32 dt);

// Once per frame per chunk, before and after the group's steps.
void pre_update_chunk(Chunk& chunk);
void post_update_chunk(Chunk& chunk);

// Entities and item stacks that now stand in another group move there.
void migrate_entities_out(ChunkGroup& group);
void migrate_items_out(ChunkGroup& group);

}  // namespace tamrik
