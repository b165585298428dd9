// What the block kinds do on their own: growth of bushes and wheat to exactly
// 1.0 in 2400 steps, felled trees and mined-out ore turning into items with
// their production event and their own DESTROY, the lines they log, and the
// stops when a record is refused; construction material and bed claims.
#include <gtest/gtest.h>

#include "../item/item_test_support.h"
#include "game/block/block_kinds.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

using K = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

// One fixed step of the group threads. Each test here calls update_block directly with it, without
// the threads.
constexpr f32 DT = CHUNK_GROUP_FIXED_STEP_SECONDS;
constexpr int STEPS_TO_GROW = 2400;

class BlockKindTest : public ItemTest {
protected:
    void SetUp() override {
        ItemTest::SetUp();
        make_a_chunk_in_every_group();
    }

    static const CommittedWorldChange* block_change(const Block& block) {
        const ChunkGroup* group = get_chunk_group(block.pos);
        return find_committed_world_change(&group->committed_changes, K::BLOCK, block.id.value, 0);
    }

    // Places a block of kind T and clears its state flags to NONE before the test sets its fields.
    template <typename T>
    static T* natural(world_tile tile) {
        T* block = place_block<T>(tile);
        block->state = BLOCK_STATE::NONE;
        return block;
    }
};

// The revision is 1 after placement and each growing step adds one. Steps 1 to 2399 stay GROWING,
// and step 2400 reaches exactly 1.0, giving revision 2401.
TEST_F(BlockKindTest, ABushGrowsToExactlyOneIn2400StepsRecordingEachStep) {
    Bush* bush = natural<Bush>(tile_in_group(1, 4, 4));
    ASSERT_EQ(bush->bushstate, BUSH_STATE::GROWING);
    for (int step = 1; step < STEPS_TO_GROW; ++step) {
        update_block(*bush, DT);
        ASSERT_EQ(bush->bushstate, BUSH_STATE::GROWING) << step;
        ASSERT_EQ(bush->revision, static_cast<u64>(step + 1));
    }
    EXPECT_LT(bush->growthprogress, BLOCK_FULL_GROWTH);
    update_block(*bush, DT);
    EXPECT_EQ(bush->bushstate, BUSH_STATE::GROWN);
    EXPECT_EQ(bush->growthprogress, 1.0f);
    EXPECT_EQ(bush->revision, static_cast<u64>(STEPS_TO_GROW + 1));
    const CommittedWorldChange* change = block_change(*bush);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->operation, Op::UPDATE);
    EXPECT_EQ(change->revision, bush->revision);
    // All 2400 updates of the bush leave a single journal entry, which carries the latest
    // revision.
    EXPECT_EQ(group_slot(1).committed_changes.changes.size(), 1u);

    // Grown: nothing more happens.
    update_block(*bush, DT);
    EXPECT_EQ(bush->revision, static_cast<u64>(STEPS_TO_GROW + 1));
}

// An IDLE bush is reset to GROWING and takes its first growth step in the same update.
TEST_F(BlockKindTest, AnIdleBushStartsAgainAndGrowsInTheSameStep) {
    Bush* bush = natural<Bush>(tile_in_group(1, 4, 4));
    bush->bushstate = BUSH_STATE::IDLE;
    bush->growthprogress = 1.0f;
    update_block(*bush, DT);
    EXPECT_EQ(bush->bushstate, BUSH_STATE::GROWING);
    // Growth is 0.1 per second: 0.1 * DT. The value below fixes DT at 1/240 s, so 2400 steps reach
    // 2400 * 0.1 / 240 = 1.0.
    EXPECT_EQ(bush->growthprogress, 0.1f * DT);
    EXPECT_EQ(bush->growthprogress, 0.000416666705859825f);
    EXPECT_EQ(bush->revision, 2u);
    // With its state set to NONE the bush is not updated, and the revision stays 2.
    bush->bushstate = BUSH_STATE::NONE;
    update_block(*bush, DT);
    EXPECT_EQ(bush->revision, 2u);
}

