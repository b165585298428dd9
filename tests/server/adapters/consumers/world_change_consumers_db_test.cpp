// The world-change consumers on the real world and PostgreSQL: what a
// replication window keeps of an object that dies, the pending destroys and
// their rows (refused removals, tombstones, no connection, a rolled-back
// batch), the stockpile told of a stack it lost, and what never reaches the
// replication journal. What the senders put on the wire is not looked at.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../../../game/task/task_test_support.h"
#include "engine/timing.h"
#include "game/stockpile/stockpiles.h"
#include "game/workshop/workshops.h"
#include "server/adapters/consumers/world_change_consumers.h"
#include "server/adapters/persistence/generated_block_checkpoint.h"
#include "server/adapters/persistence/object_writes.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/adapters/persistence/task_loading.h"
#include "server/database/item_records.h"
#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

using K = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

constexpr player_id OWNER{1};
const world_tile TILE{3, 4};

class WorldChangeConsumers : public test::DatabaseTest {
protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        reset_task_state_for_test();
        install_stockpile_item_services();
        deinit_authoritative_stockpiles();
        install_world_change_consumers();
        reset_server_world_change_consumers();
        reset_server_persistence_state();
        persistence_flush_reset();
        persistence_use_world_lookups();
        install_task_persistence_lookups();

        raw = std::make_unique<test::RawConnection>(url());
        ASSERT_TRUE(db_connect(db, url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db).ok);
        for (DbOutcome seeded :
             {db_seed_entity_types(db), db_seed_block_types(db), db_seed_item_types(db), db_seed_task_types(db)}) {
            ASSERT_TRUE(seeded.ok) << seeded.error;
        }
        raw->exec("TRUNCATE blocks, item_stacks, entities, tasks CASCADE");
        for (const char* trigger : {"refuse_delete ON item_stacks", "refuse_delete ON blocks", "refuse_tombstone ON blocks",
                                    "refuse_soft_delete ON entities", "refuse_delete ON tasks"}) {
            raw->exec(std::string("DROP TRIGGER IF EXISTS ") + trigger);
        }
        raw->exec("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
                  "LANGUAGE plpgsql");
        persistence_flush_install(db);

