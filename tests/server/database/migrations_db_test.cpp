/*
 * Runs the schema migrations against a fresh, empty database for each test and inspects the result
 * over a separate raw connection. The fixture only connects, so every test decides how far to
 * migrate. It can pass a shortened or altered copy of db_migrations() to run_migrations.
 * run_migrations records each applied version in schema_migrations, applies only versions missing
 * there, and logs one line per migration plus a summary. Other tests cover rerunning a version
 * over its own objects, rollback of a failed migration, single data repairs, a schema reset
 * through db_exec_ddl, and the references and checks the finished schema enforces.
 */
#include "server/database/migrations.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamrik::test {
namespace {

// Every test gets a database of its own: migrations change the whole schema.
class MigrationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
        raw = std::make_unique<RawConnection>(database.url());
    }
    void TearDown() override {
        raw.reset();
        db_disconnect(db);
    }

    // The expected order 1 to 11 depends on the version column sorting as a number; sorted as
    // text, 10 and 11 would follow 1.
    std::vector<std::string> applied_versions() {
        std::vector<std::string> out;
        for (auto& row : raw->rows("SELECT version FROM schema_migrations ORDER BY version")) out.push_back(row[0]);
        return out;
    }

    TestDatabase database;
    DbState db;
    std::unique_ptr<RawConnection> raw;
};

// Adding a migration means extending this list and the counts of 11 written below, including the
// loop bound and the "applied 8" after a failure at version 4.
const std::vector<std::string> ALL_VERSIONS = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};

// The four blocks run on the same database one after another, each depending on the state the
// previous one left.
TEST_F(MigrationsTest, FreshDatabaseThenRestartThenMissingVersion6) {
    {
        LogCapture capture;
        DbOutcome outcome = run_migrations(db);
        ASSERT_TRUE(outcome.ok) << outcome.error;
        EXPECT_EQ(applied_versions(), ALL_VERSIONS);
        std::vector<std::string> applied_lines = capture.starting_with("Applied migration ");
        ASSERT_EQ(applied_lines.size(), 11u);
        EXPECT_EQ(applied_lines.front(), "Applied migration 1.");
        EXPECT_EQ(applied_lines.back(), "Applied migration 11.");
        EXPECT_TRUE(capture.contains("Database migrations: applied 11 (schema now at version 11)."));
        EXPECT_EQ(capture.starting_with("migrate.schema ok ").size(), 11u);
        EXPECT_EQ(capture.starting_with("migrate.schema ok ").front().substr(0, 18), "migrate.schema ok ");
        // Each success line carries the elapsed milliseconds before the version number, so only
        // the text around the timing is checked.
        EXPECT_NE(capture.starting_with("migrate.schema ok ").front().find("ms version 1"), std::string::npos);
    }
    {
        LogCapture capture;
        ASSERT_TRUE(run_migrations(db).ok);
        EXPECT_TRUE(capture.starting_with("Applied migration ").empty());
        // A second run finds every version recorded and applies nothing.
        EXPECT_TRUE(capture.contains("Database schema up to date (version 11)."));
    }
    {
        // A database that lacks only version 6 gets exactly that one again,
        // which resets every account's colour.
        raw->exec("UPDATE users SET colour = 5");
        // Removing only the record of version 6 is enough to make it run again, though its objects
        // are still in place.
        raw->exec("DELETE FROM schema_migrations WHERE version = 6");
        LogCapture capture;
        ASSERT_TRUE(run_migrations(db).ok);
        EXPECT_EQ(capture.starting_with("Applied migration "), std::vector<std::string>{"Applied migration 6."});
        EXPECT_TRUE(capture.contains("Database migrations: applied 1 (schema now at version 11)."));
        EXPECT_EQ(applied_versions(), ALL_VERSIONS);
        // Every account's colour of 5 is back to -1 after version 6 runs again.
        EXPECT_EQ(raw->scalar("SELECT count(*) FROM users WHERE colour <> -1"), "0");
    }
    {
        // A version from a newer server is left alone and reported.
        raw->exec("INSERT INTO schema_migrations(version) VALUES (42)");
        LogCapture capture;
        ASSERT_TRUE(run_migrations(db).ok);
        // The reported version is the highest one recorded, even when it is not a known migration.
        EXPECT_TRUE(capture.contains("Database schema up to date (version 42)."));
    }
}

// Every version after the first finds its objects already in place on a
// migrated database and applies again without error (only version 1 drops
// and re-creates its enum type, which the tables then hold on to).
TEST_F(MigrationsTest, LaterVersionsApplyAgainOverTheirOwnObjects) {
    ASSERT_TRUE(run_migrations(db).ok);
    // Each pass removes one record and reruns, so only that version is applied over its already
    // existing objects.
    for (s64 version = 2; version <= 11; ++version) {
        raw->exec("DELETE FROM schema_migrations WHERE version = " + std::to_string(version));
        DbOutcome outcome = run_migrations(db);
        EXPECT_TRUE(outcome.ok) << "version " << version << ": " << outcome.error;
    }
    EXPECT_EQ(applied_versions(), ALL_VERSIONS);
}

