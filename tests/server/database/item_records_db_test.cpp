/*
 * Tests the writing and deleting of an item stack together with the slot row that places it, using
 * the PersistenceDbTest fixture's database, raw connection and world. exchange_stack builds a
 * reserved stack of twelve Flour with id 31, held in slot 3 of an exchange keyed 900 at tile (-5,
 * 6). It adds both to the world and returns the pointer that add_item gives back. Each test writes
 * through db_upsert_item or db_delete_item and reads the rows back over the raw connection.
 */
#include "server/database/item_records.h"
#include "server/adapters/persistence/object_writes.h"

#include "tests/server/database/flush_test_support.h"

namespace tamrik::test {
namespace {

class ItemRowsTest : public PersistenceDbTest {
protected:
    ItemStack* exchange_stack() {
        ItemStack stack;
        stack.id = item_id{31};
        stack.owner_id = player_id{1};
        stack.item_type = &type::Flour;
        stack.count = 12;
        stack.state = ITEM_STATE::RESERVED;
        ItemSlot slot;
        slot.owner = ItemOwner{OWNER_KIND::EXCHANGE, 900};
        slot.pos = world_tile{-5, 6};
        slot.index = 3;
        slot.stack_id = stack.id;
        slot.state = ITEM_SLOT_STATE::OCCUPIED;
        return world.add_item(stack, slot);
    }
};

TEST_F(ItemRowsTest, StackAndSlotRowsAreWrittenTogether) {
    ItemStack* stack = exchange_stack();
    ASSERT_TRUE(db_upsert_item(db, stack).ok);
    EXPECT_EQ(raw->rows("SELECT s.id, s.owner_id, t.name, s.count, s.state FROM item_stacks s JOIN item_types t "
                        "ON t.id = s.item_type"),
              (std::vector<std::vector<std::string>>{{"31", "1", "Flour", "12", "2"}}));
    // Enum fields are stored as their numbers, so the expected row holds plain digits for owner
    // kind and slot state.
    EXPECT_EQ(raw->rows("SELECT stack_id, owner_kind, owner_key, x, y, slot_index, state FROM item_slots"),
              (std::vector<std::vector<std::string>>{{"31", "5", "900", "-5", "6", "3", "4"}}));

    ASSERT_TRUE(db_delete_item(db, stack->id).ok);
    EXPECT_EQ(value("SELECT count(*) FROM item_slots"), "0") << "the slot row follows by cascade";
    // Deleting a stack that is already gone still succeeds.
    EXPECT_TRUE(db_delete_item(db, stack->id).ok);
}

TEST_F(ItemRowsTest, RefusalsNameTheStack) {
    EXPECT_EQ(db_upsert_item(db, nullptr).error, "upsert.item_stacks: null stack");
    ItemStack loose;
    loose.id = item_id{77};
    loose.item_type = &type::Log;
    // The loose stack was never added to the world, so no slot is found for it.
    EXPECT_EQ(db_upsert_item(db, &loose).error, "upsert.item_stacks: missing slot stack=77");
    ItemStack* stack = exchange_stack();
    // This changes the stack the world holds, which does have a slot, so the refusal comes from
    // the unseeded type alone.
    stack->item_type = &type::Empty;
    EXPECT_EQ(db_upsert_item(db, stack).error, "upsert.item_stacks: unknown item_type Empty (not seeded)");
    // None of the three refusals left a stack row behind.
    EXPECT_EQ(value("SELECT count(*) FROM item_stacks"), "0");
}

TEST_F(ItemRowsTest, InAFlushOneUpsertQueuesStackThenSlot) {
    start_pipeline();
    ItemStack* stack = exchange_stack();
    // With the flag set the upsert queues its writes on the started pipeline instead of running
    // them, and the flag is cleared right after.
    db.in_frame_flush = true;
    ASSERT_TRUE(db_upsert_item(db, stack).ok);
    db.in_frame_flush = false;
    // The writes (each text's first use also queues its prepare).
    std::vector<PendingResult> writes;
    for (const PendingResult& entry : db.pending_results) {
        if (entry.kind == PENDING_RESULT_STATEMENT) writes.push_back(entry);
    }
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].table, "item_stacks");
    EXPECT_EQ(writes[1].table, "item_slots");
    // The slot write carries the stack's id, 31, as its object id.
    EXPECT_EQ(writes[1].object_id, 31u);
}

}  // namespace
}  // namespace tamrik::test