        group = make_grouped_chunk(chunk_key{0, 0});
        player = make_working_player(OWNER);
    }
    void TearDown() override {
        db_disconnect(db);
        persistence_bind_db(nullptr);
        reset_server_persistence_state();
        persistence_flush_reset();
        reset_server_world_change_consumers();
        deinit_authoritative_stockpiles();
        release_task_state_after_test();
        raw.reset();
    }

    // The simulate phase's end: the commit hands the frame to the consumers,
    // then the pending destroys are worked through.
    static s64 frame() {
        (void)commit_authoritative_world_changes();
        return retry_pending_server_destroys();
    }

    static const CommittedWorldChange* buffered(K kind, u64 id, u64 scope = 0) {
        return find_committed_world_change(server_replication_changes(), kind, id, scope);
    }
    static const PendingServerDestroy* pending(K kind, u64 id) {
        for (const PendingServerDestroy& entry : server_pending_destroys()) {
            if (entry.kind == kind && entry.id == id) return &entry;
        }
        return nullptr;
    }

    ItemStack* spawn_logs(world_tile tile = TILE) {
        const ItemSpawnResult spawned = spawn_log(tile, 3, OWNER);
        EXPECT_TRUE(spawned.ok);
        return get_item_raw(spawned.id);
    }
    static void destroy_item(ItemStack* stack) {
        stack->state |= ITEM_STATE::DESTROYED;
        ASSERT_TRUE(record_item_committed_change(stack, Op::DESTROY));
    }
    static void destroy_block(Block* block) {
        mark_block_destroyed(*block);
        ASSERT_TRUE(record_block_committed_change(block, Op::DESTROY));
    }
    Bush* place_generated_bush(u64 low_bits) {
        Bush bush;
        init_block(bush, block_id{GENERATED_OBJECT_ID_BIT | low_bits}, player_id{}, TILE);
        EXPECT_TRUE(insert_block_into_world_storage(get_chunk(TILE), bush));
        return static_cast<Bush*>(get_block_raw(bush.id));
    }
    // A natural block with a world-generated id, as generation leaves it.
    template <typename T>
    T* place_generated(u64 low_bits, world_tile tile) {
        T block;
        init(block, block_id{GENERATED_OBJECT_ID_BIT | low_bits}, player_id{}, tile);
        EXPECT_TRUE(insert_block_into_world_storage(get_chunk(tile), block));
        return static_cast<T*>(get_block_raw(block.id));
    }

    std::string value(const std::string& sql) { return raw->scalar(sql); }
    std::string rows_of(const std::string& table, u64 id) {
        return value("SELECT count(*) FROM " + table + " WHERE id = " + std::to_string(id));
    }

    // Frames of the publish phase's flush until done() or the limit.
    template <typename Done>
    void flush_until(Done done) {
        for (int i = 0; i < 600 && !done(); ++i) {
            db_flush_frame(db);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::unique_ptr<test::RawConnection> raw;
    DbState db;
    ChunkGroup* group = nullptr;
    Player* player = nullptr;
};

// Changes waiting for the pass are forgotten when their object dies, so the
// clients hear of it only through its destroy; nothing walks the journal.
TEST_F(WorldChangeConsumers, ADestroyLeavesNothingOfItsObjectInTheReplicationWindow) {
    ItemStack* updated = spawn_logs();
    ItemStack* born = spawn_logs(world_tile{5, 5});
    bump_item_stack_revision(updated);
    ASSERT_TRUE(record_item_committed_change(updated, Op::UPDATE));
    ASSERT_TRUE(record_item_committed_change(born, Op::CREATE));
    Wall* wall = place_block<Wall>(world_tile{7, 7}, OWNER);
    ASSERT_TRUE(record_block_committed_change(wall, Op::CREATE));
    Task* root = task_add_root(player->task_manager, make_task<GatherTask>(player, TILE));
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(record_task_tree_committed_change(root->id, Op::CREATE, 1));
    ASSERT_TRUE(record_task_committed_change(root, Op::UPDATE, entity_id{}));
    // An order of a workshop whose id happens to equal the stack's: reached
    // through its workshop, it is never taken for the stack.
    ASSERT_TRUE(record_committed_world_change(server_replication_changes(),
                                              CommittedWorldChange{K::CRAFT_ORDER, Op::UPDATE, updated->id.value, 1, 99}));
    (void)frame();
    ASSERT_NE(buffered(K::ITEM, updated->id.value), nullptr);
    ASSERT_NE(buffered(K::TASK_TREE, root->id.value), nullptr);

    // A later frame, still inside the window.
    const u64 updated_id = updated->id.value;
    const u64 born_id = born->id.value;
    destroy_item(updated);
    destroy_item(born);
    destroy_block(wall);
    root->state = TASK_STATE::COMPLETED;
    ASSERT_TRUE(record_task_committed_change(root, Op::DESTROY, entity_id{}));
    (void)commit_authoritative_world_changes();

    for (auto [kind, id] : {std::pair{K::ITEM, updated_id}, {K::ITEM, born_id}, {K::BLOCK, wall->id.value},
                            {K::TASK, root->id.value}, {K::TASK_TREE, root->id.value}}) {
        EXPECT_EQ(buffered(kind, id), nullptr) << static_cast<int>(kind) << " " << id;
    }
    EXPECT_NE(buffered(K::CRAFT_ORDER, updated_id, 99), nullptr);
    EXPECT_TRUE(committed_change_journal_consistent(server_replication_changes()));
    EXPECT_EQ(server_pending_destroys().size(), 4u);

    // Nothing was stored: every object leaves memory in the same frame.
    EXPECT_EQ(retry_pending_server_destroys(), 4);
    EXPECT_TRUE(server_pending_destroys().empty());
    EXPECT_EQ(get_item_raw(item_id{updated_id}), nullptr);
    EXPECT_EQ(get_item_raw(item_id{born_id}), nullptr);
    EXPECT_EQ(get_task(task_id{root->id.value}), nullptr);

    // The pass skips the holes and empties the journal.
    (void)flush_server_committed_replication_changes();
    EXPECT_TRUE(server_replication_changes()->changes.empty());
}

TEST_F(WorldChangeConsumers, ABlockDestroyedInTwoFramesIsPendingOnce) {
    Wall* wall = place_block<Wall>(TILE, OWNER);
    const block_id id = wall->id;
    destroy_block(wall);
    (void)commit_authoritative_world_changes();
    ASSERT_TRUE(record_block_committed_change(wall, Op::DESTROY));
    (void)commit_authoritative_world_changes();
    ASSERT_EQ(server_pending_destroys().size(), 1u);
    EXPECT_EQ(retry_pending_server_destroys(), 1);
    EXPECT_EQ(get_block_raw(id), nullptr);
    // Once finished, the same id may be queued again.
    queue_server_pending_destroy(K::BLOCK, id.value);
    EXPECT_EQ(server_pending_destroys().size(), 1u);
}

// A removal the database refuses keeps the object and its entry; the retry
// does not send the destroy again and removes the row once it is accepted.
TEST_F(WorldChangeConsumers, ARefusedRemovalStaysPendingUntilTheDatabaseAcceptsIt) {
    struct Case {
        const char* table;
        K kind;
    };
    for (const Case& c : {Case{"item_stacks", K::ITEM}, Case{"blocks", K::BLOCK}}) {
        SCOPED_TRACE(c.table);
        u64 id = 0;
        if (c.kind == K::ITEM) {
            ItemStack* stack = spawn_logs();
            ASSERT_TRUE(db_write_item_rows(db, stack).ok);
            item_persistence_mark_saved(stack);
            id = stack->id.value;
            destroy_item(stack);
        } else {
            Wall* wall = place_block<Wall>(world_tile{9, 9}, OWNER);
            ASSERT_TRUE(db_write_block_row(db, wall, false, false).ok);
            block_persistence_mark_saved(wall);
            id = wall->id.value;
            destroy_block(wall);
        }
        raw->exec(std::string("CREATE TRIGGER refuse_delete BEFORE DELETE ON ") + c.table +
                  " FOR EACH ROW EXECUTE FUNCTION refuse()");

        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(frame(), 0);
            const PendingServerDestroy* entry = pending(c.kind, id);
            ASSERT_NE(entry, nullptr);
            EXPECT_TRUE(entry->replicated);
            EXPECT_FALSE(entry->database_removed);
            EXPECT_EQ(rows_of(c.table, id), "1");
        }
        EXPECT_TRUE(c.kind == K::ITEM ? get_item_raw(item_id{id}) != nullptr : get_block_raw(block_id{id}) != nullptr);

        raw->exec(std::string("DROP TRIGGER refuse_delete ON ") + c.table);
        EXPECT_EQ(retry_pending_server_destroys(), 1);
        EXPECT_EQ(pending(c.kind, id), nullptr);
        EXPECT_EQ(rows_of(c.table, id), "0");
        EXPECT_TRUE(c.kind == K::ITEM ? get_item_raw(item_id{id}) == nullptr : get_block_raw(block_id{id}) == nullptr);
    }
}

