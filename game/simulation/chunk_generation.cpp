/*
 * Fills a chunk from the world seed on a generation worker, then gives its blocks ids and hydrates
 * it on the main thread. On the worker, generate_chunk_async runs generate_chunk, which writes
 * terrain, natural blocks and cows or pigs into the work's own chunk and entity storage; the
 * prepare step then gives the creatures ids and runs the prefetch hook. Later, on the main thread,
 * finalize_generated_chunk assigns the block ids, registers each block and sets its checkpoint
 * time before it calls the hydration hook. The seed and the three hooks are file-level state
 * written only through the setters, and a hook that is still null is skipped.
 */
#include "game/simulation/chunk_generation.h"

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/timing.h"
#include "game/world/block_placement.h"
#include "game/noise/world_generation.h"

namespace tamrik {

namespace {

// Generation and every owner-0 id read this. Those ids are computed from seed, kind and tile, so a
// different seed gives the same tile different ids.
s64 the_world_seed = WORLD_SEED_DEFAULT;
// A null hook is not called: nothing is prefetched, the hydration timings stay zero, and no
// checkpoint is taken.
Generated_Chunk_Prefetch_Proc the_prefetch = nullptr;
Chunk_Hydration_Proc the_hydration = nullptr;
Generated_Block_Checkpoint_Proc the_block_checkpoint = nullptr;

// The generation math only yields the three natural kinds.
bool place_natural_block(Chunk* chunk, BLOCK_TYPE kind, world_tile pos) {
    switch (kind) {
        case BLOCK_TYPE::TREE: return add_generated_block_to_chunk<Tree>(chunk, pos);
        case BLOCK_TYPE::IRONORE: return add_generated_block_to_chunk<IronOre>(chunk, pos);
        case BLOCK_TYPE::BUSH: return add_generated_block_to_chunk<Bush>(chunk, pos);
        default: tamrik_assert(false, "world generation made a block of kind %", kind);
    }
    return false;
}

// Gives every live creature of one array its id and moves its storage index entry to match.
// Destroyed records keep their old ids.
template <typename T>
void assign_stored_entity_ids(EntityStorage* storage, BucketArray<T, STORAGE_BUCKET_SLOTS>& array) {
    for (T& entity : array) {
        if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
        const entity_id old_id = entity.id;
        assign_generated_entity_id(&entity);
        if (entity.id != old_id) {
            // The storage's id index still files the record under the old id.
            const entity_id assigned = entity.id;
            // Put the old id back so the storage finds the record under its current key and files
            // it again under the new one. Example: a wild cow with id 0 gets hash id H, its id
            // goes back to 0, and the set call moves the index entry from 0 to H. A record that is
            // missing from the index stops the process.
            entity.id = old_id;
            const bool stored = entity_storage_set_id(storage, &entity, assigned);
            tamrik_assert(stored, "re-keyed record % is not in its storage", assigned);
        }
    }
}

bool is_destroyed(const Block& block) { return has_flag(block.state, BLOCK_STATE::DESTROYED); }

// Does the same re-keying as for creatures for every live block of one array, then adds the
// checkpoint and the chunk registration. All blocks of one call share the time `now`.
template <typename T>
void assign_ids_in(BucketArray<T, STORAGE_BUCKET_SLOTS>& array, Chunk* chunk, f64 now) {
    for (T& block : array) {
        if (is_destroyed(block)) continue;
        const block_id old_id = block.id;
        assign_generated_block_id(&block);
        if (block.id != old_id) {
            // The storage's id index still files the record under the old id.
            const block_id assigned = block.id;
            block.id = old_id;
            const bool stored = block_storage_set_id(&chunk->blocks, &block, assigned);
            tamrik_assert(stored, "re-keyed block % is not in its storage", assigned);
        }
        // Must come after the id assignment: the checkpoint tests the generated bit of the new id,
        // and registration files the block under the id it keeps.
        initialize_generated_block_target_state(&block, now);
        register_block_in_chunk(block.id, chunk);
    }
}

}  // namespace

void set_world_generation_seed(s64 seed) { the_world_seed = seed; }
s64 world_generation_seed() { return the_world_seed; }
void set_generated_chunk_prefetch(Generated_Chunk_Prefetch_Proc proc) { the_prefetch = proc; }
void set_chunk_hydration(Chunk_Hydration_Proc proc) { the_hydration = proc; }
void set_generated_block_checkpoint(Generated_Block_Checkpoint_Proc proc) { the_block_checkpoint = proc; }

void initialize_generated_block_target_state(const Block* block, f64 time) {
    if (block == nullptr || the_block_checkpoint == nullptr) return;
    // Only ids that carry the generated bit reach the hook. Any other id is left without a
    // checkpoint.
    if ((block->id.value & GENERATED_OBJECT_ID_BIT) == 0) return;
    the_block_checkpoint(block, time);
}

// ---- worker side ----

void generate_chunk_async(ChunkGenerationWork* work, void* thread_data) {
    work->worker_started_at = seconds_since_init();
    generate_chunk(work);
    prepare_generated_chunk_work_for_target(work, thread_data);
    work->worker_finished_at = seconds_since_init();
    // Comes last, after the prefetch, so temporary allocations made by generation and by the
    // prefetch stay valid until both are done.
    reset_temporary_storage();
}

void validate_chunk_generation_inputs_for_target(Chunk* chunk, EntityStorage* entities) {
    (void)chunk;
    // Only the entity storage is checked; the chunk argument is unused.
    tamrik_assert(entities != nullptr);
}

void generate_chunk(ChunkGenerationWork* work) {
    Chunk* chunk = work->chunk;
    if (chunk == nullptr) return;
    validate_chunk_generation_inputs_for_target(chunk, work->entities);
    log_info(LOG_TOPIC_CONTENT, "Generating chunk %", chunk->key);

    // One record per worker thread, reused: once grown it allocates nothing.
    thread_local GeneratedChunk generated;
    generate_world_chunk(the_world_seed, chunk->key, generated);
    chunk->tiles = generated.tiles;
    for (const GeneratedNaturalBlock& block : generated.blocks) place_natural_block(chunk, block.kind, block.pos);
    for (const GeneratedWildAnimal& animal : generated.animals) {
        // Any kind other than COW is stored as a pig.
        if (animal.kind == ENTITY_TYPE::COW) {
            add_generated_cow_to_storage(work->entities, animal.p);
        } else {
            add_generated_pig_to_storage(work->entities, animal.p);
        }
    }
}

void prepare_generated_chunk_work_for_target(ChunkGenerationWork* work, void* thread_data) {
    // Ids are given first, so the prefetch hook is handed creatures that already carry their final
    // ids.
    assign_generated_entity_ids(work->entities);
    if (the_prefetch != nullptr) the_prefetch(work, thread_data);
}

// ---- ids ----

void assign_generated_block_id(Block* block) {
    // An owned block keeps a nonzero id and reports it to the counter, or takes the next counter
    // value when its id is zero. An unowned block gets an id computed from seed, kind and tile,
    // which replaces any id it had, so the same natural block regenerated on the same tile gets
    // the same id again.
    if (block->owner_id.value != 0) {
        if (block->id.value != 0) {
            remember_block_id(block->id);
        } else {
            block->id = next_block_id();
        }
        return;
    }
    block->id = make_generated_block_id(the_world_seed, block_type_of(block->block_type), block->pos);
}

void assign_generated_entity_id(Entity* entity) {
    if (entity->owner_id.value != 0) {
        if (entity->id.value != 0) {
            remember_entity_id(entity->id);
        } else {
            entity->id = next_entity_id();
        }
        return;
    }
    entity->id = make_generated_entity_id(the_world_seed, entity_type_of(entity->entity_type), world_to_tile(entity->p));
}

void assign_generated_entity_ids(EntityStorage* storage) {
    if (storage == nullptr) return;
    for_each_entity_array(*storage, [storage](auto& array) { assign_stored_entity_ids(storage, array); });
}

f64 assign_generated_chunk_block_ids(Chunk* chunk) {
    const f64 start = seconds_since_init();
    const f64 now = start;
    for_each_block_array(chunk->blocks, [chunk, now](auto& array) { assign_ids_in(array, chunk, now); });
    const f64 elapsed = perf_elapsed_ms(start);
    // Built once. The accumulator is keyed by this location, so sum and count gather over every
    // call, and sum / count gives the mean milliseconds per chunk.
    static const Source_Code_Location where{__FILE__, __LINE__, 0};
    Metric_Accumulator* metric =
        metric_accumulator_for(where, "assign_generated_chunk_block_ids", "assign_generated_chunk_block_ids");
    metric->sum += elapsed;
    metric->count += 1;
    return elapsed;
}

// ---- main-thread finish ----

void finalize_generated_chunk(Chunk* chunk, ChunkStoredRows* rows, s64 waiting_players) {
    tamrik_assert(chunk != nullptr && chunk->generation_state == ChunkGenerationState::FINALIZING,
                  "finalize_generated_chunk needs a FINALIZING chunk");
    const f64 start = seconds_since_init();
    const f64 assign_ms = assign_generated_chunk_block_ids(chunk);
    // Stays at its zero defaults when no hook is installed, so the log line then shows 0 for every
    // hydration step.
    ChunkHydrationTimings t;
    if (the_hydration != nullptr) t = the_hydration(chunk, rows);
    log_verbose(LOG_TOPIC_PERF,
                "chunk.hydrate timing chunk=% total_ms=% barrier_begin_ms=% assign_ms=% generated_overrides_ms=% "
                "blocks_ms=% repair_ms=% entities_ms=% items_ms=% exchanges_ms=% barrier_end_ms=% exchanges=% "
                "players=%",
                chunk->key, perf_elapsed_ms(start), t.barrier_begin_ms, assign_ms, t.generated_overrides_ms,
                t.blocks_ms, t.repair_ms, t.entities_ms, t.items_ms, t.exchanges_ms, t.barrier_end_ms, t.exchanges,
                waiting_players);
}

}  // namespace tamrik
