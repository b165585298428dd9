// The block kinds stepped by the real group threads: growth to exactly 1.0
// after 2400 steps with one journal entry per frame carrying the block's
// revision, felled trees and mined-out ore turning into items and production
// events, and no yield without a producer. Run under TSan as well.
#include <gtest/gtest.h>

#include "../item/item_test_support.h"
#include "game/block/block_kinds.h"
#include "game/block/block_steps.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

using K = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

// Each frame runs ten fixed steps, so growing takes 2400 / 10 = 240 frames.
constexpr int STEPS_PER_FRAME = 10;
constexpr int STEPS_TO_GROW = 2400;

// Every group gets a chunk before the tilemap is set up. TearDown stops the group threads before
// the base teardown runs.
class BlockGroupStepTest : public ItemTest {
protected:
    // Captures the console so the last test can count how often each spawn line was logged across
    // frames.
    test::LogCapture console{test::LogCaptureScope::CONSOLE};

    void SetUp() override {
        ItemTest::SetUp();
        make_a_chunk_in_every_group();
        init_tilemap(world_tilemap());
    }

    void TearDown() override {
        shutdown_chunk_groups();
        ItemTest::TearDown();
    }

    // Ten steps a frame: the frame time is ten steps and a little, so the
    // leftover never reaches an eleventh.
    static void run_frame(u64 frame) {
        run_chunk_groups(static_cast<f64>(CHUNK_GROUP_FIXED_STEP_SECONDS) * STEPS_PER_FRAME * 1.0000001, frame);
    }

    // Collects the BLOCK entries for one block id from one group's journal. A block changed on all
    // ten steps of a frame should still show up here only once.
    static std::vector<CommittedWorldChange> block_entries(u64 group, block_id id) {
        std::vector<CommittedWorldChange> found;
        for (const CommittedWorldChange& c : group_slot(group).committed_changes.changes) {
            if (c.kind == K::BLOCK && c.id == id.value) found.push_back(c);
        }
        return found;
    }
};

// The bush is in group 2 and the wheat in group 5, so two group threads grow them at the same
// time.
TEST_F(BlockGroupStepTest, BushAndWheatGrowToExactlyOneWithOneEntryPerFrame) {
    Bush* bush = place_block<Bush>(tile_in_group(2, 4, 4));
    bush->state = BLOCK_STATE::NONE;
    Wheat* wheat = place_block<Wheat>(tile_in_group(5, 6, 6));
    wheat->state = BLOCK_STATE::NONE;
    wheat->wheatstate = WHEAT_STATE::GROWING;
    // The wheat is set to GROWING and put on the step list before the first frame.
    schedule_block_step(wheat);

    u64 frame = 0;
    for (; frame < STEPS_TO_GROW / STEPS_PER_FRAME; ++frame) {
        run_frame(frame);
        // Ten steps ran in the frame, so the extra length of the frame time never added an
        // eleventh.
        ASSERT_EQ(group_slot(2).perf_step_count, STEPS_PER_FRAME);
        for (const auto& [group, block] : {std::pair<u64, Block*>{2, bush}, std::pair<u64, Block*>{5, wheat}}) {
            const std::vector<CommittedWorldChange> entries = block_entries(group, block->id);
            ASSERT_EQ(entries.size(), 1u) << "frame " << frame;
            EXPECT_EQ(entries[0].operation, Op::UPDATE);
            EXPECT_EQ(entries[0].revision, block->revision);
            // The revision starts at 1 and goes up by one each step. After frame 0 it is (0 + 1) *
            // 10 + 1 = 11, and after the last frame, 239, it is 2401.
            EXPECT_EQ(block->revision, (frame + 1) * STEPS_PER_FRAME + 1);
        }
        (void)commit_authoritative_world_changes();
    }
    EXPECT_EQ(bush->bushstate, BUSH_STATE::GROWN);
    EXPECT_EQ(bush->growthprogress, 1.0f);
    EXPECT_EQ(wheat->wheatstate, WHEAT_STATE::GROWN);
    EXPECT_EQ(wheat->growthprogress, 1.0f);
    // One more frame after both are grown: they record nothing, and the bush's chunk no longer
    // lists it for stepping.
    run_frame(frame);
    EXPECT_TRUE(block_entries(2, bush->id).empty());
    EXPECT_TRUE(block_entries(5, wheat->id).empty());
    EXPECT_EQ(block_step_listed_count(*get_chunk(bush->pos)), 0);
}