// With the pipeline on, the statement joining the frame's batch counts: the
// object leaves memory at once, and a batch rolled back by the database
// hands the whole statement (delete, tombstone, soft delete) to the
// persistence retries, which land it once the database accepts it again.
TEST_F(WorldChangeConsumers, ARolledBackRemovalComesBackThroughThePersistenceRetries) {
    ItemStack* stack = spawn_logs();
    ASSERT_TRUE(db_write_item_rows(db, stack).ok);
    item_persistence_mark_saved(stack);
    const u64 item = stack->id.value;
    Bush* bush = place_generated_bush(41);
    const u64 bush_id = bush->id.value;
    Cow wild;
    wild.id = entity_id{GENERATED_OBJECT_ID_BIT | 42};
    wild.p = tile_to_world_center(TILE);
    ASSERT_TRUE(attach_entity_to_group(group, wild).ok);
    Entity* cow = get_entity_raw(wild.id);
    ASSERT_TRUE(db_write_entity_row(db, cow).ok);
    Task* task = task_add_root(player->task_manager, make_task<GatherTask>(player, TILE));
    ASSERT_TRUE(db_write_task_row(db, task).ok);
    task_persistence_mark_saved(task);
    const u64 task_key = task->id.value;
    raw->exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON item_stacks FOR EACH ROW EXECUTE FUNCTION refuse()");
    raw->exec("CREATE TRIGGER refuse_tombstone BEFORE INSERT ON blocks FOR EACH ROW EXECUTE FUNCTION refuse()");
    raw->exec("CREATE TRIGGER refuse_soft_delete BEFORE UPDATE ON entities FOR EACH ROW EXECUTE FUNCTION refuse()");
    raw->exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON tasks FOR EACH ROW EXECUTE FUNCTION refuse()");
    ASSERT_TRUE(db_async_start(db));

    destroy_item(stack);
    destroy_block(bush);
    cow->lifecycle_state |= ENTITY_STATE::DESTROYED;
    ASSERT_TRUE(record_entity_committed_change(cow, Op::DESTROY));
    task->state = TASK_STATE::COMPLETED;
    ASSERT_TRUE(record_task_committed_change(task, Op::DESTROY, entity_id{}));
    test::LogCapture log;
    EXPECT_EQ(frame(), 4);
    EXPECT_FALSE(db.in_frame_flush) << "the flag is put back after the statement";
    EXPECT_EQ(get_item_raw(item_id{item}), nullptr);
    EXPECT_EQ(get_block_raw(block_id{bush_id}), nullptr);
    EXPECT_EQ(get_entity_raw(wild.id), nullptr);
    EXPECT_EQ(get_task(task_id{task_key}), nullptr);

    flush_until([&] { return log.count_starting_with("db pipeline batch rolled back") > 0; });
    ASSERT_GT(log.count_starting_with("db pipeline batch rolled back"), 0);
    const std::string soft_deleted = "SELECT deleted::text FROM entities WHERE id = " + std::to_string(wild.id.value);
    const std::string tombstone =
        "SELECT coalesce((SELECT deleted::text FROM blocks WHERE id = " + std::to_string(bush_id) + "), 'none')";
    EXPECT_EQ(rows_of("item_stacks", item), "1");
    EXPECT_EQ(value(tombstone), "none");
    EXPECT_EQ(value(soft_deleted), "false");
    EXPECT_EQ(rows_of("tasks", task_key), "1");

    raw->exec("DROP TRIGGER refuse_delete ON item_stacks");
    raw->exec("DROP TRIGGER refuse_tombstone ON blocks");
    raw->exec("DROP TRIGGER refuse_soft_delete ON entities");
    raw->exec("DROP TRIGGER refuse_delete ON tasks");
    const auto landed = [&] {
        return rows_of("item_stacks", item) == "0" && value(tombstone) == "true" && value(soft_deleted) == "true" &&
               rows_of("tasks", task_key) == "0";
    };
    flush_until(landed);
    EXPECT_EQ(rows_of("item_stacks", item), "0");
    EXPECT_EQ(value(tombstone), "true");
    EXPECT_EQ(value(soft_deleted), "true");
    EXPECT_EQ(rows_of("tasks", task_key), "0");
}

