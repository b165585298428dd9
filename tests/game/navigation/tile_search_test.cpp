// Tile searches inside one chunk: walkability, the distance and its log
// text, a_star and the multi-goal search. Every expected path below is worked
// out from the search rules (offset order, strict improvement, heap ties),
// not taken from a run.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "engine/format.h"
#include "navigation_test_support.h"

namespace tamrik {
namespace {

using namespace navigation_testing;

class TileSearchTest : public NavigationTest {};

// ---- walkability ----

TEST_F(TileSearchTest, WalkabilityAndOriginRules) {
    make_chunk({0, 0});
    make_chunk({1, 0}, ChunkGenerationState::FINALIZING);
    water({3, 0});
    wall({4, 0});
    ASSERT_TRUE(spawn_wheat(player_id{1}, {5, 0}).ok);
    ASSERT_TRUE(spawn_bed(player_id{1}, {6, 0}).ok);

    struct Case {
        const char* what;
        world_tile tile;
        bool walkable;
        bool origin;
    };
    const Case cases[] = {
        {"free grass", {2, 0}, true, true},
        {"water", {3, 0}, false, false},
        {"grass under a wall", {4, 0}, false, true},
        {"grass under wheat", {5, 0}, true, true},
        {"grass under a bed", {6, 0}, false, true},
        {"chunk not READY", {40, 0}, false, false},
        {"chunk not loaded", {0, 40}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_traversable_generated_tile(c.tile), c.walkable);
        EXPECT_EQ(is_traversable_for_pathfinding(c.tile), c.walkable);
        EXPECT_EQ(is_valid_pathfinding_origin(c.tile), c.origin);
    }
    EXPECT_NE(get_generated_chunk_for_pathfinding({0, 0}), nullptr);
    EXPECT_EQ(get_generated_chunk_for_pathfinding({1, 0}), nullptr);
    EXPECT_EQ(get_generated_chunk_for_pathfinding({2, 0}), nullptr);
}

TEST(TileSearchGeometry, DistanceIsF32AndComponentWise) {
    // The f32 nearest sqrt(2), the cost of a diagonal step.
    EXPECT_EQ(h({0, 0}, {1, 1}), 1.41421353816986083984375f);
    EXPECT_EQ(h({0, 0}, {-1, 1}), 1.41421353816986083984375f);
    EXPECT_EQ(h({2, 7}, {5, 3}), 5.0f);
    EXPECT_EQ(h({0, 0}, {1, 0}), 1.0f);
    EXPECT_EQ(chunk_path_h({0, 0}, {3, -4}), 5.0f);
    EXPECT_EQ(world_tile_sub({5, -2}, {7, 3}), (world_tile{-2, -5}));
    EXPECT_EQ(chunk_key_add({5, -2}, {-1, 3}), (chunk_key{4, 1}));
}

TEST(TileSearchLogText, DistanceHasAtMostTwoDecimals) {
    struct Case {
        f32 value;
        const char* text;
    };
    const Case cases[] = {
        {30.413812f, "30.41"}, {3.0f, "3"},      {2.5f, "2.5"},   {1.41421353816986083984375f, "1.41"},
        {2.999f, "3"},         {0.004f, "0"},    {-0.001f, "0"},  {1.005f, "1"},  // the f32 1.005 lies below 1.005
        {12.10f, "12.1"},      {0.0f, "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(tprint("%", TwoDecimals{c.value}), c.text) << c.value;
    const world_tile goals[] = {{0, 30}, {1, 30}};
    EXPECT_EQ(tprint("%", TileList{goals}), "[(0, 30), (1, 30)]");
    EXPECT_EQ(tprint("%", TileList{}), "[]");
}

// ---- a_star ----

TEST_F(TileSearchTest, StartEqualToEndIsThatTile) {
    make_chunk({0, 0});
    const PathResult result = a_star({4, 4}, {4, 4});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, tiles({{4, 4}}));
}

// Start (5, 5) under a wall. From it: (6, 5) gets g 1, f 1 + 1 = 2, the
// smallest (the diagonals (6, 4), (6, 6) get 2.83, the rest more). From
// (6, 5) the end gets g 2, f 2 and leaves next.
TEST_F(TileSearchTest, SearchMayStartOnAnOccupiedTile) {
    make_chunk({0, 0});
    wall({5, 5});
    const PathResult result = a_star({5, 5}, {7, 5});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, tiles({{7, 5}, {6, 5}, {5, 5}}));
}

// No corner rule: (6, 6) is entered diagonally although (6, 5) and (5, 6)
// are walls; it is queued from the start with f = sqrt(2) and leaves first.
TEST_F(TileSearchTest, DiagonalStepPassesBetweenTwoBlockedTiles) {
    make_chunk({0, 0});
    walls({{6, 5}, {5, 6}});
    const PathResult result = a_star({5, 5}, {6, 6});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, tiles({{6, 6}, {5, 5}}));
}

// A wall at (6, 5) leaves two routes of cost 2 sqrt(2) to (7, 5): over
// (6, 6) and over (6, 4). The start queues, in offset order, (4, 5) f 4,
// (5, 4) f 3.24, (5, 6) f 3.24, (6, 6) f 2.83, (6, 4) f 2.83, ...: (6, 6)
// rises to the root and (6, 4), only equal, stops below it. (6, 6) is taken
// first and gives (7, 5) g 2.83; (6, 4), taken next, offers the same g, which
// is no strict improvement, so (7, 5) keeps (6, 6) as its predecessor.
TEST_F(TileSearchTest, OfTwoEqualRoutesTheFirstFoundStays) {
    make_chunk({0, 0});
    wall({6, 5});
    const PathResult result = a_star({5, 5}, {7, 5});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, tiles({{7, 5}, {6, 6}, {5, 5}}));
}

