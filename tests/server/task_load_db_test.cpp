// The start-up load of the tasks table through the server's load path, on
// the real PostgreSQL: trees and queues come back in their stored order,
// running tasks are requeued and re-saved, finished trees are deleted, rows
// that cannot load are skipped and stay with every task below them, and new
// ids lie above every stored row, kept ones included.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/definitions.h"
#include "game/changes/committed_changes.h"
#include "game/economy/player_contracts.h"
#include "game/object/id_counters.h"
#include "game/player.h"
#include "game/stockpile/stockpiles.h"
#include "game/task/tasks.h"
#include "game/world/home_claims.h"
#include "server/adapters/login.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/adapters/persistence/player_contract_persistence.h"
#include "server/adapters/persistence/stockpile_persistence.h"
#include "server/adapters/persistence/task_loading.h"
#include "server/adapters/persistence/timetable_persistence.h"
#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"
#include "server/runtime.h"
#include "server/runtime_state.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

class TaskLoad : public ::testing::Test {
protected:
    void SetUp() override {
        clear_runtime();
        saved_hooks_ = persistence_flush_hooks();
        install_task_persistence_lookups();  // as init does
    }
    void TearDown() override {
        db_disconnect(server_db);
        persistence_bind_db(nullptr);
        reset_server_persistence_state();
        persistence_flush_reset();
        persistence_flush_hooks() = saved_hooks_;
        stockpile_removal_hook() = nullptr;
        clear_runtime();
    }
    static void clear_runtime() {
        deinit_authoritative_players();
        deinit_authoritative_stockpiles();
        reset_home_chunk_claims();
        clear_pending_starter_states();
        reset_player_timetable_persistence_retries();
        reset_player_contract_authoritative_runtime();
        reset_player_contract_persistence_retries();
        reset_authoritative_host();
        reset_object_id_counters();
        server_state.world_clock = WorldClockSettings{};
    }
    void connect(const test::TestDatabase& database) {
        ASSERT_TRUE(db_connect(server_db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(server_db).ok);
        ASSERT_TRUE(db_seed_task_types(server_db, db_task_type_names()).ok);
        ASSERT_TRUE(db_seed_entity_types(server_db, db_entity_type_names()).ok);
    }
    void exec(const std::string& sql) {
        PGresult* result = PQexec(server_db.conn, sql.c_str());
        ASSERT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result) << sql;
        PQclear(result);
    }
    std::string scalar(const std::string& sql) {
        PGresult* result = PQexec(server_db.conn, sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQresultErrorMessage(result);
        std::string value = PQntuples(result) > 0 && !PQgetisnull(result, 0, 0) ? PQgetvalue(result, 0, 0) : "NULL";
        PQclear(result);
        return value;
    }
    // One tasks row; parent 0 and elf 0 are stored as NULL.
    void task_row(s64 id, Type kind, s64 owner, s64 parent, s64 elf, s64 state, s64 order,
                  const std::string& data = "{}") {
        exec(sprint("INSERT INTO tasks (id, task_type, owner_id, parent_id, assigned_elf_id, state, location_x, "
                    "location_y, order_index, data) VALUES (%, %, %, %, %, %, 3, 4, %, '%')",
                    id, db_task_type_id(server_db, kind), owner, parent == 0 ? "NULL" : sprint("%", parent),
                    elf == 0 ? "NULL" : sprint("%", elf), state, order, data));
    }
    void user(s64 id) {
        exec(sprint("INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
                    "VALUES (%, 's%', 's%', 'active')",
                    id, id, id));
        exec(sprint("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
                    "VALUES (%, 'u%', '', 'A', 'B', 'u%@x', %)",
                    id, id, id, id));
    }

    test::LogCapture captured_{test::LogCaptureScope::CONSOLE};
    PersistenceFlushHooks saved_hooks_;
};

TEST_F(TaskLoad, RebuildsTreesRequeuesRunningTasksAndSkipsBadRows) {
    test::TestDatabase database;
    connect(database);
    user(50);
    exec(sprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health) VALUES (900, %, 50, 0, 0, 100)",
                db_entity_type_id(server_db, &type::Elf)));
    const s64 queued = static_cast<s64>(TASK_STATE::QUEUED);
    // A root with three children stored out of order.
    task_row(10, &type::BuildTask, 50, 0, 0, queued, 0, "{\"blockid\": 77}");
    task_row(13, &type::BuildsiteHaulTask, 50, 10, 0, queued, 2);
    task_row(11, &type::BuildsiteHaulTask, 50, 10, 0, queued, 0);
    task_row(12, &type::BuildsiteHaulTask, 50, 10, 0, queued, 1);
    // A RUNNING task with an elf, queued behind the root.
    task_row(20, &type::SowTask, 50, 0, 900, static_cast<s64>(TASK_STATE::RUNNING), 1);
    // A COMPLETED root with a child: both go.
    task_row(30, &type::BuildTask, 50, 0, 0, static_cast<s64>(TASK_STATE::COMPLETED), 2);
    task_row(31, &type::BuildsiteHaulTask, 50, 30, 0, queued, 0);
    // A child read before its parent, whose own parent is gone: the link
    // pass removes the parent with the child it already took.
    task_row(80, &type::BuildTask, 50, 0, 0, static_cast<s64>(TASK_STATE::CANCELLED), 7);
    task_row(70, &type::BuildsiteHaulTask, 50, 80, 0, queued, 0);
    task_row(71, &type::BuildsiteHaulTask, 50, 70, 0, queued, 0);
    // Rows that stay: JSON that does not read into the class, state NONE, a
    // state above one byte, a negative id.
    task_row(40, &type::SowTask, 50, 0, 0, queued, 3, "{\"wheatid\": \"not a number\"}");
    task_row(41, &type::SowTask, 50, 0, 0, static_cast<s64>(TASK_STATE::NONE), 4);
    task_row(42, &type::SowTask, 50, 0, 0, 300, 5);
    task_row(-5, &type::SowTask, 50, 0, 0, queued, 6);

    ASSERT_TRUE(load_persistent_server_state(false));

    const Player* player = get_player(player_id{50});
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->task_manager->taskqueue, (std::vector<task_id>{task_id{10}, task_id{20}}));
    const Task* root = get_task(task_id{10});
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->children, (std::vector<task_id>{task_id{11}, task_id{12}, task_id{13}}));
    EXPECT_EQ(static_cast<const BuildTask*>(root)->blockid, block_id{77});
    EXPECT_TRUE(task_persistence_is_saved(root));
    const Task* running = get_task(task_id{20});
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->state, TASK_STATE::QUEUED);
    EXPECT_EQ(running->assigned_elf_id, entity_id{});
    EXPECT_EQ(scalar("SELECT state FROM tasks WHERE id = 20"), sprint("%", queued));
    EXPECT_EQ(scalar("SELECT assigned_elf_id FROM tasks WHERE id = 20"), "NULL");
    EXPECT_EQ(scalar("SELECT order_index FROM tasks WHERE id = 20"), "1");
    EXPECT_EQ(get_task(task_id{30}), nullptr);
    EXPECT_EQ(get_task(task_id{31}), nullptr);
    EXPECT_EQ(scalar("SELECT count(*) FROM tasks WHERE id IN (30, 31)"), "0");
    for (s64 id : {40, 41, 42}) EXPECT_EQ(get_task(task_id{static_cast<u64>(id)}), nullptr) << id;
    EXPECT_EQ(scalar("SELECT count(*) FROM tasks WHERE id IN (40, 41, 42, -5)"), "4");

    EXPECT_EQ(captured_.count("[Warning] [Tasks] read.tasks: invalid subtype JSON for task 40 type=SowTask; skipping."),
              1);
    EXPECT_EQ(captured_.count("[Warning] [Tasks] read.tasks: task 41 type=SowTask has invalid active state=NONE"), 1);
    EXPECT_EQ(captured_.count("read.tasks: task 42 has values out of range"), 1);
    EXPECT_EQ(captured_.count("read.tasks: task -5 has values out of range"), 1);
    EXPECT_EQ(captured_.count("[Info] [Tasks] read.tasks: requeue task 20 type=SowTask from state=RUNNING "
                              "assigned_elf=900"),
              1);
    EXPECT_EQ(captured_.count("read.tasks: deleting inactive persisted task 30 type=BuildTask state=COMPLETED."), 1);
    EXPECT_EQ(captured_.count("read.tasks: task 31 missing parent 30; deleting row."), 1);
    EXPECT_EQ(captured_.count("read.tasks: task 70 missing parent 80; deleting row."), 1);
    EXPECT_EQ(captured_.count("read.tasks: task 71 removed with its parent 70."), 1);
    EXPECT_EQ(get_task(task_id{70}), nullptr);
    EXPECT_EQ(get_task(task_id{71}), nullptr);
    // Loaded: 10, 11, 12, 13, 20 (31, 70 and 71 loaded and removed); skipped:
    // 30, 31, 80, 70, 71, 40, 41, 42, -5; requeued: 20.
    EXPECT_EQ(captured_.count("[Info] [Tasks] Loaded 5 active tasks from the database (9 skipped, 1 requeued)."), 1);

    // New ids lie above the stored ones.
    Player* owner = get_player(player_id{50});
    SowTask fresh;
    init_new_task(&fresh, owner->id, task_id{});
    EXPECT_GT(fresh.id.value, std::stoull(scalar("SELECT max(id) FROM tasks")));
}

