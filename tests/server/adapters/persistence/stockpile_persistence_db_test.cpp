// Stockpiles in a real PostgreSQL: written by the frame flush, read back by
// the start-up load (recounted and rewritten), rows that do not fit, a
// removed stockpile's rows, and a rolled-back batch written again whole.
#include <gtest/gtest.h>

#include "game/stockpile/stockpiles.h"
#include "server/adapters/persistence/stockpile_persistence.h"
#include "server/database/stockpile_records.h"
#include "tests/server/database/flush_test_support.h"

namespace tamrik::test {
namespace {

// Each test runs against the real database fixture with stockpile persistence installed, so the
// frame flush writes dirty stockpiles; SetUp and TearDown empty the stockpile table on both sides
// so ids restart at 1.
class StockpilePersistenceTest : public PersistenceDbTest {
protected:
    void SetUp() override {
        PersistenceDbTest::SetUp();
        deinit_authoritative_stockpiles();
        // The hooks in place before install_stockpile_persistence are kept so TearDown can put
        // them back and the stockpile hooks do not reach other tests.
        saved_hooks = persistence_flush_hooks();
        install_stockpile_persistence();
        for (u64 id : {1, 2}) {
            const std::string n = std::to_string(id);
            // Players 1 and 2 become users, the owners the tests give their stockpiles; ON
            // CONFLICT DO NOTHING keeps the inserts from failing when those rows already exist.
            raw->exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (" + n +
                      ", '', '', 'active') ON CONFLICT DO NOTHING");
            raw->exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES (" +
                      n + ", 'user" + n + "', '', '', '', '', " + n + ") ON CONFLICT DO NOTHING");
        }
    }
    void TearDown() override {
        deinit_authoritative_stockpiles();
        // Restored after the table is emptied, with the removal hook cleared too, so a later
        // fixture starts without stockpile hooks.
        persistence_flush_hooks() = saved_hooks;
        stockpile_removal_hook() = nullptr;
        PersistenceDbTest::TearDown();
    }

    PersistenceFlushHooks saved_hooks;