// All grass, (0, 0) to (3, 2). Deciding values, f32 (sqrt(2) = 1.41421353816986083984375):
//   g(2, 1) = 1 + sqrt(2) = 2.41421353816986083984375 lies exactly halfway
//     between two f32 values and rounds to even: 2.414213657379150390625;
//   f(2, 1) = g(2, 1) + sqrt(2) = 3.828427314758300781 (f32);
//   f(1, 0) = 1 + sqrt(8) and f(2, 2) = 2 sqrt(2) + 1 are both
//     3.8284270763397216796875, one f32 step below f(2, 1).
// So after (1, 1) the search takes (1, 0), then (2, 2), which queues (3, 2)
// with f 3.8284270763397216796875; that leaves before (2, 1), and the path
// runs over (2, 2). In f64, f(2, 1) = 3.82842712474619 would be below
// f(2, 2) = 3.8284271247461903: (2, 1) would leave first and the path would
// run over (2, 1) instead.
TEST_F(TileSearchTest, F32ArithmeticDecidesBetweenEqualRoutes) {
    make_chunk({0, 0});
    const PathResult result = a_star({0, 0}, {3, 2});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, tiles({{3, 2}, {2, 2}, {1, 1}, {0, 0}}));
}

TEST_F(TileSearchTest, ImmediateFailuresAreSilent) {
    make_chunk({0, 0});
    make_chunk({1, 0});
    make_chunk({0, 1}, ChunkGenerationState::TILES_READY);
    water({3, 3});
    wall({4, 4});
    ASSERT_TRUE(spawn_bed(player_id{1}, {4, 5}).ok);
    struct Case {
        const char* what;
        world_tile start;
        world_tile end;
    };
    const Case cases[] = {
        {"start on water", {3, 3}, {8, 8}},
        {"start in a chunk that is not READY", {3, 40}, {8, 8}},
        {"start in no chunk", {-3, 3}, {8, 8}},
        {"end under a wall", {8, 8}, {4, 4}},
        {"end under a bed", {8, 8}, {4, 5}},
        {"end on water", {8, 8}, {3, 3}},
        {"end in a chunk that is not READY", {8, 8}, {8, 40}},
        {"end in the adjacent chunk", {31, 5}, {32, 5}},
    };
    ConsoleLines lines(Log_Level::VERY_VERBOSE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PathResult result = a_star(c.start, c.end);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.path.empty());
    }
    EXPECT_TRUE(lines.take().empty());
}

