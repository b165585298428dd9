// Searches on eight group threads at once, each across the chunks of the
// others, while the main thread places and removes walls between frames: the
// schedule of the chunk groups (two barriers of nine per frame, the world
// written only outside them). Every answer must equal the same query run
// again on the main thread alone, and the cached route test the plain one.
// Run under TSan too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "engine/threading.h"
#include "navigation_test_support.h"

namespace tamrik {
namespace {

using namespace navigation_testing;

constexpr s64 GRID_WIDTH = 4;   // chunks (0..3, 0..1), one group each
constexpr s64 GRID_HEIGHT = 2;
constexpr u64 FRAMES = 10;
constexpr s64 WALL_TOGGLES_PER_FRAME = 24;

chunk_key chunk_of(s64 index) { return chunk_key{index % GRID_WIDTH, index / GRID_WIDTH}; }

world_tile tile_in(s64 chunk, s64 x, s64 y) { return chunk_tile_to_world_tile(chunk_of(chunk), local_tile{x, y}); }

// One group per chunk, so each thread below searches "its" chunk and reads
// the others.
void build_world() {
    for (s64 i = 0; i < GRID_WIDTH * GRID_HEIGHT; ++i) {
        Chunk* chunk = make_chunk(chunk_of(i), ChunkGenerationState::FINALIZING);
        ChunkGroup* group = activate_new_group();
        ASSERT_NE(group, nullptr);
        group->chunks.push_back(chunk->key);
        chunk->group = group;
        chunk->chunk_group = group->id;
        chunk->generation_state = ChunkGenerationState::READY;
        // A water pond in each chunk so routes bend.
        for (s64 y = 10; y < 20; ++y) {
            for (s64 x = 12 + i % 3; x < 18; ++x) water(tile_in(i, x, y));
        }
    }
}

struct Answers {
    std::vector<PathResult> paths;
    std::vector<GoalPathResult> interactions;
    std::vector<bool> routes;
    std::vector<bool> routes_uncached;
    std::vector<bool> edges;
    std::vector<bool> edges_uncached;
};

bool same(const Answers& a, const Answers& b) {
    if (a.routes != b.routes || a.edges != b.edges) return false;
    if (a.paths.size() != b.paths.size() || a.interactions.size() != b.interactions.size()) return false;
    for (std::size_t k = 0; k < a.paths.size(); ++k) {
        if (a.paths[k].ok != b.paths[k].ok || a.paths[k].path != b.paths[k].path) return false;
    }
    for (std::size_t k = 0; k < a.interactions.size(); ++k) {
        const GoalPathResult& x = a.interactions[k];
        const GoalPathResult& y = b.interactions[k];
        if (x.ok != y.ok || !(x.reached == y.reached) || x.path != y.path) return false;
    }
    return true;
}

// The queries of thread w in one frame: paths and routes from its chunk into
// two others, an interaction with a tile of a third, its own edges.
Answers run_queries(s64 w, u64 frame) {
    const s64 count = GRID_WIDTH * GRID_HEIGHT;
    const s64 near = (w + 1) % count;
    const s64 far = (w + 5) % count;
    const s64 offset = static_cast<s64>(frame % 7);
    Answers out;
    out.paths.push_back(find_path(tile_in(w, 3 + offset, 4), tile_in(near, 28 - offset, 25)));
    out.paths.push_back(find_path(tile_in(w, 30, 30 - offset), tile_in(far, 2 + offset, 3)));
    out.paths.push_back(a_star(tile_in(w, 1, 1 + offset), tile_in(w, 29, 28)));
    out.interactions.push_back(
        find_interaction_path(tile_in(w, 16, 5), tile_in(near, offset, 16), chunk_group_id{}, true));
    const ChunkGroup* own_group = get_chunk_group(tile_in(w, 0, 0));
    out.interactions.push_back(find_interaction_path(tile_in(w, 5, 16), tile_in(w, 20, 25 - offset),
                                                     own_group ? own_group->id : chunk_group_id{}, false));
    for (const s64 other : {near, far}) {
        out.routes.push_back(generated_chunk_route_exists(chunk_of(w), chunk_of(other)));
        out.routes_uncached.push_back(find_chunk_path_uncached(chunk_of(w), chunk_of(other)).ok);
    }
    for (const chunk_key step : {chunk_key{1, 0}, chunk_key{-1, 0}, chunk_key{0, 1}, chunk_key{0, -1}}) {
        const chunk_key other = chunk_key_add(chunk_of(w), step);
        out.edges.push_back(chunks_share_traversable_portal_cached(chunk_of(w), other));
        out.edges_uncached.push_back(chunks_share_traversable_portal(chunk_of(w), other));
    }
    return out;
}

// A small deterministic sequence for the wall toggles.
u64 next_random(u64& state) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
}

// Places a wall on a free grass tile or removes the wall standing there;
// mostly on chunk borders, where portals change.
void toggle_walls(u64& state, std::vector<std::pair<world_tile, block_id>>& placed) {
    for (s64 k = 0; k < WALL_TOGGLES_PER_FRAME; ++k) {
        const s64 chunk = static_cast<s64>(next_random(state) % (GRID_WIDTH * GRID_HEIGHT));
        const s64 along = static_cast<s64>(next_random(state) % CHUNK_SIDE_TILES);
        const u64 where = next_random(state) % 6;
        const world_tile tile = where == 0 ? tile_in(chunk, 0, along)
                                : where == 1 ? tile_in(chunk, CHUNK_SIDE_TILES - 1, along)
                                : where == 2 ? tile_in(chunk, along, 0)
                                : where == 3 ? tile_in(chunk, along, CHUNK_SIDE_TILES - 1)
                                             : tile_in(chunk, along, static_cast<s64>(next_random(state) % CHUNK_SIDE_TILES));
        auto found = std::find_if(placed.begin(), placed.end(), [&](const auto& p) { return p.first == tile; });
        if (found != placed.end()) {
            ASSERT_TRUE(remove_wall_from_world(found->first, found->second));
            placed.erase(found);
        } else if (can_place_block_at(tile)) {
            const BlockSpawnResult wall = spawn_wall(player_id{1}, tile);
            ASSERT_TRUE(wall.ok);
            placed.emplace_back(tile, wall.id);
        }
    }
}

TEST(PathfindingConcurrency, GroupThreadsSearchWhileTheMainThreadChangesWallsBetweenFrames) {
    reset_world();
    build_world();
    ASSERT_EQ(active_chunk_group_count(), GRID_WIDTH * GRID_HEIGHT);

    Barrier start;
    Barrier done;
    init_barrier(start, CHUNK_GROUP_BARRIER_PARTICIPANTS);
    init_barrier(done, CHUNK_GROUP_BARRIER_PARTICIPANTS);
    bool stop = false;  // written by the main thread before the start barrier
    u64 frame = 0;
    std::array<Answers, CHUNK_GROUP_COUNT> answers;
    std::vector<Thread> threads;
    for (s64 w = 0; w < CHUNK_GROUP_COUNT; ++w) {
        threads.push_back(start_thread("nav group", [&, w] {
            for (;;) {
                wait(start);
                if (stop) return;
                answers[static_cast<std::size_t>(w)] = run_queries(w, frame);
                reset_temporary_storage();
                wait(done);
            }
        }));
    }

    u64 state = 12345;
    std::vector<std::pair<world_tile, block_id>> placed;
    s64 found_paths = 0;
    for (frame = 0; frame < FRAMES; ++frame) {
        toggle_walls(state, placed);
        // Task seeking on the main thread fills the cache between frames.
        for (s64 i = 0; i < GRID_WIDTH * GRID_HEIGHT; ++i) {
            if (frame % 2 == 0) refresh_portal_cache_around(chunk_of(i));
        }
        wait(start);
        wait(done);
        for (s64 w = 0; w < CHUNK_GROUP_COUNT; ++w) {
            const Answers& seen = answers[static_cast<std::size_t>(w)];
            const Answers alone = run_queries(w, frame);
            EXPECT_TRUE(same(seen, alone)) << "thread " << w << " frame " << frame;
            EXPECT_EQ(seen.routes, seen.routes_uncached) << "thread " << w << " frame " << frame;
            EXPECT_EQ(seen.edges, seen.edges_uncached) << "thread " << w << " frame " << frame;
            for (const PathResult& p : seen.paths) found_paths += p.ok ? 1 : 0;
        }
    }
    stop = true;
    wait(start);
    for (Thread& thread : threads) thread.join();
    // Searches that all failed would prove little.
    EXPECT_GT(found_paths, 0);
    reset_world();
}

}  // namespace
}  // namespace tamrik
