// The searches (which stack is chosen, what is skipped, the reservation they
// leave and publish), their key orders, and the amount queries.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "item_test_support.h"
#include "game/item/tools.h"
#include "tests/game/object/cdo_test_support.h"

namespace tamrik {
namespace {

using Op = CommittedWorldOperation;
// Used to check that comparisons involving NaN report a tie rather than an order.
constexpr f32 NOT_A_NUMBER = std::numeric_limits<f32>::quiet_NaN();

// Chunks (0, 0) and (1, 0) side by side (one group, joined by grass), and
// chunk (5, 0) on its own (a second group no path reaches).
class ItemSearchTest : public ItemTest {
protected:
    // Grass joins (0, 0) and (1, 0) into one group. (5, 0) stands apart with no neighbour, so
    // nothing there can be reached from the first two.
    void SetUp() override {
        ItemTest::SetUp();
        make_grouped_chunk(chunk_key{0, 0});
        make_grouped_chunk(chunk_key{1, 0});
        make_grouped_chunk(chunk_key{5, 0});
    }

    // Spawns into the world of the tile's own group, by default a log of player 7, and returns its
    // id. The spawn is not recorded as a committed change here, so any change recorded later comes
    // from the code under test.
    static item_id lying(world_tile tile, s64 count, player_id owner = player_id{7}, Type type = &type::Log) {
        ItemStack stack = create_item_stack(type, count, item_id{}, owner);
        const ItemSpawnResult result = attach_item_to_world(get_chunk_group(tile), &stack, tile);
        EXPECT_TRUE(result.ok);
        return result.id;
    }
};

// Both logs are free stacks of 2, and reserving the nearer one leaves the farther. A successful
// search sets RESERVED, bumps the revision to 2 and records an UPDATE with that revision. The last
// line shows a reserved stack is not found again.
TEST_F(ItemSearchTest, TheNearestFreeLogIsReservedAndPublished) {
    const world_tile site{10, 10};
    const item_id near = lying(world_tile{13, 10}, 2);
    const item_id far = lying(world_tile{15, 10}, 2);
    get_item(near)->state = ITEM_STATE::RESERVED;
    const std::optional<item_id> found = find_best_log(site);
    ASSERT_EQ(found, far);
    const ItemStack* stack = get_item(far);
    EXPECT_EQ(stack->state, ITEM_STATE::RESERVED);
    EXPECT_EQ(stack->revision, 2u);
    const CommittedWorldChange* change = recorded_item_change(far);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->operation, Op::UPDATE);
    EXPECT_EQ(change->revision, 2u);
    EXPECT_FALSE(find_best_log(site));
}

// With 10 wanted from (10, 10), the 4-log stack is too small, the reserved and destroyed stacks
// are skipped, and the berries are the wrong kind. So player 8's 12 logs four tiles away beat
// player 7's 50 ten tiles away. With 1 wanted, the 4-log stack one tile away wins.
TEST_F(ItemSearchTest, SkipsReservedAndTooSmallStacksAndTakesAnotherPlayers) {
    const world_tile site{10, 10};
    const item_id too_small = lying(world_tile{11, 10}, 4);
    const item_id reserved = lying(world_tile{12, 10}, 20);
    get_item(reserved)->state = ITEM_STATE::RESERVED;
    const item_id destroyed = lying(world_tile{10, 12}, 20);
    get_item(destroyed)->state = ITEM_STATE::DESTROYED;
    lying(world_tile{10, 11}, 30, player_id{7}, &type::Berry);
    const item_id theirs = lying(world_tile{14, 10}, 12, player_id{8});
    lying(world_tile{20, 10}, 50);
    EXPECT_EQ(find_best_stack(&type::Log, site, 10), theirs);
    EXPECT_EQ(find_best_item(&type::Log, site, 1), too_small);
    EXPECT_FALSE(find_best_stack(&type::Bread, site, 1));
}

TEST_F(ItemSearchTest, OwnedItemTiesGoToTheSmallerIdAndOnlyReachableWorldOrStockpileStacksCount) {
    const world_tile seeker{10, 10};
    const item_id first = lying(world_tile{10, 14}, 1, player_id{7}, &type::Bread);
    const item_id second = lying(world_tile{14, 10}, 1, player_id{7}, &type::Bread);
    ASSERT_LT(first.value, second.value);
    // Both loaves lie four tiles from the seeker, so the tie goes to the smaller id. Finding it
    // reserves it, so the next search returns the other loaf and the one after finds none.
    EXPECT_EQ(find_best_owned_item(&type::Bread, player_id{7}, seeker, 1), first);
    EXPECT_EQ(find_best_owned_item(&type::Bread, player_id{7}, seeker, 1), second);
    EXPECT_EQ(recorded_item_change(second)->operation, Op::UPDATE);
    EXPECT_FALSE(find_best_owned_item(&type::Bread, player_id{7}, seeker, 1));
}

TEST_F(ItemSearchTest, OwnedItemNeverComesFromACarrierOrAnUnreachableTile) {
    const world_tile seeker{10, 10};
    Elf* elf = make_elf(world_tile{11, 10});
    const item_id carried = lying(world_tile{11, 10}, 5, player_id{7}, &type::Bread);
    ASSERT_TRUE(transfer_item_between_owners(carried, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    // Chunk (5, 0) has no neighbour: no path leads there.
    lying(world_tile{5 * CHUNK_SIDE_TILES + 1, 1}, 5, player_id{7}, &type::Bread);
    // Other players' bread and too little bread do not count.
    lying(world_tile{12, 10}, 5, player_id{8}, &type::Bread);
    lying(world_tile{12, 11}, 1, player_id{7}, &type::Bread);
    // Every candidate fails: one is carried, one unreachable, one another player's, and one holds
    // 1 where 2 are wanted.
    EXPECT_FALSE(find_best_owned_item(&type::Bread, player_id{7}, seeker, 2));

    // One in a stockpile is found.
    Stockpile* stockpile = make_test_stockpile(player_id{7}, world_tile{20, 20}, world_tile{22, 22});
    const item_id stored = lying(world_tile{25, 25}, 3, player_id{7}, &type::Bread);
    // Spawned outside the stockpile and then moved onto its tile (21, 21), so the search must read
    // stockpile holders and not just world slots.
    ASSERT_TRUE(transfer_item_between_owners(stored, stockpile_item_owner(stockpile->id), world_tile{21, 21}));
    EXPECT_EQ(find_best_owned_item(&type::Bread, player_id{7}, seeker, 2), stored);
}

TEST_F(ItemSearchTest, KeyOrders) {
    // compare_float_keys gives -1, 0 or 1, and NaN ties with anything.
    EXPECT_EQ(compare_float_keys(1.0f, 2.0f), -1);
    EXPECT_EQ(compare_float_keys(2.0f, 1.0f), 1);
    EXPECT_EQ(compare_float_keys(2.0f, 2.0f), 0);
    EXPECT_EQ(compare_float_keys(NOT_A_NUMBER, 1.0f), 0);
    EXPECT_EQ(compare_float_keys(1.0f, NOT_A_NUMBER), 0);

    // compare_itemkeys looks at distance only. compare_owned_itemkeys breaks equal distances by
    // the smaller id and otherwise orders by distance whatever the ids; NaN still ties.
    EXPECT_EQ(compare_itemkeys(ItemKey{item_id{9}, 1.0f}, ItemKey{item_id{1}, 1.0f}), 0);
    EXPECT_EQ(compare_owned_itemkeys(ItemKey{item_id{9}, 1.0f}, ItemKey{item_id{1}, 1.0f}), 1);
    EXPECT_EQ(compare_owned_itemkeys(ItemKey{item_id{9}, 0.5f}, ItemKey{item_id{1}, 1.0f}), -1);
    EXPECT_EQ(compare_owned_itemkeys(ItemKey{item_id{9}, NOT_A_NUMBER}, ItemKey{item_id{1}, 1.0f}), 0);

    // The second field decides first, with the higher value ranking ahead (3.0 beats 2.0 even
    // though 40 faces 1). When the second fields are equal, the lower third field ranks ahead. NaN
    // ties.
    EXPECT_EQ(compare_toolkeys(ToolKey{item_id{1}, 3.0f, 40.0f}, ToolKey{item_id{2}, 2.0f, 1.0f}), -1);
    EXPECT_EQ(compare_toolkeys(ToolKey{item_id{1}, 2.0f, 4.0f}, ToolKey{item_id{2}, 2.0f, 1.0f}), 1);
    EXPECT_EQ(compare_toolkeys(ToolKey{item_id{1}, NOT_A_NUMBER, 4.0f}, ToolKey{item_id{2}, 2.0f, 1.0f}), 0);

    // Tile corners, in world units.
    EXPECT_EQ(item_search_distance(world_tile{0, 0}, world_tile{3, 4}), 160.0f);
}

// Player 7 has 5 lying free, 7 lying reserved, 11 carried, 13 in a workshop and 100 destroyed;
// player 8 has 17 lying.
TEST_F(ItemSearchTest, AmountsByHolderKindOwnerAndReservation) {
    Elf* elf = make_elf(world_tile{3, 3});
    Workshop* workshop = place_block<Workshop>(world_tile{6, 6});
    const item_id on_ground = lying(world_tile{1, 1}, 5);
    const item_id reserved = lying(world_tile{1, 2}, 7);
    get_item(reserved)->state = ITEM_STATE::RESERVED;
    const item_id carried = lying(world_tile{3, 3}, 11);
    ASSERT_TRUE(transfer_item_between_owners(carried, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    const item_id held = lying(world_tile{6, 6}, 13);
    ASSERT_TRUE(transfer_item_between_owners(held, item_owner_workshop(workshop->id), KEEP_ITEM_POSITION));
    lying(world_tile{40, 2}, 17, player_id{8});
    const item_id gone = lying(world_tile{1, 3}, 100);
    get_item(gone)->state = ITEM_STATE::DESTROYED;
    (void)on_ground;

    // One bit per holder kind, with the empty holder on bit 0.
    EXPECT_EQ(owner_kind_mask(item_owner_chunk_group(chunk_group_id{1})), 2);
    EXPECT_EQ(owner_kind_mask(item_owner_entity(entity_id{1})), 4);
    EXPECT_EQ(owner_kind_mask(item_owner_workshop(block_id{1})), 8);
    EXPECT_EQ(owner_kind_mask(stockpile_item_owner(stockpile_id{1})), 16);
    EXPECT_EQ(owner_kind_mask(item_owner_exchange(block_id{1})), 32);
    EXPECT_EQ(owner_kind_mask(ItemOwner{}), 1);

    struct Case {
        u8 kinds;
        u8 reservation;
        s64 mine;
        s64 everyones;
    };
    // Worked totals: world unreserved is 5 for player 7 and 5 + 17 = 22 for everyone. Any
    // reservation adds the 7, giving 12 and 29. All kinds give 5 + 7 + 11 + 13 = 36, and adding 17
    // makes 53. The destroyed 100 never counts, and no stockpile holds logs.
    const Case cases[] = {
        {ITEM_OWNER_KIND_BIT_CHUNK_GROUP, ITEM_RESERVATION_UNRESERVED, 5, 22},
        {ITEM_OWNER_KIND_BIT_CHUNK_GROUP, ITEM_RESERVATION_RESERVED, 7, 7},
        {ITEM_OWNER_KIND_BIT_CHUNK_GROUP, ITEM_RESERVATION_ANY, 12, 29},
        {ITEM_OWNER_KIND_BIT_ENTITY, ITEM_RESERVATION_ANY, 11, 11},
        {ITEM_OWNER_KIND_BIT_WORKSHOP, ITEM_RESERVATION_ANY, 13, 13},
        {ITEM_OWNER_KIND_BIT_ENTITY | ITEM_OWNER_KIND_BIT_WORKSHOP, ITEM_RESERVATION_UNRESERVED, 24, 24},
        {0xFF, ITEM_RESERVATION_ANY, 36, 53},
        {ITEM_OWNER_KIND_BIT_STOCKPILE, ITEM_RESERVATION_ANY, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sprint("kinds % reservation %", c.kinds, c.reservation));
        EXPECT_EQ(item_amount(player_id{7}, &type::Log, c.kinds, c.reservation), c.mine);
        EXPECT_EQ(item_amount_all_owners(&type::Log, c.kinds, c.reservation), c.everyones);
    }
    // A null pool counts nothing, and no berries exist at all.
    EXPECT_EQ(item_amount_in_pool(nullptr, player_id{7}, true, &type::Log, 0xFF, 0), 0);
    EXPECT_EQ(item_amount(player_id{7}, &type::Berry, 0xFF, 0), 0);
}

// Tool searches read the item class defaults: a game root of their own in
// which Flour is a saw (woodcutting at 3.0).
class ToolSearchTest : public ItemSearchTest {
protected:
    std::filesystem::path root;

    void SetUp() override {
        ItemSearchTest::SetUp();
        // mkdtemp fills in the X's and creates the directory, so each run gets its own root.
        char pattern[] = "/tmp/tamrik-tools-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "data" / "CDO");
        // Each file gives one woodcutting capability: Flour at multiplier 3 and, below, Bread at
        // 0.5.
        cdo_testing::write_file(root / "data" / "CDO" / "Flour.cdo",
                                "{\"tool\": {\"capability_count\": 1, \"capabilities\": [{\"action\": \"WOODCUTTING\", "
                                "\"power\": 1, \"work_rate_multiplier\": 3}, {}, {}, {}]}}");
        cdo_testing::write_file(root / "data" / "CDO" / "Bread.cdo",
                                "{\"tool\": {\"capability_count\": 1, \"capabilities\": [{\"action\": \"WOODCUTTING\", "
                                "\"power\": 1, \"work_rate_multiplier\": 0.5}, {}, {}, {}]}}");
        // The root is set first, then the registry is reset, then items are registered, so the
        // item defaults are read from these files rather than from an earlier registry.
        game_filesystem_set_root_for_testing(root.string());
        cdo_registry_reset_for_testing();
        register_item_cdos();
    }

    void TearDown() override {
        // The registry is reset before the directory is removed, so no later test sees these
        // defaults.
        cdo_registry_reset_for_testing();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        ItemSearchTest::TearDown();
    }
};

// The axe lies two tiles from the seeker and the saw forty-one, yet the saw's higher multiplier
// wins. Once the saw is reserved, the next search takes the axe, and the third finds none.
TEST_F(ToolSearchTest, AFarToolWithAHigherMultiplierBeatsANearAxe) {
    const world_tile seeker{1, 1};
    const world_tile work{2, 1};
    const item_id axe = lying(world_tile{3, 1}, 1, player_id{7}, &type::Axe);
    const item_id saw = lying(world_tile{42, 1}, 1, player_id{7}, &type::Flour);
    EXPECT_EQ(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, player_id{7}, seeker, work, 1), saw);
    EXPECT_EQ(get_item(saw)->state, ITEM_STATE::RESERVED);
    EXPECT_EQ(recorded_item_change(saw)->operation, Op::UPDATE);
    EXPECT_EQ(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, player_id{7}, seeker, work, 1), axe);
    EXPECT_FALSE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, player_id{7}, seeker, work, 1));
}

TEST_F(ToolSearchTest, ToolsAreFoundOnlyLyingOnARouteAndWithTheAction) {
    const world_tile seeker{1, 1};
    const world_tile work{2, 1};
    // Another player's, too weak, on an island, carried, the wrong action.
    lying(world_tile{4, 1}, 1, player_id{8}, &type::Axe);
    lying(world_tile{5 * CHUNK_SIDE_TILES + 2, 2}, 1, player_id{7}, &type::Axe);
    Elf* elf = make_elf(world_tile{6, 1});
    const item_id carried = lying(world_tile{6, 1}, 1, player_id{7}, &type::Axe);
    ASSERT_TRUE(transfer_item_between_owners(carried, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    lying(world_tile{7, 1}, 1, player_id{7}, &type::Pickaxe);
    // Nothing qualifies, whether one or two are wanted.
    EXPECT_FALSE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, player_id{7}, seeker, work, 1));
    EXPECT_FALSE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, player_id{7}, seeker, work, 2));

    // A multiplier below 1 still makes a tool; the count is not looked at.
    const item_id slow = lying(world_tile{8, 1}, 5, player_id{7}, &type::Bread);
    EXPECT_EQ(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, player_id{7}, seeker, work, 1), slow);
    EXPECT_EQ(tool_work_rate_multiplier(&type::Bread, TOOL_ACTION::WOODCUTTING, 1), 1.0f);
    // A NONE action matches no capability, so the lookup gives null.
    EXPECT_EQ(tool_capability(item_cdo(&type::Axe), TOOL_ACTION::NONE, 0), nullptr);
}

}  // namespace
}  // namespace tamrik
