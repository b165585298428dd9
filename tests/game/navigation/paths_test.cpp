// Whole paths across chunks and interaction paths, with the explanations
// find_path writes. Expected paths and portals are worked out from the rules:
// portal score = tiles of the local segment + h(entry, target), earlier
// portal on ties; straight-line segments are the only routes of their cost.
#include <gtest/gtest.h>

#include <set>

#include "navigation_test_support.h"

namespace tamrik {
namespace {

using namespace navigation_testing;

class PathsTest : public NavigationTest {};

using Lines = std::vector<std::string>;

std::string info(std::string_view message) { return "[Info] [Pathfinding] " + std::string(message) + "\n"; }

TEST_F(PathsTest, ForwardStitchingHelpers) {
    Path forward;
    append_path_segment_forward(forward, tiles({{3, 0}, {2, 0}, {1, 0}}));
    EXPECT_EQ(forward, tiles({{1, 0}, {2, 0}, {3, 0}}));
    // The next segment starts where the last one ended: the joint once.
    append_path_segment_forward(forward, tiles({{5, 0}, {4, 0}, {3, 0}}));
    EXPECT_EQ(forward, tiles({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
    append_path_segment_forward(forward, Path{});
    EXPECT_EQ(forward.size(), 5u);
    EXPECT_EQ(reverse_forward_path(forward), tiles({{5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}}));
    EXPECT_TRUE(reverse_forward_path(Path{}).empty());
}

TEST_F(PathsTest, StartEqualToEndIsOneLocalTile) {
    make_chunk({0, 0});
    ConsoleLines lines(Log_Level::VERBOSE);
    const PathResult result = find_path({4, 4}, {4, 4});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, tiles({{4, 4}}));
    EXPECT_EQ(lines.take(), Lines{info("local path succeeded: start=(4, 4) end=(4, 4) chunk=(0, 0) tiles=1")});
}

// Chunk (0, 0) is cut by a water column at x = 16; (0, 1) below would join
// both halves, but a pair in one chunk gets one local search and nothing else.
TEST_F(PathsTest, OneChunkNeverDetoursThroughAnother) {
    make_chunk({0, 0});
    make_chunk({0, 1});
    for (s64 y = 0; y < CHUNK_SIDE_TILES; ++y) water({16, y});
    ConsoleLines lines(Log_Level::VERBOSE);
    const PathResult result = find_path({5, 5}, {25, 5});
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.path.empty());
    EXPECT_EQ(lines.take(), Lines{info("local path failed: start=(5, 5) end=(25, 5) chunk=(0, 0) tiles=0")});
}

TEST_F(PathsTest, RejectedEndsAndMissingRoutes) {
    make_chunk({0, 0});
    make_chunk({2, 0});
    water({3, 3});
    wall({8, 8});
    struct Case {
        world_tile start;
        world_tile end;
        std::string line;
    };
    const Case cases[] = {
        {{3, 3}, {5, 5},
         info("path rejected: start tile has no traversable generated terrain start=(3, 3) end=(5, 5) "
              "start_chunk=(0, 0) end_chunk=(0, 0)")},
        {{5, 5}, {8, 8},
         info("path rejected: end tile is not traversable/generated start=(5, 5) end=(8, 8) start_chunk=(0, 0) "
              "end_chunk=(0, 0)")},
        {{5, 5}, {40, 8},
         info("path rejected: end tile is not traversable/generated start=(5, 5) end=(40, 8) start_chunk=(0, 0) "
              "end_chunk=(1, 0)")},
        {{5, 5}, {70, 8},
         info("hierarchical path failed: no generated chunk route start=(5, 5) end=(70, 8) start_chunk=(0, 0) "
              "end_chunk=(2, 0)")},
    };
    ConsoleLines lines(Log_Level::VERBOSE);
    for (const Case& c : cases) {
        const PathResult result = find_path(c.start, c.end);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.path.empty());
        EXPECT_EQ(lines.take(), Lines{c.line});
    }
}

// (28, 5) to (35, 5), chunks (0, 0) and (1, 0) all grass. Portal i joins
// (31, i) and (32, i); its segment from (28, 5) has max(3, |i - 5|) + 1
// tiles, and h((32, i), (35, 5)) = sqrt(9 + (i - 5)^2): i = 5 scores 4 + 3 =
// 7, its neighbours 4 + 3.16. The crossing is (31, 5) -> (32, 5).
TEST_F(PathsTest, PathAcrossOneBoundaryHoldsEachTileOnce) {
    make_chunk({0, 0});
    make_chunk({1, 0});
    const Path expected = tiles({{35, 5}, {34, 5}, {33, 5}, {32, 5}, {31, 5}, {30, 5}, {29, 5}, {28, 5}});
    const Lines explained = {
        info("hierarchical chunk route: start=(28, 5) end=(35, 5) start_chunk=(0, 0) end_chunk=(1, 0) chunks=2"),
        info("portal stitch: from_chunk=(0, 0) to_chunk=(1, 0) current=(28, 5) exit=(31, 5) entry=(32, 5) "
             "local_len=4 portals=32"),
        info("hierarchical path succeeded: start=(28, 5) end=(35, 5) chunks=2 tiles=8"),
    };
    for (const Log_Level level : {Log_Level::NORMAL, Log_Level::VERBOSE, Log_Level::VERY_VERBOSE}) {
        ConsoleLines lines(level);
        const PathResult result = find_path({28, 5}, {35, 5});
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.path, expected);
        EXPECT_EQ(lines.take(), level == Log_Level::NORMAL ? Lines{} : explained);
    }
}

// A wall on (32, 5) removes portal 5; portals 4 and 6 both score
// 4 + sqrt(10) (the same f32 sum), and the earlier one wins.
TEST_F(PathsTest, EqualPortalScoresTakeTheEarlierPortal) {
    make_chunk({0, 0});
    make_chunk({1, 0});
    wall({32, 5});
    const PortalSegmentResult crossing = choose_portal_segment({28, 5}, {0, 0}, {1, 0}, {35, 5});
    EXPECT_TRUE(crossing.ok);
    EXPECT_EQ(crossing.entry, (world_tile{32, 4}));
    ASSERT_EQ(crossing.segment.size(), 4u);
    EXPECT_EQ(crossing.segment.front(), (world_tile{31, 4}));
    EXPECT_EQ(crossing.segment.back(), (world_tile{28, 5}));
}

TEST_F(PathsTest, NoPortalMeansNoSegment) {
    make_chunk({0, 0});
    make_chunk({1, 1});
    ConsoleLines lines(Log_Level::VERBOSE);
    const PortalSegmentResult crossing = choose_portal_segment({28, 5}, {0, 0}, {1, 1}, {40, 40});
    EXPECT_FALSE(crossing.ok);
    EXPECT_TRUE(crossing.segment.empty());
    EXPECT_EQ(crossing.entry, (world_tile{0, 0}));
    EXPECT_EQ(lines.take(), Lines{info("portal stitch failed: from_chunk=(0, 0) to_chunk=(1, 1) current=(28, 5) "
                                       "target=(40, 40) portals=0")});
}

// A wall column at x = 8 shuts (5, 5) off from the east edge of (0, 0). The
// chunk route (0, 0) -> (1, 0) is still returned (portals exist along the
// edge), every local search to an exit fails, and find_path gives up: it
// tries no other route, although the walker could go south into (0, 1),
// east into (1, 1) and north into (1, 0).
TEST_F(PathsTest, UnreachablePortalsEndTheSearchWithoutBacktracking) {
    for (const chunk_key key : {chunk_key{0, 0}, chunk_key{1, 0}, chunk_key{0, 1}, chunk_key{1, 1}}) make_chunk(key);
    for (s64 y = 0; y < CHUNK_SIDE_TILES; ++y) wall({8, y});
    const ChunkPathResult route = find_chunk_path({0, 0}, {1, 0});
    EXPECT_TRUE(route.ok);
    EXPECT_EQ(route.path, (ChunkPath{{1, 0}, {0, 0}}));
    ASSERT_TRUE(find_path({5, 5}, {5, 40}).ok);

    ConsoleLines lines(Log_Level::VERBOSE);
    const PathResult result = find_path({5, 5}, {40, 5});
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.path.empty());
    EXPECT_EQ(lines.take(),
              (Lines{
                  info("hierarchical chunk route: start=(5, 5) end=(40, 5) start_chunk=(0, 0) end_chunk=(1, 0) "
                       "chunks=2"),
                  info("portal stitch failed: from_chunk=(0, 0) to_chunk=(1, 0) current=(5, 5) target=(40, 5) "
                       "portals=32"),
                  info("hierarchical path failed: no local portal segment start=(5, 5) end=(40, 5) current=(5, 5) "
                       "from_chunk=(0, 0) to_chunk=(1, 0)"),
              }));
}

