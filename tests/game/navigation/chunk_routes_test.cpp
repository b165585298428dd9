// Portals between chunks, the chunk search, the route test and the portal
// cache. Expected routes are worked out from the search rules (neighbour
// order (+1, 0), (-1, 0), (0, +1), (0, -1), cost 1 per chunk, heap ties).
#include <gtest/gtest.h>

#include <thread>

#include "navigation_test_support.h"

namespace tamrik {
namespace {

using namespace navigation_testing;

class ChunkRoutesTest : public NavigationTest {};

world_tile in_chunk(chunk_key key, s64 x, s64 y) { return chunk_tile_to_world_tile(key, local_tile{x, y}); }

// Each direction: chunk (0, 0) and its neighbour, all grass, except a wall on
// the neighbour's side of row or column 3 and water on (0, 0)'s side of row or
// column 5. The facing tiles come from the edge table.
TEST_F(ChunkRoutesTest, PortalsFollowTheEdgeTableInAscendingOrder) {
    struct Case {
        chunk_key to;
        local_tile a0;  // tile a of i = 0 in (0, 0), and how a moves with i
        local_tile a_step;
        local_tile b0;  // tile b of i = 0 in the neighbour
        local_tile b_step;
    };
    const Case cases[] = {
        {{1, 0}, {31, 0}, {0, 1}, {0, 0}, {0, 1}},
        {{-1, 0}, {0, 0}, {0, 1}, {31, 0}, {0, 1}},
        {{0, 1}, {0, 31}, {1, 0}, {0, 0}, {1, 0}},
        {{0, -1}, {0, 0}, {1, 0}, {0, 31}, {1, 0}},
    };
    const chunk_key from{0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "to (" << c.to.x << ", " << c.to.y << ")");
        reset_world();
        make_chunk(from);
        make_chunk(c.to);
        auto a = [&](s64 i) { return in_chunk(from, c.a0.x + c.a_step.x * i, c.a0.y + c.a_step.y * i); };
        auto b = [&](s64 i) { return in_chunk(c.to, c.b0.x + c.b_step.x * i, c.b0.y + c.b_step.y * i); };
        wall(b(3));
        water(a(5));
        std::vector<ChunkPortal> expected;
        for (s64 i = 0; i < CHUNK_SIDE_TILES; ++i) {
            if (i != 3 && i != 5) expected.push_back(ChunkPortal{a(i), b(i)});
        }
        const std::vector<ChunkPortal> portals = find_portals_between_chunks(from, c.to);
        ASSERT_EQ(portals.size(), expected.size());
        for (std::size_t k = 0; k < portals.size(); ++k) {
            EXPECT_EQ(portals[k].exit, expected[k].exit) << k;
            EXPECT_EQ(portals[k].entry, expected[k].entry) << k;
        }
        EXPECT_TRUE(chunks_share_traversable_portal(from, c.to));
        EXPECT_TRUE(chunks_share_traversable_portal_cached(from, c.to));
    }
}

TEST_F(ChunkRoutesTest, PairsWithoutPortals) {
    make_chunk({0, 0});
    make_chunk({1, 1});
    make_chunk({2, 0});
    make_chunk({0, 1}, ChunkGenerationState::FINALIZING);
    make_chunk({1, 0});
    // (1, 0)'s west column is water: the edge with (0, 0) faces water.
    for (s64 y = 0; y < CHUNK_SIDE_TILES; ++y) water({32, y});
    // (2, 0)'s west column is all walls: grass facing walls.
    for (s64 y = 0; y < CHUNK_SIDE_TILES; ++y) wall({64, y});
    struct Case {
        const char* what;
        chunk_key from;
        chunk_key to;
    };
    const Case cases[] = {
        {"corner-touching chunks", {0, 0}, {1, 1}},
        {"the same chunk", {0, 0}, {0, 0}},
        {"chunks two apart", {0, 0}, {2, 0}},
        {"a chunk that is not READY", {0, 0}, {0, 1}},
        {"a chunk that is not loaded", {0, 0}, {-1, 0}},
        {"grass facing water", {0, 0}, {1, 0}},
        {"grass facing walls", {2, 0}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(find_portals_between_chunks(c.from, c.to).empty());
        EXPECT_TRUE(find_portals_between_chunks(c.to, c.from).empty());
        EXPECT_FALSE(chunks_share_traversable_portal(c.from, c.to));
        EXPECT_FALSE(chunks_share_traversable_portal_cached(c.from, c.to));
        EXPECT_FALSE(chunks_share_traversable_portal_cached(c.to, c.from));
    }
}

TEST_F(ChunkRoutesTest, OneChunkRouteAndTheRouteTest) {
    make_chunk({0, 0});
    make_chunk({1, 0}, ChunkGenerationState::FINALIZING);
    const ChunkPathResult same = find_chunk_path({0, 0}, {0, 0});
    EXPECT_TRUE(same.ok);
    EXPECT_EQ(same.path, (ChunkPath{{0, 0}}));
    EXPECT_FALSE(find_chunk_path({1, 0}, {1, 0}).ok);
    EXPECT_FALSE(find_chunk_path({0, 0}, {1, 0}).ok);
    EXPECT_FALSE(find_chunk_path({0, 0}, {5, 5}).ok);

    EXPECT_TRUE(generated_chunk_route_exists({0, 0}, {0, 0}));
    EXPECT_FALSE(generated_chunk_route_exists({1, 0}, {1, 0}));
    EXPECT_FALSE(generated_chunk_route_exists({5, 5}, {5, 5}));
    EXPECT_FALSE(generated_chunk_route_exists({0, 0}, {1, 0}));
}

// Chunks (0, -1), (1, -1), (0, 0), (1, 0), (0, 1), (1, 1); the edge between
// (0, 0) and (1, 0) is cut by water, so both ways around (north and south)
// take three steps. From (0, 0): (0, 1) and (0, -1) are queued with the same
// f = 1 + sqrt(2), (0, 1) first and at the root. (0, 1) queues (1, 1) with
// f 3; (0, -1) queues (1, -1) with f 3 below it. (1, 1) queues (1, 0) g 3;
// (1, -1), taken next, offers (1, 0) the same g 3: no strict improvement, so
// the southern route found first stays.
TEST_F(ChunkRoutesTest, RouteAroundACutEdgeKeepsTheFirstFound) {
    for (const chunk_key key : {chunk_key{0, -1}, chunk_key{1, -1}, chunk_key{0, 0}, chunk_key{1, 0},
                                chunk_key{0, 1}, chunk_key{1, 1}}) {
        make_chunk(key);
    }
    for (s64 y = 0; y < CHUNK_SIDE_TILES; ++y) water({32, y});
    for (auto search : {&find_chunk_path, &find_chunk_path_uncached}) {
        const ChunkPathResult route = search({0, 0}, {1, 0});
        EXPECT_TRUE(route.ok);
        EXPECT_EQ(route.path, (ChunkPath{{1, 0}, {1, 1}, {0, 1}, {0, 0}}));
    }
    EXPECT_TRUE(generated_chunk_route_exists({0, 0}, {1, 0}));
}

// A chunk that is not READY is never passed through: the route takes the
// row below, and without that row there is none.
TEST_F(ChunkRoutesTest, ChunksThatAreNotReadyAreNeverEntered) {
    make_chunk({0, 0});
    make_chunk({1, 0}, ChunkGenerationState::FINALIZING);
    make_chunk({2, 0});
    EXPECT_FALSE(find_chunk_path({0, 0}, {2, 0}).ok);
    EXPECT_FALSE(generated_chunk_route_exists({0, 0}, {2, 0}));
    make_chunk({0, 1});
    make_chunk({1, 1});
    make_chunk({2, 1});
    const ChunkPathResult route = find_chunk_path({0, 0}, {2, 0});
    EXPECT_TRUE(route.ok);
    EXPECT_EQ(route.path, (ChunkPath{{2, 0}, {2, 1}, {1, 1}, {0, 1}, {0, 0}}));
    EXPECT_TRUE(generated_chunk_route_exists({0, 0}, {2, 0}));
}

// ---- the portal cache ----

// Two chunks joined by one portal row (the rest of (1, 0)'s west column is
// water). Every change of that row shows in the cached answer at once.
TEST_F(ChunkRoutesTest, CachedAnswerFollowsEdgeChanges) {
    make_chunk({0, 0});
    make_chunk({1, 0});
    for (s64 y = 0; y < CHUNK_SIDE_TILES; ++y) {
        if (y != 7) water({32, y});
    }
    auto both = [](bool expected) {
        EXPECT_EQ(chunks_share_traversable_portal(chunk_key{0, 0}, chunk_key{1, 0}), expected);
        EXPECT_EQ(chunks_share_traversable_portal_cached(chunk_key{0, 0}, chunk_key{1, 0}), expected);
        EXPECT_EQ(chunks_share_traversable_portal_cached(chunk_key{1, 0}, chunk_key{0, 0}), expected);
        EXPECT_EQ(generated_chunk_route_exists(chunk_key{0, 0}, chunk_key{1, 0}), expected);
    };
    both(true);
    EXPECT_EQ(portal_cache_entry_count(), 1);

    const block_id far_side = wall({32, 7});
    both(false);
    ASSERT_TRUE(remove_wall_from_world({32, 7}, far_side));
    both(true);
    const block_id near_side = wall({31, 7});
    both(false);
    // Wheat is walkable: the portal is back while it stands.
    ASSERT_TRUE(remove_wall_from_world({31, 7}, near_side));
    ASSERT_TRUE(spawn_wheat(player_id{1}, {31, 7}).ok);
    both(true);

    // An interior block leaves the edge alone.
    wall({40, 7});
    both(true);

    // The chunk leaves: no portal. A new record at the key (a new stamp)
    // with an all-water west column: still none.
    ASSERT_TRUE(remove_chunk({1, 0}));
    both(false);
    Chunk* again = make_chunk({1, 0});
    for (s64 y = 0; y < CHUNK_SIDE_TILES; ++y) again->tiles[static_cast<std::size_t>(y * CHUNK_SIDE_TILES)] = TILE_TYPE::WATER;
    both(false);
}

// A world reset hands out chunk records and serials again from the start;
// stamps are never handed out twice, so a cached answer of the old world is
// never taken for the new one.
TEST_F(ChunkRoutesTest, CachedAnswerDoesNotSurviveAWorldReset) {
    make_chunk({0, 0});
    make_chunk({1, 0});
    EXPECT_TRUE(chunks_share_traversable_portal_cached({0, 0}, {1, 0}));
    reset_tilemap_chunks();
    make_chunk({0, 0});
    make_chunk({1, 0}, ChunkGenerationState::READY, TILE_TYPE::WATER);
    EXPECT_FALSE(chunks_share_traversable_portal({0, 0}, {1, 0}));
    EXPECT_FALSE(chunks_share_traversable_portal_cached({0, 0}, {1, 0}));
}

TEST_F(ChunkRoutesTest, OnlyTheMainThreadWritesTheCache) {
    make_chunk({0, 0});
    make_chunk({1, 0});
    bool answer = false;
    std::thread other([&] { answer = chunks_share_traversable_portal_cached({0, 0}, {1, 0}); });
    other.join();
    EXPECT_TRUE(answer);
    EXPECT_EQ(portal_cache_entry_count(), 0);
    refresh_portal_cache_around({0, 0});
    EXPECT_EQ(portal_cache_entry_count(), 1);
    std::thread reader([&] { answer = chunks_share_traversable_portal_cached({1, 0}, {0, 0}); });
    reader.join();
    EXPECT_TRUE(answer);
    EXPECT_EQ(portal_cache_entry_count(), 1);
}

}  // namespace
}  // namespace tamrik
