// Behaviour trees: the builders' shapes, the release, the composites, the Walk
// node's phases on a small map, and the felling and mining strikes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "game/behaviour/behaviour.h"
#include "game/behaviour/behaviour_nodes.h"
#include "game/navigation/pathfinding.h"
#include "game/item/item_moves.h"
#include "game/stockpile/stockpiles.h"
#include "game/workshop/recipes.h"
#include "game/workshop/workshops.h"
#include "tests/game/economy/economy_test_support.h"
#include "tests/game/task/task_test_support.h"

namespace tamrik {
namespace {

using Kind = BEHAVIOUR_NODE_KIND;
using Result = BehaviourReturnType;

// Every update in this file advances by this fixed step of one 240th of a second, so tick counts
// turn into seconds by dividing by 240: 2400 ticks are ten seconds, 480 ticks are two.
constexpr f32 STEP = 1.0f / 240.0f;
// Every block, item, task and elf made here belongs to player 1, which is why the expected log
// lines read "owner=1".
constexpr player_id OWNER{1};
// 240 * 30 = 7200 ticks, thirty simulated seconds; run() stops at this cap, and the other-group
// walk ticks exactly this many times while expecting RUNNING on each one.
constexpr s64 MAX_WALK_TICKS = 240 * 30;

// Only the direct children's kinds are read, in order, so a tree's shape is compared one level at
// a time: first the root's single SEQUENCE, then that sequence's steps.
std::vector<Kind> kinds_of(const BehaviourNode* node) {
    std::vector<Kind> kinds;
    for (const BehaviourNode* child : node->children) kinds.push_back(child->type);
    return kinds;
}

// Fixture shared by every test below: on top of TaskTest's world it installs the elf work call
// sites, creates a working player for OWNER and a grouped chunk at key (0, 0), which holds the
// tiles the tests use unless a test makes a second chunk.
class BehaviourTest : public TaskTest {
protected:
    // TaskTest::SetUp comes first, so the call sites, player and chunk are built on top of the
    // base world rather than being wiped by it.
    void SetUp() override {
        TaskTest::SetUp();
        install_behaviour_elf_work_call_sites();
        player_ = make_working_player(OWNER);
        make_grouped_chunk(chunk_key{0, 0});
    }

    // The task is filled in as a local value and handed to task_add_root, and the pointer that
    // comes back is the stored root; later changes must go through that pointer, because the local
    // copy is discarded when the method returns.
    WoodCutTask* woodcut_task(world_tile location, block_id tree) {
        WoodCutTask task = make_task<WoodCutTask>(player_, location);
        task.treeid = tree;
        return task_add_root(player_->task_manager, task);
    }

    // The elf is tied to the task only by its taskid and the assigned flag, without task_assign;
    // the nodes find their task through elf->taskid, so a single node can be driven without the
    // elf's own update building a tree.
    Elf* elf_on(world_tile tile, const Task* task) {
        Elf* elf = make_task_elf(tile, OWNER);
        elf->taskid = task->id;
        elf->assigned = true;
        return elf;
    }

    // Ticks until the node finishes; the result and the ticks taken.
    std::pair<Result, s64> run(Elf* elf, BehaviourNode* node) {
        // Counting starts at 1, so the tick returned is the number of update_node calls including
        // the one that finished: a node that ends on its first call reports tick 1.
        for (s64 tick = 1; tick <= MAX_WALK_TICKS; ++tick) {
            const Result result = update_node(elf, node, STEP);
            if (result != Result::RUNNING) return {result, tick};
        }
        // Reaching the cap returns RUNNING with the cap itself, so a caller that checks only the
        // result sees that the node never finished.
        return {Result::RUNNING, MAX_WALK_TICKS};
    }

    // Chunk (1, 0), east of (0, 0), in a group of its own.
    ChunkGroup* make_neighbour_chunk_of_another_group() {
        // The elf's own group is looked up through tile (1, 1), which lies in chunk (0, 0).
        ChunkGroup* own = get_chunk_group(world_tile{1, 1});
        Chunk* chunk = make_chunk(chunk_key{1, 0});
        // The group table is indexed by the own group's id value taken modulo CHUNK_GROUP_COUNT;
        // the tests that use this helper count on that slot not being the group the elf stands in.
        ChunkGroup* other = &world_tilemap().groups[own->id.value % CHUNK_GROUP_COUNT];
        // Both the group id and the group pointer are set on the new chunk, so a lookup by either
        // one finds the other group.
        chunk->chunk_group = other->id;
        chunk->group = other;
        // The group is marked active and appended to active_groups so that the world treats it as
        // a live group, just like the first one.
        other->active = true;
        world_tilemap().active_groups.push_back(other);
        return other;
    }

