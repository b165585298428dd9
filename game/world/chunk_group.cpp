/*
 * Runs the chunk groups, each on its own worker thread, in lockstep with the main thread through
 * the tilemap's two barriers. init_chunk_group starts a thread in chunk_group_main, which parks at
 * the start barrier. There it waits for run_chunk_groups to write the frame's parameters and pass
 * the same barrier. It then runs pre-update, the fixed steps and post-update for its chunks and
 * entities, records timings and meets the main thread at the done barrier. New chunks join a
 * neighbour's group, a freshly activated group or the least loaded one. shutdown_chunk_groups
 * releases the threads one last time and joins them, and the world-reset hook empties every group
 * and the entity and item indices.
 */
#include "game/world/chunk_group.h"

#include "engine/lifetime.h"
#include "engine/assert.h"
#include "engine/definitions.h"
#include "engine/timing.h"
#include "game/world/chunk.h"
#include "game/world/group_guard.h"
#include "game/world/step_hooks.h"

namespace tamrik {

namespace {

constexpr f64 MILLISECONDS_PER_SECOND = 1000.0;

const char* const GROUP_THREAD_NAMES[CHUNK_GROUP_COUNT] = {
    "chunk-group-1", "chunk-group-2", "chunk-group-3", "chunk-group-4",
    "chunk-group-5", "chunk-group-6", "chunk-group-7", "chunk-group-8",
};

// start is a seconds_since_init reading, so a start of 2.0 and a current reading of 2.0125 give
// 12.5 ms.
f64 elapsed_ms(f64 start) { return (seconds_since_init() - start) * MILLISECONDS_PER_SECOND; }

s64 chunk_count(const ChunkGroup& group) { return static_cast<s64>(group.chunks.size()); }

s64 item_stack_count(const ChunkGroup& group) { return static_cast<s64>(group.item_pool.stacks.size()); }

// Every key in group.chunks must name a loaded chunk; a missing one stops the process through the
// assertion rather than returning null.
Chunk* group_chunk(const ChunkGroup& group, chunk_key key) {
    Chunk* chunk = get_chunk(key);
    tamrik_assert(chunk != nullptr, "chunk group % contains missing chunk %", group.id, key);
    return chunk;
}


// The step body of each entity class.
void step_entity(ChunkGroup& group, Cow& cow, f32 dt) { update_cow(group, cow, dt); }
void step_entity(ChunkGroup& group, Elf& elf, f32 dt) { update_elf(group, elf, dt); }
void step_entity(ChunkGroup& group, Pig& pig, f32 dt) { update_pig(group, pig, dt); }

}  // namespace

void append_text(Text_Builder& builder, const ChunkGroup* group) {
    if (!group) {
        builder.append("null");
        return;
    }
    append_text(builder, group->id);
}

void init_chunk_group(ChunkGroup& group) {
    group.should_exit = false;
    // Group id 1 maps to slot 0 and the name "chunk-group-1"; the modulo keeps the index inside
    // the eight names.
    const std::size_t slot = static_cast<std::size_t>(group.id.value - 1) % CHUNK_GROUP_COUNT;
    // The pointer into tilemap.groups stays valid for the process's life, so the thread may keep
    // it.
    ChunkGroup* self = &group;
    group.thread = start_thread(GROUP_THREAD_NAMES[slot], [self] { chunk_group_main(self); },
                                CHUNK_GROUP_THREAD_TEMPORARY_STORAGE_BYTES);
    // shutdown_chunk_groups joins only groups with this flag set.
    group.thread_started = true;
}

// Each loop pass answers one run_chunk_groups call or one shutdown. Every thread, active or not,
// passes both barriers each time, because each barrier needs all group threads plus the main
// thread and would otherwise hold the main thread forever. On exit the thread still waits at the
// done barrier so the main thread's second wait completes.
void chunk_group_main(ChunkGroup* group) {
    set_project_logger_context(context());
    Tilemap& map = world_tilemap();
    for (;;) {
        wait(map.group_start_barrier);
        if (group->should_exit) {
            wait(map.group_done_barrier);
            return;
        }
        if (!group->active) {
            wait(map.group_done_barrier);
            continue;
        }
        const f64 start = seconds_since_init();
        // The frame time is added here, so the fixed-step call below passes 0.0 to avoid counting
        // it twice.
        group->accumulator += group->frame_dt;
        group_guard_begin_run(*group);

        const f64 pre_start = seconds_since_init();
        pre_update_chunk_group(*group);
        group->perf_pre_ms = elapsed_ms(pre_start);

        const f64 update_start = seconds_since_init();
        const s64 steps = chunk_group_run_fixed_steps(*group, 0.0);
        group->perf_update_ms = elapsed_ms(update_start);

        const f64 post_start = seconds_since_init();
        post_update_chunk_group(*group);
        group->perf_post_ms = elapsed_ms(post_start);

        group->perf_total_ms = elapsed_ms(start);
        group->perf_step_count = steps;
        // These overwrite the snapshot counts run_chunk_groups wrote before the run.
        group->perf_chunk_count = chunk_count(*group);
        {
            // Other groups may still be writing this group's pool.
            OwnGroupUnit unit(*group);
            group->perf_entity_count = group->entities.count;
            group->perf_item_count = item_stack_count(*group);
        }
        group_guard_end_run();
        // Temporary storage is released before the done barrier, while no other work of this
        // thread is in flight.
        reset_temporary_storage();
        wait(map.group_done_barrier);
    }
}

s64 chunk_group_run_fixed_steps(ChunkGroup& group, f64 frame_dt) {
    group.accumulator += frame_dt;
    // With fixed_step 0.016 and time_scale 2, threshold and dt are both 0.032. An accumulator of
    // 0.07 runs two steps and keeps 0.006 for later, and gt advances in scaled time.
    const f64 threshold = static_cast<f64>(group.fixed_step) * group.time_scale;
    const f32 dt = group.fixed_step * static_cast<f32>(group.time_scale);
    s64 steps = 0;
    // Strictly greater: an accumulator of exactly one step waits for the next frame.
    while (group.accumulator > threshold) {
        update_chunk_group(group, dt);
        group.accumulator -= threshold;
        group.gt += threshold;
        ++steps;
    }
    return steps;
}

// Main thread only. The group fields are written while every group thread sits at the start
// barrier, so they read settled values. Inactive groups get the same parameters and snapshot
// counts. The second wait returns only once every group has finished its run.
void run_chunk_groups(f64 frame_dt, u64 frame_counter, f32 fixed_step, f64 time_scale) {
    Tilemap& map = world_tilemap();
    if (!map.groups_running) return;
    for (ChunkGroup& group : map.groups) {
        group.frame_dt = frame_dt;
        group.fixed_step = fixed_step;
        group.time_scale = time_scale;
        group.perf_frame = frame_counter;
        group.perf_total_ms = 0.0;
        group.perf_pre_ms = 0.0;
        group.perf_update_ms = 0.0;
        group.perf_post_ms = 0.0;
        group.perf_step_count = 0;
        group.perf_chunk_count = chunk_count(group);
        group.perf_entity_count = group.entities.count;
        group.perf_item_count = item_stack_count(group);
    }
    validate_chunk_runtime_invariants();
    wait(map.group_start_barrier);
    wait(map.group_done_barrier);
}

// Moves each active group's entities, then its items, in activation order.
void migrate_group_crossers() {
    for (ChunkGroup* group : world_tilemap().active_groups) {
        migrate_entities_out(*group);
        migrate_items_out(*group);
    }
}

// Each chunk listed by an active group must be loaded, point back to that group by pointer and id,
// and be READY. Any mismatch stops the process.
void validate_chunk_runtime_invariants() {
    for (const ChunkGroup* group : world_tilemap().active_groups) {
        for (const chunk_key key : group->chunks) {
            const Chunk* chunk = get_chunk(key);
            tamrik_assert(chunk != nullptr, "active group % contains missing chunk %", group->id, key);
            tamrik_assert(chunk->group == group && chunk->chunk_group == group->id,
                          "chunk % has inconsistent group ownership", key);
            tamrik_assert(chunk->generation_state == ChunkGenerationState::READY,
                          "group chunk % is not authoritative-ready", key);
        }
    }
    runtime_invariants_hook();
}

// Empty here, so the validation ends with the chunk checks.
void runtime_invariants_hook() {}

// The order is y + 1, y - 1, x + 1, x - 1, with null for a chunk that is not loaded.
std::array<Chunk*, 4> get_neighbouring_chunks(chunk_key key) {
    return {get_chunk(chunk_key{key.x, key.y + 1}), get_chunk(chunk_key{key.x, key.y - 1}),
            get_chunk(chunk_key{key.x + 1, key.y}), get_chunk(chunk_key{key.x - 1, key.y})};
}

// Takes the first inactive slot, so ids come out in slot order. It restarts the clocks and
// journals and returns null once all groups are active.
ChunkGroup* activate_new_group() {
    Tilemap& map = world_tilemap();
    for (ChunkGroup& group : map.groups) {
        if (group.active) continue;
        group.active = true;
        group.accumulator = 0.0;
        group.gt = 0.0;
        clear_committed_change_journal(&group.committed_changes);
        clear_economic_event_storage(&group.economic_events);
        map.active_groups.push_back(&group);
        return &group;
    }
    return nullptr;
}

// Strict comparison keeps the earliest group in activation order on a tie; null when no group is
// active.
ChunkGroup* least_loaded_chunk_group() {
    ChunkGroup* best = nullptr;
    for (ChunkGroup* group : world_tilemap().active_groups) {
        if (!best || chunk_count(*group) < chunk_count(*best)) best = group;
    }
    return best;
}

// Among neighbour groups under CHUNK_GROUP_NEIGHBOUR_CHUNK_LIMIT, the one with the most chunks
// wins. For example, groups holding 10 and 40 chunks, both under the limit, yield the 40-chunk
// group. Otherwise a fresh group is used, and last comes the least loaded group, which may already
// be over the limit.
ChunkGroup* pick_group_for_chunk(chunk_key key) {
    ChunkGroup* best = nullptr;
    for (Chunk* neighbour : get_neighbouring_chunks(key)) {
        if (!neighbour || !neighbour->group) continue;
        ChunkGroup* group = neighbour->group;
        if (chunk_count(*group) >= CHUNK_GROUP_NEIGHBOUR_CHUNK_LIMIT) continue;
        if (!best || chunk_count(*group) > chunk_count(*best)) best = group;
    }
    if (best) return best;
    if (ChunkGroup* fresh = activate_new_group()) return fresh;
    return least_loaded_chunk_group();
}

// Both chunk.group and chunk.chunk_group are set together, since validate_chunk_runtime_invariants
// requires them to agree with the group's list.
void add_chunk_to_a_group_or_make_a_new_one(Chunk* chunk) {
    if (!chunk) return;
    ChunkGroup* group = pick_group_for_chunk(chunk->key);
    tamrik_assert(group != nullptr, "no chunk group available for chunk %", chunk->key);
    group->chunks.push_back(chunk->key);
    chunk->group = group;
    chunk->chunk_group = group->id;
}

// Looks only at active groups, so the id of an inactive slot yields null.
ChunkGroup* find_chunk_group_by_id(chunk_group_id id) {
    for (ChunkGroup* group : world_tilemap().active_groups) {
        if (group->id == id) return group;
    }
    return nullptr;
}

s64 active_chunk_group_count() { return static_cast<s64>(world_tilemap().active_groups.size()); }

// Each entity's step and each chunk's work is one unit of the group's own
// work, under its own mutex (game/world/group_guard.h).
void pre_update_chunk_group(ChunkGroup& group) {
    // The unit is taken once per chunk, not across the loop, so the group's mutex is free between
    // chunks.
    for (const chunk_key key : group.chunks) {
        OwnGroupUnit unit(group);
        pre_update_chunk(*group_chunk(group, key));
    }
}

void post_update_chunk_group(ChunkGroup& group) {
    for (const chunk_key key : group.chunks) {
        OwnGroupUnit unit(group);
        post_update_chunk(*group_chunk(group, key));
    }
}

void update_chunk_group(ChunkGroup& group, f32 dt) {
    // Entities in ENTITY_TYPE order (cows, elves, pigs), destroyed ones
    // skipped; the flag is read under the unit, since another group may
    // destroy an entity of this group (a hunt) during the run.
    for_each_entity(group.entities, [&](auto& entity) {
        OwnGroupUnit unit(group);
        if (!has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) step_entity(group, entity, dt);
    });
    // In each fixed step, chunk blocks step only after every entity of the group has stepped.
    for (const chunk_key key : group.chunks) {
        OwnGroupUnit unit(group);
        update_chunk(*group_chunk(group, key), dt);
    }
}

void update_chunk(Chunk& chunk, f32 dt) { step_chunk_blocks(chunk, dt); }

// When the groups are running, one start/done barrier pair lets every thread see should_exit and
// return. Otherwise only threads already started are joined, so a second call does nothing.
void shutdown_chunk_groups() {
    Tilemap& map = world_tilemap();
    if (map.groups_running) {
        for (ChunkGroup& group : map.groups) group.should_exit = true;
        wait(map.group_start_barrier);
        wait(map.group_done_barrier);
        map.groups_running = false;
    }
    for (ChunkGroup& group : map.groups) {
        if (!group.thread_started) continue;
        if (group.thread.joinable()) group.thread.join();
        group.thread = Thread{};
        group.thread_started = false;
    }
}

// Clears storage but not threads: the group threads keep running and, with every group inactive,
// only pass the barriers until groups are activated again.
void reset_tilemap_chunk_group_storage() {
    Tilemap& map = world_tilemap();
    for (ChunkGroup& group : map.groups) {
        // Entities leave the entity index, the stacks they carry and the
        // pooled stacks the item locator index.
        for_each_entity(group.entities, [&](Entity& entity) {
            map.entity_index.erase(entity.id);
            for (const ItemSlot& slot : entity.item_slots.slots) {
                // A stack id of 0 marks an empty slot and has no locator entry.
                if (slot.stack_id.value != 0) map.item_locator_index.remove(slot.stack_id);
            }
            entity.item_slots.slots.clear();
            entity.item_slots.slots.shrink_to_fit();
        });
        for (const ItemStack& stack : group.item_pool.stacks) {
            if (stack.id.value != 0) map.item_locator_index.remove(stack.id);
        }
        group.item_pool.stacks.clear();
        group.item_pool.stacks.shrink_to_fit();
        group.item_pool.placements.clear();
        group.item_pool.placements.shrink_to_fit();
        group.world_item_slots.slots.clear();
        group.world_item_slots.slots.shrink_to_fit();
        reset_committed_change_journal(&group.committed_changes);
        reset_economic_event_storage(&group.economic_events);
        reset_entity_storage(&group.entities);
        group.chunks.clear();
        group.chunks.shrink_to_fit();
        group.active = false;
    }
    map.active_groups.clear();
    map.active_groups.shrink_to_fit();
    map.entity_index.clear();
    map.item_locator_index.clear();
}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_MAP + 1, reset_tilemap_chunk_group_storage);

// Writes only to the log file, one line per active group, with the figures of the last run.
void log_chunk_group_perf_lines(f64 now_seconds, u64 frame) {
    for (const ChunkGroup* group : world_tilemap().active_groups) {
        log(Log_Flags::TO_FILE_ONLY, LOG_TOPIC_PERF,
            "[% frame=%] PERF group id=% total_ms=%ms pre_ms=%ms update_ms=%ms post_ms=%ms steps=% chunks=% "
            "entities=% items=%\n",
            now_seconds, frame, group->id, perf_format_ms(group->perf_total_ms), perf_format_ms(group->perf_pre_ms),
            perf_format_ms(group->perf_update_ms), perf_format_ms(group->perf_post_ms), group->perf_step_count,
            group->perf_chunk_count, group->perf_entity_count, group->perf_item_count);
    }
}

}  // namespace tamrik
