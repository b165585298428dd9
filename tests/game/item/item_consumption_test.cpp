// Counting and consuming the items of one kind in one storage: slot order,
// what is skipped, and the records that let the caller publish or undo.
#include <gtest/gtest.h>

#include "item_test_support.h"

namespace tamrik {
namespace {

using Op = CommittedWorldOperation;

// Holds three flour stacks of 3, 3 and 5 in the workshop, in that slot order, for a total of 11.
class ItemConsumptionTest : public ItemTest {
protected:
    Workshop* workshop = nullptr;
    std::vector<item_id> flour;

    void SetUp() override {
        ItemTest::SetUp();
        make_grouped_chunk(chunk_key{0, 0});
        workshop = place_block<Workshop>(world_tile{4, 4});
        for (const s64 count : {3, 3, 5}) flour.push_back(hold(&type::Flour, count));
    }

    // Creates a stack owned by player 7 and attaches it to the workshop's storage. The test fails
    // if the attach is refused.
    item_id hold(Type type, s64 count) {
        ItemStack stack = create_item_stack(type, count, item_id{}, player_id{7});
        const ItemSpawnResult result =
            attach_item_stack_mutation(&stack, item_owner_workshop(workshop->id), workshop->pos, 0, true);
        EXPECT_TRUE(result.ok);
        return result.id;
    }
};

// Seven is taken as 3 + 3 + 1 in slot order. The reserved middle stack is still consumed and ends
// up marked destroyed-and-reserved.
TEST_F(ItemConsumptionTest, SevenFromThreeThreeAndFive) {
    get_item(flour[1])->state = ITEM_STATE::RESERVED;
    std::vector<TouchedItemStack> touched;
    EXPECT_EQ(consume_items_of_type_in_storage(&workshop->item_slots, &type::Flour, 7, &touched), 7);
    ASSERT_EQ(touched.size(), 3u);
    // Each record keeps the stack's count and state from before the change, so the caller can
    // either publish the change or undo it.
    const struct {
        Op operation;
        s64 count_before;
        ITEM_STATE state_before;
        s64 count_after;
        ITEM_STATE state_after;
    } expected[] = {
        {Op::DESTROY, 3, ITEM_STATE::NONE, 3, ITEM_STATE::DESTROYED},
        {Op::DESTROY, 3, ITEM_STATE::RESERVED, 3, ITEM_STATE::DESTROYED_AND_RESERVED},
        {Op::UPDATE, 5, ITEM_STATE::NONE, 4, ITEM_STATE::NONE},
    };
    for (std::size_t i = 0; i < touched.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(touched[i].id, flour[i]);
        EXPECT_EQ(touched[i].operation, expected[i].operation);
        EXPECT_EQ(touched[i].count, expected[i].count_before);
        EXPECT_EQ(touched[i].state, expected[i].state_before);
        // Records carry the old revision, 1. Every touched stack's own revision moves to 2.
        EXPECT_EQ(touched[i].revision, 1u);
        const ItemStack* stack = get_item_raw(flour[i]);
        EXPECT_EQ(stack->count, expected[i].count_after);
        EXPECT_EQ(stack->state, expected[i].state_after);
        EXPECT_EQ(stack->revision, 2u);
    }
    // Used-up stacks stay pooled until their removal is persisted.
    EXPECT_EQ(item_links_fault(), "");
    // Only the single remaining flour from the last stack is counted as present.
    EXPECT_EQ(sum_items_of_type_in_storage(&workshop->item_slots, &type::Flour), 4);
}

// With only 11 flour present, asking for 20 returns 11 and takes every flour stack. The bread in
// the same storage is left alone.
TEST_F(ItemConsumptionTest, AShortfallTakesEverythingThereIs) {
    hold(&type::Bread, 50);
    std::vector<TouchedItemStack> touched;
    EXPECT_EQ(consume_items_of_type_in_storage(&workshop->item_slots, &type::Flour, 20, &touched), 11);
    EXPECT_EQ(touched.size(), 3u);
    EXPECT_EQ(sum_items_of_type_in_storage(&workshop->item_slots, &type::Flour), 0);
    EXPECT_EQ(sum_items_of_type_in_storage(&workshop->item_slots, &type::Bread), 50);
}

// Zero, negative and null storage all return 0 and change nothing, as the unchanged sum of 11
// shows.
TEST_F(ItemConsumptionTest, NothingForNoAmountOrNoStorage) {
    EXPECT_EQ(consume_items_of_type_in_storage(&workshop->item_slots, &type::Flour, 0, nullptr), 0);
    EXPECT_EQ(consume_items_of_type_in_storage(&workshop->item_slots, &type::Flour, -4, nullptr), 0);
    EXPECT_EQ(consume_items_of_type_in_storage(nullptr, &type::Flour, 4, nullptr), 0);
    EXPECT_EQ(sum_items_of_type_in_storage(nullptr, &type::Flour), 0);
    EXPECT_EQ(sum_items_of_type_in_storage(&workshop->item_slots, &type::Flour), 11);
    // Without a record list the stacks change all the same.
    EXPECT_EQ(consume_items_of_type_in_storage(&workshop->item_slots, &type::Flour, 4, nullptr), 4);
    EXPECT_EQ(sum_items_of_type_in_storage(&workshop->item_slots, &type::Flour), 7);
}

}  // namespace
}  // namespace tamrik