// Which blocks leave a row behind: a world-generated one keeps a tombstone
// even when it was never saved (or the generator would grow it back); a
// player's block that was never saved has no row to remove (a delete would
// be refused here and keep it pending).
TEST_F(WorldChangeConsumers, AGeneratedBlockIsTombstonedAndAnUnsavedPlayersBlockLeavesNoStatement) {
    Bush* bush = place_generated_bush(7);
    const u64 bush_id = bush->id.value;
    Wall* wall = place_block<Wall>(world_tile{12, 3}, OWNER);
    const u64 wall_id = wall->id.value;
    raw->exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON blocks FOR EACH ROW EXECUTE FUNCTION refuse()");
    destroy_block(bush);
    destroy_block(wall);
    EXPECT_EQ(frame(), 2);
    EXPECT_EQ(value("SELECT deleted::text || ' ' || x || ' ' || y FROM blocks WHERE id = " + std::to_string(bush_id)),
              "true 3 4");
    EXPECT_EQ(rows_of("blocks", wall_id), "0");
    EXPECT_EQ(get_block_raw(block_id{bush_id}), nullptr);
    EXPECT_EQ(get_block_raw(block_id{wall_id}), nullptr);
}

// Without a database every destroy is replicated and leaves memory.
TEST_F(WorldChangeConsumers, WithoutAConnectionDestroysLeaveMemoryWithoutStatements) {
    ItemStack* stack = spawn_logs();
    item_persistence_mark_saved(stack);
    const u64 item = stack->id.value;
    Bush* bush = place_generated_bush(9);
    const u64 bush_id = bush->id.value;
    Elf* elf = make_task_elf(TILE, OWNER);
    const entity_id elf_id = elf->id;
    entity_persistence_mark_saved(elf);
    Task* task = task_add_root(player->task_manager, make_task<GatherTask>(player, TILE));
    task_persistence_mark_saved(task);
    const task_id task_key = task->id;
    persistence_bind_db(nullptr);

    destroy_item(stack);
    destroy_block(bush);
    elf->lifecycle_state |= ENTITY_STATE::DESTROYED;
    ASSERT_TRUE(record_entity_committed_change(elf, Op::DESTROY));
    task->state = TASK_STATE::CANCELLED;
    ASSERT_TRUE(record_task_committed_change(task, Op::DESTROY, entity_id{}));
    test::LogCapture log;
    EXPECT_EQ(frame(), 4);

    EXPECT_TRUE(server_pending_destroys().empty());
    EXPECT_EQ(get_item_raw(item_id{item}), nullptr);
    EXPECT_EQ(get_block_raw(block_id{bush_id}), nullptr);
    EXPECT_EQ(get_entity_raw(elf_id), nullptr);
    EXPECT_EQ(world_tilemap().entity_index.count(elf_id), 0u);
    EXPECT_EQ(get_task(task_key), nullptr);
    EXPECT_EQ(item_persistence_state(item_id{item}, false), nullptr);
    EXPECT_EQ(entity_persistence_state(elf_id, false), nullptr);
    EXPECT_EQ(task_persistence_state(task_key, false), nullptr);
    EXPECT_EQ(rows_of("blocks", bush_id), "0");
    const std::string line(tprint("entity.destroy id=% owner=% group=%", elf_id, OWNER, group->id));
    bool found = false;
    for (const test::CapturedLine& captured : log.lines()) {
        if (captured.text != line) continue;
        found = true;
        EXPECT_EQ(captured.flags, Log_Flags::NONE) << "an Info line";
        EXPECT_EQ(captured.user_flags & LOG_TOPIC_BITS, LOG_TOPIC_DATABASE);
    }
    EXPECT_TRUE(found) << line;
}

