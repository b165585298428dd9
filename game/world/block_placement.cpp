/*
 * Places blocks on chunk tiles and files them in the world's tables. A spawn request becomes a
 * BlockSpawnSpec, then a block with its kind, id, owner, tile and build cost.
 * attach_block_to_world checks that block and passes it to insert_block, while world generation
 * reaches insert_block through add_generated_block_to_chunk with id 0. insert_block writes, in
 * order, the chunk's occupancy grid, its block storage, the global block index, the live count
 * and, for stepped kinds, the step lists. Because the grid cell is written first, a storage
 * failure is undone by releasing that one cell.
 */
#include "game/world/block_placement.h"

#include <optional>
#include <type_traits>

#include "engine/assert.h"

namespace tamrik {

namespace {

// The cell a chunk keeps for pos, or null when the chunk is null or pos lies
// in another chunk.
block_id* occupancy_cell(Chunk* chunk, world_tile pos) {
    if (!chunk || !(world_tile_to_chunk_key(pos) == chunk->key)) return nullptr;
    return &chunk->block_occupants[static_cast<std::size_t>(block_occupancy_index(pos))];
}

// How the grid writes and compares an id: 0 stands for a block without id.
block_id occupant_mark(block_id id) { return id.value == 0 ? BLOCK_OCCUPANT_WITHOUT_ID : id; }

// True only for a non-null chunk whose key is the chunk key of pos; without this test the local
// index of pos would address a cell of the wrong chunk.
bool pos_in_chunk(const Chunk* chunk, world_tile pos) {
    return chunk && world_tile_to_chunk_key(pos) == chunk->key;
}

template <typename T>
BLOCK_TYPE kind_of() {
    return block_type_of(class_type<T>());
}

// The step list of each kind whose step can change a block; none for the rest.
template <typename T>
constexpr std::optional<SteppedBlockKind> stepped_kind() {
    if constexpr (std::is_same_v<T, Bush>) return SteppedBlockKind::BUSH;
    if constexpr (std::is_same_v<T, Tree>) return SteppedBlockKind::TREE;
    if constexpr (std::is_same_v<T, Wheat>) return SteppedBlockKind::WHEAT;
    if constexpr (std::is_same_v<T, IronOre>) return SteppedBlockKind::IRONORE;
    return std::nullopt;
}

// The bucket array of chunk storage for kind T; the return type comes from the one branch that
// survives for T.
template <typename T>
auto& kind_array(BlockStorage& blocks) {
    if constexpr (std::is_same_v<T, Bed>) return blocks._bed;
    if constexpr (std::is_same_v<T, Bush>) return blocks._bush;
    if constexpr (std::is_same_v<T, Door>) return blocks._door;
    if constexpr (std::is_same_v<T, Exchange>) return blocks._exchange;
    if constexpr (std::is_same_v<T, Tree>) return blocks._tree;
    if constexpr (std::is_same_v<T, Wall>) return blocks._wall;
    if constexpr (std::is_same_v<T, Wheat>) return blocks._wheat;
    if constexpr (std::is_same_v<T, Workshop>) return blocks._workshop;
    if constexpr (std::is_same_v<T, IronOre>) return blocks._ironore;
}

// Refusals come before any write: pos outside the chunk, the grid's own no-id mark used as an id,
// or a non-zero id already indexed. reserve_block_tile then claims the cell and fails if it is
// held. The slot storage will fill is read before block_storage_add so the step list can mark it
// afterwards. A failed add releases the cell, leaving grid, storage and index unchanged. Example:
// a generated Tree with id 0 is marked as no-id in the grid, stored, counted live, marked in the
// TREE list and never indexed.
template <typename T>
bool insert_block(Chunk* chunk, const T& block) {
    if (!pos_in_chunk(chunk, block.pos)) return false;
    if (block.id == BLOCK_OCCUPANT_WITHOUT_ID) return false;
    Tilemap& map = world_tilemap();
    if (block.id.value != 0 && map.block_index.contains(block.id)) return false;
    if (!reserve_block_tile(chunk, block.pos, block.id)) return false;
    const BucketLocation where = kind_array<T>(chunk->blocks).next_add_location();
    if (!block_storage_add(&chunk->blocks, block)) {
        const bool released = release_block_tile(chunk, block.pos, block.id);
        tamrik_assert(released, "failed to roll back occupancy for block id=% pos=%", block.id, block.pos);
        return false;
    }
    if (block.id.value != 0) map.block_index[block.id] = chunk->key;
    note_block_entered_chunk(chunk, block);
    // Every new block of a stepped kind is listed; its first step drops it
    // when it has nothing to do.
    if constexpr (stepped_kind<T>().has_value()) block_step_lists_mark(chunk->step_lists, *stepped_kind<T>(), where);
    return true;
}

// Overwrites row 0 of needed_materials with the log count; other rows keep what they held.
void set_log_cost(Block& block, s32 logs) { block.needed_materials[0] = NeededMaterial{&type::Log, logs}; }

// Chosen by overload, so apply_block_spawn_spec sets any spawnable kind's cost with one call.
void apply_build_cost(Bed& block) { set_bed_needed_materials(block); }
void apply_build_cost(Wall& block) { set_wall_needed_materials(block); }
void apply_build_cost(Exchange& block) { set_exchange_needed_materials(block); }
void apply_build_cost(Wheat& block) { set_wheat_needed_materials(block); }
void apply_build_cost(Workshop& block) { set_workshop_needed_materials(block); }

}  // namespace

// Values outside the listed enumerators fall through the switch and are written as their number.
void append_text(Text_Builder& builder, BlockSpawnError value) {
    switch (value) {
        case BlockSpawnError::NONE: builder.append("NONE"); return;
        case BlockSpawnError::INVALID_BLOCK_TYPE: builder.append("INVALID_BLOCK_TYPE"); return;
        case BlockSpawnError::INVALID_ID: builder.append("INVALID_ID"); return;
        case BlockSpawnError::MISSING_CHUNK: builder.append("MISSING_CHUNK"); return;
        case BlockSpawnError::CANNOT_PLACE: builder.append("CANNOT_PLACE"); return;
        case BlockSpawnError::STORAGE_INSERT_FAILED: builder.append("STORAGE_INSERT_FAILED"); return;
    }
    append_text(builder, static_cast<u8>(value));
}

BlockSpawnResult block_spawn_success(block_id id, world_tile pos) {
    return BlockSpawnResult{true, id, pos, BlockSpawnError::NONE};
}

BlockSpawnResult block_spawn_failure(BlockSpawnError error) { return BlockSpawnResult{false, block_id{}, world_tile{}, error}; }

// ---- occupancy ----

s64 block_occupancy_index(world_tile pos) { return chunk_local_index(pos); }

// The no-id mark is non-zero, so a block without id still occupies its tile.
bool block_tile_is_occupied(const Chunk* chunk, world_tile pos) { return get_block_occupant_id(chunk, pos).value != 0; }

// Only a cell reading 0 can be taken, so a second reservation of the same tile fails.
// occupant_mark turns id 0 into the no-id mark, which keeps the cell non-zero. The edge stamp is
// renewed when the tile lies on the chunk border.
bool reserve_block_tile(Chunk* chunk, world_tile pos, block_id id) {
    block_id* cell = occupancy_cell(chunk, pos);
    if (!cell || cell->value != 0) return false;
    *cell = occupant_mark(id);
    note_block_occupancy_change(chunk, pos);
    return true;
}

// Compares with the same mapping it writes with, so old_id 0 matches a no-id cell; this is how
// register_block_in_chunk hands such a tile to a real id.
bool replace_block_tile_reservation(Chunk* chunk, world_tile pos, block_id old_id, block_id new_id) {
    block_id* cell = occupancy_cell(chunk, pos);
    if (!cell || !(*cell == occupant_mark(old_id))) return false;
    *cell = occupant_mark(new_id);
    note_block_occupancy_change(chunk, pos);
    return true;
}

// ---- placement tests ----

bool can_place_block(const Chunk* chunk, world_tile pos) {
    // No readiness or terrain test, so this also passes on a chunk that is not READY.
    return pos_in_chunk(chunk, pos) && get_block_occupant_id(chunk, pos).value == 0;
}

// chunk_is_ready also rejects null, so the tile and grid reads after it always get a chunk.
bool can_place_block_at(const Chunk* chunk, world_tile pos) {
    if (!chunk_is_ready(chunk)) return false;
    if (!pos_in_chunk(chunk, pos)) return false;
    if (!is_grass_tile(chunk_local_tile_type(chunk, world_tile_to_chunk_tile(pos)))) return false;
    return get_block_occupant_id(chunk, pos).value == 0;
}

bool can_place_block_at(world_tile pos) { return can_place_block_at(get_chunk(pos), pos); }

// ---- storage and indices ----

bool insert_block_into_world_storage(Chunk* chunk, const Bed& block) { return insert_block(chunk, block); }
// Each overload forwards to insert_block, which picks the storage bucket and step list for the
// kind at compile time.
bool insert_block_into_world_storage(Chunk* chunk, const Bush& block) { return insert_block(chunk, block); }
bool insert_block_into_world_storage(Chunk* chunk, const Door& block) { return insert_block(chunk, block); }
bool insert_block_into_world_storage(Chunk* chunk, const Exchange& block) { return insert_block(chunk, block); }
bool insert_block_into_world_storage(Chunk* chunk, const Tree& block) { return insert_block(chunk, block); }
bool insert_block_into_world_storage(Chunk* chunk, const Wall& block) { return insert_block(chunk, block); }
bool insert_block_into_world_storage(Chunk* chunk, const Wheat& block) { return insert_block(chunk, block); }
bool insert_block_into_world_storage(Chunk* chunk, const Workshop& block) { return insert_block(chunk, block); }
bool insert_block_into_world_storage(Chunk* chunk, const IronOre& block) { return insert_block(chunk, block); }

// The block gets id 0 and owner 0 through its kind's init, which clears BUILDING, so it enters the
// grid as the no-id mark and never enters the block index. The early tile test is repeated inside
// insert_block by pos_in_chunk and reserve_block_tile.
template <typename T>
bool add_generated_block_to_chunk(Chunk* chunk, world_tile pos) {
    if (!can_place_block(chunk, pos)) return false;
    T block;
    init(block, block_id{}, player_id{}, pos);
    return insert_block(chunk, block);
}

template bool add_generated_block_to_chunk<Bush>(Chunk*, world_tile);
template bool add_generated_block_to_chunk<Tree>(Chunk*, world_tile);
template bool add_generated_block_to_chunk<IronOre>(Chunk*, world_tile);

// Ids are erased while the records are still in storage, so this must run before the storage is
// reset. Filling the grid frees every cell at once, border cells included, hence one edge-stamp
// renewal for the whole chunk.
void clear_chunk_block_world_indices(Chunk* chunk) {
    if (!chunk) return;
    auto& index = world_tilemap().block_index;
    for_each_block(chunk->blocks, [&](Block& block) {
        if (block.id.value != 0) index.erase(block.id);
    });
    chunk->block_occupants.fill(block_id{});
    renew_chunk_edge_stamp(chunk);
}

// ---- kinds ----

void init_block(Block& block, block_id id, player_id owner_id, world_tile pos) {
    block.id = id;
    block.owner_id = owner_id;
    block.pos = pos;
    block.state |= BLOCK_STATE::BUILDING;
}

namespace {
// BUILDING is cleared after init_block adds it, so a generated bush, tree or ore starts finished.
void init_natural(Block& block, block_id id, player_id owner_id, world_tile pos) {
    init_block(block, id, owner_id, pos);
    block.state &= ~BLOCK_STATE::BUILDING;
}
}  // namespace

void init(Bush& block, block_id id, player_id owner_id, world_tile pos) { init_natural(block, id, owner_id, pos); }
void init(Tree& block, block_id id, player_id owner_id, world_tile pos) { init_natural(block, id, owner_id, pos); }
void init(IronOre& block, block_id id, player_id owner_id, world_tile pos) { init_natural(block, id, owner_id, pos); }

void set_bed_needed_materials(Bed& block) { set_log_cost(block, BED_BUILD_COST_LOGS); }
void set_wall_needed_materials(Wall& block) { set_log_cost(block, WALL_BUILD_COST_LOGS); }
void set_exchange_needed_materials(Exchange& block) { set_log_cost(block, EXCHANGE_BUILD_COST_LOGS); }
void set_wheat_needed_materials(Wheat&) {}

// The cost reads block.type, so the type must be set first; any type other than MILL and BAKERY
// takes the default cost.
void set_workshop_needed_materials(Workshop& block) {
    switch (block.type) {
        case WORKSHOP_TYPE::MILL: set_log_cost(block, WORKSHOP_MILL_BUILD_COST_LOGS); return;
        case WORKSHOP_TYPE::BAKERY: set_log_cost(block, WORKSHOP_BAKERY_BUILD_COST_LOGS); return;
        default: set_log_cost(block, WORKSHOP_DEFAULT_BUILD_COST_LOGS); return;
    }
}

// ---- spawn pipeline ----

template <typename T>
BlockSpawnSpec make_block_spawn_spec(player_id owner_id, world_tile pos, block_id id) {
    return BlockSpawnSpec{kind_of<T>(), id, owner_id, pos};
}

template <typename T>
void apply_block_spawn_spec(T& block, const BlockSpawnSpec& spec) {
    // init_block adds BUILDING, so a spawned block starts under construction with its cost in row
    // 0.
    init_block(block, spec.id, spec.owner_id, spec.pos);
    block.block_type = class_type<T>();
    apply_build_cost(block);
}

template <typename T>
T create_block_from_spawn_spec(const BlockSpawnSpec& spec) {
    T block;
    apply_block_spawn_spec(block, spec);
    return block;
}

template <typename T>
BlockSpawnResult attach_block_to_world(Chunk* chunk, const T& block) {
    // Each check has its own error: null chunk, id 0 (a spawned block needs a real id, unlike a
    // generated one), a held or foreign tile, then any refusal inside insertion such as an id
    // already indexed.
    if (!chunk) return block_spawn_failure(BlockSpawnError::MISSING_CHUNK);
    if (block.id.value == 0) return block_spawn_failure(BlockSpawnError::INVALID_ID);
    if (!can_place_block(chunk, block.pos)) return block_spawn_failure(BlockSpawnError::CANNOT_PLACE);
    if (!insert_block_into_world_storage(chunk, block)) return block_spawn_failure(BlockSpawnError::STORAGE_INSERT_FAILED);
    return block_spawn_success(block.id, block.pos);
}

template <typename T>
BlockSpawnResult spawn_block_in_world_from_spec(const BlockSpawnSpec& spec) {
    // The kind and chunk checks run before an id is drawn, so they cost none. A drawn id is spent
    // even if attachment fails. Example: spawning a Wall on a held tile draws id n, builds the
    // Wall and returns CANNOT_PLACE, and the next drawn id is n + 1.
    if (spec.block_type != kind_of<T>()) return block_spawn_failure(BlockSpawnError::INVALID_BLOCK_TYPE);
    Chunk* chunk = get_chunk(spec.pos);
    if (!chunk) return block_spawn_failure(BlockSpawnError::MISSING_CHUNK);
    BlockSpawnSpec copy = spec;
    if (copy.id.value != 0) {
        remember_block_id(copy.id);
    } else {
        copy.id = next_block_id();
    }
    const T block = create_block_from_spawn_spec<T>(copy);
    return attach_block_to_world(chunk, block);
}

template <typename T>
BlockSpawnResult spawn_block_in_world(player_id owner_id, world_tile pos) {
    return spawn_block_in_world_from_spec<T>(make_block_spawn_spec<T>(owner_id, pos, block_id{}));
}

// Explicit instantiations of the pipeline for one kind, so other files can use these templates
// from their header declarations alone.
#define TAMRIK_SPAWNABLE_BLOCK(T)                                                              \
    template BlockSpawnSpec make_block_spawn_spec<T>(player_id, world_tile, block_id);          \
    template T create_block_from_spawn_spec<T>(const BlockSpawnSpec&);                          \
    template void apply_block_spawn_spec<T>(T&, const BlockSpawnSpec&);                         \
    template BlockSpawnResult attach_block_to_world<T>(Chunk*, const T&);                      \
    template BlockSpawnResult spawn_block_in_world_from_spec<T>(const BlockSpawnSpec&);         \
    template BlockSpawnResult spawn_block_in_world<T>(player_id, world_tile);

TAMRIK_SPAWNABLE_BLOCK(Bed)
TAMRIK_SPAWNABLE_BLOCK(Exchange)
TAMRIK_SPAWNABLE_BLOCK(Wall)
TAMRIK_SPAWNABLE_BLOCK(Wheat)
TAMRIK_SPAWNABLE_BLOCK(Workshop)
#undef TAMRIK_SPAWNABLE_BLOCK

BlockSpawnResult spawn_bed(player_id owner_id, world_tile pos) { return spawn_block_in_world<Bed>(owner_id, pos); }
BlockSpawnResult spawn_wall(player_id owner_id, world_tile pos) { return spawn_block_in_world<Wall>(owner_id, pos); }
BlockSpawnResult spawn_wheat(player_id owner_id, world_tile pos) { return spawn_block_in_world<Wheat>(owner_id, pos); }

// The kind lookup confirms that the id names a block of this kind in that chunk, destroyed ones
// included, before the generic removal runs; && skips the removal otherwise.
bool remove_bed_from_world(world_tile pos, block_id id) {
    return get_bed_from_chunk_raw(pos, id) != nullptr && remove_block_from_world(pos, id);
}
bool remove_wall_from_world(world_tile pos, block_id id) {
    return get_wall_from_chunk_raw(pos, id) != nullptr && remove_block_from_world(pos, id);
}
bool remove_wheat_from_world(world_tile pos, block_id id) {
    return get_wheat_from_chunk_raw(pos, id) != nullptr && remove_block_from_world(pos, id);
}

}  // namespace tamrik