// In NONE, IDLE and GROWN the wheat neither grows nor gets a new revision, which stays at 1 from
// placement.
TEST_F(BlockKindTest, WheatGrowsOnlyWhileGrowing) {
    Wheat* wheat = place_block<Wheat>(tile_in_group(2, 5, 5));
    for (const WHEAT_STATE state : {WHEAT_STATE::NONE, WHEAT_STATE::IDLE, WHEAT_STATE::GROWN}) {
        wheat->wheatstate = state;
        update_block(*wheat, DT);
        EXPECT_EQ(wheat->growthprogress, 0.0f);
        EXPECT_EQ(wheat->revision, 1u);
    }
    wheat->wheatstate = WHEAT_STATE::GROWING;
    for (int step = 1; step <= STEPS_TO_GROW; ++step) update_block(*wheat, DT);
    EXPECT_EQ(wheat->wheatstate, WHEAT_STATE::GROWN);
    EXPECT_EQ(wheat->growthprogress, 1.0f);
    EXPECT_EQ(wheat->revision, static_cast<u64>(STEPS_TO_GROW + 1));
    EXPECT_EQ(block_change(*wheat)->revision, wheat->revision);
}

// A tree with health left yields nothing even with a producer. A felled tree without a producer
// yields nothing and is not destroyed, and no journal entry is written.
TEST_F(BlockKindTest, AStandingOrUnclaimedTreeYieldsNothing) {
    Tree* standing = natural<Tree>(tile_in_group(3, 2, 2));
    standing->economic_producer_id = player_id{7};
    Tree* unclaimed = natural<Tree>(tile_in_group(3, 3, 2));
    unclaimed->health = 0;
    for (int step = 0; step < 10; ++step) {
        update_block(*standing, DT);
        update_block(*unclaimed, DT);
    }
    EXPECT_EQ(pooled_stack_count(), 0);
    EXPECT_FALSE(has_flag(standing->state, BLOCK_STATE::DESTROYED));
    EXPECT_FALSE(has_flag(unclaimed->state, BLOCK_STATE::DESTROYED));
    EXPECT_TRUE(group_slot(3).committed_changes.changes.empty());
}

// Health below zero counts as felled. Two log stacks lie on the tile, owned by 7 and 8. The tree's
// 64 logs go to the one owned by its producer, 7: 10 + 64 = 74. The stack of 8 stays at 3.
TEST_F(BlockKindTest, AFelledTreeMergesIntoItsProducersLogsAndRecordsHarvestAndDestroy) {
    const world_tile tile = tile_in_group(4, 6, 7);
    Tree* tree = natural<Tree>(tile);
    const ItemSpawnResult lying = spawn_log(tile, 10, player_id{7});
    spawn_log(tile, 3, player_id{8});
    tree->health = -2;
    tree->economic_producer_id = player_id{7};
    test::LogCapture capture;
    update_block(*tree, DT);

    EXPECT_TRUE(has_flag(tree->state, BLOCK_STATE::DESTROYED));
    EXPECT_EQ(get_item(lying.id)->count, 74);
    const CommittedWorldChange* item = recorded_item_change(lying.id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->operation, Op::UPDATE);
    // Revision 2: 1 from the spawn, plus 1 for the merge.
    EXPECT_EQ(item->revision, 2u);
    EXPECT_EQ(block_change(*tree)->operation, Op::DESTROY);

    const std::vector<EconomicProductionEvent>& events = group_slot(4).economic_events.events;
    ASSERT_EQ(events.size(), 1u);
    const EconomicProductionEvent& event = events[0];
    EXPECT_EQ(event.kind, ECONOMIC_PRODUCTION_KIND::HARVEST);
    EXPECT_EQ(event.producer_id, player_id{7});
    EXPECT_EQ(event.location, tile);
    EXPECT_EQ(event.source_id, tree->id.value);
    EXPECT_GE(event.game_created, 0.0);
    ASSERT_EQ(event.line_count, 1);
    EXPECT_EQ(event.lines[0].item_type, &type::Log);
    EXPECT_EQ(event.lines[0].quantity, 64);
    EXPECT_EQ(event.lines[0].direction, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    // The production event is recorded in the group's journal under its own id as well.
    EXPECT_NE(find_committed_world_change(&group_slot(4).committed_changes, K::ECONOMIC_PRODUCTION, event.id.value, 4),
              nullptr);

    const std::vector<test::CapturedLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The log line gives the tree's material (64), the merged stack and its new count, the owning
    // group and the slot position.
    EXPECT_EQ(lines[0].text, sprint("item.spawn_from_tree tree=% pos=% material=64 stack=% count=74 owner=(CHUNK_GROUP, 4) "
                                    "slot_pos=%",
                                    tree->id, tile, lying.id, tile));
    EXPECT_EQ(lines[0].user_flags & LOG_TOPIC_BITS, LOG_TOPIC_ITEMS);
    EXPECT_EQ(item_links_fault(), "");
}

// No ore stack lies on the tile, so the 4 iron ore become a new stack owned by producer 8,
// recorded as CREATE.
TEST_F(BlockKindTest, MinedOutOreGivesIronOreAndMining) {
    const world_tile tile = tile_in_group(5, 8, 8);
    IronOre* ore = natural<IronOre>(tile);
    ore->health = 0;
    ore->economic_producer_id = player_id{8};
    test::LogCapture capture;
    update_block(*ore, DT);
    ASSERT_EQ(pooled_stack_count(), 1);
    const ItemStack& stack = group_slot(5).item_pool.stacks[0];
    EXPECT_EQ(stack.item_type, &type::IronOreItem);
    EXPECT_EQ(stack.count, 4);
    EXPECT_EQ(stack.owner_id, player_id{8});
    EXPECT_EQ(recorded_item_change(stack.id)->operation, Op::CREATE);
    EXPECT_EQ(block_change(*ore)->operation, Op::DESTROY);
    const EconomicProductionEvent& event = group_slot(5).economic_events.events.at(0);
    EXPECT_EQ(event.kind, ECONOMIC_PRODUCTION_KIND::MINING);
    EXPECT_EQ(event.lines[0].item_type, &type::IronOreItem);
    EXPECT_EQ(event.lines[0].quantity, 4);
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{sprint("item.spawn_from_ore ore=% pos=% material=4 stack=% operation=CREATE count=4 "
                                              "owner=(CHUNK_GROUP, 5) slot_pos=%",
                                              ore->id, tile, stack.id, tile)});
}