// A dying elf that still holds a tree frees it while its record is in
// place: once the slot is freed, the next elf reuses it and the tree would
// be lost.
TEST_F(WorldChangeConsumers, ADestroyedElfFreesItsHeldTreeBeforeItsSlot) {
    struct Seen {
        static Seen& get() {
            static Seen seen;
            return seen;
        }
        entity_id elf;
        BehaviourNode* tree = nullptr;
        void (*destroy)(BehaviourNode*) = nullptr;
        int frees = 0;
        bool record_in_place = false;
    };
    Elf* elf = make_task_elf(TILE, OWNER);
    const s64 trees_before = elf_work_script().live_trees;
    elf->behaviour = elf_work_call_sites().make_gatherbehaviour(false);
    ASSERT_NE(elf->behaviour, nullptr);
    Seen& seen = Seen::get();
    seen = Seen{elf->id, elf->behaviour, elf_work_call_sites().destroy_behaviour, 0, false};
    elf_work_call_sites().destroy_behaviour = [](BehaviourNode* node) {
        Seen& s = Seen::get();
        if (node == s.tree) {
            ++s.frees;
            s.record_in_place = get_entity_raw(s.elf) != nullptr;
        }
        s.destroy(node);
    };
    persistence_bind_db(nullptr);

    elf->lifecycle_state |= ENTITY_STATE::DESTROYED;
    ASSERT_TRUE(record_entity_committed_change(elf, Op::DESTROY));
    EXPECT_EQ(frame(), 1);
    elf_work_call_sites().destroy_behaviour = seen.destroy;

    EXPECT_EQ(get_entity_raw(seen.elf), nullptr);
    EXPECT_EQ(seen.frees, 1);
    EXPECT_TRUE(seen.record_in_place);
    EXPECT_EQ(elf_work_script().live_trees, trees_before);
}