    // A stockpile in the table (no journal: nothing is published here).
    Stockpile* add(u64 owner, world_tile start, world_tile end) {
        Stockpile s;
        init_stockpile(&s, player_id{owner}, start, end);
        // The returned pointer points into the table, which is how tests mark it dirty or fill its
        // slots later.
        return stockpile_table_insert(s);
    }
    static void set(Stockpile* s, world_tile tile, ITEM_SLOT_STATE state, u64 item) {
        ItemSlot slot{};
        slot.pos = tile;
        slot.state = state;
        slot.stack_id = item_id{item};
        ASSERT_TRUE(stockpile_store_slot_in_memory(s, slot));
    }
    std::vector<std::vector<std::string>> slot_rows() {
        // Sorted by stockpile, then y, then x, so the expected lists below are row-major per
        // stockpile.
        return raw->rows("SELECT stockpile_id, x, y, item_id, state FROM stockpile_slots ORDER BY stockpile_id, y, x");
    }
    // The table emptied and loaded again from the rows.
    void reload() {
        deinit_authoritative_stockpiles();
        // Persistence state is reset and rebound so the loaded stockpiles start as saved rather
        // than inheriting dirty flags from before the reload.
        reset_server_persistence_state();
        persistence_bind_db(&db);
        const DbOutcome loaded = db_read_stockpiles(db);
        ASSERT_TRUE(loaded.ok) << loaded.error;
    }
};

TEST_F(StockpilePersistenceTest, FlushedStockpilesComeBackThroughTheLoadWithTheirSlots) {
    start_pipeline();
    // The end corner is exclusive: 10..13 by 20..22 gives 3 by 2 = 6 slots, and b gives 1 by 2 =
    // 2.
    Stockpile* a = add(1, world_tile{10, 20}, world_tile{13, 22});
    Stockpile* b = add(2, world_tile{-5, -5}, world_tile{-4, -3});
    set(a, world_tile{11, 20}, ITEM_SLOT_STATE::RESERVED, 0);
    set(a, world_tile{10, 21}, ITEM_SLOT_STATE::OCCUPIED, 77);
    set(b, world_tile{-5, -4}, ITEM_SLOT_STATE::OCCUPIED, 78);
    stockpile_mark_db_dirty(a);
    stockpile_mark_db_dirty(b);
    // Nothing is written until the flush runs; run_until_idle lets the pipeline send and answer
    // the batch.
    run_until_idle();
    EXPECT_TRUE(stockpile_persistence_is_saved(a));
    EXPECT_EQ(value("SELECT \"current\" FROM stockpiles WHERE id = 1"), "2");
    // State 2 is the stored RESERVED and 4 the stored OCCUPIED; a reserved slot counts towards
    // current just as an occupied one does, giving 2 for a.
    const std::vector<std::vector<std::string>> expected = {
        {"1", "11", "20", "0", "2"}, {"1", "10", "21", "77", "4"}, {"2", "-5", "-4", "78", "4"}};
    EXPECT_EQ(slot_rows(), expected);

    // The barrier is taken before the read because the pipeline was started in this test.
    ASSERT_TRUE(db_sync_barrier_begin(db, "reload"));
    reload();
    EXPECT_EQ(stockpile_count(), 2);
    // One above the highest loaded id, 2.
    EXPECT_EQ(next_stockpile_id(), 3u);
    const Stockpile* back = find_stockpile_by_id(stockpile_id{1});
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->owner_id.value, 1u);
    EXPECT_EQ(back->start, world_tile(10, 20));
    EXPECT_EQ(back->end, world_tile(13, 22));
    EXPECT_EQ(back->capacity, 6);
    EXPECT_EQ(back->current, 2);
    ASSERT_EQ(back->item_slots.slots.size(), 6u);
    // Slots are row-major in the rectangle: (11, 20) is row 0, column 1, index 1; (10, 21) is row
    // 1, column 0, index 1*3+0 = 3.
    const ItemSlot& reserved = back->item_slots.slots[1];
    EXPECT_EQ(reserved.state, ITEM_SLOT_STATE::RESERVED);
    EXPECT_EQ(reserved.index, 1);
    EXPECT_EQ(reserved.owner.kind, OWNER_KIND::STOCKPILE);
    const ItemSlot& occupied = back->item_slots.slots[3];
    EXPECT_EQ(occupied.state, ITEM_SLOT_STATE::OCCUPIED);
    EXPECT_EQ(occupied.stack_id.value, 77u);
    EXPECT_EQ(occupied.pos, world_tile(10, 21));
    EXPECT_EQ(occupied.pool_index, -1);
    EXPECT_EQ(back->item_slots.slots[0].state, ITEM_SLOT_STATE::NONE);
    EXPECT_TRUE(stockpile_persistence_is_saved(back));
}

TEST_F(StockpilePersistenceTest, TheLoadRecountsSkipsWhatDoesNotFitAndRewritesTheZoneRow) {
    // Dropping the foreign key lets a slot row name stockpile 8, which has no zone row, so the
    // load's missing-stockpile branch can be reached.
    raw->exec("ALTER TABLE stockpile_slots DROP CONSTRAINT stockpile_slots_stockpile_id_fkey");
    // Stockpile 4 is stored with current 5 although only two of its slots fit; 6 spans 33 by 32 =
    // 1056 tiles and 7 far more, both over the 1024 limit.
    raw->exec("INSERT INTO stockpiles VALUES (4, 1, 0, 0, 3, 3, 5, 9), (5, NULL, 0, 0, 2, 1, 0, 2), "
              "(6, 1, 0, 0, 33, 32, 0, 1056), (7, 1, 0, 0, 1000000000000, 1000000000000, 0, 0)");
    // Of stockpile 4's rows, (9, 9) lies outside its 3 by 3 rectangle; stockpile 5's state 300
    // does not fit its field, and its item 90 is kept but logged.
    raw->exec("INSERT INTO stockpile_slots VALUES (4, 1, 1, 0, 2), (4, 2, 2, 0, 4), (4, 9, 9, 0, 4), "
              "(8, 0, 0, 0, 4), (5, 1, 0, 0, 300), (5, 0, 0, 90, 4)");
    LogCapture log;
    reload();
    EXPECT_EQ(stockpile_count(), 2);
    const Stockpile* four = find_stockpile_by_id(stockpile_id{4});
    ASSERT_NE(four, nullptr);
    // Recounted from the slots that fit, one reserved and one occupied, then written back to the
    // zone row checked next.
    EXPECT_EQ(four->current, 2);
    EXPECT_EQ(value("SELECT \"current\" FROM stockpiles WHERE id = 4"), "2");
    const Stockpile* five = find_stockpile_by_id(stockpile_id{5});
    ASSERT_NE(five, nullptr);
    // A NULL owner loads as player 0.
    EXPECT_EQ(five->owner_id.value, 0u);
    EXPECT_EQ(five->current, 1);
    EXPECT_EQ(five->item_slots.slots[0].stack_id.value, 90u);
    EXPECT_EQ(value("SELECT \"current\" FROM stockpiles WHERE id = 5"), "1");
    // The skipped stockpiles 6 and 7 do not raise the counter: the highest loaded id is 5.
    EXPECT_EQ(next_stockpile_id(), 6u);
    for (const char* line : {
             "read.stockpiles: stockpile id=6 spans more than 1024 tiles; skipping.",
             "read.stockpiles: stockpile id=7 spans more than 1024 tiles; skipping.",
             "read.stockpile_slots: slot references missing stockpile id=8; skipping.",
             "read.stockpile_slots: slot of stockpile id=5 at (1, 0) does not fit its fields; skipping.",
             "read.stockpile_slots: stockpile 5 slot (0, 0) references item 90 before item persistence is available.",
         }) {
        EXPECT_TRUE(log.has_line(line)) << line << "\n" << log.all_text();
    }
    // The row outside its rectangle is dropped without a line.
    EXPECT_FALSE(log.contains("(9, 9)"));
}

TEST_F(StockpilePersistenceTest, AFailedReadStopsTheLoad) {
    // Renaming the zone table makes the first read fail, and the outcome carries the read's name.
    raw->exec("ALTER TABLE stockpiles RENAME TO stockpiles_gone");
    LogCapture log;
    deinit_authoritative_stockpiles();
    const DbOutcome loaded = db_read_stockpiles(db);
    EXPECT_FALSE(loaded.ok);
    EXPECT_NE(loaded.error.find("read.stockpiles failed"), std::string::npos) << loaded.error;
}

TEST_F(StockpilePersistenceTest, ARemovedStockpileStaysGone) {
    start_pipeline();
    Stockpile* kept = add(1, world_tile{0, 0}, world_tile{2, 2});
    Stockpile* removed = add(1, world_tile{5, 5}, world_tile{7, 7});
    set(removed, world_tile{5, 5}, ITEM_SLOT_STATE::RESERVED, 0);
    stockpile_mark_db_dirty(kept);
    stockpile_mark_db_dirty(removed);
    run_until_idle();
    ASSERT_EQ(value("SELECT count(*) FROM stockpile_slots WHERE stockpile_id = 2"), "1");
    // A removed stockpile that never reached the database queues nothing.
    Stockpile* unsaved = add(1, world_tile{9, 9}, world_tile{10, 10});
    // A stockpile with no row gives the removal nothing to delete.
    ASSERT_TRUE(remove_stockpile_from_world(unsaved->id));
    EXPECT_EQ(pending_stockpile_delete_count(), 0);

    ASSERT_TRUE(remove_stockpile_from_world(stockpile_id{2}));
    EXPECT_EQ(pending_stockpile_delete_count(), 1);
    run_until_idle();
    // Removing stockpile 2 also cleared its one slot row.
    EXPECT_EQ(value("SELECT count(*) FROM stockpiles"), "1");
    EXPECT_EQ(value("SELECT count(*) FROM stockpile_slots"), "0");
    ASSERT_TRUE(db_sync_barrier_begin(db, "reload"));
    reload();
    EXPECT_EQ(stockpile_count(), 1);
    EXPECT_EQ(find_stockpile_by_id(stockpile_id{2}), nullptr);
}

TEST_F(StockpilePersistenceTest, AFailedDeleteIsSentAgain) {
    start_pipeline();
    Stockpile* s = add(1, world_tile{0, 0}, world_tile{2, 2});
    stockpile_mark_db_dirty(s);
    run_until_idle();
    raw->exec("CREATE FUNCTION refuse_delete() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
              "LANGUAGE plpgsql");
    // The trigger raises an error on every delete, so each flush's delete is refused and the
    // stockpile row stays.
    raw->exec("CREATE TRIGGER keep_stockpiles BEFORE DELETE ON stockpiles FOR EACH ROW EXECUTE FUNCTION refuse_delete()");
    ASSERT_TRUE(remove_stockpile_from_world(stockpile_id{1}));
    for (int i = 0; i < 20; ++i) {
        db_flush_frame(db);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(value("SELECT count(*) FROM stockpiles"), "1");
    raw->exec("DROP TRIGGER keep_stockpiles ON stockpiles");
    // Once the trigger is gone a later flush sends the delete again, checked each frame for up to
    // 400 frames.
    for (int i = 0; i < 400 && value("SELECT count(*) FROM stockpiles") != "0"; ++i) {
        db_flush_frame(db);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(value("SELECT count(*) FROM stockpiles"), "0");
}

TEST_F(StockpilePersistenceTest, ARolledBackBatchWritesTheZoneAndAllItsSlotsAgain) {
    start_pipeline();
    // 0..3 by 0..1 gives three slots in one row.
    Stockpile* s = add(1, world_tile{0, 0}, world_tile{3, 1});
    set(s, world_tile{0, 0}, ITEM_SLOT_STATE::OCCUPIED, 5);
    stockpile_mark_db_dirty(s);
    run_until_idle();
    // NOT VALID leaves the stored rows unchecked, so only new RESERVED slot writes are refused.
    raw->exec("ALTER TABLE stockpile_slots ADD CONSTRAINT no_reserved CHECK (state <> 2) NOT VALID");
    set(s, world_tile{1, 0}, ITEM_SLOT_STATE::RESERVED, 0);
    set(s, world_tile{2, 0}, ITEM_SLOT_STATE::OCCUPIED, 6);
    stockpile_mark_db_dirty(s);
    db_flush_frame(db);
    pump_until_answered();
    // The refused batch rolled back the zone row as well, so the stockpile stays dirty and the
    // stored current stays 1.
    EXPECT_TRUE(stockpile_persistence_is_dirty(s));
    EXPECT_EQ(value("SELECT \"current\" FROM stockpiles WHERE id = 1"), "1");
    raw->exec("ALTER TABLE stockpile_slots DROP CONSTRAINT no_reserved");
    // The next flush rewrites the zone and every slot, not only the changed one: current 3 and all
    // three rows.
    run_until_idle();
    EXPECT_EQ(value("SELECT \"current\" FROM stockpiles WHERE id = 1"), "3");
    const std::vector<std::vector<std::string>> expected = {
        {"1", "0", "0", "5", "4"}, {"1", "1", "0", "0", "2"}, {"1", "2", "0", "6", "4"}};
    EXPECT_EQ(slot_rows(), expected);
}

TEST_F(StockpilePersistenceTest, WithThePipelineOffTheSaveIsOneTransaction) {
    Stockpile* s = add(1, world_tile{0, 0}, world_tile{2, 1});
    set(s, world_tile{0, 0}, ITEM_SLOT_STATE::OCCUPIED, 5);
    // With the pipeline off the save writes at once and reports its own outcome.
    ASSERT_TRUE(db_save_stockpile(db, s).ok);
    EXPECT_EQ(slot_rows().size(), 1u);
    raw->exec("ALTER TABLE stockpile_slots ADD CONSTRAINT no_reserved CHECK (state <> 2) NOT VALID");
    set(s, world_tile{1, 0}, ITEM_SLOT_STATE::RESERVED, 0);
    LogCapture log;
    // The refused reserved slot fails the whole save, undoing the earlier delete of the old slots
    // too.
    EXPECT_FALSE(db_save_stockpile(db, s).ok);
    // The zone row and the old slots are as before: the delete was undone too.
    EXPECT_EQ(value("SELECT \"current\" FROM stockpiles WHERE id = 1"), "1");
    EXPECT_EQ(slot_rows().size(), 1u);
    // A slot write outside the flush with the pipeline on only marks; an unknown stockpile fails quietly.
    raw->exec("ALTER TABLE stockpile_slots DROP CONSTRAINT no_reserved");
    start_pipeline();
    // Inside the pipeline the write is left to the next flush: it only marks the stockpile dirty
    // and reports success.
    EXPECT_TRUE(db_upsert_stockpile_slot(db, s->id, s->item_slots.slots[1]).ok);
    EXPECT_TRUE(stockpile_persistence_is_dirty(s));
    // Stockpile 99 is not in the table, so the call fails with an empty error.
    const DbOutcome unknown = db_upsert_stockpile_slot(db, stockpile_id{99}, s->item_slots.slots[1]);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "");
}

}  // namespace
}  // namespace tamrik::test