// A material of 0 or -1 makes the spawn fail with INVALID_COUNT. Each step logs a warning and does
// nothing else, so two steps give tree, ore, tree, ore. The blocks are not destroyed and nothing
// is recorded.
TEST_F(BlockKindTest, AFailedSpawnWarnsAndTriesAgainNextStep) {
    Tree* tree = natural<Tree>(tile_in_group(6, 2, 2));
    tree->health = 0;
    tree->economic_producer_id = player_id{7};
    tree->material = 0;
    IronOre* ore = natural<IronOre>(tile_in_group(6, 3, 2));
    ore->health = 0;
    ore->economic_producer_id = player_id{7};
    ore->material = -1;
    test::LogCapture capture;
    for (int step = 0; step < 2; ++step) {
        update_block(*tree, DT);
        update_block(*ore, DT);
    }
    const std::string tree_line =
        sprint("item.spawn_from_tree failed tree=% pos=% material=0 error=INVALID_COUNT", tree->id, tree->pos);
    const std::string ore_line =
        sprint("item.spawn_from_ore failed ore=% pos=% material=-1 error=INVALID_COUNT", ore->id, ore->pos);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{tree_line, ore_line, tree_line, ore_line}));
    EXPECT_EQ(capture.lines()[0].flags, Log_Flags::WARNING);
    EXPECT_FALSE(has_flag(tree->state, BLOCK_STATE::DESTROYED));
    EXPECT_TRUE(group_slot(6).committed_changes.changes.empty());
    EXPECT_TRUE(group_slot(6).economic_events.events.empty());
}