// The start is walled in with the nine tiles around it; the heap runs empty
// long before the step limit.
TEST_F(TileSearchTest, WalledInStartExhaustsTheHeapSilently) {
    make_chunk({0, 0});
    for (s64 i = 3; i <= 7; ++i) walls({{i, 3}, {i, 7}});
    for (s64 i = 4; i <= 6; ++i) walls({{3, i}, {7, i}});
    ConsoleLines lines(Log_Level::VERY_VERBOSE);
    const PathResult result = a_star({5, 5}, {10, 10});
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.path.empty());
    EXPECT_TRUE(lines.take().empty());
}

// ---- the step limit ----

// Walls on rows 3, 7, 11, ..., 27 across the chunk, each with one gap,
// alternately at x = 31 and x = 0: corridors three tiles high (four for the
// last) that a walker must run in turn.
void build_serpentine(chunk_key key) {
    make_chunk(key);
    const std::array<s64, 7> rows = {3, 7, 11, 15, 19, 23, 27};
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const s64 gap = k % 2 == 0 ? CHUNK_SIDE_TILES - 1 : 0;
        for (s64 x = 0; x < CHUNK_SIDE_TILES; ++x) {
            if (x != gap) wall({key.x * CHUNK_SIDE_TILES + x, key.y * CHUNK_SIDE_TILES + rows[k]});
        }
    }
}

// Whether a walker can get from a to b inside their chunk (plain flood over
// the eight neighbours).
bool connected_in_chunk(world_tile a, world_tile b) {
    const chunk_key key = world_tile_to_chunk_key(a);
    std::set<std::pair<s64, s64>> seen{{a.x, a.y}};
    std::deque<world_tile> open{a};
    while (!open.empty()) {
        const world_tile t = open.front();
        open.pop_front();
        if (t == b) return true;
        for (s64 dy = -1; dy <= 1; ++dy) {
            for (s64 dx = -1; dx <= 1; ++dx) {
                const world_tile n{t.x + dx, t.y + dy};
                if (!(world_tile_to_chunk_key(n) == key) || !is_traversable_for_pathfinding(n)) continue;
                if (seen.insert({n.x, n.y}).second) open.push_back(n);
            }
        }
    }
    return false;
}

// The serpentine path from (0, 0) to (5, 30) has 244 tiles, but the search
// wanders each wide corridor and takes copies again (there is no closed
// set): it would need 1,094 extractions. The 1,026th is refused with
// steps = 1,025; by then the search has come back along the corridor
// y = 24..26 to x = 21, and those three tiles are the open entries. The
// distance is sqrt(5^2 + 30^2) = 30.4138...
TEST_F(TileSearchTest, MazeStopsAtTheStepLimitWithTheWarning) {
    build_serpentine({0, 0});
    ASSERT_TRUE(connected_in_chunk({0, 0}, {5, 30}));
    ConsoleLines lines(Log_Level::NORMAL);
    const PathResult result = a_star({0, 0}, {5, 30});
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.path.empty());
    EXPECT_EQ(lines.take(), std::vector<std::string>{"[Warning] [Pathfinding] A* took too long: start=(0, 0) "
                                                     "end=(5, 30) distance=30.41 steps=1025 open=3\n"});
}

// The same maze in a chunk away from the origin: the limit does not depend
// on where the chunk lies.
TEST_F(TileSearchTest, StepLimitHoldsInAnyChunk) {
    build_serpentine({-3, 2});
    ConsoleLines lines(Log_Level::NORMAL);
    const PathResult result = a_star({-96, 64}, {-91, 94});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(lines.take(), std::vector<std::string>{"[Warning] [Pathfinding] A* took too long: start=(-96, 64) "
                                                     "end=(-91, 94) distance=30.41 steps=1025 open=3\n"});
}

// ---- multi-goal ----

TEST_F(TileSearchTest, MultiGoalStartOnAGoal) {
    make_chunk({0, 0});
    const world_tile goals[] = {{9, 9}, {4, 4}};
    const GoalPathResult result = a_star_multi_goal({4, 4}, goals);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.reached, (world_tile{4, 4}));
    EXPECT_EQ(result.path, tiles({{4, 4}}));
}