// ---- interaction paths ----

TEST_F(PathsTest, WalkableTargetIsReachedDirectly) {
    make_chunk({0, 0});
    const GoalPathResult result = find_interaction_path({2, 2}, {6, 2}, chunk_group_id{}, false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.reached, (world_tile{6, 2}));
    EXPECT_EQ(result.path, tiles({{6, 2}, {5, 2}, {4, 2}, {3, 2}, {2, 2}}));
}

TEST_F(PathsTest, TargetInAChunkThatIsNotReadyFailsAtOnce) {
    make_chunk({0, 0});
    make_chunk({1, 0}, ChunkGenerationState::FINALIZING);
    const GoalPathResult result = find_interaction_path({2, 2}, {33, 2}, chunk_group_id{}, true);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reached, (world_tile{0, 0}));
}

// The target (40, 5) holds a wall, as do its north and south neighbours;
// west (39, 5) and east (41, 5) lie in (1, 0), the start (40, -20) in
// (1, -1), so both are far tiles. To (39, 5): portal (39, -1) -> (39, 0)
// scores 20 + 5 (its neighbours 20 + sqrt(26)), then (39, 0)..(39, 5): 26
// tiles. To (41, 5) through (41, -1) -> (41, 0): also 26. Not strictly fewer,
// so the west tile, tried first, stays.
TEST_F(PathsTest, EqualFarNeighboursKeepTheWestTile) {
    make_chunk({1, -1});
    make_chunk({1, 0});
    walls({{40, 5}, {40, 4}, {40, 6}});
    ASSERT_EQ(find_path({40, -20}, {41, 5}).path.size(), 26u);
    const GoalPathResult result = find_interaction_path({40, -20}, {40, 5}, chunk_group_id{}, false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.reached, (world_tile{39, 5}));
    ASSERT_EQ(result.path.size(), 26u);
    EXPECT_EQ(Path(result.path.begin(), result.path.begin() + 7),
              tiles({{39, 5}, {39, 4}, {39, 3}, {39, 2}, {39, 1}, {39, 0}, {39, -1}}));
    EXPECT_EQ(result.path.back(), (world_tile{40, -20}));
    const std::set<std::pair<s64, s64>> distinct = [&] {
        std::set<std::pair<s64, s64>> out;
        for (const world_tile t : result.path) out.insert({t.x, t.y});
        return out;
    }();
    EXPECT_EQ(distinct.size(), result.path.size());
}

