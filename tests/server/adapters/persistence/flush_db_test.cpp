#include "server/database/block_records.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/object_writes.h"

#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "tests/server/database/flush_test_support.h"
#include "tests/support/log_capture.h"

#include <chrono>
#include <thread>

namespace tamrik::test {
namespace {

class FlushTest : public PersistenceDbTest {
protected:
    Tree* add_tree(u64 id, s32 health) {
        Tree tree;
        tree.id = block_id{id};
        tree.owner_id = player_id{1};
        tree.pos = world_tile{static_cast<s64>(id), 0};
        tree.health = health;
        return world.add_block(tree);
    }
    Elf* add_elf(u64 id) {
        Elf elf;
        elf.id = entity_id{id};
        elf.owner_id = player_id{1};
        elf.name = "elf " + std::to_string(id);
        return world.add_entity(elf);
    }
    std::string health_of(u64 id) { return value("SELECT health FROM blocks WHERE id = " + std::to_string(id)); }
};

TEST_F(FlushTest, OneSyncPerFrameAndNothingSentWhenClean) {
    start_pipeline();
    LogCapture log;
    for (u64 id = 1; id <= 3; ++id) block_mark_persist_dirty(add_tree(id, 10));
    block_mark_persist_dirty(world.blocks[2].get());  // twice: queued once
    entity_mark_persist_dirty(add_elf(7));

    db_flush_frame(db);
    EXPECT_EQ(log.count_starting_with("db pipeline batch submitted"), 1);
    EXPECT_TRUE(log.contains("db frame flush stockpiles=0 tasks=0 entities=1 items=0 blocks=3"));
    EXPECT_TRUE(block_persistence_is_saved(world.blocks[1].get())) << "saved when queued";
    run_until_idle();
    EXPECT_EQ(value("SELECT count(*) FROM blocks"), "3");
    EXPECT_EQ(value("SELECT count(*) FROM entities"), "1");

    log.clear();
    for (int frame = 0; frame < 3; ++frame) db_flush_frame(db);
    EXPECT_EQ(log.count_starting_with("db pipeline batch submitted"), 0);
    EXPECT_EQ(log.count_starting_with("db frame flush"), 0);
    EXPECT_EQ(db.open_batch_statements, 0);
    EXPECT_FALSE(db_async_pipeline_busy(db));
}

TEST_F(FlushTest, WithoutPipelineTheFlushDoesNothing) {
    block_mark_persist_dirty(add_tree(1, 10));
    db_flush_frame(db);
    EXPECT_FALSE(db.in_frame_flush);
    EXPECT_EQ(value("SELECT count(*) FROM blocks"), "0");
    EXPECT_EQ(db.block_dirty_ids, std::vector<u64>{1}) << "the mark waits";
}

// A new elf given a task in the same frame: the task refers to the elf.
TEST_F(FlushTest, EntitiesAreWrittenBeforeTasks) {
    start_pipeline();
    Elf* elf = add_elf(20);
    WalkTask walk;
    walk.id = task_id{30};
    walk.owner_id = player_id{1};
    walk.assigned_elf_id = elf->id;
    walk.state = TASK_STATE::ASSIGNED;
    Task* task = world.add_task(walk);
    task_mark_db_dirty(task);
    entity_mark_persist_dirty(elf);
    LogCapture log;
    run_until_idle();
    EXPECT_EQ(value("SELECT assigned_elf_id FROM tasks WHERE id = 30"), "20");
    EXPECT_EQ(log.count_starting_with("db pipeline batch rolled back"), 0);
}

TEST_F(FlushTest, FailedWritesComeBackAndLandLater) {
    start_pipeline();
    Tree* tree = add_tree(5, 10);
    ItemStack stack;
    stack.id = item_id{6};
    stack.owner_id = player_id{1};
    stack.item_type = &type::Log;
    stack.count = 3;
    ItemSlot slot;
    slot.owner = ItemOwner{OWNER_KIND::CHUNK_GROUP, 1};
    ItemStack* item = world.add_item(stack, slot);
    raw->exec("ALTER TABLE item_slots ADD CONSTRAINT no_group_slots CHECK (owner_kind <> 1) NOT VALID");
    block_mark_persist_dirty(tree);
    item_mark_persist_dirty(item);
    db_flush_frame(db);
    pump_until_answered();
    // The batch was rolled back: both objects are dirty again (the tree was
    // fine, but its write was undone with the batch).
    EXPECT_TRUE(block_persistence_is_dirty(tree));
    EXPECT_TRUE(item_persistence_is_dirty(item));
    raw->exec("ALTER TABLE item_slots DROP CONSTRAINT no_group_slots");
    run_until_idle();
    EXPECT_EQ(health_of(5), "10");
    EXPECT_EQ(value("SELECT count FROM item_stacks WHERE id = 6"), "3");
}

// While writes flow, one kind of row starts being refused: the failing
// object is found and kept apart, everything else lands, and the failing
// row lands once the database accepts it again.
TEST_F(FlushTest, ARowThatKeepsFailingIsIsolatedAndNothingIsLost) {
    start_pipeline();
    LogCapture log;
    constexpr u64 tree_count = 12;
    for (u64 id = 1; id <= tree_count; ++id) block_mark_persist_dirty(add_tree(id, 10));
    for (u64 id = 100; id < 104; ++id) entity_mark_persist_dirty(add_elf(id));
    run_until_idle();

    raw->exec("ALTER TABLE blocks ADD CONSTRAINT sane_health CHECK (health < 1000) NOT VALID");
    Block* bad = world.blocks[7].get();
    bad->health = 5000;
    block_mark_persist_dirty(bad);

    // Keep changing the other objects frame after frame.
    for (s32 frame = 0; frame < 400 && !persistence_is_isolated(PersistKey{PersistKind::BLOCK, 7}); ++frame) {
        for (u64 id = 1; id <= tree_count; ++id) {
            if (id == 7) continue;
            Block* block = world.blocks[id].get();
            block->health = 20 + frame % 50;
            block_mark_persist_dirty(block);
        }
        Entity* elf = world.entities[100 + static_cast<u64>(frame) % 4].get();
        elf->health = frame % 90;
        entity_mark_persist_dirty(elf);
        db_flush_frame(db);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ASSERT_TRUE(persistence_is_isolated(PersistKey{PersistKind::BLOCK, 7}));
    EXPECT_GE(log.count_starting_with("db pipeline batch rolled back"), 2);
    EXPECT_EQ(log.count_starting_with("db persistence isolated upsert.blocks id=7"), 1);

    // Everything else reaches the database with its latest values.
    for (u64 id = 1; id <= tree_count; ++id) {
        if (id == 7) continue;
        world.blocks[id]->health = 999;
        block_mark_persist_dirty(world.blocks[id].get());
    }
    world.entities[101]->health = 77;
    entity_mark_persist_dirty(world.entities[101].get());
    run_until_idle();
    EXPECT_EQ(value("SELECT count(*) FROM blocks WHERE health = 999"), std::to_string(tree_count - 1));
    EXPECT_EQ(value("SELECT health FROM entities WHERE id = 101"), "77");
    EXPECT_EQ(health_of(7), "10");

    // A later change of the isolated block stays out of the frame batch.
    bad->health = 6000;
    block_mark_persist_dirty(bad);
    log.clear();
    db_flush_frame(db);
    EXPECT_EQ(log.count_starting_with("db frame flush"), 0);

    raw->exec("ALTER TABLE blocks DROP CONSTRAINT sane_health");
    for (s32 i = 0; i < 600 && health_of(7) != "6000"; ++i) {
        db_flush_frame(db);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(health_of(7), "6000");
    run_until_idle();
    EXPECT_FALSE(persistence_is_isolated(PersistKey{PersistKind::BLOCK, 7}));
    EXPECT_FALSE(persistence_failure_mode());
    EXPECT_EQ(persistence_held_count(), 0);
}

// Results that come back a frame late: the batch sent meanwhile carries
// other writes and commits, so the failing write is never in two batches in
// a row. It is still found and kept apart, and the writes that were rolled
// back with it land.
TEST_F(FlushTest, AWriteThatFailsEveryTimeIsIsolatedWhenResultsComeBackLate) {
    start_pipeline();
    for (u64 id = 1; id <= 5; ++id) add_tree(id, 10);
    Elf* elf = add_elf(100);
    entity_mark_persist_dirty(elf);
    run_until_idle();
    // Every batch takes a few milliseconds at the server; the frames below
    // are longer, so each batch is answered between two frames.
    raw->exec("CREATE FUNCTION slow() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(0.005); RETURN NEW; END $$ "
              "LANGUAGE plpgsql");
    raw->exec("CREATE TRIGGER slow_entities BEFORE UPDATE ON entities FOR EACH ROW EXECUTE FUNCTION slow()");
    raw->exec("ALTER TABLE blocks ADD CONSTRAINT sane_health CHECK (health < 1000) NOT VALID");
    world.blocks[3]->health = 5000;
    for (u64 id = 1; id <= 5; ++id) block_mark_persist_dirty(world.blocks[id].get());
    LogCapture log;
    const PersistKey bad{PersistKind::BLOCK, 3};
    for (s32 frame = 0; frame < 200 && !(persistence_is_isolated(bad) && value("SELECT count(*) FROM blocks") == "4");
         ++frame) {
        elf->health = frame;
        entity_mark_persist_dirty(elf);
        db_flush_frame(db);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_EQ(value("SELECT string_agg(id::text, ',' ORDER BY id) FROM blocks"), "1,2,4,5");
    EXPECT_TRUE(persistence_is_isolated(bad));
    EXPECT_EQ(log.count_starting_with("db persistence isolated upsert.blocks id=3"), 1);
}

// The block is gone from memory when its delete fails; the delete (and a
// world-generated block's tombstone row) is written once the database
// accepts it again.
TEST_F(FlushTest, ADestroyedBlockIsDeletedOnceTheDatabaseAcceptsWritesAgain) {
    start_pipeline();
    Tree* tree = add_tree(8, 10);
    Bush bush;
    bush.id = block_id{GENERATED_OBJECT_ID_BIT | 3};
    bush.pos = world_tile{40, 41};
    bush.bushstate = BUSH_STATE::GROWN;
    block_mark_persist_dirty(tree);
    run_until_idle();
    ASSERT_EQ(health_of(8), "10");

    raw->exec("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
              "LANGUAGE plpgsql");
    raw->exec("CREATE TRIGGER refuse_delete BEFORE DELETE OR INSERT ON blocks FOR EACH ROW EXECUTE FUNCTION refuse()");

    // The destroy finalizer: queue the delete and the tombstone at once, then
    // drop the blocks.
    db.in_frame_flush = true;
    ASSERT_TRUE(db_delete_block(db, tree->id).ok);
    ASSERT_TRUE(db_tombstone_generated_block(db, &bush).ok);
    db.in_frame_flush = false;
    remove_block_persistence_state(tree->id);
    world.blocks.erase(8);

    for (int frame = 0; frame < 100; ++frame) {
        db_flush_frame(db);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(value("SELECT count(*) FROM blocks WHERE id = 8"), "1");

    raw->exec("DROP TRIGGER refuse_delete ON blocks");
    const std::string bush_id = std::to_string(bush.id.value);
    for (int i = 0; i < 600; ++i) {
        db_flush_frame(db);
        if (value("SELECT count(*) FROM blocks WHERE id = 8") == "0" &&
            value("SELECT count(*) FROM blocks WHERE id = " + bush_id) == "1") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(value("SELECT count(*) FROM blocks WHERE id = 8"), "0");
    EXPECT_EQ(value("SELECT deleted::text || ' ' || x || ' ' || y FROM blocks WHERE id = " + bush_id), "true 40 41");
}

// A world-generated block whose override keeps failing is destroyed: its
// tombstone fails too and is kept apart beside the override. The override
// leaving the hold (its block is gone) must not take the tombstone with it.
TEST_F(FlushTest, AnIsolatedTombstoneOutlivesTheIsolatedOverrideOfItsBlock) {
    start_pipeline();
    Bush generated;
    generated.id = block_id{GENERATED_OBJECT_ID_BIT | 5};
    generated.pos = world_tile{7, 8};
    Bush* bush = world.add_block(generated);
    const PersistKey override_key{PersistKind::BLOCK, bush->id.value};
    const PersistKey tombstone_key{PersistKind::BLOCK_ROW_RETRY, bush->id.value};
    raw->exec("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
              "LANGUAGE plpgsql");
    raw->exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON blocks FOR EACH ROW EXECUTE FUNCTION refuse()");
    auto flush_until = [&](auto done) {
        for (s32 frame = 0; frame < 800 && !done(); ++frame) {
            db_flush_frame(db);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };

    block_mark_persist_dirty(bush);
    flush_until([&] { return persistence_is_isolated(override_key); });
    ASSERT_TRUE(persistence_is_isolated(override_key));

    db.in_frame_flush = true;
    ASSERT_TRUE(db_tombstone_generated_block(db, bush).ok);
    db.in_frame_flush = false;
    const u64 id = bush->id.value;
    remove_block_persistence_state(bush->id);
    world.blocks.erase(id);
    flush_until([&] { return persistence_is_isolated(tombstone_key); });
    ASSERT_TRUE(persistence_is_isolated(tombstone_key));

    raw->exec("DROP TRIGGER refuse_insert ON blocks");
    const std::string row =
        "SELECT coalesce((SELECT deleted::text FROM blocks WHERE id = " + std::to_string(id) + "), 'no row')";
    flush_until([&] { return value(row) == "true"; });
    EXPECT_EQ(value(row), "true");
    run_until_idle();
    EXPECT_EQ(persistence_held_count(), 0);
}

// One frame of the server: the pump at its start (which also makes a lost
// connection again) and the flush.
void run_frame(DbState& db) {
    db_async_pump(db);
    db_flush_frame(db);
}

template <typename Done>
bool frames_until(DbState& db, Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        run_frame(db);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void terminate_backend(RawConnection& raw, const DbState& db) {
    raw.exec("SELECT pg_terminate_backend(" + std::to_string(PQbackendPID(db.conn)) + ")");
}

// A frame batch waits at the database when the connection dies: nothing of
// it committed, so every write goes back to its object (upserts dirty again,
// deletes and the tombstone to their retry queues) and is written once after
// the reconnect: the rows match the objects, none twice, none missing.
TEST_F(FlushTest, ABatchInFlightWhenTheConnectionDiesIsWrittenOnceAfterTheReconnect) {
    start_pipeline();
    db_reconnect_enable(db, database.url().c_str());
    Tree* doomed = add_tree(1, 10);
    Tree* changed = add_tree(2, 10);
    Elf* doomed_elf = add_elf(50);
    block_mark_persist_dirty(doomed);
    block_mark_persist_dirty(changed);
    entity_mark_persist_dirty(doomed_elf);
    run_until_idle();
    ASSERT_EQ(value("SELECT count(*) FROM blocks"), "2");
    LogCapture log;

    RawConnection locker(database.url());
    locker.exec("BEGIN");
    locker.exec("LOCK TABLE blocks, entities IN ACCESS EXCLUSIVE MODE");
    for (u64 id = 10; id < 15; ++id) block_mark_persist_dirty(add_tree(id, 30));
    changed->health = 77;
    block_mark_persist_dirty(changed);
    entity_mark_persist_dirty(add_elf(60));
    Bush bush;
    bush.id = block_id{GENERATED_OBJECT_ID_BIT | 3};
    bush.pos = world_tile{40, 41};
    // The destroy finalizers queue deletes and tombstones into the open batch.
    db.in_frame_flush = true;
    ASSERT_TRUE(db_delete_block(db, doomed->id).ok);
    ASSERT_TRUE(db_tombstone_generated_block(db, &bush).ok);
    ASSERT_TRUE(db_delete_entity(db, doomed_elf->id).ok);
    db.in_frame_flush = false;
    remove_block_persistence_state(doomed->id);
    world.blocks.erase(1);
    remove_entity_persistence_state(doomed_elf->id);
    world.entities.erase(50);
    db_flush_frame(db);
    EXPECT_FALSE(block_persistence_is_dirty(changed)) << "queued, so clean until its batch fails";
    terminate_backend(*raw, db);
    locker.exec("ROLLBACK");

    ASSERT_TRUE(frames_until(db, [&] { return db_connection_down(db) || log.contains("re-established"); }));
    ASSERT_TRUE(frames_until(db, [&] { return !db_connection_down(db) && db.pipeline_active; }))
        << db.reconnect.last_error;
    run_until_idle();

    EXPECT_EQ(value("SELECT string_agg(id || ':' || health, ',' ORDER BY id) FROM blocks WHERE NOT deleted"),
              "2:77,10:30,11:30,12:30,13:30,14:30");
    EXPECT_EQ(value("SELECT count(*) FROM blocks WHERE deleted AND id = " + std::to_string(bush.id.value)), "1");
    EXPECT_EQ(value("SELECT count(*) FROM blocks"), "7");
    EXPECT_EQ(value("SELECT string_agg(id::text, ',' ORDER BY id) FROM entities"), "60");
    EXPECT_EQ(log.count_starting_with("Database connection lost: "), 1);
    EXPECT_EQ(log.count_starting_with("Database connection re-established after "), 1);
    EXPECT_FALSE(log.contains("failure mode"));
    EXPECT_EQ(persistence_held_count(), 0);
    const PersistenceBacklog backlog = persistence_backlog(db);
    EXPECT_EQ(backlog.objects + backlog.statements, 0);
}

// A row isolated before the outage is still isolated after it (announced
// once), while everything else is written; it lands once the database takes
// it.
TEST_F(FlushTest, AnIsolatedRowStaysIsolatedAcrossAnOutage) {
    start_pipeline();
    db_reconnect_enable(db, database.url().c_str());
    for (u64 id = 1; id <= 4; ++id) block_mark_persist_dirty(add_tree(id, 10));
    run_until_idle();
    LogCapture log;
    raw->exec("ALTER TABLE blocks ADD CONSTRAINT sane_health CHECK (health < 1000) NOT VALID");
    const PersistKey bad{PersistKind::BLOCK, 3};
    world.blocks[3]->health = 5000;
    block_mark_persist_dirty(world.blocks[3].get());
    ASSERT_TRUE(frames_until(db, [&] { return persistence_is_isolated(bad); }));

    terminate_backend(*raw, db);
    ASSERT_TRUE(frames_until(db, [&] { return log.contains("Database connection lost: "); }));
    EXPECT_TRUE(persistence_is_isolated(bad));
    ASSERT_TRUE(frames_until(db, [&] { return !db_connection_down(db) && db.pipeline_active; }))
        << db.reconnect.last_error;
    EXPECT_TRUE(persistence_is_isolated(bad));

    for (u64 id : {1, 2, 4}) {
        world.blocks[id]->health = 55;
        block_mark_persist_dirty(world.blocks[id].get());
    }
    ASSERT_TRUE(frames_until(db, [&] { return value("SELECT count(*) FROM blocks WHERE health = 55") == "3"; }));
    EXPECT_TRUE(persistence_is_isolated(bad));
    EXPECT_EQ(health_of(3), "10");

    raw->exec("ALTER TABLE blocks DROP CONSTRAINT sane_health");
    ASSERT_TRUE(frames_until(db, [&] { return health_of(3) == "5000"; }));
    run_until_idle();
    EXPECT_FALSE(persistence_is_isolated(bad));
    EXPECT_EQ(log.count_starting_with("db persistence isolated upsert.blocks id=3"), 1);
}

// A probe cut by the outage while the other half of its group was isolated:
// the object it carried is neither isolated nor committed, so it goes out
// again instead of staying held, out of every batch, for good.
TEST_F(FlushTest, AProbeLostWithTheConnectionIsSentAgain) {
    start_pipeline();
    db_reconnect_enable(db, database.url().c_str());
    Tree* bad_tree = add_tree(3, 10);
    Tree* good_tree = add_tree(4, 10);
    block_mark_persist_dirty(bad_tree);
    block_mark_persist_dirty(good_tree);
    run_until_idle();
    raw->exec("ALTER TABLE blocks ADD CONSTRAINT sane_health CHECK (health < 1000) NOT VALID");
    // The good tree's write lasts long enough for the outage to cut it.
    raw->exec("CREATE FUNCTION slow() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(3); RETURN NEW; END $$ "
              "LANGUAGE plpgsql");
    raw->exec("CREATE TRIGGER slow_tree BEFORE UPDATE ON blocks FOR EACH ROW WHEN (NEW.id = 4) EXECUTE FUNCTION slow()");
    LogCapture log;
    bad_tree->health = 5000;
    good_tree->health = 20;
    block_mark_persist_dirty(bad_tree);
    block_mark_persist_dirty(good_tree);
    const PersistKey bad{PersistKind::BLOCK, 3};
    ASSERT_TRUE(frames_until(db, [&] { return persistence_is_isolated(bad); }));
    ASSERT_TRUE(db_async_pipeline_busy(db)) << "the good tree's probe was answered before the outage";

    terminate_backend(*raw, db);
    raw->exec("DROP TRIGGER slow_tree ON blocks");
    ASSERT_TRUE(frames_until(db, [&] { return log.contains("Database connection lost: "); }));
    EXPECT_TRUE(frames_until(db, [&] { return health_of(4) == "20"; }, std::chrono::seconds(20)))
        << "held " << persistence_held_count();
    EXPECT_TRUE(persistence_is_isolated(bad));

    raw->exec("ALTER TABLE blocks DROP CONSTRAINT sane_health");
    ASSERT_TRUE(frames_until(db, [&] { return health_of(3) == "5000"; }));
    run_until_idle();
    EXPECT_EQ(persistence_held_count(), 0);
}

// The connection is lost in the middle of a flush, in the frame where an
// isolated row's retry is due: no probe goes out without a connection, so the
// row is neither reported as landed nor let back into the frame batch; it
// stays isolated across the outage and lands, once, when the database takes
// it.
TEST_F(FlushTest, NoProbeGoesOutWithoutAConnection) {
    start_pipeline();
    db_reconnect_enable(db, database.url().c_str());
    for (u64 id = 1; id <= 4; ++id) block_mark_persist_dirty(add_tree(id, 10));
    run_until_idle();
    raw->exec("ALTER TABLE blocks ADD CONSTRAINT sane_health CHECK (health < 1000) NOT VALID");
    const PersistKey bad{PersistKind::BLOCK, 3};
    world.blocks[3]->health = 5000;
    block_mark_persist_dirty(world.blocks[3].get());
    ASSERT_TRUE(frames_until(db, [&] { return persistence_is_isolated(bad); }));
    ASSERT_TRUE(frames_until(db, [&] { return !db_async_pipeline_busy(db); }));

    // A loss found while the frame's writes are queued, as a failed send
    // finds it.
    const PersistenceFlushHooks saved = persistence_flush_hooks();
    persistence_flush_hooks().flush_exchanges = [](DbState& lost, DbFlushStats&) {
        db_connection_lost(lost, "connection reset in the middle of the flush");
    };
    LogCapture log;
    world.blocks[1]->health = 20;
    block_mark_persist_dirty(world.blocks[1].get());
    // The isolated row's retry is due in the flush that loses the connection.
    std::this_thread::sleep_for(std::chrono::duration<f64>(1.2 * PERSISTENCE_ISOLATED_RETRY_SECONDS));
    db_flush_frame(db);
    persistence_flush_hooks() = saved;
    ASSERT_TRUE(db_connection_down(db));
    EXPECT_TRUE(persistence_is_isolated(bad));

    ASSERT_TRUE(frames_until(db, [&] { return health_of(1) == "20"; })) << db.reconnect.last_error;
    std::this_thread::sleep_for(std::chrono::duration<f64>(1.2 * PERSISTENCE_ISOLATED_RETRY_SECONDS));
    ASSERT_TRUE(frames_until(db, [&] { return !db_async_pipeline_busy(db); }));
    EXPECT_TRUE(persistence_is_isolated(bad));
    EXPECT_EQ(health_of(3), "10");
    raw->exec("ALTER TABLE blocks DROP CONSTRAINT sane_health");
    ASSERT_TRUE(frames_until(db, [&] { return health_of(3) == "5000"; }));
    run_until_idle();
    EXPECT_FALSE(persistence_is_isolated(bad));
    EXPECT_EQ(log.count_starting_with("db persistence isolated write upsert.blocks id=3 landed"), 1);
}

// An isolated block that goes away leaves failure mode's keeping at its next
// retry, which finds nothing to write: nothing landed, so nothing says so.
TEST_F(FlushTest, AnIsolatedObjectThatGoesAwayIsForgottenWithoutLanding) {
    start_pipeline();
    for (u64 id = 1; id <= 4; ++id) block_mark_persist_dirty(add_tree(id, 10));
    run_until_idle();
    raw->exec("ALTER TABLE blocks ADD CONSTRAINT sane_health CHECK (health < 1000) NOT VALID");
    const PersistKey bad{PersistKind::BLOCK, 3};
    world.blocks[3]->health = 5000;
    block_mark_persist_dirty(world.blocks[3].get());
    ASSERT_TRUE(frames_until(db, [&] { return persistence_is_isolated(bad); }));
    LogCapture log;
    remove_block_persistence_state(block_id{3});
    world.blocks.erase(3);

    EXPECT_TRUE(frames_until(db, [&] { return persistence_held_count() == 0; }));
    run_until_idle();
    EXPECT_FALSE(persistence_is_isolated(bad));
    EXPECT_EQ(log.count_starting_with("db persistence isolated write"), 0);
    EXPECT_EQ(persistence_tracked_key_count(), 0);
}

// A delete queued outside the flush joins a batch that the persistence fence
// closes, out of the flush's sight, and that batch rolls back: the delete is
// made again, and nothing of it stays behind in failure mode's keeping.
TEST_F(FlushTest, AFailedBatchTheFlushDidNotSendLeavesNothingBehind) {
    start_pipeline();
    block_mark_persist_dirty(add_tree(1, 10));
    run_until_idle();
    raw->exec("CREATE SEQUENCE delete_attempts");
    raw->exec("CREATE FUNCTION refuse_first_delete() RETURNS trigger AS $$ BEGIN IF nextval('delete_attempts') = 1 "
              "THEN RAISE EXCEPTION 'first delete refused'; END IF; RETURN OLD; END $$ LANGUAGE plpgsql");
    raw->exec("CREATE TRIGGER refuse_first_delete BEFORE DELETE ON blocks FOR EACH ROW EXECUTE FUNCTION "
              "refuse_first_delete()");
    ASSERT_TRUE(db_delete_block(db, block_id{1}).ok);
    remove_block_persistence_state(block_id{1});
    world.blocks.erase(1);
    ASSERT_TRUE(db_async_drain(db));
    ASSERT_EQ(value("SELECT count(*) FROM blocks"), "1") << "the fence's batch rolled back";

    ASSERT_TRUE(frames_until(db, [&] { return value("SELECT count(*) FROM blocks") == "0"; }));
    run_until_idle();
    EXPECT_EQ(persistence_tracked_key_count(), 0);
}

// The server stops in failure mode: a frame batch with two more refused rows
// beside good writes (a new elf, and a task that refers to it) has just come
// back, and the isolated row's object was repaired a moment ago. No frame
// follows to probe or retry them, so the shutdown's flush sends every held
// object alone, the elf before its task: only the refused rows stay
// unwritten, and they alone are counted.
TEST_F(FlushTest, TheShutdownFlushWritesEveryHeldObjectTheDatabaseTakes) {
    start_pipeline();
    for (u64 id = 1; id <= 6; ++id) block_mark_persist_dirty(add_tree(id, 10));
    run_until_idle();
    raw->exec("ALTER TABLE blocks ADD CONSTRAINT sane_health CHECK (health < 1000) NOT VALID");
    raw->exec("ALTER TABLE entities ADD CONSTRAINT sane_elf CHECK (health < 1000) NOT VALID");
    const PersistKey first_bad{PersistKind::BLOCK, 3};
    world.blocks[3]->health = 5000;
    block_mark_persist_dirty(world.blocks[3].get());
    ASSERT_TRUE(frames_until(db, [&] { return persistence_is_isolated(first_bad); }));
    ASSERT_TRUE(persistence_failure_mode());

    // Its next retry is a second away.
    world.blocks[3]->health = 30;
    block_mark_persist_dirty(world.blocks[3].get());
    Elf* elf = add_elf(100);
    Elf* refused_elf = add_elf(101);
    refused_elf->health = 5000;
    WalkTask walk;
    walk.id = task_id{30};
    walk.owner_id = player_id{1};
    walk.assigned_elf_id = elf->id;
    walk.state = TASK_STATE::ASSIGNED;
    entity_mark_persist_dirty(elf);
    entity_mark_persist_dirty(refused_elf);
    task_mark_db_dirty(world.add_task(walk));
    for (u64 id : {1, 2, 4, 5, 6}) {
        world.blocks[id]->health = id == 5 ? 6000 : 40;
        block_mark_persist_dirty(world.blocks[id].get());
    }
    db_flush_frame(db);
    pump_until_answered();

    db_flush_final_frame(db);
    ASSERT_TRUE(db_async_shutdown(db));
    EXPECT_EQ(value("SELECT string_agg(id || ':' || health, ',' ORDER BY id) FROM blocks"),
              "1:40,2:40,3:30,4:40,5:10,6:40");
    EXPECT_EQ(value("SELECT string_agg(id::text, ',') FROM entities"), "100");
    EXPECT_EQ(value("SELECT coalesce((SELECT assigned_elf_id::text FROM tasks WHERE id = 30), 'no row')"), "100");
    const PersistenceBacklog backlog = persistence_backlog(db);
    EXPECT_EQ(backlog.objects, 2) << "the refused tree and elf alone";
    EXPECT_EQ(backlog.statements, 0);
}

TEST_F(FlushTest, SweepDecisions) {
    Tree* owned_clean = add_tree(1, 10);
    Bush generated_clean;
    generated_clean.id = block_id{GENERATED_OBJECT_ID_BIT | 9};
    Bush* generated = world.add_block(generated_clean);
    Wall unowned_plain;
    unowned_plain.id = block_id{11};
    Wall* plain = world.add_block(unowned_plain);
    block_mark_persist_dirty(plain);

    // Pipeline off: written at once; force writes owned blocks only.
    EXPECT_TRUE(persist_block_if_needed(db, owned_clean, true));
    EXPECT_TRUE(block_persistence_is_saved(owned_clean)) << "a written row must be deleted on destroy";
    EXPECT_FALSE(block_persistence_is_dirty(owned_clean));
    EXPECT_FALSE(persist_block_if_needed(db, owned_clean, false));
    EXPECT_FALSE(persist_block_if_needed(db, generated, true)) << "force never applies to generated blocks";
    EXPECT_FALSE(persist_block_if_needed(db, plain, true)) << "unowned and not generated: never written";
    block_mark_persist_dirty(generated);
    EXPECT_TRUE(persist_block_if_needed(db, generated, false));
    EXPECT_EQ(value("SELECT count(*) FROM blocks"), "2");

    Elf* elf = add_elf(3);
    EXPECT_TRUE(persist_entity_if_needed(db, elf, true));
    EXPECT_TRUE(entity_persistence_is_saved(elf));
    Cow wild;
    wild.id = entity_id{4};
    EXPECT_FALSE(persist_entity_if_needed(db, world.add_entity(wild), true));

    // Pipeline on, outside a flush: the sweep only marks.
    start_pipeline();
    elf->health = 1;
    EXPECT_TRUE(persist_entity_if_needed(db, elf, true));
    EXPECT_EQ(db.open_batch_statements, 0);
    EXPECT_TRUE(entity_persistence_is_dirty(elf));
    run_until_idle();
    EXPECT_EQ(value("SELECT health FROM entities WHERE id = 3"), "1");
}

// The sweeps walk the world map: every block of every loaded chunk and every
// entity of every active chunk group.
TEST_F(FlushTest, SweepsWalkTheWorldMap) {
    TestWorld::uninstall();
    reset_tilemap_chunks();
    Chunk* chunk = init_chunk(chunk_key{0, 0});
    ASSERT_NE(chunk, nullptr);
    chunk->generation_state = ChunkGenerationState::READY;
    // A chunk its generation worker still writes is not read.
    Chunk* generating = init_chunk(chunk_key{1, 0});
    ASSERT_NE(generating, nullptr);
    generating->generation_state = ChunkGenerationState::GENERATING_TILES;
    Tree unfinished;
    unfinished.id = block_id{950};
    unfinished.owner_id = player_id{1};
    unfinished.pos = world_tile{33, 1};
    ASSERT_TRUE(insert_block_into_world_storage(generating, unfinished));
    for (s64 i = 0; i < 3; ++i) {
        Tree tree;
        tree.id = block_id{static_cast<u64>(900 + i)};
        tree.owner_id = player_id{1};
        tree.pos = world_tile{i, 1};
        if (i == 2) tree.state = BLOCK_STATE::DESTROYED;
        ASSERT_TRUE(insert_block_into_world_storage(chunk, tree));
    }
    Wall wall;
    wall.id = block_id{GENERATED_OBJECT_ID_BIT | 44};
    wall.pos = world_tile{5, 5};
    ASSERT_TRUE(insert_block_into_world_storage(chunk, wall));

    Tilemap& map = world_tilemap();
    ChunkGroup* group = &map.groups[0];
    reset_entity_storage(&group->entities);
    Pig pig;
    pig.id = entity_id{GENERATED_OBJECT_ID_BIT | 6};
    entity_storage_add(&group->entities, pig);
    Cow tame;
    tame.id = entity_id{61};
    tame.owner_id = player_id{1};
    entity_storage_add(&group->entities, tame);
    map.active_groups.push_back(group);

    LogCapture log;
    EXPECT_EQ(persist_dirty_blocks(db, true), 2) << "owned live trees; clean generated wall skipped";
    EXPECT_EQ(persist_dirty_entities(db, true), 2);
    EXPECT_TRUE(log.contains("block.persist flush force=true rows=2"));
    EXPECT_TRUE(log.contains("entity.persist flush force=true rows=2"));
    EXPECT_EQ(value("SELECT string_agg(id::text, ',' ORDER BY id) FROM blocks"), "900,901");
    EXPECT_EQ(value("SELECT count(*) FROM entities"), "2");
    log.clear();
    EXPECT_EQ(persist_dirty_blocks(db, false), 0);
    EXPECT_EQ(log.count_starting_with("block.persist flush"), 0) << "no line when nothing was written without force";

    map.active_groups.pop_back();
    reset_entity_storage(&group->entities);
    reset_tilemap_chunks();
}

}  // namespace
}  // namespace tamrik::test