// Each case has the spawn succeed but one record refused, which must stop the process with an
// assertion naming the block and the spawned stack.
TEST_F(BlockKindTest, ARefusedRecordAfterTheSpawnStopsTheProcess) {
    struct Case {
        const char* name;
        bool ore;
        bool without_id;  // the block's own record is refused
        const char* message;
    };
    const Case cases[] = {
        {"tree item", false, false, "Tree depletion commit publication failed tree=% stack=%"},
        {"tree block", false, true, "Tree depletion commit publication failed tree=% stack=%"},
        {"ore item", true, false, "Ore item commit publication failed ore=% stack=%"},
        {"ore block", true, true, "Ore depletion commit publication failed ore=% stack=%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // State is reset and the chunks made again for each case, since the previous case stopped
        // partway through.
        reset_item_state_for_test();
        make_a_chunk_in_every_group();
        Block* block = c.ore ? static_cast<Block*>(natural<IronOre>(tile_in_group(7, 2, 2)))
                             : static_cast<Block*>(natural<Tree>(tile_in_group(7, 2, 2)));
        block->health = 0;
        if (c.ore) static_cast<IronOre*>(block)->economic_producer_id = player_id{7};
        else static_cast<Tree*>(block)->economic_producer_id = player_id{7};
        // Without the item lookups the spawn cannot be published; a block
        // without id cannot be recorded.
        if (c.without_id) block->id = block_id{};
        else committed_change_item_lookups() = CommittedChangeItemLookups{};
        const block_id id = block->id;
        // The stack in the message is expected to take the item counter's value read before the
        // step.
        const u64 first_stack = object_id_counters().item.load();
        const std::string text = assertion_text([&] {
            if (c.ore) update_block(*static_cast<IronOre*>(block), DT);
            else update_block(*static_cast<Tree*>(block), DT);
        });
        EXPECT_NE(text.find(sprint(c.message, id, first_stack)), std::string::npos) << text;
    }
}

// The bed's first row needs 16 logs. 20 logs fill it and 4 are left over. 9 logs leave 16 - 9 = 7
// needed and none over. Another material is handed back whole. A negative amount takes nothing and
// returns 0.
TEST_F(BlockKindTest, ConstructionTakesMaterialRowByRow) {
    struct Case {
        const char* name;
        Type material;
        s64 amount;
        s64 left_over;
        s32 row0_after;
        s32 row1_after;
    };
    const Case cases[] = {
        {"more than needed", &type::Log, 20, 4, 0, 0},
        {"a negative amount", &type::Log, -5, 0, 16, 0},
        {"another material", &type::Berry, 7, 7, 16, 0},
        {"part of it", &type::Log, 9, 0, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bed bed;
        set_bed_needed_materials(bed);
        EXPECT_EQ(consume_block_material(&bed, c.material, c.amount), c.left_over);
        EXPECT_EQ(bed.needed_materials[0].amount, c.row0_after);
        EXPECT_EQ(bed.needed_materials[1].amount, c.row1_after);
    }
    // Rows in order, each of the material taken as far as it goes.
    Wall wall;
    wall.needed_materials[0] = NeededMaterial{&type::Log, 3};
    wall.needed_materials[1] = NeededMaterial{&type::Berry, 5};
    wall.needed_materials[2] = NeededMaterial{&type::Log, 4};
    EXPECT_EQ(consume_block_material(&wall, &type::Log, 6), 0);
    EXPECT_EQ(wall.needed_materials[0].amount, 0);
    EXPECT_EQ(wall.needed_materials[1].amount, 5);
    EXPECT_EQ(wall.needed_materials[2].amount, 1);
    // A null block takes nothing and hands the amount back. A negative amount still returns 0.
    EXPECT_EQ(consume_block_material(nullptr, &type::Log, 6), 6);
    EXPECT_EQ(consume_block_material(nullptr, &type::Log, -6), 0);
}

// An elf that does not hold the claim cannot release it, and the holder can. On a destroyed bed an
// empty id releases it. An unknown bed id changes nothing, and no release writes a journal entry.
TEST_F(BlockKindTest, OnlyTheHolderOrAnyoneReleasesABedClaim) {
    Bed* bed = place_block<Bed>(tile_in_group(8, 3, 3));
    bed->sleeping_elf_id = entity_id{40};
    release_bed_sleep_claim(bed->id, entity_id{41});
    EXPECT_EQ(bed->sleeping_elf_id, entity_id{40});
    release_bed_sleep_claim(bed->id, entity_id{40});
    EXPECT_EQ(bed->sleeping_elf_id, entity_id{});
    bed->sleeping_elf_id = entity_id{40};
    bed->state |= BLOCK_STATE::DESTROYED;
    release_bed_sleep_claim(bed->id, entity_id{});
    EXPECT_EQ(bed->sleeping_elf_id, entity_id{});
    release_bed_sleep_claim(block_id{4242}, entity_id{});
    EXPECT_TRUE(group_slot(8).committed_changes.changes.empty());
}

}  // namespace
}  // namespace tamrik
