#include "server/adapters/persistence/row_injection.h"

#include "game/world/block_placement.h"
#include "generated/object_rows.h"
#include "server/adapters/persistence/persistence_state.h"

namespace tamrik {

namespace {

void store_row_columns(Block& record, const BlockRowValues& row) {
    record.block_type = row.block_type;
    record.id = row.id;
    record.owner_id = row.owner_id;
    record.pos = row.pos;
    record.health = row.health;
    record.state = row.state;
    record.build_progress = row.build_progress;
    record.needed_materials = row.needed_materials;
}

}  // namespace

bool db_inject_block(Chunk* chunk, const BlockRowValues& row) {
    if (!can_place_block(chunk, row.pos)) return false;
    bool inserted = false;
    visit_new_block(row.block_type, [&](auto& record) {
        // The columns first: a hand-written reader (the workshop's) names
        // the block in its warning. A text that does not read keeps the
        // class defaults.
        store_row_columns(record, row);
        if (!row.data.empty()) (void)block_specialization_from_json(&record, row.data);
        inserted = insert_block_into_world_storage(chunk, record);
    });
    if (inserted) remember_block_id(row.id);
    return inserted;
}

bool db_apply_block_to_existing(Chunk* chunk, const BlockRowValues& row) {
    if (chunk == nullptr) return false;
    Block* live = find_block_by_id(&chunk->blocks, row.id);
    if (live == nullptr || live->block_type != row.block_type) return false;
    // Checked before the working copy is made: that copy takes over some
    // members of the live block (a workshop's craft orders), which only the
    // final copy back returns.
    if (live->pos.x != row.pos.x || live->pos.y != row.pos.y) return false;
    bool matched = false;
    visit_new_block(row.block_type, [&](auto& working) {
        // The working record starts as the live block's replicated state.
        working.id = live->id;
        working.pos = live->pos;
        if (!copy_replicated_block_fields(&working, live)) return;
        if (!row.data.empty()) (void)block_specialization_from_json(&working, row.data);
        store_row_columns(working, row);
        const bool was_destroyed = has_flag(live->state, BLOCK_STATE::DESTROYED);
        matched = copy_replicated_block_fields(live, &working);
        if (matched) note_block_destroyed_change(chunk, was_destroyed, has_flag(live->state, BLOCK_STATE::DESTROYED));
    });
    return matched;
}

bool db_inject_entity(ChunkGroup* group, Type entity_class, entity_id id, player_id owner_id, world_pos position,
                      s32 health, std::string_view data) {
    if (group == nullptr) return false;
    bool added = false;
    bool known = visit_new_entity(entity_class, [&](auto& record) {
        if (!data.empty()) (void)entity_specialization_from_json(&record, data);
        record.id = id;
        record.owner_id = owner_id;
        record.p = position;
        record.health = health;
        record.lifecycle_state = ENTITY_STATE::NONE;
        added = entity_storage_add(&group->entities, record);
    });
    if (!known || !added) return false;
    register_entity_in_group(id, group);
    remember_entity_id(id);
    entity_persistence_mark_saved(find_entity_by_id(&group->entities, id));
    return true;
}

}  // namespace tamrik