TEST_F(MigrationsTest, FailedMigrationLeavesNoTraceAndNextStartResumesThere) {
    // The list is copied so it can be altered without touching the real migrations.
    std::vector<DbMigration> broken(db_migrations().begin(), db_migrations().end());
    // Index 3 is version 4; its first statement succeeds and its second fails, to show the first
    // is rolled back too.
    broken[3].sql = "ALTER TABLE users ADD COLUMN camera_x REAL; SELECT no_such_column FROM users;";
    broken.push_back({12, "   \n\t\r\n  "});  // blank entries are skipped

    LogCapture capture;
    DbOutcome outcome = run_migrations(db, broken);
    ASSERT_FALSE(outcome.ok);
    // rfind at position 0 checks that the error begins with this text; the server's message
    // follows.
    EXPECT_EQ(outcome.error.rfind("migration 4 failed: migrate.v4 failed: ERROR:  column \"no_such_column\"", 0),
              0u)
        << outcome.error;
    EXPECT_TRUE(capture.contains(outcome.error));
    EXPECT_TRUE(capture.contains("migrate.v4 failed: "));
    EXPECT_EQ(applied_versions(), (std::vector<std::string>{"1", "2", "3"}));
    // The failed migration's own changes were rolled back.
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'users' AND "
                          "column_name = 'camera_x'"),
              "0");
    // The connection is usable again afterwards.
    capture.clear();
    ASSERT_TRUE(run_migrations(db).ok);
    // The rerun with the real list resumes at version 4 and applies the eight versions 4 through
    // 11.
    EXPECT_TRUE(capture.contains("Database migrations: applied 8 (schema now at version 11)."));
    EXPECT_EQ(applied_versions(), ALL_VERSIONS);
}

TEST_F(MigrationsTest, Version8RepairsOnlyDeadLivestock) {
    // Migrating to version 7 only lets rows be inserted in the state version 8 expects to repair.
    std::vector<DbMigration> first_seven(db_migrations().begin(), db_migrations().begin() + 7);
    ASSERT_TRUE(run_migrations(db, first_seven).ok);
    raw->exec("INSERT INTO entity_types(name) VALUES ('Cow'), ('Elf'), ('Pig')");
    raw->exec(
        "INSERT INTO entities (id, entity_type, owner_id, x, y, health, deleted) VALUES "
        "(1, (SELECT id FROM entity_types WHERE name = 'Cow'), 0, 0, 0, 0, false),"
        "(2, (SELECT id FROM entity_types WHERE name = 'Pig'), 0, 0, 0, -3, false),"
        "(3, (SELECT id FROM entity_types WHERE name = 'Elf'), 0, 0, 0, 0, false),"
        "(4, (SELECT id FROM entity_types WHERE name = 'Cow'), 0, 0, 0, 0, true),"
        "(5, (SELECT id FROM entity_types WHERE name = 'Pig'), 0, 0, 0, 7, false)");
    ASSERT_TRUE(run_migrations(db).ok);
    auto rows = raw->rows("SELECT id, health FROM entities ORDER BY id");
    // Non-deleted cow and pig rows at health 0 or below come back at 100 and 80. The elf, the
    // deleted cow and the pig at 7 keep their health.
    std::vector<std::vector<std::string>> expected = {{"1", "100"}, {"2", "80"}, {"3", "0"}, {"4", "0"}, {"5", "7"}};
    EXPECT_EQ(rows, expected);
}

TEST_F(MigrationsTest, Version7FailsWhenAnotherAccountHoldsTheWorldOwnerName) {
    std::vector<DbMigration> first_six(db_migrations().begin(), db_migrations().begin() + 6);
    ASSERT_TRUE(run_migrations(db, first_six).ok);
    raw->exec("INSERT INTO subscriptions VALUES (9, 'x', 'x', 'active')");
    // A user already named gaia makes version 7 fail on a duplicate key.
    raw->exec("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
              "VALUES (9, 'gaia', '', 'a', 'b', 'c', 9)");
    DbOutcome outcome = run_migrations(db);
    ASSERT_FALSE(outcome.ok);
    EXPECT_NE(outcome.error.find("migration 7 failed: migrate.v7 failed: ERROR:  duplicate key value"),
              std::string::npos)
        << outcome.error;
}