// A stack destroyed in a stockpile: the stockpile's count changed, so its
// revision goes up, it is saved again and clients get its update.
TEST_F(WorldChangeConsumers, AStockpileIsToldOfAStoredStackThatDied) {
    Stockpile* stockpile = create_stockpile_in_world(OWNER, world_tile{2, 2}, world_tile{4, 4});
    ASSERT_NE(stockpile, nullptr);
    (void)frame();
    (void)flush_server_committed_replication_changes();
    stockpile_persistence_clear_dirty(stockpile);
    const u64 revision = stockpile->revision;

    ItemStack stored;
    stored.id = item_id{900};
    stored.owner_id = OWNER;
    stored.item_type = &type::Log;
    stored.count = 2;
    ItemSlot slot;
    slot.owner = stockpile_item_owner(stockpile->id);
    slot.pos = world_tile{3, 2};
    ASSERT_TRUE(item_pool_add(group->id, stored, slot));
    destroy_item(get_item_raw(stored.id));
    EXPECT_EQ(frame(), 1);

    EXPECT_EQ(stockpile->revision, revision + 1);
    EXPECT_TRUE(stockpile_persistence_is_dirty(stockpile));
    const CommittedWorldChange* update = buffered(K::STOCKPILE, stockpile->id.value);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->operation, Op::UPDATE);
    EXPECT_EQ(update->revision, revision + 1);
}

// A craft order is saved inside its workshop's row and replicated with the
// workshop as its scope; a timetable change reaches neither.
TEST_F(WorldChangeConsumers, CraftOrdersMarkTheirWorkshopAndTimetablesReachNeitherSide) {
    Workshop* workshop = place_block<Workshop>(TILE, OWNER);
    CraftOrder order;
    order.id = craftorder_id{5};
    workshop->orders.push_back(order);
    ASSERT_TRUE(record_craft_order_committed_change(workshop, &workshop->orders.back(), Op::CREATE));
    ASSERT_TRUE(record_player_timetable_committed_change(player));
    (void)frame();

    EXPECT_TRUE(block_persistence_is_dirty(workshop));
    EXPECT_NE(buffered(K::CRAFT_ORDER, 5, workshop->id.value), nullptr);
    EXPECT_EQ(buffered(K::PLAYER_TIMETABLE, player->id.value), nullptr);
    EXPECT_EQ(server_replication_changes()->changes.size(), 1u);
    EXPECT_EQ(db.block_dirty_ids, std::vector<u64>{workshop->id.value});
}

