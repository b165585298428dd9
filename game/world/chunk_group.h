// Chunk groups: the loaded world split into at most eight groups, each
// stepped on its own thread at a fixed 1/240 s step between two barriers
// shared with the main thread.
//
// Protocol, per frame: the main thread writes the frame into all eight
// records, validates the group invariants, then waits on the start barrier
// and at once on the done barrier. Each group thread waits on the start
// barrier, works when its group is active, and waits on the done barrier.
// Outside the two barriers only the main thread touches groups, chunks and
// entities; between them only group threads run world code, and the main
// thread waits. So group state needs no lock against the main thread.
//
// Other groups' data: during the run a group thread reaches another group's
// records only through the cross-group guard (game/world/group_guard.h).
//
// Ownership: the eight records live in the tilemap (game/world/chunk.h) and never
// move; `Chunk.group` and `Tilemap.active_groups` point at them. A group owns
// the chunk keys in `chunks` (not the chunks), its entity storage, its item
// pool and world item slots (game/item/item_pool.h), its journal and its
// production events.
// Threads: every procedure here is main-thread only unless its comment names
// the group thread.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "engine/context.h"
#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"
#include "game/changes/journal.h"
#include "game/item/item_records.h"

namespace tamrik {

struct Chunk;

inline constexpr s32 CHUNK_GROUP_COUNT = 8;
// A neighbour's group is preferred only while it holds fewer chunks than this.
inline constexpr s64 CHUNK_GROUP_NEIGHBOUR_CHUNK_LIMIT = 16;
// First block of each group thread's temporary storage.
inline constexpr std::size_t CHUNK_GROUP_THREAD_TEMPORARY_STORAGE_BYTES = 16384;
// One simulation step: the float nearest 1/240 s.
inline constexpr f32 CHUNK_GROUP_FIXED_STEP_SECONDS = 1.0f / 240.0f;
// Multiplier of the step.
inline constexpr f64 CHUNK_GROUP_TIME_SCALE = 1.0;

struct ChunkGroup {
    chunk_group_id id;  // 1 to 8, slot index + 1
    bool active = false;
    // Keys of the group's chunks, in the order they joined.
    std::vector<chunk_key> chunks;
    EntityStorage entities;
    // Every item stack held within this group: lying in its world or held by
    // an entity, workshop, exchange or stockpile tile located here.
    ItemPool item_pool;
    // Slots of the stacks lying in the world of this group.
    ItemSlotStorage world_item_slots;
    // Changes of this group's objects in the current frame: written by the
    // group's thread during the step and by the main thread outside it;
    // merged into the global journal and emptied by the frame's commit.
    CommittedChangeJournal committed_changes;
    // Production events recorded into this group and not yet taken over by
    // the economy (same writers as the journal).
    EconomicEventStorage economic_events;
    // The group's lock of the cross-group guard (game/world/group_guard.h):
    // held by the group's thread around each unit of its own work, and by any
    // group thread that writes this group's pool, slots, entities, journal,
    // events or blocks during the run.
    std::mutex mutex;
    // Frame time received and not yet simulated; simulated time since activation.
    f64 accumulator = 0.0;
    f64 gt = 0.0;
    // This frame, written by the main thread before the start barrier.
    f64 frame_dt = 0.0;
    f32 fixed_step = CHUNK_GROUP_FIXED_STEP_SECONDS;
    f64 time_scale = CHUNK_GROUP_TIME_SCALE;
    bool should_exit = false;
    // Measured by the group thread for the slow-frame report.
    u64 perf_frame = 0;
    f64 perf_total_ms = 0.0;
    f64 perf_pre_ms = 0.0;
    f64 perf_update_ms = 0.0;
    f64 perf_post_ms = 0.0;
    s64 perf_step_count = 0;
    s64 perf_chunk_count = 0;
    s64 perf_entity_count = 0;
    s64 perf_item_count = 0;
    Thread thread;
    bool thread_started = false;
};

void append_text(Text_Builder& builder, const ChunkGroup* group);

// Clears should_exit and starts the group's thread running chunk_group_main.
void init_chunk_group(ChunkGroup& group);
// The group thread's loop; returns once should_exit is seen at a release.
void chunk_group_main(ChunkGroup* group);

// Runs one frame of all groups and returns when the slowest has finished.
// Nothing happens (no barrier is touched) while the group threads are not
// running. fixed_step and time_scale are the server state's.
void run_chunk_groups(f64 frame_dt, u64 frame_counter, f32 fixed_step = CHUNK_GROUP_FIXED_STEP_SECONDS,
                      f64 time_scale = CHUNK_GROUP_TIME_SCALE);

// The fixed-step loop of one group for one frame: adds frame_dt to the
// accumulator and runs update_chunk_group while the accumulator exceeds one
// (scaled) step. Returns the number of steps run. Group thread.
s64 chunk_group_run_fixed_steps(ChunkGroup& group, f64 frame_dt);

// Moves entities and item stacks that crossed into another group. Before
// run_chunk_groups.
void migrate_group_crossers();
// Stops the process when an active group names a chunk that is missing, owned
// by another group or not READY.
void validate_chunk_runtime_invariants();
// Called at the end of validate_chunk_runtime_invariants; empty.
void runtime_invariants_hook();

// Puts a newly generated chunk into a group (a neighbour's group below the
// chunk limit, else a new group, else the least loaded one).
void add_chunk_to_a_group_or_make_a_new_one(Chunk* chunk);
ChunkGroup* pick_group_for_chunk(chunk_key key);
// The loaded chunks at (x, y+1), (x, y-1), (x+1, y), (x-1, y); null when absent.
std::array<Chunk*, 4> get_neighbouring_chunks(chunk_key key);
// The first inactive slot, activated with an empty journal and no pending
// production events; null when all eight are active.
ChunkGroup* activate_new_group();
// The first active group with the fewest chunks; null when none is active.
ChunkGroup* least_loaded_chunk_group();
// The active group with the id; null when no active group has it. Any thread
// (reads only the active list, which changes on the main thread outside the run).
ChunkGroup* find_chunk_group_by_id(chunk_group_id id);
s64 active_chunk_group_count();

// Group thread: once per frame around the steps.
void pre_update_chunk_group(ChunkGroup& group);
void post_update_chunk_group(ChunkGroup& group);
// Group thread: one fixed step of the group's entities and chunks.
void update_chunk_group(ChunkGroup& group, f32 dt);
// Group thread: one fixed step of the chunk's blocks (step_chunk_blocks,
// game/world/step_hooks.h).
void update_chunk(Chunk& chunk, f32 dt);

// Stops and joins all eight threads. Never waits on barriers whose threads do
// not run; a second call does nothing.
void shutdown_chunk_groups();
// Empties all groups (journals and production events released) and the
// entity index (after shutdown_chunk_groups).
void reset_tilemap_chunk_group_storage();

// One PERF line per active group, in activation order, to the log file only.
// now_seconds is the monotonic clock, frame the frame counter.
void log_chunk_group_perf_lines(f64 now_seconds, u64 frame);

}  // namespace tamrik