// The target (10, 10) and its four straight neighbours hold walls; only the
// diagonal ones are free. The nearest, (9, 9), lies on the diagonal from
// (2, 2), the only route of cost 7 sqrt(2).
TEST_F(PathsTest, DiagonalNeighboursCountOnlyWhenAsked) {
    make_chunk({0, 0});
    walls({{10, 10}, {9, 10}, {10, 9}, {11, 10}, {10, 11}});
    const GoalPathResult straight_only = find_interaction_path({2, 2}, {10, 10}, chunk_group_id{}, false);
    EXPECT_FALSE(straight_only.ok);
    EXPECT_TRUE(straight_only.path.empty());
    EXPECT_EQ(straight_only.reached, (world_tile{0, 0}));
    const GoalPathResult with_diagonals = find_interaction_path({2, 2}, {10, 10}, chunk_group_id{}, true);
    EXPECT_TRUE(with_diagonals.ok);
    EXPECT_EQ(with_diagonals.reached, (world_tile{9, 9}));
    EXPECT_EQ(with_diagonals.path, tiles({{9, 9}, {8, 8}, {7, 7}, {6, 6}, {5, 5}, {4, 4}, {3, 3}, {2, 2}}));
}

// Chunks far apart open groups of their own.
TEST_F(PathsTest, ChunkGroupFilter) {
    Chunk* home = make_grouped_chunk({0, 0});
    Chunk* elsewhere = make_grouped_chunk({10, 10});
    ASSERT_NE(home->group, nullptr);
    ASSERT_NE(elsewhere->group, nullptr);
    ASSERT_NE(home->group->id, elsewhere->group->id);
    wall({10, 10});
    struct Case {
        const char* what;
        world_tile target;
        chunk_group_id group;
        bool ok;
        world_tile reached;
    };
    const Case cases[] = {
        {"any group, free target", {6, 2}, chunk_group_id{}, true, {6, 2}},
        {"its own group, free target", {6, 2}, home->group->id, true, {6, 2}},
        {"another group, free target and neighbours", {6, 2}, elsewhere->group->id, false, {0, 0}},
        // The nearest free neighbour, (9, 9), lies on the diagonal from (2, 2).
        {"its own group, wall target", {10, 10}, home->group->id, true, {9, 9}},
        {"another group, wall target", {10, 10}, elsewhere->group->id, false, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GoalPathResult result = find_interaction_path({2, 2}, c.target, c.group, true);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.reached, c.reached);
        EXPECT_EQ(result.path.empty(), !c.ok);
    }
}