// The tree in group 3 has a stack of 6 logs from producer 7 on its tile. The unclaimed tree has no
// producer, and the ore is in group 8.
TEST_F(BlockGroupStepTest, FelledTreesAndMinedOutOreYieldOnlyWithAProducer) {
    const world_tile tree_tile = tile_in_group(3, 7, 7);
    Tree* tree = place_block<Tree>(tree_tile);
    const ItemSpawnResult lying = spawn_log(tree_tile, 6, player_id{7});
    Tree* unclaimed = place_block<Tree>(tile_in_group(3, 9, 7));
    IronOre* ore = place_block<IronOre>(tile_in_group(8, 2, 2));
    // A first frame and its commit come before the felling, so the journals checked below hold
    // only what the felling adds.
    run_frame(0);
    (void)commit_authoritative_world_changes();

    tree->health = 0;
    tree->economic_producer_id = player_id{7};
    schedule_block_step(tree);
    unclaimed->health = 0;
    schedule_block_step(unclaimed);
    ore->health = -5;
    ore->economic_producer_id = player_id{8};
    schedule_block_step(ore);
    run_frame(1);

    EXPECT_TRUE(has_flag(tree->state, BLOCK_STATE::DESTROYED));
    // The tree's 64 logs merge into the lying stack of the same producer: 6 + 64 = 70.
    EXPECT_EQ(get_item(lying.id)->count, 70);
    EXPECT_EQ(find_committed_world_change(&group_slot(3).committed_changes, K::ITEM, lying.id.value, 0)->operation,
              Op::UPDATE);
    ASSERT_EQ(block_entries(3, tree->id).size(), 1u);
    EXPECT_EQ(block_entries(3, tree->id)[0].operation, Op::DESTROY);
    // Only the claimed tree produces, so group 3 holds one HARVEST event.
    ASSERT_EQ(group_slot(3).economic_events.events.size(), 1u);
    EXPECT_EQ(group_slot(3).economic_events.events[0].kind, ECONOMIC_PRODUCTION_KIND::HARVEST);
    EXPECT_EQ(group_slot(3).economic_events.events[0].source_id, tree->id.value);

    EXPECT_FALSE(has_flag(unclaimed->state, BLOCK_STATE::DESTROYED));
    EXPECT_TRUE(block_entries(3, unclaimed->id).empty());

    EXPECT_TRUE(has_flag(ore->state, BLOCK_STATE::DESTROYED));
    // No ore stack lies on the tile, so the ore yield becomes a new stack in group 8's pool.
    ASSERT_EQ(group_slot(8).item_pool.stacks.size(), 1u);
    EXPECT_EQ(group_slot(8).item_pool.stacks[0].item_type, &type::IronOreItem);
    ASSERT_EQ(group_slot(8).economic_events.events.size(), 1u);
    EXPECT_EQ(group_slot(8).economic_events.events[0].kind, ECONOMIC_PRODUCTION_KIND::MINING);
    (void)commit_authoritative_world_changes();

    // Nothing further: the felled blocks are destroyed, the unclaimed tree waits.
    run_frame(2);
    // A later frame leaves the count at 70, and each spawn line is logged once, so no felled block
    // yields twice.
    EXPECT_EQ(get_item(lying.id)->count, 70);
    EXPECT_EQ(console.count("item.spawn_from_tree tree="), 1);
    EXPECT_EQ(console.count("item.spawn_from_ore ore="), 1);
    EXPECT_EQ(item_links_fault(), "");
}

}  // namespace
}  // namespace tamrik