// A row whose type this server has no class for (a kind another build
// stored) is left as it is in every state: neither deleted nor requeued.
TEST_F(TaskLoad, RowsOfAnUnknownTypeAreSkippedAndStayInEveryState) {
    test::TestDatabase database;
    connect(database);
    user(50);
    exec("INSERT INTO task_types (name) VALUES ('RetiredTask')");
    const std::string retired = scalar("SELECT id FROM task_types WHERE name = 'RetiredTask'");
    const TASK_STATE states[] = {TASK_STATE::NONE,    TASK_STATE::QUEUED,    TASK_STATE::ASSIGNED,
                                 TASK_STATE::RUNNING, TASK_STATE::COMPLETED, TASK_STATE::CANCELLED};
    s64 id = 60;
    for (const TASK_STATE state : states) {
        exec(sprint("INSERT INTO tasks (id, task_type, owner_id, parent_id, assigned_elf_id, state, location_x, "
                    "location_y, order_index, data) VALUES (%, %, 50, NULL, NULL, %, 3, 4, 0, '{}')",
                    id++, retired, static_cast<s64>(state)));
    }

    ASSERT_TRUE(load_persistent_server_state(false));

    id = 60;
    for (const TASK_STATE state : states) {
        SCOPED_TRACE(sprint("state %", state));
        EXPECT_EQ(get_task(task_id{static_cast<u64>(id)}), nullptr);
        EXPECT_EQ(captured_.count(sprint("[Warning] [Tasks] read.tasks: task % has unknown task_type id=%; skipping.",
                                         id, retired)),
                  1);
        EXPECT_EQ(scalar(sprint("SELECT state FROM tasks WHERE id = %", id)), sprint("%", static_cast<s64>(state)));
        ++id;
    }
    EXPECT_EQ(captured_.count("read.tasks: deleting inactive"), 0);
    EXPECT_EQ(captured_.count("read.tasks: requeue task"), 0);
    EXPECT_EQ(captured_.count("invalid subtype JSON"), 0);
    EXPECT_EQ(captured_.count("[Info] [Tasks] Loaded 0 active tasks from the database (6 skipped, 0 requeued)."), 1);
}

