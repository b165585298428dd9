// Cost of one chunk-group step with the tilemap full (4096 chunks spread over
// the eight groups by the assignment rule), per chunk and per block, beside
// the cost of an empty step, and the cost of one whole frame of the eight
// group threads beside a frame with no chunk loaded. The step visits only the
// blocks its step lists name: every new tree is listed once and dropped by
// its first step, which is measured on its own, as is the walk over every
// block that the lists replace. All figures come from one run, so the ratios
// compare directly; later issues that add entity and block updates see what
// they add here. The loaded step is also measured with the own-group lock
// of the cross-group guard taken around each chunk, as a group thread runs it.
//
// Prints: median nanoseconds per measurement, then the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "game/block/block_steps.h"
#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world/group_guard.h"
#include "bench/bench_timing.h"

namespace tamrik {
namespace {

constexpr s64 GRID_SIDE = 64;  // 64 x 64 = TILEMAP_MAX_CHUNKS
// One natural tree every TREE_SPACING tiles, about the density world
// generation gives grass away from water (one in ten).
constexpr s64 TREE_SPACING = 10;
constexpr int REPEATS = 31;
constexpr int FRAME_REPEATS = 201;
constexpr f64 NANOSECONDS_PER_MILLISECOND = 1e6;

using bench::Clock;
using bench::median_ns;

void load_world(bool with_blocks) {
    for (s64 y = 0; y < GRID_SIDE; ++y) {
        for (s64 x = 0; x < GRID_SIDE; ++x) {
            Chunk* chunk = init_chunk(chunk_key{x, y});
            chunk->tiles.fill(TILE_TYPE::GRASS);
            chunk->generation_state = ChunkGenerationState::FINALIZING;
            add_chunk_to_a_group_or_make_a_new_one(chunk);
            chunk->generation_state = ChunkGenerationState::READY;
            if (!with_blocks) continue;
            for (s64 i = 0; i < CHUNK_TILE_COUNT; i += TREE_SPACING) {
                const world_tile tile{x * CHUNK_SIDE_TILES + i % CHUNK_SIDE_TILES, y * CHUNK_SIDE_TILES + i / CHUNK_SIDE_TILES};
                (void)add_generated_block_to_chunk<Tree>(chunk, tile);
            }
        }
    }
}

void step_every_block(ChunkGroup& group, f32 dt) {
    for (const chunk_key key : group.chunks) step_every_block_of_chunk(*get_chunk(key), dt);
}

s64 group_block_count(const ChunkGroup& group) {
    s64 blocks = 0;
    for (const chunk_key key : group.chunks) blocks += get_chunk(key)->blocks.count;
    return blocks;
}

void clear_world() {
    reset_tilemap_chunks();
    reset_tilemap_chunk_group_storage();
}

}  // namespace
}  // namespace tamrik

