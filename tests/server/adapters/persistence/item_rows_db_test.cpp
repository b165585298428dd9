// Pooled item stacks through the frame flush, with the server's own lookups
// (the stack by id, the slot of a live stack): stacks marked dirty as the
// world-change consumers mark them are written with their slot rows, and a
// used-up stack's delete lands.
#include "server/adapters/persistence/object_writes.h"
#include "server/database/item_records.h"

#include "tests/game/item/item_test_support.h"
#include "tests/server/database/flush_test_support.h"

namespace tamrik::test {
namespace {

// The slot lookup the server starts with (taken before any test replaces it).
const ItemSlotLookup server_item_slot_lookup = item_slot_lookup();

class ItemFlushTest : public PersistenceDbTest {
protected:
    void SetUp() override {
        PersistenceDbTest::SetUp();
        reset_item_state_for_test();
        make_grouped_chunk(chunk_key{0, 0});
        persistence_use_world_lookups();
        item_slot_lookup() = server_item_slot_lookup;
        start_pipeline();
    }
    void TearDown() override {
        release_item_state_after_test();
        PersistenceDbTest::TearDown();
    }

    // What the consumers do with the frame's ITEM changes that keep a row:
    // mark the stack dirty.
    static void mark_recorded_stacks_dirty() {
        for (const CommittedWorldChange& change : group_slot(1).committed_changes.changes) {
            if (change.kind == CommittedWorldObjectKind::ITEM && change.operation != CommittedWorldOperation::DESTROY) {
                item_mark_persist_dirty_id(item_id{change.id});
            }
        }
        clear_committed_change_journal(&group_slot(1).committed_changes);
    }

    std::vector<std::vector<std::string>> rows() {
        return raw->rows(
            "SELECT s.id, s.owner_id, t.name, s.count, s.state, l.owner_kind, l.owner_key, l.x, l.y, l.slot_index, "
            "l.state FROM item_stacks s JOIN item_types t ON t.id = s.item_type JOIN item_slots l ON l.stack_id = s.id "
            "ORDER BY s.id");
    }
};

TEST_F(ItemFlushTest, DirtyStacksAreWrittenWithTheirSlotsAndAUsedUpStacksDeleteLands) {
    const ItemSpawnResult logs = spawn_log(world_tile{3, 4}, 10, player_id{7});
    ASSERT_TRUE(record_item_spawn_committed_change(logs));
    Elf* elf = make_elf(world_tile{6, 6});
    const ItemSpawnResult bread = spawn_bread(world_tile{6, 6}, 2, player_id{8});
    ASSERT_TRUE(record_item_spawn_committed_change(bread));
    ASSERT_TRUE(transfer_item_between_owners(bread.id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    mark_recorded_stacks_dirty();
    run_until_idle();
    const std::string entity_key = std::to_string(elf->id.value);
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{
                          {std::to_string(logs.id.value), "7", "Log", "10", "0", "1", "1", "3", "4", "0", "4"},
                          {std::to_string(bread.id.value), "8", "Bread", "2", "0", "3", entity_key, "6", "6", "0", "4"},
                      }));

    // A merge and a reservation change rows in place.
    ASSERT_TRUE(record_item_spawn_committed_change(spawn_log(world_tile{3, 4}, 5, player_id{7})));
    ASSERT_EQ(find_best_log(world_tile{0, 0}), logs.id);
    mark_recorded_stacks_dirty();
    run_until_idle();
    EXPECT_EQ(value("SELECT count || ' ' || state FROM item_stacks WHERE id = " + std::to_string(logs.id.value)), "15 2");

    // Consumption uses the bread up: its delete is queued by the destroy
    // finalizer once the removal is replicated, then it leaves its pool.
    std::vector<TouchedItemStack> touched;
    ASSERT_EQ(consume_items_of_type_in_storage(&elf->item_slots, &type::Bread, 2, &touched), 2);
    ASSERT_EQ(touched.size(), 1u);
    ASSERT_EQ(touched[0].operation, CommittedWorldOperation::DESTROY);
    db.in_frame_flush = true;
    ASSERT_TRUE(db_delete_item(db, bread.id).ok);
    db.in_frame_flush = false;
    remove_item_persistence_state(bread.id);
    ASSERT_TRUE(remove_item_from_owner(bread.id));
    run_until_idle();
    EXPECT_EQ(value("SELECT count(*) FROM item_stacks WHERE id = " + std::to_string(bread.id.value)), "0");
    EXPECT_EQ(value("SELECT count(*) FROM item_slots WHERE stack_id = " + std::to_string(bread.id.value)), "0");
    EXPECT_EQ(value("SELECT count(*) FROM item_stacks"), "1");

    // A destroyed stack still pooled is not written again.
    ItemStack* lying = get_item(logs.id);
    lying->state |= ITEM_STATE::DESTROYED;
    item_mark_persist_dirty(lying);
    run_until_idle();
    EXPECT_EQ(value("SELECT state FROM item_stacks WHERE id = " + std::to_string(logs.id.value)), "2");
}

}  // namespace
}  // namespace tamrik::test