TEST_F(TileSearchTest, MultiGoalDropsGoalsOutsideTheChunkOrBlocked) {
    make_chunk({0, 0});
    make_chunk({1, 0});
    wall({29, 5});
    ConsoleLines lines(Log_Level::VERY_VERBOSE);
    struct Case {
        const char* what;
        std::vector<world_tile> goals;
    };
    const Case cases[] = {
        {"one tile away across the chunk edge", {{32, 5}, {32, 6}}},
        {"the only goal holds a wall", {{29, 5}}},
        {"no goal", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GoalPathResult result = a_star_multi_goal({31, 5}, c.goals);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.path.empty());
        EXPECT_EQ(result.reached, (world_tile{0, 0}));
    }
    EXPECT_TRUE(lines.take().empty());

    // With a usable goal beside them the dropped ones play no part.
    const world_tile goals[] = {{32, 5}, {29, 5}, {28, 5}};
    const GoalPathResult result = a_star_multi_goal({31, 5}, goals);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.reached, (world_tile{28, 5}));
    EXPECT_EQ(result.path.front(), (world_tile{28, 5}));
    EXPECT_EQ(result.path.back(), (world_tile{31, 5}));
    EXPECT_EQ(result.path.size(), 4u);
}

TEST_F(TileSearchTest, MultiGoalRejectsAnInvalidOrigin) {
    make_chunk({0, 0});
    water({3, 3});
    const world_tile goals[] = {{4, 3}};
    EXPECT_FALSE(a_star_multi_goal({3, 3}, goals).ok);
}

// Goals (6, 5) and (4, 5), both one step from (5, 5) with f = 1 + 0. The
// start queues (4, 5) first (offset (-1, 0)); (6, 5), queued third with the
// same f, stays below it. (4, 5) leaves first and is reported, although the
// goal list names (6, 5) first.
TEST_F(TileSearchTest, MultiGoalReportsTheGoalThatLeavesTheHeapFirst) {
    make_chunk({0, 0});
    const world_tile goals[] = {{6, 5}, {4, 5}};
    const GoalPathResult result = a_star_multi_goal({5, 5}, goals);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.reached, (world_tile{4, 5}));
    EXPECT_EQ(result.path, tiles({{4, 5}, {5, 5}}));
}

// Nine usable goals: the first eight are kept, so the adjacent ninth is never
// considered and the nearest of the eight, (10, 5), is reached in a straight
// line (the only route of cost 5).
TEST_F(TileSearchTest, MultiGoalKeepsTheFirstEightUsableGoals) {
    make_chunk({0, 0});
    const world_tile goals[] = {{20, 5}, {21, 5}, {22, 5}, {23, 5}, {24, 5}, {25, 5}, {26, 5}, {10, 5}, {5, 6}};
    const GoalPathResult result = a_star_multi_goal({5, 5}, goals);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.reached, (world_tile{10, 5}));
    EXPECT_EQ(result.path, tiles({{10, 5}, {9, 5}, {8, 5}, {7, 5}, {6, 5}, {5, 5}}));
}

// The serpentine again, goals (0, 30) and (1, 30) in the last corridor: the
// search would need 1,105 extractions; at the limit the copies of (25, 25),
// (25, 26), (26, 24) and (26, 25) are still open. The unusable goal (a wall)
// is not listed.
TEST_F(TileSearchTest, MultiGoalStopsAtTheStepLimitWithTheWarning) {
    build_serpentine({0, 0});
    ConsoleLines lines(Log_Level::NORMAL);
    const world_tile goals[] = {{0, 30}, {5, 27}, {1, 30}};
    const GoalPathResult result = a_star_multi_goal({0, 0}, goals);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reached, (world_tile{0, 0}));
    EXPECT_EQ(lines.take(), std::vector<std::string>{"[Warning] [Pathfinding] A* (multi-goal) took too long: "
                                                     "start=(0, 0) goals=[(0, 30), (1, 30)] steps=1025 open=4\n"});
}

}  // namespace
}  // namespace tamrik