    // Set in SetUp by make_working_player; every task in these tests is created through its
    // task_manager.
    Player* player_ = nullptr;
};

// ---- shapes ----

TEST_F(BehaviourTest, EveryBuilderMakesARootOverOneSequenceOfItsSteps) {
    using K = Kind;
    // In each row exactly one of the two builder pointers is set: with_flag for builders that take
    // the tool flag, without_flag for builders that take none.
    struct Case {
        const char* name;
        BehaviourNode* (*with_flag)(bool);
        BehaviourNode* (*without_flag)();
        std::vector<Kind> steps;
    };
    // steps lists what follows the optional tool prefix; hunt alone has no WALK, and haul walks
    // twice, once to the item and once to where it is dropped.
    const std::vector<Case> cases = {
        {"build", &make_buildbehaviour, nullptr, {K::WALK, K::BUILD}},
        {"craft", &make_craftbehaviour, nullptr, {K::WALK, K::SET_RECIPE, K::CRAFT}},
        {"sow", &make_sowbehaviour, nullptr, {K::WALK, K::SOW}},
        {"reap", &make_reapbehaviour, nullptr, {K::WALK, K::REAP}},
        {"gather", &make_gatherbehaviour, nullptr, {K::WALK, K::GATHER}},
        {"woodcut", &make_woodcutbehaviour, nullptr, {K::WALK, K::WOOD_CUT}},
        {"mine", &make_mineorebehaviour, nullptr, {K::WALK, K::MINE_ORE}},
        {"hunt", &make_huntbehaviour, nullptr, {K::ATTACK}},
        {"haul", nullptr, &make_haulbehaviour, {K::WALK, K::ITEM_PICKUP, K::WALK, K::ITEM_DROP}},
        {"withdraw", nullptr, &make_exchange_withdraw_behaviour, {K::WALK, K::ITEM_DROP}},
        {"eat", nullptr, &make_eatbehaviour, {K::WALK, K::EAT}},
        {"sleep", nullptr, &make_sleepbehaviour, {K::WALK, K::SLEEP}},
    };
    // Builders that take no flag are run only with tool=false, so each of those is checked once
    // and each flagged builder is checked twice.
    for (const Case& c : cases) {
        for (const bool tool : {false, true}) {
            if (c.without_flag != nullptr && tool) continue;
            SCOPED_TRACE(testing::Message() << c.name << " tool=" << tool);
            // The row's one set pointer decides which builder is called.
            BehaviourNode* root = c.with_flag ? c.with_flag(tool) : c.without_flag();
            ASSERT_EQ(root->type, Kind::ROOT);
            ASSERT_EQ(kinds_of(root), std::vector<Kind>{Kind::SEQUENCE});
            // With the flag set, the sequence gets WALK and EQUIP_TOOL in front of its own steps:
            // woodcut, for example, becomes WALK, EQUIP_TOOL, WALK, WOOD_CUT.
            std::vector<Kind> expected = tool ? std::vector<Kind>{K::WALK, K::EQUIP_TOOL} : std::vector<Kind>{};
            expected.insert(expected.end(), c.steps.begin(), c.steps.end());
            EXPECT_EQ(kinds_of(root->children[0]), expected);
            // Every new step must be unresolved, carry the default SUCCESS result and be a leaf,
            // so that the first tick of the sequence really runs it.
            for (const BehaviourNode* step : root->children[0]->children) {
                EXPECT_FALSE(step->hasresolved);
                EXPECT_EQ(step->result, Result::SUCCESS);
                EXPECT_TRUE(step->children.empty());
                // A fresh walk has no path and no target position, and its target tile is the
                // default tile, which makes its first update compute both.
                if (step->type == Kind::WALK) {
                    const auto* walk = static_cast<const WalkNode*>(step);
                    EXPECT_FALSE(walk->hascalculatedpath || walk->hastargetpos);
                    EXPECT_EQ(walk->target_tile, world_tile{});
                }
            }
            // destroy_behaviour is handed only the root and frees the whole tree beneath it.
            destroy_behaviour(root);  // ASan: every node once
        }
    }
}

TEST_F(BehaviourTest, TheRegistryHoldsNamedSequences) {
    // The size is measured relative to its value before the call, so entries already in the
    // registry do not matter.
    const s64 before = behaviour_tree_registry_size();
    BehaviourTreeEntry* entry = make_behaviour_tree();
    EXPECT_STREQ(entry->name.data(), "Behaviour Tree");
    // The new entry's root is a SEQUENCE and not a ROOT, unlike the trees that the builders above
    // return.
    EXPECT_EQ(entry->root->type, Kind::SEQUENCE);
    EXPECT_EQ(behaviour_tree_registry_size(), before + 1);
    // A reset empties the registry completely, not just the entry added here.
    reset_behaviour_tree_registry();
    EXPECT_EQ(behaviour_tree_registry_size(), 0);
}

// ---- composites ----
//
// Leaves with known answers: an empty sequence succeeds, a HaulNode fails,
// and a WoodCut node on a sturdy tree runs, taking one point per tick (so the
// tree's health counts its ticks).

TEST_F(BehaviourTest, CompositesResumeAtTheFirstUnresolvedChildAndCacheInTheParentOnly) {
    // The tree stands at (5, 5) and the elf is put at (4, 5), right beside it, so the WoodCut leaf
    // can strike without walking.
    const world_tile spot{5, 5};
    Tree* tree = place_block<Tree>(spot, OWNER);
    ASSERT_NE(tree, nullptr);
    // At 1000 health the WoodCut leaf cannot fell the tree within the two ticks of any case, so it
    // keeps answering RUNNING, and the health it loses counts the ticks it ran.
    tree->health = 1000;
    const block_id tree_id = tree->id;
    Elf* elf = elf_on(world_tile{4, 5}, woodcut_task(spot, tree_id));
    // The tree is looked up again by tile and id on each call instead of keeping the pointer from
    // place_block.
    auto health = [&] { return get_tree_from_chunk(spot, tree_id)->health; };

    // One composite, the leaf kinds under it, the result expected from each tick, how many WoodCut
    // ticks ran in total and the resolved flag expected on each child afterwards.
    struct Case {
        const char* name;
        Kind composite;
        std::vector<Kind> leaves;  // SEQUENCE = success, HAUL = failure, WOOD_CUT = running
        std::vector<Result> ticks;
        s32 strikes;  // WoodCut ticks over all ticks
        std::vector<bool> resolved;
    };
    // Traced for "sequence: second fails, cached": on the first tick the empty SEQUENCE succeeds
    // and is resolved, then HAUL fails and is resolved, so the sequence fails without reaching
    // WOOD_CUT; on the second tick it fails again from the cached result, and the tree keeps all
    // its health.
    const std::vector<Case> cases = {
        {"sequence: success then running", Kind::SEQUENCE, {Kind::SEQUENCE, Kind::WOOD_CUT},
         {Result::RUNNING, Result::RUNNING}, 2, {true, false}},
        {"sequence: second fails, cached", Kind::SEQUENCE, {Kind::SEQUENCE, Kind::HAUL, Kind::WOOD_CUT},
         {Result::FAILURE, Result::FAILURE}, 0, {true, true, false}},
        {"selector: failure then success", Kind::SELECTOR, {Kind::HAUL, Kind::SEQUENCE, Kind::WOOD_CUT},
         {Result::SUCCESS, Result::SUCCESS}, 0, {true, true, false}},
        {"selector: running after a failure", Kind::SELECTOR, {Kind::HAUL, Kind::WOOD_CUT},
         {Result::RUNNING, Result::RUNNING}, 2, {true, false}},
        {"root: only the first child", Kind::ROOT, {Kind::WOOD_CUT, Kind::WOOD_CUT},
         {Result::RUNNING, Result::RUNNING}, 2, {false, false}},
        {"root: no child", Kind::ROOT, {}, {Result::FAILURE}, 0, {}},
        {"empty sequence", Kind::SEQUENCE, {}, {Result::SUCCESS}, 0, {}},
        {"empty selector", Kind::SELECTOR, {}, {Result::FAILURE}, 0, {}},
    };
    // Each case builds a fresh composite under the same elf and tree; the tree's health carries
    // over from case to case, which is why strikes are measured as a difference.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BehaviourNode* node = make_behaviour_node(c.composite);
        // A leaf's kind is appended as a new child node, so leaves of the same kind are separate
        // nodes.
        for (const Kind leaf : c.leaves) append_behaviour_child(node, leaf);
        const s32 before = health();
        // Each listed result is checked against one update of the composite, in order.
        for (const Result expected : c.ticks) EXPECT_EQ(update_node(elf, node, STEP), expected);
        EXPECT_EQ(before - health(), c.strikes);
        std::vector<bool> resolved;
        // The resolved flags show where the composite would resume: a child marked resolved is not
        // run again on later ticks.
        for (const BehaviourNode* child : node->children) resolved.push_back(child->hasresolved);
        EXPECT_EQ(resolved, c.resolved);
        // The composite never marks itself resolved; only its parent may cache its result.
        EXPECT_FALSE(node->hasresolved);
        destroy_behaviour(node);
    }
}

TEST_F(BehaviourTest, ARootReturnsItsFirstChildsCachedResult) {
    // The child is a HAUL node, which fails whenever it runs, so getting SUCCESS back proves the
    // root read the cached result rather than running the child.
    BehaviourNode* root = make_behaviour_node(Kind::ROOT);
    BehaviourNode* child = append_behaviour_child(root, Kind::HAUL);
    child->hasresolved = true;
    child->result = Result::SUCCESS;
    // This elf has no task at all, which does not matter here because the child is never run.
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    EXPECT_EQ(update_node(elf, root, STEP), Result::SUCCESS);
    destroy_behaviour(root);
}

// ---- walking ----

TEST_F(BehaviourTest, AWalkEndsOnItsTargetWithinTheArrivalDistance) {
    // The target is a tree, so the walk aims at a tile beside it and not at the tree's own tile.
    const world_tile spot{10, 3};
    Tree* tree = place_block<Tree>(spot, OWNER);
    WoodCutTask* task = woodcut_task(spot, tree->id);
    Elf* elf = elf_on(world_tile{2, 3}, task);
    BehaviourNode* walk = make_behaviour_node(Kind::WALK);
    // The walk runs until it ends, with the tick count kept for the speed check below.
    const auto [result, ticks] = run(elf, walk);
    EXPECT_EQ(result, Result::SUCCESS);
    // The walk leaves the elf in its WALKING state; the step that follows it is what changes the
    // state.
    EXPECT_EQ(elf->state, ELF_STATE::WALKING);
    // The tree stands on its tile: the walk ends beside it.
    EXPECT_EQ(world_to_tile(elf->p), (world_tile{9, 3}));
    EXPECT_LT(distance(elf->p, tile_to_world_center(world_tile{9, 3})), WALK_ARRIVED_DISTANCE);
    // On arrival velocity, acceleration and path are all cleared, so the next step starts with the
    // elf standing still.
    EXPECT_EQ(elf->v, vec2{});
    EXPECT_EQ(elf->a, vec2{});
    EXPECT_TRUE(elf->path.empty());
    const auto* node = static_cast<const WalkNode*>(walk);
    // Both flags are reset on success, so the same walk node would compute a new path if it were
    // run again.
    EXPECT_FALSE(node->hascalculatedpath || node->hastargetpos);
    // About two tiles a second: seven tiles take a few seconds of steps.
    EXPECT_GT(ticks, 240 * 3);
    destroy_behaviour(walk);
}

// Here the elf already stands on its goal tile, so the walk must finish on the very first update.
TEST_F(BehaviourTest, AnElfOnItsGoalFinishesInTheTickThePathIsFound) {
    // A WalkTask targets its tile directly, with no block on it, so that tile itself is the goal.
    WalkTask walk_task = make_task<WalkTask>(player_, world_tile{3, 3});
    Task* task = task_add_loaded_record(player_->task_manager, walk_task);
    ASSERT_NE(task, nullptr);
    Elf* elf = elf_on(world_tile{3, 3}, task);
    // The elf is moved off its spawn position; the check below expects the target position to be
    // wherever the elf now stands, not the tile centre.
    elf->p = elf->p + vec2{3.0f, -2.0f};
    BehaviourNode* walk = make_behaviour_node(Kind::WALK);
    EXPECT_EQ(update_node(elf, walk, STEP), Result::SUCCESS);
    EXPECT_EQ(elf->target_p, elf->p);
    destroy_behaviour(walk);
}

TEST_F(BehaviourTest, TheLastTileIsDroppedBelowPointTwoAndTheEndPhaseBrakesUntilPointOne) {
    // The node is preset as if its path had already been computed, so the first update goes
    // straight into the end of the path.
    WalkTask walk_task = make_task<WalkTask>(player_, world_tile{3, 3});
    Task* task = task_add_loaded_record(player_->task_manager, walk_task);
    Elf* elf = elf_on(world_tile{3, 3}, task);
    auto* walk = static_cast<WalkNode*>(make_behaviour_node(Kind::WALK));
    walk->hastargetpos = true;
    walk->hascalculatedpath = true;
    walk->target_tile = world_tile{3, 3};
    const world_pos centre = tile_to_world_center(world_tile{3, 3});
    // The path holds only the goal tile, the last tile left to reach.
    elf->path = {world_tile{3, 3}};
    // 0.15 from the centre is below the 0.2 at which the last tile is dropped but above the 0.1 at
    // which the walk ends.
    elf->p = centre - vec2{0.15f, 0.0f};
    // The non-zero acceleration and velocity show what the end phase does to the movement.
    elf->a = vec2{40.0f, 80.0f};
    elf->v = vec2{2.0f, 0.0f};

    // On this tick the last tile is removed and the acceleration comes out as (1, 2), one fortieth
    // of (40, 80), while the position stays where it was.
    EXPECT_EQ(update_node(elf, walk, STEP), Result::RUNNING);
    EXPECT_TRUE(elf->path.empty());
    EXPECT_EQ(elf->a, (vec2{1.0f, 2.0f}));
    EXPECT_EQ(elf->p, (centre - vec2{0.15f, 0.0f}));

    // 0.15 away: the velocity is scaled by 100 dt and moves the elf.
    const f32 scale = WALK_END_VELOCITY_SCALE * STEP;
    EXPECT_EQ(update_node(elf, walk, STEP), Result::RUNNING);
    EXPECT_FLOAT_EQ(elf->v.x, 2.0f * scale);
    EXPECT_FLOAT_EQ(elf->p.x, centre.x - 0.15f + 2.0f * scale * STEP);

    // At 0.099 from the centre the elf is inside 0.1, so the next update ends the walk and zeroes
    // its velocity.
    elf->p = centre - vec2{0.099f, 0.0f};
    EXPECT_EQ(update_node(elf, walk, STEP), Result::SUCCESS);
    EXPECT_EQ(elf->v, vec2{});
    destroy_behaviour(walk);
}

TEST_F(BehaviourTest, AWallOnTheNextTileGivesANewPathInTheSameTick) {
    // The goal is ten tiles east of the elf, far enough that a path of several tiles is computed.
    WalkTask walk_task = make_task<WalkTask>(player_, world_tile{12, 4});
    Task* task = task_add_loaded_record(player_->task_manager, walk_task);
    Elf* elf = elf_on(world_tile{2, 4}, task);
    BehaviourNode* walk = make_behaviour_node(Kind::WALK);
    // The first update only computes the path and starts moving, so it must still be RUNNING.
    ASSERT_EQ(update_node(elf, walk, STEP), Result::RUNNING);
    ASSERT_FALSE(elf->path.empty());
    // The path is consumed from its back, so the next tile the elf will enter is the last element.
    const world_tile next = elf->path.back();
    // A wall is raised on exactly that tile, after the path was computed.
    ASSERT_TRUE(spawn_wall(OWNER, next).ok);
    const world_pos before = elf->p;
    // In the same update the walk notices the wall, computes a new path that avoids it and moves
    // the elf along it.
    EXPECT_EQ(update_node(elf, walk, STEP), Result::RUNNING);
    ASSERT_FALSE(elf->path.empty());
    for (const world_tile tile : elf->path) EXPECT_FALSE(tile == next);
    EXPECT_TRUE(static_cast<WalkNode*>(walk)->hascalculatedpath);
    EXPECT_FALSE(elf->p == before);  // and it moved on along the new path
    // The walk then finishes on (12, 4) itself, because a WalkTask's tile has no block on it to
    // stand beside.
    EXPECT_EQ(run(elf, walk).first, Result::SUCCESS);
    EXPECT_EQ(world_to_tile(elf->p), (world_tile{12, 4}));
    destroy_behaviour(walk);
}

TEST_F(BehaviourTest, NoPathWarnsAndMarksTheTask) {
    // The tree's eight neighbours are all walled, so no tile beside it can be reached from the
    // elf.
    const world_tile spot{10, 10};
    Tree* tree = place_block<Tree>(spot, OWNER);
    for (const world_tile wall : {world_tile{9, 9}, world_tile{10, 9}, world_tile{11, 9}, world_tile{9, 10},
                                  world_tile{11, 10}, world_tile{9, 11}, world_tile{10, 11}, world_tile{11, 11}}) {
        ASSERT_TRUE(spawn_wall(OWNER, wall).ok);
    }
    WoodCutTask* task = woodcut_task(spot, tree->id);
    Elf* elf = elf_on(world_tile{2, 3}, task);
    test::LogCapture capture;
    BehaviourNode* walk = make_behaviour_node(Kind::WALK);
    // The walk fails on its first update, when the pathfinder finds no route.
    EXPECT_EQ(update_node(elf, walk, STEP), Result::FAILURE);
    // Exactly one "walk path failed" line is logged, naming the elf, the task, its type, the start
    // tile and the tree's tile as the logical target.
    EXPECT_EQ(capture.containing("walk path failed:"),
              (std::vector<std::string>{sprint("walk path failed: elf=% task=% type=WoodCutTask start=(2, 3) "
                                               "logical_target=(10, 10)",
                                               elf->id, task->id)}));
    // The failure is also recorded on the task itself through walk_failed.
    EXPECT_TRUE(task->walk_failed);
    destroy_behaviour(walk);
}

TEST_F(BehaviourTest, AHaulWalkAdvancesItsStateAndPublishesButNotForAGoneItem) {
    // The log lies at (6, 2), in the same chunk as the elf at (2, 2).
    const ItemSpawnResult log = spawn_log(world_tile{6, 2}, 3, OWNER);
    ASSERT_TRUE(log.ok);
    // The same setup is run once with the real log and once with an item id that no stack holds.
    for (const bool item_there : {true, false}) {
        SCOPED_TRACE(item_there);
        StockpileHaulTask haul = make_task<StockpileHaulTask>(player_, world_tile{8, 8});
        // Id 987654 is given to no stack, so the haul refers to an item that no longer exists.
        haul.itemid = item_there ? log.id : item_id{987654};
        StockpileHaulTask* task = task_add_to_storage(player_->task_manager, haul);
        Elf* elf = elf_on(world_tile{2, 2}, task);
        // The journal is emptied first, so a change found afterwards can only have come from this
        // update.
        reset_committed_change_journal(&get_chunk_group(world_tile{2, 2})->committed_changes);
        BehaviourNode* walk = make_behaviour_node(Kind::WALK);
        const Result first = update_node(elf, walk, STEP);
        // The state is set to HAULING whether or not the item is there.
        EXPECT_EQ(elf->state, ELF_STATE::HAULING);
        const CommittedWorldChange* change = task_change(&get_chunk_group(world_tile{2, 2})->committed_changes, task->id);
        // With the item present the walk runs, the haul moves to GRABBING, a change for the task
        // is published and the walk heads for the item's tile; without it the walk fails, the haul
        // stays at START and nothing is published.
        if (item_there) {
            EXPECT_EQ(first, Result::RUNNING);
            EXPECT_EQ(task->haul_state, HAUL_STATE::GRABBING);
            EXPECT_NE(change, nullptr);
            EXPECT_EQ(static_cast<WalkNode*>(walk)->target_tile, (world_tile{6, 2}));
        } else {
            EXPECT_EQ(first, Result::FAILURE);
            EXPECT_EQ(task->haul_state, HAUL_STATE::START);
            EXPECT_EQ(change, nullptr);
        }
        destroy_behaviour(walk);
    }
}

TEST_F(BehaviourTest, ATargetOfAnotherGroupKeepsTheElfWaitingUntilItIsLocal) {
    // The tree is placed in chunk (1, 0), which belongs to a group other than the elf's.
    ChunkGroup* other = make_neighbour_chunk_of_another_group();
    // x = CHUNK_SIDE_TILES + 2 is the third column of the eastern chunk.
    const world_tile spot{CHUNK_SIDE_TILES + 2, 3};
    Tree* tree = place_block<Tree>(spot, OWNER);
    WoodCutTask* task = woodcut_task(spot, tree->id);
    Elf* elf = elf_on(world_tile{CHUNK_SIDE_TILES - 3, 3}, task);
    BehaviourNode* walk = make_behaviour_node(Kind::WALK);
    // For the whole thirty seconds the walk never finishes, even though the elf gets next to the
    // tree.
    for (s64 tick = 0; tick < MAX_WALK_TICKS; ++tick) ASSERT_EQ(update_node(elf, walk, STEP), Result::RUNNING);
    // The elf waits on the tile just west of the tree, the first column plus one of the eastern
    // chunk.
    EXPECT_EQ(world_to_tile(elf->p), (world_tile{CHUNK_SIDE_TILES + 1, 3}));
    // The tree counts as worker-local only when it lies in the group that holds the elf's record,
    // and it still does not.
    EXPECT_FALSE(walk_interaction_target_is_worker_local(elf, spot));
    // The main thread moves the record to the group it stands in.
    register_entity_in_group(elf->id, other);
    // Once the record is in the tree's group, the very next update finishes the walk.
    EXPECT_EQ(update_node(elf, walk, STEP), Result::SUCCESS);
    destroy_behaviour(walk);
}

TEST_F(BehaviourTest, AdjacentTilesCountOnlyInTheTilesOwnGroup) {
    // The wall at (4, 5) lies between the two tiles checked next.
    ASSERT_TRUE(spawn_wall(OWNER, world_tile{4, 5}).ok);
    // In both lookups the one walled neighbour is skipped: (5, 5) gets its east neighbour and (3,
    // 5) its west neighbour.
    EXPECT_EQ(find_worker_local_adjacent_traversable_tile(world_tile{5, 5}).tile, (world_tile{6, 5}));
    EXPECT_EQ(find_worker_local_adjacent_traversable_tile(world_tile{3, 5}).tile, (world_tile{2, 5}));  // (4,5) walled
    // The east edge's neighbour lies in a chunk that is not loaded.
    const AdjacentTile edge = find_worker_local_adjacent_traversable_tile(world_tile{CHUNK_SIDE_TILES - 1, 5});
    EXPECT_EQ(edge.tile, (world_tile{CHUNK_SIDE_TILES - 2, 5}));
    // A tile in no loaded chunk has no neighbour to give, so found is false.
    EXPECT_FALSE(find_worker_local_adjacent_traversable_tile(world_tile{-40, 5}).found);
    // A freshly made elf with no task is used to show that the locality check depends on the
    // entity index.
    Elf* stray = make_task_elf(world_tile{1, 1}, OWNER);
    EXPECT_TRUE(walk_interaction_target_is_worker_local(stray, world_tile{5, 5}));
    // Once the elf's entry is removed from the entity index, the same target no longer counts as
    // local.
    world_tilemap().entity_index.erase(stray->id);
    EXPECT_FALSE(walk_interaction_target_is_worker_local(stray, world_tile{5, 5}));
}

// ---- felling and mining ----

TEST_F(BehaviourTest, StrikeDamageTruncatesAndStaysInRange) {
    // Each row gives an ability, a multiplier and the damage expected from strike_damage.
    struct Case {
        s32 ability;
        f32 multiplier;
        s32 damage;
    };
    // Infinity and NaN check how non-finite multipliers map into the s32 range.
    const f32 inf = std::numeric_limits<f32>::infinity();
    // The rows show the rules: the product is truncated (1 x 1.5 gives 1, 2 x 1.5 gives 3), never
    // falls below 1 (0, -10 and NaN all give 1), and clamps to the s32 maximum when it overflows
    // (infinity, or 2^30 x 4 = 2^32).
    const std::vector<Case> cases = {
        {1, 1.0f, 1}, {0, 1.0f, 1},  {3, 2.0f, 6},
        {1, 1.5f, 1}, {2, 1.5f, 3},  {1, inf, std::numeric_limits<s32>::max()},
        {1, std::nanf(""), 1},       {1 << 30, 4.0f, std::numeric_limits<s32>::max()},
        {-5, 2.0f, 1},
    };
    // Each row's inputs are printed on failure so the failing row can be identified.
    for (const Case& c : cases) {
        EXPECT_EQ(strike_damage(c.ability, c.multiplier), c.damage) << c.ability << " x " << c.multiplier;
    }
}

TEST_F(BehaviourTest, ATreeFallsAfterHealthOverDamageStepsAndNamesItsProducer) {
    // Ability 1 fells the tree in 100 ticks and ability 2 in 50, one strike per tick at a damage
    // of the ability times 1.
    for (const s32 ability : {1, 2}) {
        SCOPED_TRACE(ability);
        const world_tile spot{5, 5};
        Tree* tree = place_block<Tree>(spot, OWNER);
        // The id is kept because the tree is looked up again after felling.
        const block_id id = tree->id;
        WoodCutTask* task = woodcut_task(spot, id);
        Elf* elf = elf_on(world_tile{4, 5}, task);
        elf->abilities.woodcutting = ability;
        BehaviourNode* node = make_behaviour_node(Kind::WOOD_CUT);
        const auto [result, ticks] = run(elf, node);
        EXPECT_EQ(result, Result::SUCCESS);
        // 100 / ability gives 100 and 50, the tick counts for the two abilities.
        EXPECT_EQ(ticks, 100 / ability);
        // The elf ends in WOODCUTTING, the state the strike sets.
        EXPECT_EQ(elf->state, ELF_STATE::WOODCUTTING);
        Tree* felled = get_tree_from_chunk(spot, id);
        ASSERT_NE(felled, nullptr);  // its own update turns it into logs
        // Health stops at exactly 0 rather than going negative.
        EXPECT_EQ(felled->health, 0);
        // The felling records the task's owner as the tree's economic producer, which the later
        // log production is credited to.
        EXPECT_EQ(felled->economic_producer_id, OWNER);
        destroy_behaviour(node);
        // The world is reset and the chunk remade, so the second pass places a new tree on the
        // same tile.
        reset_world_for_test();
        make_grouped_chunk(chunk_key{0, 0});
    }
}

TEST_F(BehaviourTest, AWeakTreeEndsAtZeroAndWrongKindsFail) {
    const world_tile spot{5, 5};
    Tree* tree = place_block<Tree>(spot, OWNER);
    // 2 health against damage 6 finishes in one strike, which shows the health is clamped at zero.
    tree->health = 2;
    WoodCutTask* task = woodcut_task(spot, tree->id);
    Elf* elf = elf_on(world_tile{4, 5}, task);
    elf->abilities.woodcutting = 6;
    BehaviourNode* cut = make_behaviour_node(Kind::WOOD_CUT);
    BehaviourNode* mine = make_behaviour_node(Kind::MINE_ORE);
    // One update fells the tree and succeeds at once.
    EXPECT_EQ(update_node(elf, cut, STEP), Result::SUCCESS);
    EXPECT_EQ(tree->health, 0);
    // Pointing the MINE_ORE node at the same elf shows that a node refuses a task of another kind.
    EXPECT_EQ(update_node(elf, mine, STEP), Result::FAILURE);  // a WoodCutTask
    destroy_behaviour(cut);
    destroy_behaviour(mine);
}

TEST_F(BehaviourTest, MissingBlocksWarnAndTheTreeDumpsTheOwnersTasks) {
    // No tree with id 4242 exists, so the node finds nothing at the task's tile.
    WoodCutTask* cut = woodcut_task(world_tile{5, 5}, block_id{4242});
    const task_id cut_id = cut->id;
    (void)task_add_root(player_->task_manager, make_task<SowTask>(player_, world_tile{7, 7}));
    MineOreTask mine_task = make_task<MineOreTask>(player_, world_tile{6, 6});
    // Ore id 4343 is placed nowhere either, for the mining half of the test.
    mine_task.oreid = block_id{4343};
    const task_id mine_id = task_add_root(player_->task_manager, mine_task)->id;
    Elf* elf = elf_on(world_tile{4, 5}, get_task(cut_id));

    // The scope restores the context when it ends, so raising the log level here does not leak
    // into later tests.
    Context_Scope scope;
    // At VERBOSE level the dump of the owner's tasks is logged along with the failure line.
    context().log_level = Log_Level::VERBOSE;
    test::LogCapture capture;
    BehaviourNode* node = make_behaviour_node(Kind::WOOD_CUT);
    EXPECT_EQ(update_node(elf, node, STEP), Result::FAILURE);
    // The failure line is followed by one context line for each of the owner's three tasks, in the
    // order the dump walks them; the sow task has the id right after the woodcut task's.
    EXPECT_EQ(capture.containing("woodcut failed"),
              (std::vector<std::string>{
                  sprint("woodcut failed: missing tree task=% tree=4242 location=(5, 5) elf=%", cut_id, elf->id),
                  sprint("woodcut failed context task id=% type=SowTask state=QUEUED owner=1 location=(7, 7)",
                         task_id{cut_id.value + 1}),
                  sprint("woodcut failed context task id=% type=WoodCutTask state=QUEUED owner=1 location=(5, 5)",
                         cut_id),
                  sprint("woodcut failed context task id=% type=MineOreTask state=QUEUED owner=1 location=(6, 6)",
                         mine_id),
              }));
    // The failed strike leaves the elf IDLE.
    EXPECT_EQ(elf->state, ELF_STATE::IDLE);

    // The same elf is pointed at the mining task with no other change.
    elf->taskid = mine_id;
    BehaviourNode* mine = make_behaviour_node(Kind::MINE_ORE);
    EXPECT_EQ(update_node(elf, mine, STEP), Result::FAILURE);
    // Mining logs its own failure line with the ore id and the tile.
    EXPECT_TRUE(capture.contains(sprint("mine failed: missing ore task=% ore=4343 location=(6, 6) elf=%", mine_id,
                                        elf->id)));
    // Only the three lines from the woodcut failure contain "context", so the mining failure adds
    // no dump of its own.
    EXPECT_EQ(capture.count("context"), 3);
    destroy_behaviour(node);
    destroy_behaviour(mine);
}

TEST_F(BehaviourTest, AnUnreachableTreeFailsTheWalkAndTheTaskWaitsForItsRetry) {
    const world_tile spot{10, 10};
    Tree* tree = place_block<Tree>(spot, OWNER);
    // The same ring of eight walls, this time driven through the elf's full update rather than a
    // single node.
    for (const world_tile wall : {world_tile{9, 9}, world_tile{10, 9}, world_tile{11, 9}, world_tile{9, 10},
                                  world_tile{11, 10}, world_tile{9, 11}, world_tile{10, 11}, world_tile{11, 11}}) {
        ASSERT_TRUE(spawn_wall(OWNER, wall).ok);
    }
    WoodCutTask* task = woodcut_task(spot, tree->id);
    const task_id id = task->id;
    // The elf starts without a task; task_assign binds it the regular way.
    Elf* elf = make_task_elf(world_tile{2, 3}, OWNER);
    ASSERT_TRUE(task_assign(task, elf));
    // The first update only builds the behaviour tree; the walk has not yet tried to find a path.
    update(elf, STEP);  // starts: the tree is built
    ASSERT_NE(elf->behaviour, nullptr);
    test::LogCapture capture;
    // The second update runs the walk, which fails to find a path.
    update(elf, STEP);  // the walk finds no path
    EXPECT_TRUE(capture.contains("walk path failed:"));
    // The failure releases the tree and clears the elf's task id.
    EXPECT_EQ(elf->behaviour, nullptr);
    EXPECT_EQ(elf->taskid, task_id{});
    const Task* waiting = get_task(id);
    ASSERT_NE(waiting, nullptr);
    // The task is not dropped: it is queued again for another attempt.
    EXPECT_EQ(waiting->state, TASK_STATE::QUEUED);
    // The retry is pending up to the walk retry delay after now and no longer after it, checked
    // one second on each side.
    const f64 now = test_task_now();
    EXPECT_TRUE(task_elf_retry_pending(waiting, elf->id, now + TASK_WALK_RETRY_DELAY_SECONDS - 1.0));
    EXPECT_FALSE(task_elf_retry_pending(waiting, elf->id, now + TASK_WALK_RETRY_DELAY_SECONDS + 1.0));
}

TEST_F(BehaviourTest, AWorldResetFreesTheTreesElvesHold) {
    // Three elves each get their own haul tree, so the release must free three separate trees.
    for (int i = 0; i < 3; ++i) {
        Elf* elf = make_task_elf(world_tile{2 + i, 3}, OWNER);
        elf->behaviour = make_haulbehaviour();
    }
    release_every_elf_tree();  // ASan: each tree freed once, none leaked
    // Every elf in the group's storage must end with no tree.
    for (Elf& elf : get_chunk_group(world_tile{2, 3})->entities._elf) EXPECT_EQ(elf.behaviour, nullptr);
}

TEST_F(BehaviourTest, AHeldTreeIsFreedBeforeTheNextStart) {
    // A task cancelled by the main thread leaves its tree on the elf; the
    // elf's next start frees it (ASan: no leak, no double free).
    WoodCutTask* first = woodcut_task(world_tile{5, 5}, block_id{77});
    Elf* elf = make_task_elf(world_tile{4, 5}, OWNER);
    ASSERT_TRUE(task_assign(first, elf));
    // This update starts the task and builds its tree.
    update(elf, STEP);
    ASSERT_NE(elf->behaviour, nullptr);
    // Cancelling makes the elf IDLE but leaves its tree in place.
    task_cancel(first, "cancelled", elf->id);
    ASSERT_EQ(elf->state, ELF_STATE::IDLE);
    ASSERT_NE(elf->behaviour, nullptr);
    // A second task is assigned while the elf still holds the first one's tree.
    WoodCutTask* second = woodcut_task(world_tile{6, 6}, block_id{78});
    ASSERT_TRUE(task_assign(second, elf));
    // The start of the second task frees the held tree before building the new one.
    update(elf, STEP);
    ASSERT_NE(elf->behaviour, nullptr);
    // And an elf whose task is gone frees what it holds at its next update.
    task_cancel(second, "cancelled", elf->id);
    update(elf, STEP);
    EXPECT_EQ(elf->behaviour, nullptr);
}

// ---- work ----

// Steps until f32 progress at `rate` per second reaches 1.
s64 steps_to_finish(f32 rate) {
    // Progress is summed in f32, step by step, so the count matches a node that adds rate * STEP
    // each update: rate 0.5 needs about 480 steps, rate 1 about 240.
    f32 progress = 0.0f;
    s64 steps = 0;
    // The loop stops at the first sum that reaches 1, so any overshoot past 1 is included in the
    // count.
    while (progress < 1.0f) {
        progress += rate * STEP;
        ++steps;
    }
    return steps;
}

// Counts the group's journal entries that match the kind, the operation and the id all together.
s64 count_changes(const ChunkGroup* group, CommittedWorldObjectKind kind, CommittedWorldOperation op, u64 id) {
    s64 n = 0;
    for (const CommittedWorldChange& change : group->committed_changes.changes) {
        if (change.kind == kind && change.operation == op && change.id == id) ++n;
    }
    return n;
}

TEST_F(BehaviourTest, AConstructionEndsAfterTheStepsItsRateGivesAndAWorkshopEndsIdle) {
    // Four passes: abilities 1 and 2, each for a plain wall and for a workshop.
    for (const s32 ability : {1, 2}) {
        for (const bool workshop : {false, true}) {
            SCOPED_TRACE(testing::Message() << "ability " << ability << " workshop " << workshop);
            const world_tile spot{6, 6};
            block_id id{};
            if (workshop) {
                // The workshop is put back under construction with no workshop state, so the build
                // node has something to finish.
                const BlockSpawnResult placed = spawn_workshop(OWNER, spot, WORKSHOP_TYPE::WOODWORK);
                ASSERT_TRUE(placed.ok);
                id = placed.id;
                Workshop* w = get_workshop_globally_raw(id);
                w->state |= BLOCK_STATE::BUILDING;
                w->workshopstate = WORKSHOP_STATE::NONE;
            } else {
                // A wall placed this way is left under construction for the build node.
                id = place_block<Wall>(spot, OWNER)->id;
            }
            BuildTask build = make_task<BuildTask>(player_, spot);
            build.blockid = id;
            Elf* elf = elf_on(world_tile{5, 6}, task_add_root(player_->task_manager, build));
            // The building ability sets the rate: ability times 0.1 progress per second.
            elf->abilities.building = ability;
            BehaviourNode* node = make_behaviour_node(Kind::BUILD);
            const auto [result, ticks] = run(elf, node);
            EXPECT_EQ(result, Result::SUCCESS);
            // At ability 1 the rate is 0.1 a second, ten seconds, about 2400 ticks; at ability 2
            // about 1200 ticks.
            EXPECT_EQ(ticks, steps_to_finish(static_cast<f32>(ability) * 0.1f));
            // f32 summing can be a tick off, so a margin of 2 around 2400 / ability is allowed.
            EXPECT_NEAR(static_cast<f64>(ticks), 2400.0 / ability, 2.0);
            Block* block = get_block_from_chunk(spot, id);
            ASSERT_NE(block, nullptr);
            // Progress ends at exactly 1.0 even though the sum can pass it, and the BUILDING flag
            // is gone.
            EXPECT_EQ(block->build_progress, 1.0f);
            EXPECT_FALSE(has_flag(block->state, BLOCK_STATE::BUILDING));
            EXPECT_EQ(elf->state, ELF_STATE::BUILDING);
            if (workshop) {
                // A finished workshop becomes IDLE, ready to take orders.
                EXPECT_EQ(static_cast<Workshop*>(block)->workshopstate, WORKSHOP_STATE::IDLE);
            }
            // Published at every running step, not at the finishing one.
            EXPECT_EQ(block->revision, static_cast<u64>(ticks));
            destroy_behaviour(node);
            reset_world_for_test();
            make_grouped_chunk(chunk_key{0, 0});
        }
    }
}

TEST_F(BehaviourTest, SowingTakesTwoSecondsAndASownFieldCannotBeSownAgain) {
    // The field is freshly placed, so it is still under construction and can be sown.
    const world_tile spot{6, 6};
    Wheat* wheat = place_block<Wheat>(spot, OWNER);
    SowTask sow = make_task<SowTask>(player_, spot);
    sow.wheatid = wheat->id;
    Elf* elf = elf_on(world_tile{5, 6}, task_add_root(player_->task_manager, sow));
    BehaviourNode* node = make_behaviour_node(Kind::SOW);
    const auto [result, ticks] = run(elf, node);
    EXPECT_EQ(result, Result::SUCCESS);
    // Sowing progresses at 0.5 a second, so it finishes after two seconds, about 480 steps.
    EXPECT_EQ(ticks, steps_to_finish(0.5f));
    // Sowing starts the wheat GROWING and clears its BUILDING flag.
    EXPECT_EQ(wheat->wheatstate, WHEAT_STATE::GROWING);
    EXPECT_FALSE(has_flag(wheat->state, BLOCK_STATE::BUILDING));
    EXPECT_EQ(elf->state, ELF_STATE::SOWING);
    // Once sown, the same node fails on the next update because the field can no longer be sown.
    EXPECT_EQ(update_node(elf, node, STEP), Result::FAILURE);
    destroy_behaviour(node);
}

TEST_F(BehaviourTest, ReapingAGrownFieldSpawnsWheatRecordsOneHarvestAndDestroysIt) {
    const world_tile spot{6, 6};
    Wheat* wheat = place_block<Wheat>(spot, OWNER);
    const block_id id = wheat->id;
    // The field is made finished and growing, so the first reap meets wheat that is not ripe.
    wheat->state &= ~BLOCK_STATE::BUILDING;
    wheat->wheatstate = WHEAT_STATE::GROWING;
    ReapTask reap = make_task<ReapTask>(player_, spot);
    reap.wheatid = id;
    Elf* elf = elf_on(world_tile{5, 6}, task_add_root(player_->task_manager, reap));
    ChunkGroup* group = get_chunk_group(spot);
    BehaviourNode* node = make_behaviour_node(Kind::REAP);
    // A growing field cannot be reaped: no event is recorded and no item stack is pooled.
    EXPECT_EQ(update_node(elf, node, STEP), Result::FAILURE);  // still growing
    EXPECT_TRUE(group->economic_events.events.empty());
    EXPECT_EQ(pooled_stack_count(), 0);

    // Only a GROWN field can be reaped.
    wheat->wheatstate = WHEAT_STATE::GROWN;
    // The live-block count is read before the reap so the drop of one can be checked.
    const s64 live_blocks = chunk_live_block_count(get_chunk(spot));
    EXPECT_EQ(update_node(elf, node, STEP), Result::SUCCESS);
    EXPECT_EQ(elf->state, ELF_STATE::REAPING);
    // The chunk's live-block count follows the reaped wheat.
    EXPECT_EQ(chunk_live_block_count(get_chunk(spot)), live_blocks - 1);
    // A single HARVEST event names the owner as producer and the field as source, with one line of
    // 16 wheat.
    ASSERT_EQ(group->economic_events.events.size(), 1u);
    const EconomicProductionEvent& event = group->economic_events.events.front();
    EXPECT_EQ(event.kind, ECONOMIC_PRODUCTION_KIND::HARVEST);
    EXPECT_EQ(event.producer_id, OWNER);
    EXPECT_EQ(event.source_id, id.value);
    ASSERT_EQ(event.line_count, 1);
    EXPECT_EQ(event.lines[0].item_type, &type::ItemWheat);
    EXPECT_EQ(event.lines[0].quantity, 16);
    // The wheat block is gone from the chunk, and exactly one DESTROY change for its id is in the
    // journal.
    EXPECT_EQ(get_wheat_from_chunk(spot, id), nullptr);
    EXPECT_EQ(count_changes(group, CommittedWorldObjectKind::BLOCK, CommittedWorldOperation::DESTROY, id.value), 1);
    // The 16 wheat come out as a single pooled stack on the field's own tile.
    ASSERT_EQ(pooled_stack_count(), 1);
    const ItemStack& stack = group->item_pool.stacks.front();
    EXPECT_EQ(stack.item_type, &type::ItemWheat);
    EXPECT_EQ(stack.count, 16);
    EXPECT_EQ(get_item_pos(stack.id), spot);
    destroy_behaviour(node);
}

TEST_F(BehaviourTest, GatheringPicksSixteenBerriesAndAFailedSpawnLeavesTheBushGrown) {
    const world_tile spot{6, 6};
    Bush* bush = place_block<Bush>(spot, OWNER);
    const block_id id = bush->id;
    // The bush is set straight to GROWN so it can be picked.
    bush->bushstate = BUSH_STATE::GROWN;
    GatherTask gather = make_task<GatherTask>(player_, spot);
    gather.bushid = id;
    Elf* elf = elf_on(world_tile{5, 6}, task_add_root(player_->task_manager, gather));
    ChunkGroup* group = get_chunk_group(spot);
    BehaviourNode* node = make_behaviour_node(Kind::GATHER);

    // A stack of berries on the tile that cannot take sixteen more.
    const ItemSpawnResult full = spawn_berry(spot, std::numeric_limits<s64>::max() - 4, OWNER);
    ASSERT_TRUE(full.ok);
    // The berries cannot be placed, so the whole pick fails, the bush stays GROWN and no event is
    // recorded.
    EXPECT_EQ(update_node(elf, node, STEP), Result::FAILURE);
    EXPECT_EQ(bush->bushstate, BUSH_STATE::GROWN);
    EXPECT_TRUE(group->economic_events.events.empty());

    ItemStack* blocking = get_item(full.id);
    // With the stack down to 1 berry, the 16 picked ones merge into it.
    blocking->count = 1;
    EXPECT_EQ(update_node(elf, node, STEP), Result::SUCCESS);
    EXPECT_EQ(elf->state, ELF_STATE::GATHERING);
    // Picking moves the bush back to IDLE.
    EXPECT_EQ(bush->bushstate, BUSH_STATE::IDLE);
    // 1 + 16 = 17 berries in the same stack.
    EXPECT_EQ(get_item(full.id)->count, 17);
    ASSERT_EQ(group->economic_events.events.size(), 1u);
    EXPECT_EQ(group->economic_events.events.front().kind, ECONOMIC_PRODUCTION_KIND::GATHER);
    EXPECT_EQ(group->economic_events.events.front().lines[0].item_type, &type::Berry);
    // An IDLE bush cannot be picked, so a second pick fails.
    EXPECT_EQ(update_node(elf, node, STEP), Result::FAILURE);  // no longer grown
    destroy_behaviour(node);
}

class CraftNodeTest : public BehaviourTest {
protected:
    // Each test starts with the default recipes, a WOODWORK workshop at (8, 8) with one bed order
    // in progress, an elf beside it on its CraftTask, and 20 logs held in the workshop.
    void SetUp() override {
        BehaviourTest::SetUp();
        // The recipe table is emptied before the default recipes are loaded, so no recipe is added
        // twice.
        clear_recipes();
        for (const RecipeDefinition& d : make_default_recipe_file().recipes) add_recipe_definition(d);
        const BlockSpawnResult placed = spawn_workshop(OWNER, spot_, WORKSHOP_TYPE::WOODWORK);
        ASSERT_TRUE(placed.ok);
        workshop_id_ = placed.id;
        // The workshop is set IDLE, the state from which SET_RECIPE may start a craft.
        workshop()->workshopstate = WORKSHOP_STATE::IDLE;
        const CraftOrder order = in_progress_craft_order(&type::ItemBed, 1);
        workshop()->orders.push_back(order);
        CraftTask craft = make_task<CraftTask>(player_, spot_);
        craft.workshopid = workshop_id_;
        craft.craftorderid = order.id;
        craft.item_type = &type::ItemBed;
        elf_ = elf_on(world_tile{7, 6}, task_add_root(player_->task_manager, craft));
        // The logs are created owned by the workshop at its tile, so they count as its inputs.
        ItemStack logs = create_item_stack(&type::Log, 20, item_id{}, OWNER);
        const ItemSpawnResult held = attach_item_stack_mutation(&logs, item_owner_workshop(workshop_id_), spot_, 0, true);
        ASSERT_TRUE(held.ok);
        logs_ = held.id;
    }
    void TearDown() override {
        // Recipes are cleared before the base teardown, leaving an empty table for the next test.
        clear_recipes();
        BehaviourTest::TearDown();
    }
    Workshop* workshop() { return get_workshop_globally_raw(workshop_id_); }
    // These are the four neighbours of (8, 8), the tiles where an output can be placed.
    void wall_the_output_tiles() {
        for (const world_tile t : {world_tile{9, 8}, world_tile{7, 8}, world_tile{8, 9}, world_tile{8, 7}}) {
            ASSERT_TRUE(spawn_wall(OWNER, t).ok);
        }
    }