// The target (32, 5) is walkable, but inside (1, 0) it stands alone: that
// chunk is water but for (32, 0)..(32, 3) and the target. The direct path
// from (28, 0) crosses at portal 3 (segment 4 tiles + h 2 = 6, tied with
// portal 5's 6 + 0 and earlier), and the final segment from (32, 3) cannot
// reach the target inside (1, 0). The west neighbour (31, 5) lies in the
// start's chunk and is reached by the multi-goal search: 3 diagonal and 2
// straight steps, 6 tiles.
TEST_F(PathsTest, FailedDirectPathFallsBackToANeighbour) {
    make_chunk({0, 0});
    make_chunk({1, 0}, ChunkGenerationState::READY, TILE_TYPE::WATER);
    for (const world_tile t : {world_tile{32, 0}, world_tile{32, 1}, world_tile{32, 2}, world_tile{32, 3},
                               world_tile{32, 5}}) {
        get_chunk(t)->tiles[static_cast<std::size_t>(chunk_local_index(t))] = TILE_TYPE::GRASS;
    }
    ConsoleLines lines(Log_Level::VERBOSE);
    const GoalPathResult result = find_interaction_path({28, 0}, {32, 5}, chunk_group_id{}, false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.reached, (world_tile{31, 5}));
    ASSERT_EQ(result.path.size(), 6u);
    EXPECT_EQ(result.path.front(), (world_tile{31, 5}));
    EXPECT_EQ(result.path.back(), (world_tile{28, 0}));
    EXPECT_EQ(lines.take(),
              (Lines{
                  info("hierarchical chunk route: start=(28, 0) end=(32, 5) start_chunk=(0, 0) end_chunk=(1, 0) "
                       "chunks=2"),
                  info("portal stitch: from_chunk=(0, 0) to_chunk=(1, 0) current=(28, 0) exit=(31, 3) "
                       "entry=(32, 3) local_len=4 portals=5"),
                  info("hierarchical path failed: final local segment start=(28, 0) end=(32, 5) current=(32, 3) "
                       "end_chunk=(1, 0)"),
              }));
}

}  // namespace
}  // namespace tamrik