// The debug world reset drops and re-creates the schema, then migrates again.
TEST_F(MigrationsTest, SchemaResetThroughDdlThenFullMigration) {
    ASSERT_TRUE(run_migrations(db).ok);
    raw->exec("INSERT INTO block_types(name) VALUES ('Wall')");
    for (const char* ddl : {"DROP SCHEMA public CASCADE", "CREATE SCHEMA public", "GRANT ALL ON SCHEMA public TO public"}) {
        // db_exec_ddl returns only success, so each statement is named on failure.
        ASSERT_TRUE(db_exec_ddl(db, ddl)) << ddl;
    }
    LogCapture capture;
    ASSERT_TRUE(run_migrations(db).ok);
    EXPECT_TRUE(capture.contains("Database migrations: applied 11 (schema now at version 11)."));
    // The block type inserted before the drop is gone, so the schema really was rebuilt.
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM block_types"), "0");

    // A statement that returns rows is not a DDL success.
    capture.clear();
    EXPECT_FALSE(db_exec_ddl(db, "SELECT 1"));
    EXPECT_FALSE(db_exec_ddl(db, "DROP TABLE no_such_table"));
    auto errors = capture.starting_with("db_exec_ddl failed: ");
    ASSERT_EQ(errors.size(), 2u);
    // The failure line ends with the statement text after a newline and "SQL: ".
    EXPECT_NE(errors[0].find("\nSQL: SELECT 1"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("does not exist"), std::string::npos) << errors[1];
}

// The references and checks behave as the game relies on.
TEST_F(MigrationsTest, ReferencesAndChecksBehave) {
    ASSERT_TRUE(run_migrations(db).ok);
    raw->exec("INSERT INTO task_types(name) VALUES ('BuildTask')");
    raw->exec("INSERT INTO entity_types(name) VALUES ('Elf')");
    raw->exec("INSERT INTO item_types(name) VALUES ('Log')");
    // Entity 7 serves as the elf assigned to task 2 below.
    raw->exec("INSERT INTO entities (id, entity_type, owner_id, x, y, health) VALUES (7, 1, 1, 0, 0, 100)");

    // A child task may be written before its parent inside one transaction.
    raw->exec("BEGIN; "
              "INSERT INTO tasks (id, task_type, owner_id, parent_id, assigned_elf_id, state, location_x, location_y) "
              "VALUES (2, 1, 1, 1, 7, 0, 0, 0), (3, 1, 1, 2, NULL, 0, 0, 0); "
              "INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y) VALUES (1, 1, 1, 0, 0, 0); "
              "COMMIT;");
    // Deleting the elf clears the assignment; deleting the root takes the subtree.
    raw->exec("DELETE FROM entities WHERE id = 7");
    // Deleting the assigned elf sets the assignment to null rather than removing the task.
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM tasks WHERE assigned_elf_id IS NOT NULL"), "0");
    raw->exec("DELETE FROM tasks WHERE id = 1");
    // Tasks 2 and 3 hang under task 1, so deleting the root removes all three.
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM tasks"), "0");
    // A missing parent fails at commit, not at the insert.
    EXPECT_NE(raw->try_exec("BEGIN; INSERT INTO tasks (id, task_type, owner_id, parent_id, state, location_x, "
                            "location_y) VALUES (5, 1, 1, 99, 0, 0, 0); COMMIT;"),
              "");
    raw->exec("ROLLBACK");

    raw->exec("INSERT INTO item_stacks (id, item_type, count, state) VALUES (1, 1, 3, 0)");
    raw->exec("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) VALUES (1, 1, 1, 0, 0, 0)");
    raw->exec("DELETE FROM item_stacks WHERE id = 1");
    // The slot row goes with its stack by cascade.
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM item_slots"), "0");

    // Referenced blocks and accounts cannot go.
    raw->exec("INSERT INTO block_types(name) VALUES ('Exchange')");
    raw->exec("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) "
              "VALUES (1, 1, 1, 0, 0, 1, 0, 0)");
    raw->exec("INSERT INTO ask_orders (id, owner_id, exchange_id, item_type, price, volume) VALUES (1, 1, 1, 1, 5, 1)");
    // The ask order refers to block 1 as its exchange and to account 1 as its owner, so neither
    // deletion is allowed.
    EXPECT_NE(raw->try_exec("DELETE FROM blocks WHERE id = 1"), "");
    EXPECT_NE(raw->try_exec("DELETE FROM users WHERE id = 1"), "");

    // Contracts need two parties, and a vassal has one active liege at most.
    raw->exec("INSERT INTO subscriptions VALUES (2, 'a', 'a', 'active'), (3, 'b', 'b', 'active')");
    raw->exec("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
              "VALUES (2, 'p2', '', 'a', 'b', 'c', 2), (3, 'p3', '', 'a', 'b', 'c', 3)");
    const char* contract = "INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) VALUES ";
    raw->exec(std::string(contract) + "(1, 2, 3, 2, 2)");
    // Vassal 3 already has the active contract with liege 2, so a second one is refused.
    EXPECT_NE(raw->try_exec(std::string(contract) + "(2, 1, 3, 1, 2)"), "");
    // A contract with the other status may exist beside the active one.
    EXPECT_EQ(raw->try_exec(std::string(contract) + "(3, 1, 3, 1, 1)"), "");
    // A contract with the same account as liege and vassal is refused.
    EXPECT_NE(raw->try_exec(std::string(contract) + "(4, 2, 2, 2, 1)"), "");
}

}  // namespace
}  // namespace tamrik::test