// A growing world-generated bush changes every step: its override is marked
// at most once per checkpoint interval (a change inside it is deferred, not
// dropped), while a player's block is marked at every change.
TEST_F(WorldChangeConsumers, AGeneratedBlockIsMarkedNoMoreOftenThanItsCheckpointInterval) {
    struct Case {
        const char* name;
        bool generated;
        f64 checkpoint_age;  // seconds before now; negative: never stamped
        bool marked;
    };
    const Case cases[] = {
        {"player's block", false, 0.0, true},
        {"generated, stamped just now", true, 0.0, false},
        {"generated, never stamped", true, -1.0, false},
        {"generated, stamped an interval ago", true, GENERATED_BLOCK_CHECKPOINT_INTERVAL_SECONDS + 1.0, true},
    };
    u64 next = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block* block = nullptr;
        if (c.generated) {
            block = place_generated_bush(next++);
        } else {
            block = place_block<Wall>(world_tile{static_cast<s64>(next++ % 30), 20}, OWNER);
        }
        if (c.checkpoint_age >= 0.0) block_persistence_set_checkpoint_time(block, seconds_since_init() - c.checkpoint_age);
        ASSERT_TRUE(record_block_committed_change(block, Op::UPDATE));
        (void)frame();
        EXPECT_EQ(block_persistence_is_dirty(block), c.marked);
        const BlockPersistenceState* state = block_persistence_state(block->id, false);
        EXPECT_EQ(state != nullptr && state->rewrite_deferred, !c.marked) << "deferred";
        EXPECT_NE(buffered(K::BLOCK, block->id.value), nullptr) << "replicated either way";
        if (c.generated) {
            EXPECT_GT(block_persistence_checkpoint_time(block), seconds_since_init() - 1.0) << "stamped";
        }
        ASSERT_TRUE(remove_block_from_world(block->pos, block->id));
    }
}