// Rows the load keeps (a kind this build does not know, JSON that does not
// read, a state that does not fit) keep every task below them too, whatever
// the row order: a grandchild's row may come before or after its parent's.
// Nothing of them is written or deleted, not even a running or a finished
// task below them, and the tasks and the stockpile made afterwards take ids
// above every stored row, kept ones and a stockpile row the load refused
// included, so their writes overwrite nothing.
TEST_F(TaskLoad, KeptRowsKeepTheirTreesAndTheirIds) {
    test::TestDatabase database;
    connect(database);
    user(50);
    exec("INSERT INTO task_types (name) VALUES ('RetiredTask')");
    const std::string retired = scalar("SELECT id FROM task_types WHERE name = 'RetiredTask'");
    const s64 queued = static_cast<s64>(TASK_STATE::QUEUED);
    const s64 running = static_cast<s64>(TASK_STATE::RUNNING);
    const s64 completed = static_cast<s64>(TASK_STATE::COMPLETED);
    exec(sprint("INSERT INTO tasks (id, task_type, owner_id, parent_id, assigned_elf_id, state, location_x, "
                "location_y, order_index, data) VALUES (10, %, 50, NULL, NULL, %, 3, 4, 0, '{\"kept\": 1}')",
                retired, queued));
    // Below the unknown kind: the row order is owner, parent, order index, id,
    // so 9 (below 8) comes before its parent and 30 (below 20) after its.
    task_row(20, &type::BuildsiteHaulTask, 50, 10, 0, queued, 0);
    task_row(8, &type::BuildsiteHaulTask, 50, 10, 0, running, 1);
    task_row(25, &type::BuildsiteHaulTask, 50, 10, 0, completed, 2);
    task_row(30, &type::BuildsiteHaulTask, 50, 20, 0, queued, 0);
    task_row(9, &type::BuildsiteHaulTask, 50, 8, 0, queued, 0);
    task_row(31, &type::BuildsiteHaulTask, 50, 30, 0, queued, 0);
    // Below JSON that does not read, and below a state above one byte.
    task_row(40, &type::BuildTask, 50, 0, 0, queued, 1, "{\"blockid\": \"not a number\"}");
    task_row(41, &type::BuildsiteHaulTask, 50, 40, 0, queued, 0);
    task_row(42, &type::BuildTask, 50, 0, 0, 300, 2);
    task_row(43, &type::BuildsiteHaulTask, 50, 42, 0, queued, 0);
    // A stockpile the load refuses (larger than it lays out), with a slot.
    exec("INSERT INTO stockpiles VALUES (1, 50, 0, 0, 2000, 2000, 1, 4000000)");
    exec("INSERT INTO stockpile_slots VALUES (1, 0, 0, 0, 2)");
    const std::string TASK_ROWS = "SELECT string_agg(t::text, ';' ORDER BY id) FROM tasks t";
    const std::string STOCKPILE_ROWS =
        "SELECT (SELECT string_agg(s::text, ';') FROM stockpiles s) || '|' || "
        "(SELECT string_agg(l::text, ';') FROM stockpile_slots l)";
    const std::string stored_tasks = scalar(TASK_ROWS);
    const std::string stored_stockpiles = scalar(STOCKPILE_ROWS);

    ASSERT_TRUE(load_persistent_server_state(false));
    ASSERT_TRUE(server_raise_object_id_counters().ok);

    for (u64 id : {10, 20, 8, 25, 30, 9, 31, 40, 41, 42, 43}) EXPECT_EQ(get_task(task_id{id}), nullptr) << id;
    Player* player = get_player(player_id{50});
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(player->task_manager->taskqueue.empty());
    for (const auto& [id, kept] : {std::pair{20, 10}, {8, 10}, {25, 10}, {30, 10}, {9, 10}, {31, 10}, {41, 40},
                                   {43, 42}}) {
        EXPECT_EQ(captured_.count(sprint("[Warning] [Tasks] read.tasks: task % is below kept task %; skipping.", id,
                                         kept)),
                  1)
            << id;
    }
    EXPECT_EQ(captured_.count("deleting inactive"), 0);
    EXPECT_EQ(captured_.count("requeue task"), 0);
    EXPECT_EQ(captured_.count("missing parent"), 0);
    EXPECT_EQ(captured_.count("removed with its parent"), 0);
    EXPECT_EQ(captured_.count("[Info] [Tasks] Loaded 0 active tasks from the database (11 skipped, 0 requeued)."),
              1);
    EXPECT_EQ(find_stockpile_by_id(stockpile_id{1}), nullptr);

    // New work, written by the frame flush.
    persistence_flush_install(server_db);
    install_stockpile_persistence();
    BuildTask build;
    init_new_task(&build, player->id, task_id{});
    BuildTask* root = task_add_root(player->task_manager, build);
    ASSERT_NE(root, nullptr);
    BuildsiteHaulTask haul;
    init_new_task(&haul, player->id, root->id);
    BuildsiteHaulTask* child = task_add_child(player->task_manager, root->id, haul);
    ASSERT_NE(child, nullptr);
    Stockpile fresh;
    init_stockpile(&fresh, player->id, world_tile{0, 0}, world_tile{2, 2});
    Stockpile* made = stockpile_table_insert(fresh);
    EXPECT_GT(root->id.value, 43u);
    EXPECT_GT(child->id.value, 43u);
    EXPECT_GT(made->id.value, 1u);
    ASSERT_TRUE(db_async_start(server_db));
    task_mark_db_dirty(root);
    task_mark_db_dirty(child);
    stockpile_mark_db_dirty(made);
    for (int frame = 0; frame < 400; ++frame) {
        db_flush_frame(server_db);
        if (task_persistence_is_saved(child) && stockpile_persistence_is_saved(made) &&
            !db_async_pipeline_busy(server_db)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(db_async_pipeline_busy(server_db));
    // The main connection is in pipeline mode now: the checks use their own.
    test::RawConnection checks(database.url());
    EXPECT_EQ(checks.scalar(sprint("SELECT count(*) FROM tasks WHERE id IN (%, %)", root->id, child->id)), "2");
    EXPECT_EQ(checks.scalar(sprint("SELECT count(*) FROM stockpiles WHERE id = %", made->id)), "1");

    // Every stored row as it was.
    EXPECT_EQ(checks.scalar(TASK_ROWS + " WHERE id <= 43"), stored_tasks);
    EXPECT_EQ(checks.scalar("SELECT (SELECT string_agg(s::text, ';') FROM stockpiles s WHERE id = 1) || '|' || "
                            "(SELECT string_agg(l::text, ';') FROM stockpile_slots l WHERE stockpile_id = 1)"),
              stored_stockpiles);
}

TEST_F(TaskLoad, AFailedQueryStopsStartUp) {
    test::TestDatabase database;
    connect(database);
    exec("ALTER TABLE tasks RENAME COLUMN order_index TO gone");
    EXPECT_FALSE(load_persistent_server_state(false));
    EXPECT_EQ(captured_.count("[Error] [Database] Failed to load tasks from the database: read.tasks failed:"), 1);
}

TEST_F(TaskLoad, AnEmptyTableLoadsNothing) {
    test::TestDatabase database;
    connect(database);
    ASSERT_TRUE(load_persistent_server_state(false));
    EXPECT_EQ(captured_.count("Loaded 0 active tasks from the database (0 skipped, 0 requeued)."), 1);
}

}  // namespace
}  // namespace tamrik