    const world_tile spot_{8, 8};
    block_id workshop_id_{};
    item_id logs_{};
    Elf* elf_ = nullptr;
};

TEST_F(CraftNodeTest, AFullCycleConsumesCraftsForOneSecondAndPlacesTheOutput) {
    BehaviourNode* set = make_behaviour_node(Kind::SET_RECIPE);
    BehaviourNode* craft = make_behaviour_node(Kind::CRAFT);
    // The state is set to WALKING beforehand to show that SET_RECIPE leaves it alone.
    elf_->state = ELF_STATE::WALKING;
    EXPECT_EQ(update_node(elf_, set, STEP), Result::SUCCESS);
    EXPECT_EQ(elf_->state, ELF_STATE::WALKING);  // left as the walk left it
    // SET_RECIPE starts the craft and takes the inputs: 20 logs drop to 4, so a bed uses 16.
    EXPECT_EQ(workshop()->workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_EQ(get_item(logs_)->count, 4);
    // The revision is read after SET_RECIPE so that only the craft's own publishes are counted.
    const u64 revision = workshop()->revision;
    const auto [result, ticks] = run(elf_, craft);
    EXPECT_EQ(result, Result::SUCCESS);
    // Crafting progresses at one unit a second, about 240 steps.
    EXPECT_EQ(ticks, steps_to_finish(1.0f));
    EXPECT_EQ(elf_->state, ELF_STATE::CRAFTING);
    // After the output is placed the workshop goes back to IDLE.
    EXPECT_EQ(workshop()->workshopstate, WORKSHOP_STATE::IDLE);
    // Published at every craft step, the finishing one included (the finish
    // of the order's cycle records its own).
    EXPECT_GE(workshop()->revision - revision, static_cast<u64>(ticks));
    bool bed_out = false;
    for (const ItemStack& stack : get_chunk_group(spot_)->item_pool.stacks) {
        // The bed is found on (9, 8), east of the workshop.
        if (stack.item_type == &type::ItemBed && get_item_pos(stack.id) == world_tile{9, 8}) bed_out = true;
    }
    EXPECT_TRUE(bed_out);
    destroy_behaviour(set);
    destroy_behaviour(craft);
}

TEST_F(CraftNodeTest, NoOutputTileFailsSetRecipeBeforeAnyInputIsTaken) {
    // With all four neighbours walled there is nowhere to put a bed.
    wall_the_output_tiles();
    BehaviourNode* set = make_behaviour_node(Kind::SET_RECIPE);
    // SET_RECIPE fails before touching the inputs: all 20 logs are still there and the workshop
    // stays IDLE, although has_active_recipe is true.
    EXPECT_EQ(update_node(elf_, set, STEP), Result::FAILURE);
    EXPECT_EQ(get_item(logs_)->count, 20);
    EXPECT_TRUE(workshop()->has_active_recipe);
    EXPECT_EQ(workshop()->workshopstate, WORKSHOP_STATE::IDLE);
    destroy_behaviour(set);
}

TEST_F(CraftNodeTest, ACraftWhoseOutputCannotBePlacedGivesTheInputsBack) {
    BehaviourNode* set = make_behaviour_node(Kind::SET_RECIPE);
    BehaviourNode* craft = make_behaviour_node(Kind::CRAFT);
    ASSERT_EQ(update_node(elf_, set, STEP), Result::SUCCESS);
    // The walls go up after the inputs were taken, so it is the craft itself that finds no output
    // tile.
    wall_the_output_tiles();
    EXPECT_EQ(run(elf_, craft).first, Result::FAILURE);
    s64 logs = 0;
    // Log stacks are summed over the workshop's slots, skipping destroyed ones, to show all 20
    // came back.
    for (const ItemSlot& slot : workshop()->item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (stack != nullptr && stack->item_type == &type::Log && !has_flag(stack->state, ITEM_STATE::DESTROYED)) {
            logs += stack->count;
        }
    }
    EXPECT_EQ(logs, 20);
    destroy_behaviour(set);
    destroy_behaviour(craft);
}

TEST_F(CraftNodeTest, WrongKindsAndStatesFailAtOnce) {
    BehaviourNode* craft = make_behaviour_node(Kind::CRAFT);
    // CRAFT fails when the workshop is not crafting yet, and its progress stays 0.
    EXPECT_EQ(update_node(elf_, craft, STEP), Result::FAILURE);  // not crafting yet
    EXPECT_EQ(workshop()->craft_progress, 0.0f);
    // Each work node fails at once when the elf's task is a CraftTask.
    for (const Kind kind : {Kind::BUILD, Kind::SOW, Kind::REAP, Kind::GATHER, Kind::WOOD_CUT, Kind::MINE_ORE}) {
        BehaviourNode* node = make_behaviour_node(kind);
        EXPECT_EQ(update_node(elf_, node, STEP), Result::FAILURE);
        destroy_behaviour(node);
    }
    destroy_behaviour(craft);
}

// ---- tools and items ----

class ItemNodeTest : public BehaviourTest {
protected:
    // A stack of the owner carried by the elf, reserved as a haul leaves it.
    item_id carried_logs(Elf* elf, s64 count) {
        // Spawned away from the tiles the tests use, so it merges into nothing.
        const ItemSpawnResult spawned = spawn_log(world_tile{0, CHUNK_SIDE_TILES - 1}, count, OWNER);
        // The stack is spawned at column 0 of the last row and then passed to the elf, keeping its
        // position.
        EXPECT_TRUE(spawned.ok);
        EXPECT_TRUE(transfer_item_between_owners(spawned.id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
        // RESERVED is set just as a haul's carried stack would have it.
        get_item(spawned.id)->state |= ITEM_STATE::RESERVED;
        return spawned.id;
    }

    item_id claimed_axe(world_tile tile) {
        const ItemSpawnResult axe = spawn_axe(OWNER, tile);
        EXPECT_TRUE(axe.ok);
        // The axe is marked RESERVED as a claim on it, and EQUIP_TOOL later clears that mark.
        get_item(axe.id)->state |= ITEM_STATE::RESERVED;
        return axe.id;
    }

    WoodCutTask* woodcut_with_tool(world_tile location, block_id tree, item_id tool, TOOL_ACTION action) {
        WoodCutTask task = make_task<WoodCutTask>(player_, location);
        task.treeid = tree;
        task.claimed_tool_id = tool;
        // The tool action is set separately from the tool itself, so a test can ask an axe for an
        // action it does not have.
        task.tool.action = action;
        return task_add_root(player_->task_manager, task);
    }
};

TEST_F(ItemNodeTest, EquipToolTakesTheClaimedAxeAndAFelledTreeThenTakesHalfTheSteps) {
    const world_tile spot{5, 5};
    Tree* tree = place_block<Tree>(spot, OWNER);
    const block_id tree_id = tree->id;
    const item_id axe = claimed_axe(world_tile{4, 5});
    WoodCutTask* task = woodcut_with_tool(spot, tree_id, axe, TOOL_ACTION::WOODCUTTING);
    Elf* elf = elf_on(world_tile{4, 5}, task);
    BehaviourNode* equip = make_behaviour_node(Kind::EQUIP_TOOL);
    // Equipping moves the claimed axe into the elf's hands, clears the claim on the task, removes
    // RESERVED and makes the elf its owner.
    EXPECT_EQ(update_node(elf, equip, STEP), Result::SUCCESS);
    EXPECT_EQ(elf->equipped_tool_id, axe);
    EXPECT_EQ(task->claimed_tool_id, item_id{});
    EXPECT_FALSE(has_flag(get_item(axe)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(get_item_owner(axe)->key, elf->id.value);
    EXPECT_EQ(elf->state, ELF_STATE::IDLE);  // untouched

    // The claimed stack is the one already in hand: it stays equipped.
    task->claimed_tool_id = axe;
    get_item(axe)->state |= ITEM_STATE::RESERVED;
    EXPECT_EQ(update_node(elf, equip, STEP), Result::SUCCESS);
    EXPECT_EQ(elf->equipped_tool_id, axe);
    EXPECT_EQ(get_item_owner(axe)->key, elf->id.value);

    BehaviourNode* cut = make_behaviour_node(Kind::WOOD_CUT);
    // With the axe the tree falls in 50 ticks instead of 100, half the strikes.
    const auto [result, ticks] = run(elf, cut);
    EXPECT_EQ(result, Result::SUCCESS);
    EXPECT_EQ(ticks, 50);
    destroy_behaviour(equip);
    destroy_behaviour(cut);
}

TEST_F(ItemNodeTest, AToolWithoutTheCapabilityStaysWhereItIsReserved) {
    const item_id axe = claimed_axe(world_tile{4, 5});
    // MINING is asked of an axe; the tree id 9 is never looked at, because equipping fails first.
    WoodCutTask* task = woodcut_with_tool(world_tile{5, 5}, block_id{9}, axe, TOOL_ACTION::MINING);
    Elf* elf = elf_on(world_tile{4, 5}, task);
    BehaviourNode* equip = make_behaviour_node(Kind::EQUIP_TOOL);
    // Nothing is taken: the elf stays empty-handed, and the axe stays RESERVED and owned by the
    // chunk group.
    EXPECT_EQ(update_node(elf, equip, STEP), Result::FAILURE);
    EXPECT_EQ(elf->equipped_tool_id, item_id{});
    EXPECT_TRUE(has_flag(get_item(axe)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(get_item_owner(axe)->kind, OWNER_KIND::CHUNK_GROUP);
    destroy_behaviour(equip);
}

TEST_F(ItemNodeTest, APickupNeedsFreeHandsAndALiveStack) {
    const ItemSpawnResult log = spawn_log(world_tile{4, 5}, 3, OWNER);
    StockpileHaulTask haul = make_task<StockpileHaulTask>(player_, world_tile{9, 9});
    haul.itemid = log.id;
    StockpileHaulTask* task = task_add_to_storage(player_->task_manager, haul);
    Elf* elf = elf_on(world_tile{4, 5}, task);
    // The elf already carries one log, so its hands are full.
    const item_id cargo = carried_logs(elf, 1);
    BehaviourNode* pickup = make_behaviour_node(Kind::ITEM_PICKUP);
    // With full hands the pickup fails and the log stays with the chunk group, yet the elf's state
    // is HAULING.
    EXPECT_EQ(update_node(elf, pickup, STEP), Result::FAILURE);
    EXPECT_EQ(get_item_owner(log.id)->kind, OWNER_KIND::CHUNK_GROUP);
    EXPECT_EQ(elf->state, ELF_STATE::HAULING);

    // Once the carried log is put down on the world, the same pickup succeeds.
    ASSERT_TRUE(drop_entity_item_to_world(cargo, world_tile{3, 5}));
    EXPECT_EQ(update_node(elf, pickup, STEP), Result::SUCCESS);
    EXPECT_EQ(get_item_owner(log.id)->key, elf->id.value);

    test::LogCapture capture;
    // Stack 5555 exists nowhere, so the pickup fails and logs the missing stack.
    task->itemid = item_id{5555};
    EXPECT_EQ(update_node(elf, pickup, STEP), Result::FAILURE);
    EXPECT_EQ(capture.containing("haul.pickup"),
              std::vector<std::string>{
                  sprint("haul.pickup failed: missing stack task=% stack=5555 type=StockpileHaulTask", task->id)});
    destroy_behaviour(pickup);
}

TEST_F(ItemNodeTest, ABuildSiteTakesWhatItNeedsAndTheRestStaysCarried) {
    const world_tile site{6, 5};
    Wall* wall = place_block<Wall>(site, OWNER);
    // The site needs 3 logs, and the elf carries 5.
    wall->needed_materials[0] = NeededMaterial{&type::Log, 3};
    const block_id wall_id = wall->id;
    BuildsiteHaulTask haul = make_task<BuildsiteHaulTask>(player_, site);
    haul.blockid = wall_id;
    BuildsiteHaulTask* task = task_add_to_storage(player_->task_manager, haul);
    Elf* elf = elf_on(world_tile{5, 5}, task);
    task->itemid = carried_logs(elf, 5);
    BehaviourNode* drop = make_behaviour_node(Kind::ITEM_DROP);
    // The site takes 3 and its need drops to 0; the 2 left stay carried and reserved under the
    // task's item id.
    EXPECT_EQ(update_node(elf, drop, STEP), Result::SUCCESS);
    const ItemStack* rest = get_item(task->itemid);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->count, 2);
    EXPECT_TRUE(has_flag(rest->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(get_block_from_chunk(site, wall_id)->needed_materials[0].amount, 0);

    // A stack the site uses up is gone.
    get_block_from_chunk(site, wall_id)->needed_materials[0] = NeededMaterial{&type::Log, 2};
    EXPECT_EQ(update_node(elf, drop, STEP), Result::SUCCESS);
    // The used stack's record is read with get_item_raw: count 0, DESTROYED, and no longer
    // RESERVED.
    const ItemStack* used = get_item_raw(task->itemid);
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->count, 0);
    EXPECT_TRUE(has_flag(used->state, ITEM_STATE::DESTROYED));
    EXPECT_FALSE(has_flag(used->state, ITEM_STATE::RESERVED));
    destroy_behaviour(drop);
}

TEST_F(ItemNodeTest, DropFailuresLogTheirLines) {
    // The elf carries both berries and logs, so each case can pick a stack of the wrong type or
    // the right one.
    Elf* elf = make_task_elf(world_tile{5, 5}, OWNER);
    const ItemSpawnResult berries = spawn_berry(world_tile{5, 5}, 2, OWNER);
    ASSERT_TRUE(transfer_item_between_owners(berries.id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    const item_id logs = carried_logs(elf, 2);
    const BlockSpawnResult shop = spawn_workshop(OWNER, world_tile{6, 6}, WORKSHOP_TYPE::WOODWORK);
    ASSERT_TRUE(shop.ok);

    StockpileHaulTask stock = make_task<StockpileHaulTask>(player_, world_tile{9, 9});
    stock.itemid = berries.id;
    // Stockpile 77 is created nowhere.
    stock.stockpileid = stockpile_id{77};
    const task_id stock_id = task_add_to_storage(player_->task_manager, stock)->id;
    StockpileHaulTask stock_logs = make_task<StockpileHaulTask>(player_, world_tile{9, 9});
    stock_logs.itemid = logs;
    stock_logs.stockpileid = stockpile_id{77};
    const task_id stock_logs_id = task_add_to_storage(player_->task_manager, stock_logs)->id;
    BuildsiteHaulTask site = make_task<BuildsiteHaulTask>(player_, world_tile{7, 7});
    site.itemid = logs;
    // Block 4040 is placed nowhere.
    site.blockid = block_id{4040};
    const task_id site_id = task_add_to_storage(player_->task_manager, site)->id;
    BuildsiteHaulTask site_berries = make_task<BuildsiteHaulTask>(player_, world_tile{7, 7});
    site_berries.itemid = berries.id;
    site_berries.blockid = block_id{4040};
    const task_id site_berries_id = task_add_to_storage(player_->task_manager, site_berries)->id;
    CraftHaulTask craft = make_task<CraftHaulTask>(player_, world_tile{6, 6});
    craft.itemid = berries.id;
    craft.workshopid = shop.id;
    // The craft haul expects Log but is given berries.
    craft.item_type = &type::Log;
    const task_id craft_wrong_id = task_add_to_storage(player_->task_manager, craft)->id;
    CraftHaulTask craft_gone = make_task<CraftHaulTask>(player_, world_tile{6, 6});
    craft_gone.itemid = berries.id;
    craft_gone.item_type = &type::Log;
    // Workshop 4141 does not exist.
    craft_gone.workshopid = block_id{4141};
    const task_id craft_gone_id = task_add_to_storage(player_->task_manager, craft_gone)->id;

    struct Case {
        task_id task;
        std::string line;
    };
    // Each case sets the task on the elf and expects exactly one log line; the type is checked
    // before the target, so the wrong-type cases fail even where the target is missing too.
    const std::vector<Case> cases = {
        {stock_id, sprint("stockpile.drop failed: invalid stack task=% stack=% expected=Log got=Berry", stock_id,
                          berries.id)},
        {stock_logs_id,
         sprint("stockpile.drop failed: missing stockpile task=% stockpile=77 stack=%", stock_logs_id, logs)},
        {site_berries_id, sprint("buildsite.drop failed: invalid stack task=% stack=% expected=Log got=Berry",
                                 site_berries_id, berries.id)},
        {site_id, sprint("buildsite.drop failed: missing block task=% block=4040 location=(7, 7) stack=%", site_id,
                         logs)},
        {craft_wrong_id, sprint("craft.drop failed: wrong stack type task=% stack=% expected=Log got=Berry",
                                craft_wrong_id, berries.id)},
        {craft_gone_id, sprint("craft.drop failed: missing reference task=% workshop=4141 stack=% location=(6, 6)",
                               craft_gone_id, berries.id)},
    };
    // One drop node is reused for every case; each failure leaves nothing behind that changes the
    // next case.
    BehaviourNode* drop = make_behaviour_node(Kind::ITEM_DROP);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        elf->taskid = c.task;
        test::LogCapture capture;
        EXPECT_EQ(update_node(elf, drop, STEP), Result::FAILURE);
        // texts() holds everything captured in the case, so no other line may be logged.
        EXPECT_EQ(capture.texts(), std::vector<std::string>{c.line});
    }
    destroy_behaviour(drop);
}

TEST_F(ItemNodeTest, StockpileAndWorkshopDropsDeliverAndMarkTheTask) {
    // The stockpile services are installed for this test, and the stockpiles are torn down at its
    // end.
    install_stockpile_item_services();
    Stockpile* stockpile = create_stockpile_in_world(OWNER, world_tile{10, 10}, world_tile{12, 12});
    ASSERT_NE(stockpile, nullptr);
    const BlockSpawnResult shop = spawn_workshop(OWNER, world_tile{6, 6}, WORKSHOP_TYPE::WOODWORK);
    ASSERT_TRUE(shop.ok);

    StockpileHaulTask stock = make_task<StockpileHaulTask>(player_, world_tile{11, 11});
    stock.stockpileid = stockpile->id;
    // The haul is in its HAULING phase, the phase in which the elf delivers.
    stock.haul_state = HAUL_STATE::HAULING;
    StockpileHaulTask* stock_task = task_add_to_storage(player_->task_manager, stock);
    Elf* elf = elf_on(world_tile{11, 10}, stock_task);
    const item_id logs = carried_logs(elf, 4);
    stock_task->itemid = logs;
    BehaviourNode* drop = make_behaviour_node(Kind::ITEM_DROP);
    // The drop gives the logs to the stockpile on the task's tile (11, 11), clears RESERVED and
    // the task's item, and resets the haul to START.
    EXPECT_EQ(update_node(elf, drop, STEP), Result::SUCCESS);
    EXPECT_EQ(get_item_owner(logs)->kind, OWNER_KIND::STOCKPILE);
    EXPECT_EQ(get_item_pos(logs), (world_tile{11, 11}));
    EXPECT_FALSE(has_flag(get_item(logs)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(stock_task->itemid, item_id{});
    EXPECT_EQ(stock_task->haul_state, HAUL_STATE::START);

    CraftHaulTask craft = make_task<CraftHaulTask>(player_, world_tile{6, 6});
    craft.workshopid = shop.id;
    craft.item_type = &type::Log;
    CraftHaulTask* craft_task = task_add_to_storage(player_->task_manager, craft);
    elf->taskid = craft_task->id;
    const item_id more = carried_logs(elf, 2);
    craft_task->itemid = more;
    // A craft haul hands the stack to the workshop and clears the task's item.
    EXPECT_EQ(update_node(elf, drop, STEP), Result::SUCCESS);
    EXPECT_EQ(get_item_owner(more)->kind, OWNER_KIND::WORKSHOP);
    EXPECT_EQ(craft_task->itemid, item_id{});
    destroy_behaviour(drop);
    deinit_authoritative_stockpiles();
}

TEST_F(ItemNodeTest, ExchangeDropsFailWithoutDeliveriesAndChangeNothing) {
    // The stand-ins report no assets until the exchanges are installed.
    Exchange* exchange = place_block<Exchange>(world_tile{6, 6}, OWNER);
    ASSERT_NE(exchange, nullptr);
    // The exchange is finished so that it can take deliveries.
    exchange->state &= ~BLOCK_STATE::BUILDING;
    const block_id exchange_id = exchange->id;
    ExchangeDepositTask deposit = make_task<ExchangeDepositTask>(player_, world_tile{6, 6});
    deposit.exchangeid = exchange_id;
    deposit.amount = 2;
    ExchangeDepositTask* deposit_task = task_add_root(player_->task_manager, deposit);
    Elf* elf = elf_on(world_tile{5, 6}, deposit_task);
    const item_id logs = carried_logs(elf, 2);
    deposit_task->itemid = logs;
    BehaviourNode* drop = make_behaviour_node(Kind::ITEM_DROP);
    // The deposit fails and changes nothing: the task keeps the item, and the logs stay reserved
    // with the elf.
    EXPECT_EQ(update_node(elf, drop, STEP), Result::FAILURE);
    EXPECT_EQ(deposit_task->itemid, logs);
    EXPECT_TRUE(has_flag(get_item(logs)->state, ITEM_STATE::RESERVED));
    ExchangeWithdrawTask withdraw = make_task<ExchangeWithdrawTask>(player_, world_tile{6, 6});
    withdraw.exchangeid = exchange_id;
    withdraw.amount = 2;
    elf->taskid = task_add_root(player_->task_manager, withdraw)->id;
    // A withdraw from the same exchange fails too.
    EXPECT_EQ(update_node(elf, drop, STEP), Result::FAILURE);
    destroy_behaviour(drop);
}

// ---- hunting, eating, sleeping ----

class NeedsNodeTest : public BehaviourTest {
protected:
    // Builds an animal of the given type on the spot, adds it to the storage of the group at that
    // position and registers it there; the pointer returned is the stored copy, found again by id,
    // not the local one.
    template <typename T>
    T* wild(world_pos p, s32 health = 100) {
        ChunkGroup* group = get_chunk_group(p);
        EXPECT_NE(group, nullptr);
        T animal;
        animal.id = next_entity_id();
        animal.p = p;
        animal.health = health;
        EXPECT_TRUE(entity_storage_add(&group->entities, animal));
        register_entity_in_group(animal.id, group);
        return static_cast<T*>(find_entity_by_id(&group->entities, animal.id));
    }

    // A hunt task has no tile of its own; it follows its target entity.
    Task* hunt(entity_id target) {
        HuntTask task = make_task<HuntTask>(player_, world_tile{});
        task.target = target;
        return task_add_root(player_->task_manager, task);
    }

    // Sums the RawMeat counts of all pooled stacks on the tile.
    s64 meat_on(world_tile tile) {
        s64 meat = 0;
        for (const ItemStack& stack : get_chunk_group(tile)->item_pool.stacks) {
            if (stack.item_type == &type::RawMeat && get_item_pos(stack.id) == tile) meat += stack.count;
        }
        return meat;
    }
};

TEST_F(NeedsNodeTest, AHuntedAnimalDiesOnTheFourthStrikeAndLeavesItsMeatAndOneEvent) {
    struct Case {
        bool pig;
        s64 meat;
    };
    // A cow leaves 3 meat and a pig 2.
    for (const Case c : {Case{false, 3}, Case{true, 2}}) {
        SCOPED_TRACE(c.pig ? "pig" : "cow");
        const world_tile spot{8, 8};
        Entity* animal = c.pig ? static_cast<Entity*>(wild<Pig>(tile_to_world_center(spot)))
                               : static_cast<Entity*>(wild<Cow>(tile_to_world_center(spot)));
        const entity_id animal_id = animal->id;
        Elf* elf = elf_on(world_tile{7, 8}, hunt(animal_id));
        ChunkGroup* group = get_chunk_group(spot);
        BehaviourNode* attack = make_behaviour_node(Kind::ATTACK);
        // The hunt runs until the animal dies.
        const auto [result, ticks] = run(elf, attack);
        EXPECT_EQ(result, Result::SUCCESS);
        EXPECT_EQ(elf->state, ELF_STATE::HUNTING);
        // Four strikes one second apart put the kill near tick 960, allowing two ticks either way.
        EXPECT_NEAR(static_cast<f64>(ticks), 4.0 * 240.0, 2.0);
        EXPECT_EQ(meat_on(spot), c.meat);
        ASSERT_EQ(group->economic_events.events.size(), 1u);
        EXPECT_EQ(group->economic_events.events.front().kind, ECONOMIC_PRODUCTION_KIND::HUNTING);
        EXPECT_EQ(group->economic_events.events.front().source_id, animal_id.value);
        // The dead animal is removed, and a single HUNTING event names it as its source.
        EXPECT_EQ(get_entity(animal_id), nullptr);
        // The same node fails on the next update because its target is gone.
        EXPECT_EQ(update_node(elf, attack, STEP), Result::FAILURE);  // gone
        destroy_behaviour(attack);
        reset_world_for_test();
        make_grouped_chunk(chunk_key{0, 0});
    }
}

TEST_F(NeedsNodeTest, TheStrikeRangeIsFortyUnitsInclusive) {
    struct Case {
        f32 gap;
        bool strikes;
    };
    // 40 units apart is still within range and 40.01 is out of range.
    for (const Case c : {Case{40.0f, true}, Case{40.01f, false}}) {
        SCOPED_TRACE(c.gap);
        const world_pos elf_at = tile_to_world_center(world_tile{5, 8});
        // The cow stands the gap due east of the elf's tile centre.
        Cow* cow = wild<Cow>(elf_at + vec2{c.gap, 0.0f});
        Elf* elf = elf_on(world_tile{5, 8}, hunt(cow->id));
        auto* attack = static_cast<AttackNode*>(make_behaviour_node(Kind::ATTACK));
        EXPECT_EQ(update_node(elf, attack, STEP), Result::RUNNING);
        // In range the first update starts the strike timer and the elf stays put; out of range
        // the timer stays at 0 and the elf moves toward the cow.
        EXPECT_EQ(attack->attack_timer > 0.0f, c.strikes);
        EXPECT_EQ(elf->p == elf_at, c.strikes);  // approaching moves the elf
        destroy_behaviour(attack);
    }
}

TEST_F(NeedsNodeTest, ATargetOfAnotherGroupIsNeverStruck) {
    (void)make_neighbour_chunk_of_another_group();
    // x = CHUNK_SIDE_TILES is the first column of the eastern chunk, in the other group.
    const world_tile beyond{CHUNK_SIDE_TILES, 4};
    Cow* cow = wild<Cow>(tile_to_world_center(beyond));
    const entity_id cow_id = cow->id;
    // The elf is on the last column of its own chunk, right next to the cow.
    Elf* elf = elf_on(world_tile{CHUNK_SIDE_TILES - 1, 4}, hunt(cow_id));
    auto* attack = static_cast<AttackNode*>(make_behaviour_node(Kind::ATTACK));
    // For three seconds the attack keeps running and never strikes: the timer stays 0 and the cow
    // keeps 100 health.
    for (int tick = 0; tick < 240 * 3; ++tick) {
        ASSERT_EQ(update_node(elf, attack, STEP), Result::RUNNING) << tick << " " << elf->p.x << "," << elf->p.y;
    }
    EXPECT_EQ(attack->attack_timer, 0.0f);
    EXPECT_EQ(get_entity(cow_id)->health, 100);
    destroy_behaviour(attack);
}

TEST_F(NeedsNodeTest, AMealTakesOneBreadAndCapsHunger) {
    struct Case {
        s64 count;
        f32 hunger;
        bool destroyed;
        s64 count_after;
        f32 hunger_after;
    };
    // One bread adds 50 hunger, capped at 100: 30 becomes 80 and uses up the single loaf, while 80
    // becomes 100 and leaves 3 of 4.
    for (const Case c : {Case{1, 30.0f, true, 1, 80.0f}, Case{4, 80.0f, false, 3, 100.0f}}) {
        SCOPED_TRACE(c.count);
        Elf* elf = make_task_elf(world_tile{5, 5}, OWNER);
        const ItemSpawnResult bread = spawn_item_in_world<Bread>(world_tile{5, 5}, c.count, OWNER);
        ASSERT_TRUE(bread.ok);
        EatTask eat = make_task<EatTask>(player_, world_tile{5, 5});
        eat.itemid = bread.id;
        eat.target_elf_id = elf->id;
        elf->taskid = task_add_root(player_->task_manager, eat)->id;
        elf->hunger = c.hunger;
        BehaviourNode* node = make_behaviour_node(Kind::EAT);
        EXPECT_EQ(update_node(elf, node, STEP), Result::SUCCESS);
        // The record is read with get_item_raw so that a used-up stack can still be checked.
        const ItemStack* stack = get_item_raw(bread.id);
        // A stack used up by the meal is marked DESTROYED while its count still reads 1.
        EXPECT_EQ(stack->count, c.count_after);
        EXPECT_EQ(has_flag(stack->state, ITEM_STATE::DESTROYED), c.destroyed);
        EXPECT_EQ(elf->hunger, c.hunger_after);
        EXPECT_EQ(elf->state, ELF_STATE::EATING);
        destroy_behaviour(node);
    }
}

TEST_F(NeedsNodeTest, AMealForAnotherElfOrOfAnotherPlayersBreadIsNotEaten) {
    Elf* elf = make_task_elf(world_tile{5, 5}, OWNER);
    Elf* other = make_task_elf(world_tile{6, 5}, OWNER);
    const ItemSpawnResult mine = spawn_item_in_world<Bread>(world_tile{5, 5}, 2, OWNER);
    // This bread belongs to player 2.
    const ItemSpawnResult theirs = spawn_item_in_world<Bread>(world_tile{4, 4}, 2, player_id{2});
    struct Case {
        const char* name;
        item_id food;
        entity_id eater;
    };
    // In one case the meal is meant for another elf, and in the other the bread is another
    // player's.
    for (const Case c : {Case{"another elf's meal", mine.id, other->id}, Case{"another player's bread", theirs.id,
                                                                                elf->id}}) {
        SCOPED_TRACE(c.name);
        EatTask eat = make_task<EatTask>(player_, world_tile{5, 5});
        eat.itemid = c.food;
        eat.target_elf_id = c.eater;
        elf->taskid = task_add_root(player_->task_manager, eat)->id;
        elf->hunger = 10.0f;
        BehaviourNode* node = make_behaviour_node(Kind::EAT);
        // Either way the meal fails, the bread count stays 2 and hunger stays at 10.
        EXPECT_EQ(update_node(elf, node, STEP), Result::FAILURE);
        EXPECT_EQ(get_item(c.food)->count, 2);
        EXPECT_EQ(elf->hunger, 10.0f);
        destroy_behaviour(node);
    }
}

TEST_F(NeedsNodeTest, SleepHoldsTheElfStillWhileItsClaimHolds) {
    Bed* bed = place_block<Bed>(world_tile{6, 6}, OWNER);
    // The bed is finished, which lets the sleep start on it.
    bed->state &= ~BLOCK_STATE::BUILDING;
    Elf* elf = make_task_elf(world_tile{6, 6}, OWNER);
    SleepTask sleep = make_task<SleepTask>(player_, world_tile{6, 6});
    sleep.bedid = bed->id;
    sleep.target_elf_id = elf->id;
    elf->taskid = task_add_root(player_->task_manager, sleep)->id;
    // Non-zero movement shows that sleeping zeroes it.
    elf->v = vec2{3.0f, 1.0f};
    elf->a = vec2{1.0f, 1.0f};
    BehaviourNode* node = make_behaviour_node(Kind::SLEEP);
    // Each tick the sleep keeps running, holds the elf SLEEPING and keeps velocity and
    // acceleration at zero.
    for (int tick = 0; tick < 10; ++tick) ASSERT_EQ(update_node(elf, node, STEP), Result::RUNNING);
    EXPECT_EQ(elf->state, ELF_STATE::SLEEPING);
    EXPECT_EQ(elf->v, vec2{});
    EXPECT_EQ(elf->a, vec2{});

    // Another elf's claim on the bed fails its sleep.
    Elf* second = make_task_elf(world_tile{6, 7}, OWNER);
    SleepTask late = make_task<SleepTask>(player_, world_tile{6, 6});
    late.bedid = bed->id;
    late.target_elf_id = second->id;
    second->taskid = task_add_root(player_->task_manager, late)->id;
    // The same node run for the second elf fails while the first elf's claim on the bed holds.
    EXPECT_EQ(update_node(second, node, STEP), Result::FAILURE);
    destroy_behaviour(node);
}

TEST_F(NeedsNodeTest, AHaulNodeFails) {
    // Entity 99 is no animal that exists here.
    Elf* elf = elf_on(world_tile{5, 5}, hunt(entity_id{99}));
    BehaviourNode* node = make_behaviour_node(Kind::HAUL);
    // A HAUL node fails whenever it runs.
    EXPECT_EQ(update_node(elf, node, STEP), Result::FAILURE);
    BehaviourNode* attack = make_behaviour_node(Kind::ATTACK);
    // ATTACK fails when its target cannot be found.
    EXPECT_EQ(update_node(elf, attack, STEP), Result::FAILURE);  // no such animal
    destroy_behaviour(node);
    destroy_behaviour(attack);
}


// ---- production ----

// What the consumer's production row was handed.
std::vector<CommittedWorldChange>& production_changes() {
    // Function-local static, so it outlives each test; the fixture and each case clear it before
    // use.
    static std::vector<CommittedWorldChange> changes;
    return changes;
}

// The consumer's production row; the rest of the journal is not the economy's.
void accept_production(CommittedChangeJournal* journal) {
    // Only ECONOMIC_PRODUCTION changes are recorded and committed to the server economy; every
    // other kind in the journal is skipped.
    for (const CommittedWorldChange& change : journal->changes) {
        if (change.kind != CommittedWorldObjectKind::ECONOMIC_PRODUCTION) continue;
        production_changes().push_back(change);
        commit_server_economic_event(change);
    }
}

class ProducerTest : public NeedsNodeTest {
protected:
    void SetUp() override {
        // Started first: the economy's start empties the player table.
        test::start_test_economy();
        // The base setup runs after the economy is started, so it fills the player table again.
        NeedsNodeTest::SetUp();
        clear_recipes();
        // Default recipes are loaded for the crafting case.
        for (const RecipeDefinition& d : make_default_recipe_file().recipes) add_recipe_definition(d);
        production_changes().clear();
        // From here on every commit of world changes passes its journal through accept_production.
        committed_world_change_consumer() = &accept_production;
    }
    void TearDown() override {
        // Teardown runs in reverse order, so the economy is stopped last.
        clear_recipes();
        NeedsNodeTest::TearDown();
        test::stop_test_economy();
    }
};

// Every producer, run once with its own code, records one production event
// through the one recording path: its journal holds one ECONOMIC_PRODUCTION
// CREATE scoped to the producing group, and the consumer's row hands the
// economy exactly that event, with the producer's kind and lines, once.
TEST_F(ProducerTest, EachProducerRecordsOneEventThatTheEconomyAcceptsOnce) {
    using Flow = ECONOMIC_FLOW_DIRECTION;
    // One expected line of an event: item type, quantity and direction.
    struct Line {
        Type item;
        s64 quantity;
        Flow direction;
    };
    // Each case names its producer kind and tile, runs a producer that returns the id of its
    // source, and lists the event lines it should record.
    struct Case {
        const char* name;
        ECONOMIC_PRODUCTION_KIND kind;
        world_tile spot;
        std::function<u64()> produce;  // the source's id
        std::vector<Line> lines;
    };
    // All six tiles lie in chunk (0, 0), so every event is scoped to the same group.
    const std::vector<Case> cases = {
        {"hunting", ECONOMIC_PRODUCTION_KIND::HUNTING, world_tile{8, 4},
         [&] {
             // A cow on (8, 4) is hunted by an elf standing beside it on (7, 4).
             const entity_id cow = wild<Cow>(tile_to_world_center(world_tile{8, 4}))->id;
             Elf* elf = elf_on(world_tile{7, 4}, hunt(cow));
             BehaviourNode* attack = make_behaviour_node(Kind::ATTACK);
             EXPECT_EQ(run(elf, attack).first, Result::SUCCESS);
             destroy_behaviour(attack);
             return cow.value;
         },
         {{&type::RawMeat, 3, Flow::OUTPUT}}},
        {"harvesting", ECONOMIC_PRODUCTION_KIND::HARVEST, world_tile{8, 10},
         [&] {
             Wheat* wheat = place_block<Wheat>(world_tile{8, 10}, OWNER);
             wheat->state &= ~BLOCK_STATE::BUILDING;
             wheat->wheatstate = WHEAT_STATE::GROWN;
             ReapTask reap = make_task<ReapTask>(player_, wheat->pos);
             reap.wheatid = wheat->id;
             // The id is read before the reap, because the reap destroys the field.
             const u64 source = wheat->id.value;
             Elf* elf = elf_on(world_tile{7, 10}, task_add_root(player_->task_manager, reap));
             BehaviourNode* node = make_behaviour_node(Kind::REAP);
             EXPECT_EQ(update_node(elf, node, STEP), Result::SUCCESS);
             destroy_behaviour(node);
             return source;
         },
         {{&type::ItemWheat, HARVEST_ITEM_COUNT, Flow::OUTPUT}}},
        {"gathering", ECONOMIC_PRODUCTION_KIND::GATHER, world_tile{8, 16},
         [&] {
             Bush* bush = place_block<Bush>(world_tile{8, 16}, OWNER);
             bush->bushstate = BUSH_STATE::GROWN;
             GatherTask gather = make_task<GatherTask>(player_, bush->pos);
             gather.bushid = bush->id;
             Elf* elf = elf_on(world_tile{7, 16}, task_add_root(player_->task_manager, gather));
             BehaviourNode* node = make_behaviour_node(Kind::GATHER);
             EXPECT_EQ(update_node(elf, node, STEP), Result::SUCCESS);
             destroy_behaviour(node);
             return bush->id.value;
         },
         {{&type::Berry, HARVEST_ITEM_COUNT, Flow::OUTPUT}}},
        {"crafting", ECONOMIC_PRODUCTION_KIND::CRAFTING, world_tile{20, 4},
         [&] {
             const world_tile spot{20, 4};
             const BlockSpawnResult placed = spawn_workshop(OWNER, spot, WORKSHOP_TYPE::WOODWORK);
             EXPECT_TRUE(placed.ok);
             Workshop* workshop = get_workshop_globally_raw(placed.id);
             workshop->workshopstate = WORKSHOP_STATE::IDLE;
             const CraftOrder order = in_progress_craft_order(&type::ItemBed, 1);
             workshop->orders.push_back(order);
             ItemStack logs = create_item_stack(&type::Log, 20, item_id{}, OWNER);
             // The 20 logs are given to the workshop as its inputs.
             EXPECT_TRUE(attach_item_stack_mutation(&logs, item_owner_workshop(placed.id), spot, 0, true).ok);
             CraftTask craft = make_task<CraftTask>(player_, spot);
             craft.workshopid = placed.id;
             craft.craftorderid = order.id;
             craft.item_type = &type::ItemBed;
             Elf* elf = elf_on(world_tile{19, 4}, task_add_root(player_->task_manager, craft));
             BehaviourNode* set = make_behaviour_node(Kind::SET_RECIPE);
             BehaviourNode* node = make_behaviour_node(Kind::CRAFT);
             EXPECT_EQ(update_node(elf, set, STEP), Result::SUCCESS);
             EXPECT_EQ(run(elf, node).first, Result::SUCCESS);
             destroy_behaviour(set);
             destroy_behaviour(node);
             return placed.id.value;
         },
         {{&type::Log, 16, Flow::INPUT}, {&type::ItemBed, 1, Flow::OUTPUT}}},
        {"felling", ECONOMIC_PRODUCTION_KIND::HARVEST, world_tile{20, 10},
         [&] {
             Tree* tree = place_block<Tree>(world_tile{20, 10}, OWNER);
             const block_id id = tree->id;
             Elf* elf = elf_on(world_tile{19, 10}, woodcut_task(tree->pos, id));
             BehaviourNode* node = make_behaviour_node(Kind::WOOD_CUT);
             EXPECT_EQ(run(elf, node).first, Result::SUCCESS);
             destroy_behaviour(node);
             // Felling alone only brings the tree's health to zero; the 64 logs are produced by
             // the tree's own step.
             update_block(*tree, STEP);  // its own step turns it into logs
             return id.value;
         },
         {{&type::Log, 64, Flow::OUTPUT}}},
        {"mining", ECONOMIC_PRODUCTION_KIND::MINING, world_tile{20, 16},
         [&] {
             IronOre* ore = place_block<IronOre>(world_tile{20, 16}, OWNER);
             const block_id id = ore->id;
             MineOreTask mine = make_task<MineOreTask>(player_, ore->pos);
             mine.oreid = id;
             Elf* elf = elf_on(world_tile{19, 16}, task_add_root(player_->task_manager, mine));
             BehaviourNode* node = make_behaviour_node(Kind::MINE_ORE);
             EXPECT_EQ(run(elf, node).first, Result::SUCCESS);
             destroy_behaviour(node);
             // The ore's own step yields 4 ore items, recorded as a MINING event.
             update_block(*ore, STEP);  // its own step turns it into ore items
             return id.value;
         },
         {{&type::IronOreItem, 4, Flow::OUTPUT}}},
    };
    // The group of chunk (0, 0), which holds all six tiles.
    const ChunkGroup* group = get_chunk_group(world_tile{0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty row and with counts taken before it runs, so only its own
        // event is counted.
        production_changes().clear();
        const std::size_t accepted = economy_runtime().events.size();
        const std::size_t written = test::recorded_economy_writes().events.size();
        // The producer runs first, then the commit passes the journal to the consumer.
        const u64 source = c.produce();
        (void)commit_authoritative_world_changes();

        // Exactly one production change reaches the consumer, as a CREATE scoped to this group.
        ASSERT_EQ(production_changes().size(), 1u);
        const CommittedWorldChange& change = production_changes().front();
        EXPECT_EQ(change.operation, CommittedWorldOperation::CREATE);
        EXPECT_EQ(change.scope_id, group->id.value);
        // Committing hands the group's events over to the economy, leaving the group's list empty.
        EXPECT_TRUE(group->economic_events.events.empty()) << "taken over by the economy";
        // The economy has accepted exactly one more event and written exactly one more.
        EXPECT_EQ(economy_runtime().events.size(), accepted + 1);
        ASSERT_EQ(test::recorded_economy_writes().events.size(), written + 1);
        // The write carries the id of the change, and the accepted event is found under the same
        // id.
        EXPECT_EQ(test::recorded_economy_writes().events.back().value, change.id);
        const auto found = economy_runtime().events.find(change.id);
        ASSERT_NE(found, economy_runtime().events.end());
        const EconomicProductionEvent& event = found->second;
        EXPECT_EQ(event.kind, c.kind);
        EXPECT_EQ(event.producer_id, OWNER);
        EXPECT_EQ(event.source_id, source);
        EXPECT_EQ(event.location, c.spot);
        // The event must have exactly as many lines as the case lists, each matching in item type,
        // quantity and direction.
        ASSERT_EQ(event.line_count, static_cast<s32>(c.lines.size()));
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(event.lines[i].item_type, c.lines[i].item);
            EXPECT_EQ(event.lines[i].quantity, c.lines[i].quantity);
            EXPECT_EQ(event.lines[i].direction, c.lines[i].direction);
        }
    }
}

}  // namespace
}  // namespace tamrik
