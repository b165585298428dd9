/*
 * Keeps one process-wide tilemap that maps chunk keys to chunks and indexes blocks and entities.
 * It converts world tiles into chunk keys and into row-major indices within a chunk. Chunks are
 * created on demand up to a cap, each with a nonzero generation serial. Each chunk records the
 * block id occupying each tile, with a marker for blocks without an id. Block lookups go from a
 * tile or an id to the chunk, then to the chunk's block storage.
 */
#include "game/chunk.h"

namespace tamrik {

namespace {
// The only map, reached through world_tilemap().
Tilemap the_tilemap;

// Division that rounds toward minus infinity for negative tiles. If the side were 16: t = -1 gives
// 0/16 - 1 = -1, t = -16 gives -15/16 - 1 = -1, and t = -17 gives -16/16 - 1 = -2.
s64 floor_div_chunk(s64 t) { return t >= 0 ? t / CHUNK_SIDE_TILES : (t + 1) / CHUNK_SIDE_TILES - 1; }
}  // namespace

void append_text(Text_Builder& builder, TILE_TYPE value) {
    switch (value) {
        case TILE_TYPE::NONE: builder.append("NONE"); return;
        case TILE_TYPE::WATER: builder.append("WATER"); return;
        case TILE_TYPE::GRASS: builder.append("GRASS"); return;
    }
    append_text(builder, static_cast<u8>(value));
}

void append_text(Text_Builder& builder, ChunkGenerationState value) {
    switch (value) {
        case ChunkGenerationState::EMPTY: builder.append("EMPTY"); return;
        case ChunkGenerationState::GENERATING_TILES: builder.append("GENERATING_TILES"); return;
        case ChunkGenerationState::TILES_READY: builder.append("TILES_READY"); return;
        case ChunkGenerationState::FINALIZING: builder.append("FINALIZING"); return;
        case ChunkGenerationState::READY: builder.append("READY"); return;
    }
    append_text(builder, static_cast<u8>(value));
}

Tilemap& world_tilemap() { return the_tilemap; }

void reset_tilemap_chunks() {
    Tilemap& map = world_tilemap();
    map.chunk_table.clear();
    map.chunk_storage.reset();
    map.block_index.clear();
    map.entity_index.clear();
    // Serials restart at 1 so that 0 is never handed out.
    map.next_generation_serial = 1;
}

chunk_key world_tile_to_chunk_key(world_tile tile) { return chunk_key{floor_div_chunk(tile.x), floor_div_chunk(tile.y)}; }

s64 chunk_local_index(world_tile tile) {
    const chunk_key key = world_tile_to_chunk_key(tile);
    // The floored key makes x and y fall in 0..side-1, including for negative tiles.
    const s64 x = tile.x - key.x * CHUNK_SIDE_TILES;
    const s64 y = tile.y - key.y * CHUNK_SIDE_TILES;
    // Row-major: each row of the chunk is stored after the previous one.
    return y * CHUNK_SIDE_TILES + x;
}

Chunk* get_chunk(chunk_key key) {
    const auto& table = world_tilemap().chunk_table;
    auto found = table.find(key);
    return found == table.end() ? nullptr : found->second;
}

Chunk* get_chunk(world_tile tile) { return get_chunk(world_tile_to_chunk_key(tile)); }

Chunk* init_chunk(chunk_key key) {
    // An existing chunk is returned before the cap check, so a full map still serves chunks it
    // already has.
    if (Chunk* existing = get_chunk(key)) return existing;
    Tilemap& map = world_tilemap();
    if (static_cast<s64>(map.chunk_table.size()) >= TILEMAP_MAX_CHUNKS) return nullptr;
    Chunk* chunk = map.chunk_storage.add(Chunk{});
    chunk->key = key;
    chunk->generation_serial = map.next_generation_serial++;
    // When the serial wraps, 0 is skipped so every chunk gets a nonzero serial.
    if (map.next_generation_serial == 0) map.next_generation_serial = 1;
    chunk->terrain_revision = 1;
    map.chunk_table.emplace(key, chunk);
    return chunk;
}

bool release_block_tile(Chunk* chunk, world_tile pos, block_id id) {
    if (!chunk || !(world_tile_to_chunk_key(pos) == chunk->key)) return false;
    block_id& cell = chunk->block_occupants[static_cast<std::size_t>(chunk_local_index(pos))];
    // An id of 0 names the marker for a block without an id.
    const block_id expected = id.value == 0 ? BLOCK_OCCUPANT_WITHOUT_ID : id;
    // The cell is cleared only if it holds the expected occupant, so a release cannot clear a tile
    // another block took.
    if (!(cell == expected)) return false;
    cell = block_id{};
    return true;
}

block_id get_block_occupant_id(Chunk* chunk, world_tile tile) {
    // A tile outside this chunk reads as no occupant.
    if (!chunk || !(world_tile_to_chunk_key(tile) == chunk->key)) return block_id{};
    return chunk->block_occupants[static_cast<std::size_t>(chunk_local_index(tile))];
}

Block* get_block_from_pos_raw(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    if (!chunk) return nullptr;
    const block_id occupant = get_block_occupant_id(chunk, tile);
    if (occupant.value == 0) return nullptr;
    // A block without an id can only be found by its position in the chunk's storage.
    if (occupant == BLOCK_OCCUPANT_WITHOUT_ID) return find_block_in_storage_by_pos(&chunk->blocks, tile);
    return find_block_by_id(&chunk->blocks, occupant);
}

Block* get_block_raw(block_id id) {
    const auto& index = world_tilemap().block_index;
    auto found = index.find(id);
    if (found == index.end()) return nullptr;
    // The index gives where the block lives. A missing chunk or block there yields null.
    Chunk* chunk = get_chunk(found->second);
    return chunk ? find_block_by_id(&chunk->blocks, id) : nullptr;
}

Block* get_block_from_chunk_raw(world_tile tile, block_id id) {
    Chunk* chunk = get_chunk(tile);
    return chunk ? find_block_by_id(&chunk->blocks, id) : nullptr;
}

}  // namespace tamrik