int main() {
    using namespace tamrik;
    const f32 dt = CHUNK_GROUP_FIXED_STEP_SECONDS;

    // An active group with no chunk: the fixed cost of one step.
    ChunkGroup* empty = activate_new_group();
    const f64 empty_ns = median_ns(REPEATS * 100, [&] { update_chunk_group(*empty, dt); });
    clear_world();

    load_world(false);
    ChunkGroup& bare = *world_tilemap().active_groups.front();
    const s64 bare_chunks = static_cast<s64>(bare.chunks.size());
    const f64 bare_ns = median_ns(REPEATS, [&] { update_chunk_group(bare, dt); });
    clear_world();

    load_world(true);
    ChunkGroup& full = *world_tilemap().active_groups.front();
    const s64 full_chunks = static_cast<s64>(full.chunks.size());
    const s64 full_blocks = group_block_count(full);
    // The first step looks at every new block once and drops the idle ones.
    const auto first_start = Clock::now();
    update_chunk_group(full, dt);
    const f64 first_ns = std::chrono::duration<f64, std::nano>(Clock::now() - first_start).count();
    const f64 full_ns = median_ns(REPEATS, [&] { update_chunk_group(full, dt); });
    // The same step as a group thread runs it: each chunk's blocks under the
    // group's own mutex (the cross-group guard's own-group lock).
    group_guard_begin_run(full);
    const f64 full_locked_ns = median_ns(REPEATS, [&] { update_chunk_group(full, dt); });
    group_guard_end_run();
    const f64 every_block_ns = median_ns(REPEATS, [&] { step_every_block(full, dt); });

    // Whole frames through the eight threads: one step per frame.
    init_tilemap(world_tilemap());
    u64 frame = 0;
    const f64 step_seconds = static_cast<f64>(dt) * 1.000001;
    const f64 loaded_frame_ns = median_ns(FRAME_REPEATS, [&] { run_chunk_groups(step_seconds, frame++); });
    // Where a loaded frame goes: the main thread's check of every group's
    // chunks before the release, and the slowest group's own work.
    const f64 validation_ns = median_ns(FRAME_REPEATS, [] { validate_chunk_runtime_invariants(); });
    std::vector<f64> slowest_group_ms;
    for (int i = 0; i < FRAME_REPEATS; ++i) {
        run_chunk_groups(step_seconds, frame++);
        f64 slowest = 0.0;
        for (const ChunkGroup* group : world_tilemap().active_groups) slowest = std::max(slowest, group->perf_total_ms);
        slowest_group_ms.push_back(slowest);
    }
    std::sort(slowest_group_ms.begin(), slowest_group_ms.end());
    const f64 slowest_group_ns = slowest_group_ms[slowest_group_ms.size() / 2] * NANOSECONDS_PER_MILLISECOND;
    shutdown_chunk_groups();
    clear_world();
    init_tilemap(world_tilemap());
    const f64 empty_frame_ns = median_ns(FRAME_REPEATS, [&] { run_chunk_groups(step_seconds, frame++); });
    shutdown_chunk_groups();

    std::printf("chunks loaded: %lld in %d groups\n", static_cast<long long>(TILEMAP_MAX_CHUNKS), CHUNK_GROUP_COUNT);
    std::printf("empty group step:                        %12.1f ns\n", empty_ns);
    std::printf("group step, %4lld chunks, no blocks:      %12.1f ns  (%.2f ns per chunk)\n",
                static_cast<long long>(bare_chunks), bare_ns, bare_ns / static_cast<f64>(bare_chunks));
    std::printf("group step, %4lld chunks, %6lld blocks:  %12.1f ns  (%.2f ns per chunk, %.2f ns per block)\n",
                static_cast<long long>(full_chunks), static_cast<long long>(full_blocks), full_ns,
                full_ns / static_cast<f64>(full_chunks), (full_ns - bare_ns) / static_cast<f64>(full_blocks));
    std::printf("  the same step with the own-group lock per chunk: %12.1f ns  (%.2f ns per chunk)\n", full_locked_ns,
                (full_locked_ns - full_ns) / static_cast<f64>(full_chunks));
    std::printf("first group step after loading (lists every new block): %12.1f ns\n", first_ns);
    std::printf("group step walking every block (what the lists replace): %12.1f ns\n", every_block_ns);
    std::printf("frame of 8 threads, one step, loaded:    %12.1f ns\n", loaded_frame_ns);
    std::printf("frame of 8 threads, nothing loaded:      %12.1f ns\n", empty_frame_ns);
    std::printf("  of a loaded frame: main-thread check of the groups' chunks %12.1f ns\n", validation_ns);
    std::printf("  of a loaded frame: slowest group's work (pre, step, post)  %12.1f ns\n", slowest_group_ns);
    std::printf("ratio loaded step / empty step:          %12.1f\n", full_ns / empty_ns);
    std::printf("ratio loaded frame / empty frame:        %12.2f  (target <= 3)\n", loaded_frame_ns / empty_frame_ns);
    std::printf("ratio every-block walk / listed step:     %12.1f\n", every_block_ns / full_ns);
    return 0;
}