// A tree or ore struck twice inside its checkpoint interval and then left
// alone: nothing is written early, and the last health reaches its row once
// the interval is over. One destroyed while its change waits keeps only its
// tombstone, and nothing of it is left behind in the persistence state.
TEST_F(WorldChangeConsumers, AGeneratedBlocksLastChangeInsideTheIntervalIsWrittenWhenItEnds) {
    // Due half a second from now, so the wait stays short.
    constexpr f64 LEFT_OF_INTERVAL_SECONDS = 0.5;
    constexpr f64 WAIT_LIMIT_SECONDS = 30.0;
    constexpr s32 STRIKE = 15;
    ASSERT_TRUE(db_async_start(db));
    Block* struck[] = {place_generated<Tree>(60, world_tile{3, 4}), place_generated<IronOre>(61, world_tile{5, 4})};
    Tree* felled = place_generated<Tree>(62, world_tile{7, 4});
    const u64 felled_id = felled->id.value;
    const f64 stamp = seconds_since_init() - GENERATED_BLOCK_CHECKPOINT_INTERVAL_SECONDS + LEFT_OF_INTERVAL_SECONDS;
    for (Block* block : {struck[0], struck[1], static_cast<Block*>(felled)}) {
        block_persistence_set_checkpoint_time(block, stamp);
        for (int strike = 0; strike < 2; ++strike) {
            block->health -= STRIKE;
            ASSERT_TRUE(record_block_committed_change(block, Op::UPDATE));
            (void)frame();
        }
        EXPECT_FALSE(block_persistence_is_dirty(block)) << "inside the interval";
    }
    destroy_block(felled);
    (void)frame();
    ASSERT_EQ(get_block_raw(block_id{felled_id}), nullptr);

    const auto row = [&](u64 id) {
        return value("SELECT coalesce((SELECT health || ' ' || deleted FROM blocks WHERE id = " + std::to_string(id) +
                     "), 'none')");
    };
    const std::string struck_row = std::to_string(100 - 2 * STRIKE) + " false";
    const auto written = [&] {
        return row(struck[0]->id.value) == struck_row && row(struck[1]->id.value) == struck_row;
    };
    const f64 start = seconds_since_init();
    while (!written() && seconds_since_init() - start < WAIT_LIMIT_SECONDS) {
        (void)frame();
        mark_due_deferred_rewrites();
        db_flush_frame(db);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(row(struck[0]->id.value), struck_row) << "tree";
    EXPECT_EQ(row(struck[1]->id.value), struck_row) << "ore";
    EXPECT_EQ(row(felled_id), std::to_string(100 - 2 * STRIKE) + " true");
    EXPECT_EQ(block_persistence_state(block_id{felled_id}, false), nullptr);
}

// A walking creature's first row is queued at once; a stored one's steps
// are marked again only once its row is old enough.
TEST_F(WorldChangeConsumers, AStoredCreaturesStepsAreWrittenAtMostOncePerInterval) {
    Elf* fresh = make_task_elf(TILE, OWNER);
    Elf* stored = make_task_elf(world_tile{6, 6}, OWNER);
    entity_persistence_mark_saved(stored);
    ASSERT_TRUE(record_entity_committed_change(fresh, Op::UPDATE));
    ASSERT_TRUE(record_entity_committed_change(stored, Op::UPDATE));
    (void)frame();
    EXPECT_EQ(db.entity_dirty_ids, std::vector<u64>{fresh->id.value});
    EXPECT_FALSE(entity_persistence_is_dirty(stored));

    entity_persistence_state(stored->id, false)->last_persist_time -= 11.0;
    ASSERT_TRUE(record_entity_committed_change(stored, Op::UPDATE));
    (void)frame();
    EXPECT_TRUE(entity_persistence_is_dirty(stored));
}

// A stored creature changed inside its interval and then left alone: its
// last state is marked once the interval is over (once, however many UPDATEs
// came), also in frames that commit nothing; a creature destroyed meanwhile
// is passed over.
TEST_F(WorldChangeConsumers, AStoredCreaturesLastChangeInsideTheIntervalIsMarkedWhenItEnds) {
    // Due half a second from now, so the wait stays short.
    constexpr f64 LEFT_OF_INTERVAL_SECONDS = 0.5;
    constexpr f64 WAIT_LIMIT_SECONDS = 5.0;
    Elf* hurt = make_task_elf(world_tile{6, 6}, OWNER);
    Elf* gone = make_task_elf(world_tile{7, 6}, OWNER);
    for (Elf* elf : {hurt, gone}) {
        entity_persistence_mark_saved(elf);
        entity_persistence_state(elf->id, false)->last_persist_time -=
            ENTITY_REWRITE_INTERVAL_SECONDS - LEFT_OF_INTERVAL_SECONDS;
    }
    hurt->health = 40;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(record_entity_committed_change(hurt, Op::UPDATE));
        ASSERT_TRUE(record_entity_committed_change(gone, Op::UPDATE));
        (void)frame();
        mark_due_deferred_rewrites();
    }
    EXPECT_FALSE(entity_persistence_is_dirty(hurt));
    gone->lifecycle_state |= ENTITY_STATE::DESTROYED;

    const f64 start = seconds_since_init();
    while (!entity_persistence_is_dirty(hurt) && seconds_since_init() - start < WAIT_LIMIT_SECONDS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)frame();
        mark_due_deferred_rewrites();
    }
    EXPECT_TRUE(entity_persistence_is_dirty(hurt));
    EXPECT_EQ(db.entity_dirty_ids, std::vector<u64>{hurt->id.value});
}

// Committed task trees are saved root first, then every child.
TEST_F(WorldChangeConsumers, ATaskTreeIsMarkedWholeForPersistence) {
    BuildTask build = make_task<BuildTask>(player, TILE);
    Task* root = task_add_root(player->task_manager, build);
    ASSERT_NE(root, nullptr);
    BuildsiteHaulTask haul = make_task<BuildsiteHaulTask>(player, TILE, root->id);
    Task* child = task_add_child(player->task_manager, root->id, haul);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(record_task_tree_committed_change(root->id, Op::CREATE, 1));
    (void)frame();
    EXPECT_EQ(db.task_dirty_ids, (std::vector<u64>{root->id.value, child->id.value}));
    EXPECT_NE(buffered(K::TASK_TREE, root->id.value), nullptr);
}

TEST_F(WorldChangeConsumers, AnUnsupportedPendingKindStopsTheProcess) {
    const std::string text = assertion_text([] { queue_server_pending_destroy(K::STOCKPILE, 4); });
    EXPECT_TRUE(text.ends_with(": unsupported pending destroy kind=STOCKPILE id=4")) << text;
    EXPECT_TRUE(server_pending_destroys().empty());
}

}  // namespace
}  // namespace tamrik
