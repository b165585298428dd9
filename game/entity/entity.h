// Entities: the creatures of the world (elves, cows, pigs). The spawn
// pipeline that turns a request (class, owner, position) into a stored
// entity built from its class default, the attachment to the chunk group
// that steps it with the duplicate-id guard, the storage of world-generated
// animals, the lookups by id (the entity storage port), the comparison that
// tells whether a replicated field changed, and the per-frame migration of
// entities (with the stacks they carry) into the group whose area they stand
// in.
//
// Ownership: an entity lives by value in the `EntityStorage` of one chunk
// group (`ChunkGroup.entities`); the tilemap's entity index maps its id to
// that group. A pointer returned by a lookup stays valid while the entity
// stays in that storage: migration gives it a new address in another group,
// so code that keeps a reference across frames keeps the id. Results carry
// ids, never pointers.
//
// Threads:
// - Spawning, attaching and migration run on the main thread outside the
//   group run (commands, chunk integration, the simulate phase's first step);
//   they are the only writers of the entity index and of the storages'
//   membership, and take no lock.
// - `add_generated_entity_to_storage` runs on a generation worker and writes
//   only the storage of its own work item.
// - The lookups run on the main thread and on group threads and read the
//   index and the storages without a lock (membership does not change while
//   groups run). Reading another group's entity's fields from a group thread
//   needs that group's lock (game/world/group_guard.h).
// - Spawning and attaching publish nothing: the caller records the change.
#pragma once

#include "engine/format.h"
#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

struct ChunkGroup;

// ---- results ----

enum class EntitySpawnError : u8 {
    NONE = 0,
    INVALID_ENTITY_TYPE = 1,
    INVALID_ID = 2,
    DUPLICATE_ID = 3,
    MISSING_CHUNK_GROUP = 4,
    STORAGE_INSERT_FAILED = 5,
};
void append_text(Text_Builder& builder, EntitySpawnError value);

struct EntitySpawnResult {
    bool ok = false;
    entity_id id;
    EntitySpawnError error = EntitySpawnError::NONE;
};

EntitySpawnResult entity_spawn_success(entity_id id);
EntitySpawnResult entity_spawn_failure(EntitySpawnError error);

// A spawn request: the class's ENTITY_TYPE code, an id (0: take the next
// from the counter), the owner and the position.
struct EntitySpawnSpec {
    u8 entity_type = 0;
    entity_id id;
    player_id owner_id;
    world_pos p;
};

// ---- the spawn pipeline (main thread) ----

// Code 1 cow, 2 elf, 3 pig; any other: INVALID_ENTITY_TYPE with nothing done.
EntitySpawnResult spawn_entity_by_type(u8 entity_type, player_id owner_id, world_pos p);

// One instance per class (Cow, Elf, Pig).
template <typename T>
EntitySpawnResult spawn_entity(player_id owner_id, world_pos p);
template <typename T>
EntitySpawnSpec make_entity_spawn_spec(player_id owner_id, world_pos p, entity_id id);
// INVALID_ENTITY_TYPE for another class's code, MISSING_CHUNK_GROUP when p
// lies in no chunk with a group (both before an id is taken); then the id
// (kept and remembered, or the next one), the record and the attachment.
template <typename T>
EntitySpawnResult spawn_entity_from_spec(const EntitySpawnSpec& spec);
// A copy of the class default with the spec applied.
template <typename T>
T create_entity_from_spawn_spec(const EntitySpawnSpec& spec);
template <typename T>
void apply_entity_spawn_spec(T* entity, const EntitySpawnSpec& spec);

EntitySpawnResult spawn_cow(player_id owner_id, world_pos p);
EntitySpawnResult spawn_pig(player_id owner_id, world_pos p);

// Sets id, owner and position, lifecycle NONE and revision 1; nothing else.
void init_entity_header(Entity* entity, entity_id id, player_id owner_id, world_pos p);
// The header, then health 100 (cow) or 80 (pig). (The elf's init: elf.h.)
void init(Cow* cow, entity_id id, player_id owner_id, world_pos p);
void init(Pig* pig, entity_id id, player_id owner_id, world_pos p);

// Health of an animal made by init.
inline constexpr s32 COW_INIT_HEALTH = 100;
inline constexpr s32 PIG_INIT_HEALTH = 80;

// No group: MISSING_CHUNK_GROUP; id 0: INVALID_ID; a live entity with the id
// anywhere: the warning "entity.attach duplicate ..." and DUPLICATE_ID,
// nothing stored. Otherwise a copy is stored and the index points at the
// group.
EntitySpawnResult attach_entity_to_group(ChunkGroup* group, const Cow& entity);
EntitySpawnResult attach_entity_to_group(ChunkGroup* group, const Elf& entity);
EntitySpawnResult attach_entity_to_group(ChunkGroup* group, const Pig& entity);

// A world-generated animal (class initializer, id 0, owner 0, health of
// init) at p in the work item's storage; false for a null storage.
bool add_generated_cow_to_storage(EntityStorage* storage, world_pos p);
bool add_generated_pig_to_storage(EntityStorage* storage, world_pos p);

// ---- lookups (the entity storage port; null when absent, never log) ----

Entity* get_entity_raw(entity_id id);
Entity* get_entity(entity_id id);
Elf* get_elf_raw(entity_id id);
Elf* get_elf(entity_id id);

// ---- replicated state ----

// Both null: false; one null: true; else whether class, id, owner, p, v, a,
// health or lifecycle state differ (object, carried slots and revision are
// not compared).
bool entity_domain_state_changed(const Entity* before, const Entity* after);

// (migrate_entities_out, the per-frame migration, is the step entry of
// game/world/step_hooks.h.)

}  // namespace tamrik
