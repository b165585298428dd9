#include "game/world/step_hooks.h"

namespace tamrik {

void update_cow(ChunkGroup&, Cow&, f32) {}
void update_elf(ChunkGroup&, Elf&, f32) {}
void update_pig(ChunkGroup&, Pig&, f32) {}

void update_block(Bush&, f32) {}
void update_block(Tree&, f32) {}
void update_block(Wheat&, f32) {}
void update_block(IronOre&, f32) {}
void update_block_default(Block&, f32) {}

void pre_update_chunk(Chunk&) {}
void post_update_chunk(Chunk&) {}

void migrate_entities_out(ChunkGroup&) {}
void migrate_items_out(ChunkGroup&) {}

}  // namespace tamrik
