/*
 * Builds entities from their class defaults and stores them by value in a chunk group's entity
 * storage, with the tilemap's entity index mapping each id to that group. It resolves ids back to
 * records and moves records, with the item stacks they carry, into the group whose area they stand
 * in. A spawn runs spawn_entity_from_spec (class and group checks, then the id), then
 * create_entity_from_spawn_spec (a class default copy with the header applied), then
 * attach_entity_to_group (id and duplicate checks, storage insert, index registration). Lookups
 * read the index and then the group's storage; migration rewrites both.
 */
#include "game/entity/entity.h"

#include <string_view>

#include "engine/assert.h"
#include "engine/definitions.h"
#include "game/item/item_moves.h"
#include "game/item/item_pool.h"
#include "game/object/class_defaults.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world/step_hooks.h"

namespace tamrik {

namespace {

// Destroyed records can still sit in a storage; the non-raw lookups and migration use this test to
// treat them as absent.
bool is_destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

template <typename T>
u8 class_code() {
    // Narrowed to u8 to match EntitySpawnSpec.entity_type, which spawn_entity_from_spec checks
    // against this code.
    return static_cast<u8>(entity_type_of(class_type<T>()));
}

template <typename T>
EntitySpawnResult attach_to_group(ChunkGroup* group, const T& entity) {
    if (group == nullptr) return entity_spawn_failure(EntitySpawnError::MISSING_CHUNK_GROUP);
    if (entity.id.value == 0) return entity_spawn_failure(EntitySpawnError::INVALID_ID);
    // get_entity skips destroyed records, so only a live record with the same id blocks the
    // attach.
    if (const Entity* existing = get_entity(entity.id)) {
        log_warning(LOG_TOPIC_CONTENT,
                    "entity.attach duplicate id=% incoming_type=% existing_type=% incoming_p=% existing_p=% "
                    "target_group=%; keeping existing",
                    entity.id, entity.entity_type, existing->entity_type, entity.p, existing->p, group->id);
        return entity_spawn_failure(EntitySpawnError::DUPLICATE_ID);
    }
    // On a failed insert the index is left alone, so this path never registers an id whose record
    // was not stored.
    if (!entity_storage_add(&group->entities, entity)) {
        return entity_spawn_failure(EntitySpawnError::STORAGE_INSERT_FAILED);
    }
    register_entity_in_group(entity.id, group);
    return entity_spawn_success(entity.id);
}

template <typename T>
bool add_generated_to_storage(EntityStorage* storage, world_pos p) {
    if (storage == nullptr) return false;
    T value;  // the class initializer, not the class default
    // The generated record keeps id 0 and owner 0 and is not registered in the entity index here.
    init(&value, entity_id{}, player_id{}, p);
    return entity_storage_add(storage, value);
}

// ---- migration ----

// Step 3: every carried slot names a stack that the locator knows in a pool
// that exists.
bool carried_stacks_movable(const Entity& entity) {
    // An entity with no carried slots is always movable.
    for (const ItemSlot& slot : entity.item_slots.slots) {
        // A slot without a stack id makes the whole entity stay where it is.
        if (slot.stack_id.value == 0) return false;
        const std::optional<ItemLocator> locator = get_item_locator(slot.stack_id);
        if (!locator || get_item_pool(locator->pool_id) == nullptr) return false;
    }
    return true;
}

// Step 5: room for every carried stack, so that the moves append without
// growing (once per entity, geometrically).
template <typename U>
void reserve_for(std::vector<U>& array, std::size_t extra) {
    // Example: size 10, capacity 12, extra 4 gives needed 14 > 12, so the reserve is the larger of
    // 14 and 12 times ITEM_ARRAY_GROWTH_FACTOR.
    const std::size_t needed = array.size() + extra;
    if (needed <= array.capacity()) return;
    array.reserve(std::max(needed, array.capacity() * ITEM_ARRAY_GROWTH_FACTOR));
}

template <typename T>
void migrate_entity(ChunkGroup& source, T& entity) {
    // Every early return below comes before anything is changed, so a skipped entity is left
    // exactly as it was in the source.
    if (is_destroyed(entity)) return;
    ChunkGroup* target = get_chunk_group(entity.p);
    // A null target means the position lies in no group; the entity stays in the source.
    if (target == nullptr || target == &source) return;
    if (!carried_stacks_movable(entity)) return;
    // A live record with the same id in the target keeps the entity in the source; a destroyed one
    // there does not block the move.
    if (const Entity* held = find_entity_by_id(&target->entities, entity.id); held && !is_destroyed(*held)) {
        log_warning(LOG_TOPIC_CONTENT,
                    "entity.migrate duplicate id=% type=% source_group=% target_group=% source_p=% target_p=%; "
                    "keeping source",
                    entity.id, entity.entity_type, source.id, target->id, entity.p, held->p);
        return;
    }
    const std::size_t carried = entity.item_slots.slots.size();
    // Reserving both pool arrays once before the loop keeps each stack move from reallocating
    // them.
    reserve_for(target->item_pool.stacks, carried);
    reserve_for(target->item_pool.placements, carried);
    for (const ItemSlot& slot : entity.item_slots.slots) {
        // Step 3 found every stack and its pool: a move that fails now means
        // a broken pool link.
        const bool moved = migrate_item_stack_to_pool(slot.stack_id, target->id);
        tamrik_assert(moved,
                      "entity migration could not move carried stack entity=% stack=% source_group=% target_group=%",
                      entity.id, slot.stack_id, source.id, target->id);
    }
    // The record moves: the copy takes over what the source owned (its tree
    // by pointer; name, path and slots are copied), and the source's slot is
    // freed in place without touching the tree.
    entity_storage_add(&target->entities, entity);
    // The index now names the target group, so lookups by id find the new copy rather than the
    // source slot.
    register_entity_in_group(entity.id, target);
    // Only classes with a behaviour member take this branch; clearing it in the source record
    // leaves the copy as the sole holder of the tree.
    if constexpr (requires { entity.behaviour; }) entity.behaviour = nullptr;
    const bool freed = entity_storage_free_slot(&source.entities, &entity);
    // A failed free would leave two stored records with one id, one in each group.
    tamrik_assert(freed, "migrated entity % is not in its source group %", entity.id, source.id);
}

}  // namespace

void append_text(Text_Builder& builder, EntitySpawnError value) {
    switch (value) {
        case EntitySpawnError::NONE: return append_text(builder, std::string_view{"NONE"});
        case EntitySpawnError::INVALID_ENTITY_TYPE: return append_text(builder, std::string_view{"INVALID_ENTITY_TYPE"});
        case EntitySpawnError::INVALID_ID: return append_text(builder, std::string_view{"INVALID_ID"});
        case EntitySpawnError::DUPLICATE_ID: return append_text(builder, std::string_view{"DUPLICATE_ID"});
        case EntitySpawnError::MISSING_CHUNK_GROUP: return append_text(builder, std::string_view{"MISSING_CHUNK_GROUP"});
        case EntitySpawnError::STORAGE_INSERT_FAILED:
            return append_text(builder, std::string_view{"STORAGE_INSERT_FAILED"});
    }
    // Reached only for a value outside the named enumerators, which is printed as its number.
    append_text(builder, static_cast<u64>(value));
}

EntitySpawnResult entity_spawn_success(entity_id id) { return {true, id, EntitySpawnError::NONE}; }
// A failure always carries id 0.
EntitySpawnResult entity_spawn_failure(EntitySpawnError error) { return {false, entity_id{}, error}; }

// ---- the spawn pipeline ----

EntitySpawnResult spawn_entity_by_type(u8 entity_type, player_id owner_id, world_pos p) {
    // Any code other than these three cases falls to INVALID_ENTITY_TYPE without taking an id.
    switch (static_cast<ENTITY_TYPE>(entity_type)) {
        case ENTITY_TYPE::COW: return spawn_entity<Cow>(owner_id, p);
        case ENTITY_TYPE::ELF: return spawn_entity<Elf>(owner_id, p);
        case ENTITY_TYPE::PIG: return spawn_entity<Pig>(owner_id, p);
        default: break;
    }
    return entity_spawn_failure(EntitySpawnError::INVALID_ENTITY_TYPE);
}

template <typename T>
EntitySpawnResult spawn_entity(player_id owner_id, world_pos p) {
    // The spec's id 0 makes spawn_entity_from_spec take the next id from the counter.
    return spawn_entity_from_spec<T>(make_entity_spawn_spec<T>(owner_id, p, entity_id{}));
}

template <typename T>
EntitySpawnSpec make_entity_spawn_spec(player_id owner_id, world_pos p, entity_id id) {
    return EntitySpawnSpec{class_code<T>(), id, owner_id, p};
}

template <typename T>
EntitySpawnResult spawn_entity_from_spec(const EntitySpawnSpec& spec) {
    // Both checks run before an id is chosen, so a rejected spec leaves the id counter and the
    // index untouched.
    if (spec.entity_type != class_code<T>()) return entity_spawn_failure(EntitySpawnError::INVALID_ENTITY_TYPE);
    ChunkGroup* group = get_chunk_group(spec.p);
    if (group == nullptr) return entity_spawn_failure(EntitySpawnError::MISSING_CHUNK_GROUP);
    EntitySpawnSpec copy = spec;
    // A caller-given id is kept and passed to remember_entity_id; id 0 is replaced by
    // next_entity_id().
    if (copy.id.value != 0) {
        remember_entity_id(copy.id);
    } else {
        copy.id = next_entity_id();
    }
    const T entity = create_entity_from_spawn_spec<T>(copy);
    // The attach stores a copy of this local record, so the result carries only the id.
    return attach_entity_to_group(group, entity);
}

template <typename T>
T create_entity_from_spawn_spec(const EntitySpawnSpec& spec) {
    const Entity* cdo = entity_cdo(class_type<T>());
    // The cast below assumes the class default registered for class_type<T>() really is a T.
    tamrik_assert(cdo != nullptr, "no class default for entity class %", class_type<T>());
    // Every field starts from the class default; only the header and class are overwritten next.
    T copy = *static_cast<const T*>(cdo);
    apply_entity_spawn_spec(&copy, spec);
    return copy;
}

template <typename T>
void apply_entity_spawn_spec(T* entity, const EntitySpawnSpec& spec) {
    init_entity_header(entity, spec.id, spec.owner_id, spec.p);
    // Set after the header so the class pointer always matches T, whatever the default held.
    entity->entity_type = class_type<T>();
}

#define TAMRIK_ENTITY_SPAWN_INSTANCES(T)                                                          \
    template EntitySpawnResult spawn_entity<T>(player_id, world_pos);                             \
    template EntitySpawnSpec make_entity_spawn_spec<T>(player_id, world_pos, entity_id);          \
    template EntitySpawnResult spawn_entity_from_spec<T>(const EntitySpawnSpec&);                 \
    template T create_entity_from_spawn_spec<T>(const EntitySpawnSpec&);                          \
    template void apply_entity_spawn_spec<T>(T*, const EntitySpawnSpec&);
// The templates are defined in this file, so only these explicit instantiations for Cow, Elf and
// Pig can be linked from elsewhere.
TAMRIK_ENTITY_SPAWN_INSTANCES(Cow)
TAMRIK_ENTITY_SPAWN_INSTANCES(Elf)
TAMRIK_ENTITY_SPAWN_INSTANCES(Pig)
#undef TAMRIK_ENTITY_SPAWN_INSTANCES

EntitySpawnResult spawn_cow(player_id owner_id, world_pos p) { return spawn_entity<Cow>(owner_id, p); }
EntitySpawnResult spawn_pig(player_id owner_id, world_pos p) { return spawn_entity<Pig>(owner_id, p); }

void init_entity_header(Entity* entity, entity_id id, player_id owner_id, world_pos p) {
    entity->id = id;
    entity->owner_id = owner_id;
    entity->p = p;
    entity->lifecycle_state = ENTITY_STATE::NONE;
    // Revision restarts at 1 and the lifecycle flags are cleared, so a copied default never brings
    // DESTROYED or an old revision into a new entity.
    entity->revision = 1;
}

void init(Cow* cow, entity_id id, player_id owner_id, world_pos p) {
    init_entity_header(cow, id, owner_id, p);
    cow->health = COW_INIT_HEALTH;
}

void init(Pig* pig, entity_id id, player_id owner_id, world_pos p) {
    init_entity_header(pig, id, owner_id, p);
    pig->health = PIG_INIT_HEALTH;
}

// Each overload forwards to attach_to_group, so all three classes get the same checks in the same
// order.
EntitySpawnResult attach_entity_to_group(ChunkGroup* group, const Cow& entity) { return attach_to_group(group, entity); }
EntitySpawnResult attach_entity_to_group(ChunkGroup* group, const Elf& entity) { return attach_to_group(group, entity); }
EntitySpawnResult attach_entity_to_group(ChunkGroup* group, const Pig& entity) { return attach_to_group(group, entity); }

bool add_generated_cow_to_storage(EntityStorage* storage, world_pos p) {
    return add_generated_to_storage<Cow>(storage, p);
}
bool add_generated_pig_to_storage(EntityStorage* storage, world_pos p) {
    return add_generated_to_storage<Pig>(storage, p);
}

// ---- lookups ----

Entity* get_entity_raw(entity_id id) {
    // The index gives a group id, not a record; the record is then searched in that group's
    // storage.
    const Tilemap& map = world_tilemap();
    const auto found = map.entity_index.find(id);
    if (found == map.entity_index.end()) return nullptr;
    ChunkGroup* group = find_chunk_group_by_id(found->second);
    // An index entry whose group is gone yields null rather than a stale record.
    if (group == nullptr) return nullptr;
    return find_entity_by_id(&group->entities, id);
}

Entity* get_entity(entity_id id) {
    Entity* entity = get_entity_raw(id);
    // The raw lookup returns destroyed records; this one hides them.
    return entity == nullptr || is_destroyed(*entity) ? nullptr : entity;
}

Elf* get_elf_raw(entity_id id) {
    Entity* entity = get_entity_raw(id);
    // The class pointer is compared for equality, so only records whose class is exactly type::Elf
    // are returned.
    return entity != nullptr && entity->entity_type == &type::Elf ? static_cast<Elf*>(entity) : nullptr;
}

Elf* get_elf(entity_id id) {
    Elf* elf = get_elf_raw(id);
    return elf == nullptr || is_destroyed(*elf) ? nullptr : elf;
}

bool entity_domain_state_changed(const Entity* before, const Entity* after) {
    // Example: null before and a record after, as for a spawn, reports a change; two nulls report
    // none.
    if (before == nullptr && after == nullptr) return false;
    if (before == nullptr || after == nullptr) return true;
    // Revision is not compared, so a record that differs only by a bumped revision reports no
    // change.
    return before->entity_type != after->entity_type || before->id != after->id ||
           before->owner_id != after->owner_id || before->p.x != after->p.x || before->p.y != after->p.y ||
           before->v.x != after->v.x || before->v.y != after->v.y || before->a.x != after->a.x ||
           before->a.y != after->a.y || before->health != after->health ||
           before->lifecycle_state != after->lifecycle_state;
}

// ---- migration ----

void migrate_entities_out(ChunkGroup& group) {
    // Freeing a slot in place moves no other record, so the walk sees each
    // entity once; records added to other groups are not walked here.
    for_each_entity_array(group.entities, [&group](auto& array) {
        // migrate_entity may free the slot being visited but only appends to other groups, so this
        // range stays over the same records.
        for (auto& entity : array) migrate_entity(group, entity);
    });
}

}  // namespace tamrik
