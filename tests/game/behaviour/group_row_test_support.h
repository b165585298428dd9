// The world of the soaks whose elves work on the real group threads: a row of
// chunks in which the even chunks open the eight chunk groups and the odd ones
// join a neighbour's, so the row crosses group borders; one frame of the group
// threads between the main thread's migration and commit, as the server runs
// them; and the length of a soak read from its environment variable.
//
// Main thread only, while no group steps (the frame itself starts and waits
// for the group threads). The chunks belong to the world's tilemap and go with
// its reset.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "game/changes/committed_changes.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "tests/game/changes/committed_change_test_support.h"

namespace tamrik {

// The tile at (x, y) of the row's chunk chunk_x.
inline world_tile tile_of_chunk(s64 chunk_x, s64 x, s64 y) { return world_tile{chunk_x * CHUNK_SIDE_TILES + x, y}; }

// Chunks 0 .. 2 * CHUNK_GROUP_COUNT - 2 of row 0, every group slot in use.
inline void make_chunk_row_across_groups() {
    for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) make_grouped_chunk(chunk_key{2 * i, 0});
    for (s64 i = 0; i + 1 < CHUNK_GROUP_COUNT; ++i) make_grouped_chunk(chunk_key{2 * i + 1, 0});
    ASSERT_EQ(active_chunk_group_count(), CHUNK_GROUP_COUNT);
}

// The first chunk x (from 0) whose eastern neighbour belongs to another group;
// -1 when the row has no border.
inline s64 chunk_before_a_border() {
    for (s64 x = 0;; ++x) {
        const Chunk* here = get_chunk(chunk_key{x, 0});
        const Chunk* east = get_chunk(chunk_key{x + 1, 0});
        if (here == nullptr || east == nullptr) return -1;
        if (here->chunk_group != east->chunk_group) return x;
    }
}

// One frame of `steps` fixed steps on the eight group threads; `frame` counts
// the frames and goes up by one.
inline void run_group_frame(u64* frame, s64 steps, bool migrate = true) {
    // Just above the steps' length, so rounding never drops the last one.
    constexpr f64 FRAME_LENGTH_MARGIN = 1.0000001;
    if (migrate) migrate_group_crossers();
    run_chunk_groups(static_cast<f64>(CHUNK_GROUP_FIXED_STEP_SECONDS) * static_cast<f64>(steps) * FRAME_LENGTH_MARGIN,
                     (*frame)++);
    (void)commit_authoritative_world_changes();
}

// Seconds a soak repeats its rounds: the variable's value, else the fallback.
inline f64 soak_seconds_from(const char* variable, f64 fallback) {
    if (const char* text = std::getenv(variable)) return std::atof(text);
    return fallback;
}

}  // namespace tamrik
