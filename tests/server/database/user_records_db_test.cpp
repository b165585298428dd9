// The users table against the real PostgreSQL: account creation in both
// connection modes, the start-up read with its timetable repair, the camera
// and starting-bundle columns, and the row check of a login.

#include <gtest/gtest.h>

#include <string>

#include "game/player.h"
#include "server/adapters/login.h"
#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "server/database/user_records.h"
#include "server/runtime.h"
#include "server/runtime_state.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

// Every test starts from a migrated database in which users and subscriptions hold only row 1.
// Both id counters are reset to 2, so the first account created gets id 2.
class UserRecordsTest : public test::DatabaseTest {
protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        ASSERT_TRUE(db_connect(db_, url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db_).ok);
        exec("DELETE FROM users WHERE id > 1");
        exec("DELETE FROM subscriptions WHERE id > 1");
        // Ids continue above the seeded accounts, as after the start-up watermarks.
        server_state.player_id_counter.store(2);
        server_state.subscription_id_counter.store(2);
    }
    void TearDown() override { db_disconnect(db_); }

    // Whether the users row is stored (asked in the test's barrier).
    bool row_exists(player_id id) {
        // Queries db_.conn directly with PQexec, with the id placed into the SQL as a decimal
        // number.
        PgResult result(PQexec(db_.conn, ("SELECT 1 FROM users WHERE id = " + std::to_string(id.value)).c_str()));
        EXPECT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(result.get());
        return PQntuples(result.get()) == 1;
    }
    void exec(const std::string& sql) {
        PgResult result(PQexec(db_.conn, sql.c_str()));
        ASSERT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(result.get());
    }

    // Linear search by id. The pointer it returns points into read's vector and is valid only
    // while read lives.
    const Account* find(const DbRead<std::vector<Account>>& read, u64 id) {
        for (const Account& account : read.value()) {
            if (account.id == id) return &account;
        }
        return nullptr;
    }

    DbState db_;
};

// The first account gets id 2. After two camera updates the second one is what is stored. The read
// gives the username as bytes with an explicit length, the default colour, a set camera flag and
// the stored timetable with no repair needed.
TEST_F(UserRecordsTest, CreatedAccountReadsBackWithItsColumns) {
    const DbRead<player_id> created = db_create_user(db_, "alice");
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(created.value(), player_id{2});
    ASSERT_TRUE(db_update_player_timetable(db_, created.value(), default_player_timetable()).ok);
    ASSERT_TRUE(db_update_player_camera_position(db_, created.value(), vec2{1.5f, -20992.25f}).ok);
    ASSERT_TRUE(db_update_player_camera_position(db_, created.value(), vec2{3.0f, 4.0f}).ok);

    const DbRead<std::vector<Account>> read = db_read_accounts(db_);
    ASSERT_TRUE(read.ok()) << read.error();
    const Account* alice = find(read, 2);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alice->username), alice->username_length), "alice");
    EXPECT_EQ(alice->colour, 0xFFFFFFFFu);
    EXPECT_EQ(alice->camera_x, 3.0f);
    EXPECT_EQ(alice->camera_y, 4.0f);
    EXPECT_TRUE(alice->camera_position_set);
    EXPECT_FALSE(alice->timetable_needs_repair);
    EXPECT_EQ(alice->timetable.slots, default_player_timetable().slots);

    // The same name again is refused by the database; both ids stay used.
    const DbRead<player_id> twice = db_create_user(db_, "alice");
    EXPECT_FALSE(twice.ok());
    EXPECT_NE(twice.error().find("create.users failed"), std::string::npos) << twice.error();
    EXPECT_EQ(server_state.player_id_counter.load(), 4u);
}

// Three stored timetables that cannot be used each load as the default timetable with
// timetable_needs_repair set, and the read as a whole still succeeds: a NULL timetable,
// schema_version 2 with 24 slots, and version 1 with a single "NONE" slot.
TEST_F(UserRecordsTest, MissingOrInvalidTimetablesLoadAsTheDefaultForRepair) {
    ASSERT_TRUE(db_create_user(db_, "null-table").ok());    // id 2, timetable NULL
    ASSERT_TRUE(db_create_user(db_, "bad-version").ok());   // id 3
    ASSERT_TRUE(db_create_user(db_, "not-an-hour").ok());   // id 4
    std::string slots = "[";
    // Builds a JSON array of 24 "WORK" strings, one per slot.
    for (int i = 0; i < 24; ++i) slots += std::string(i ? "," : "") + "\"WORK\"";
    slots += "]";
    exec("UPDATE users SET timetable = '{\"schema_version\": 2, \"slots\": " + slots + "}' WHERE id = 3");
    exec("UPDATE users SET timetable = '{\"schema_version\": 1, \"slots\": [\"NONE\"]}' WHERE id = 4");

    const DbRead<std::vector<Account>> read = db_read_accounts(db_);
    ASSERT_TRUE(read.ok()) << read.error();
    for (u64 id : {2u, 3u, 4u}) {
        const Account* account = find(read, id);
        ASSERT_NE(account, nullptr) << id;
        EXPECT_TRUE(account->timetable_needs_repair) << id;
        EXPECT_EQ(account->timetable.slots, default_player_timetable().slots) << id;
    }
}

// After db_async_start, db_create_user only queues the insert and returns its id at once. "queued"
// and "admin" go into the same batch. The clash makes that batch store neither row, while row 1
// stays. A single creation followed by db_async_drain is committed and visible to the direct
// query.
TEST_F(UserRecordsTest, QueuedCreationIsOnlyThereOnceTheBatchCommits) {
    ASSERT_TRUE(db_async_start(db_));
    const DbRead<player_id> created = db_create_user(db_, "queued");
    ASSERT_TRUE(created.ok());
    // Another name that the database refuses in the same batch rolls both back.
    const DbRead<player_id> clash = db_create_user(db_, "admin");
    ASSERT_TRUE(clash.ok());  // only queued
    // The sync barrier brackets the direct queries that go through db_.conn.
    ASSERT_TRUE(db_sync_barrier_begin(db_, "test"));
    EXPECT_FALSE(row_exists(created.value()));
    EXPECT_TRUE(row_exists(player_id{1}));
    ASSERT_TRUE(db_sync_barrier_end(db_, "test"));

    const DbRead<player_id> alone = db_create_user(db_, "queued");
    ASSERT_TRUE(alone.ok());
    ASSERT_TRUE(db_async_drain(db_));
    ASSERT_TRUE(db_sync_barrier_begin(db_, "test"));
    EXPECT_TRUE(row_exists(alone.value()));
    ASSERT_TRUE(db_sync_barrier_end(db_, "test"));
    EXPECT_TRUE(db_async_shutdown(db_));
}

TEST_F(UserRecordsTest, StartingBundleMarker) {
    const DbRead<player_id> created = db_create_user(db_, "bundle");
    ASSERT_TRUE(created.ok());
    DbRead<bool> read = db_starting_bundle_issued(db_, created.value());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_FALSE(read.value());
    ASSERT_TRUE(db_mark_starting_bundle_issued(db_, created.value()).ok);
    read = db_starting_bundle_issued(db_, created.value());
    EXPECT_TRUE(read.ok() && read.value());

    const DbRead<bool> missing = db_starting_bundle_issued(db_, player_id{999});
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "starting bundle player not found");
    EXPECT_TRUE(db_mark_starting_bundle_issued(db_, player_id{999}).ok);  // changes nothing, still succeeds
}

// The camera save on the server's main connection: the player's copy and the
// row; a row without a player is still written; a refused write is reported
// (and logged) while the remembered position stays.
TEST_F(UserRecordsTest, CameraSaveWritesTheRowWithOrWithoutAPlayer) {
    const DbRead<player_id> with_player = db_create_user(db_, "camera");
    const DbRead<player_id> row_only = db_create_user(db_, "row-only");
    ASSERT_TRUE(with_player.ok() && row_only.ok());
    // save_player_camera_position uses the global server_db rather than the fixture's db_, so this
    // test opens that connection itself and closes it before reading back.
    ASSERT_TRUE(db_connect(server_db, url().c_str()).ok);
    // Empties the player table so that only the player registered here exists; it is emptied again
    // at the end.
    deinit_authoritative_players();
    Player* player = register_new_player(with_player.value(), "camera");
    ASSERT_NE(player, nullptr);
    test::LogCapture capture;

    EXPECT_TRUE(save_player_camera_position(with_player.value(), vec2{96.5f, -40.25f}));
    EXPECT_TRUE(player->saved_camera_pos_set);
    EXPECT_EQ(player->saved_camera_pos.x, 96.5f);
    EXPECT_TRUE(save_player_camera_position(row_only.value(), vec2{7.0f, 8.0f}));
    EXPECT_EQ(get_player(row_only.value()), nullptr);

    // The constraint makes the next write fail in the database. The in-memory player copy still
    // takes 5000, while the row keeps 96.5, as the read below shows.
    exec("ALTER TABLE users ADD CONSTRAINT camera_in_test_range CHECK (camera_x < 1000)");
    EXPECT_FALSE(save_player_camera_position(with_player.value(), vec2{5000.0f, 1.0f}));
    EXPECT_TRUE(capture.contains("Failed to persist camera position for player " +
                                 std::to_string(with_player.value().value) + ": update.users.camera failed"));
    EXPECT_EQ(player->saved_camera_pos.x, 5000.0f);
    exec("ALTER TABLE users DROP CONSTRAINT camera_in_test_range");
    db_disconnect(server_db);
    deinit_authoritative_players();

    const DbRead<std::vector<Account>> read = db_read_accounts(db_);
    ASSERT_TRUE(read.ok()) << read.error();
    const Account* saved = find(read, with_player.value().value);
    const Account* written = find(read, row_only.value().value);
    ASSERT_NE(saved, nullptr);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(saved->camera_x, 96.5f);
    EXPECT_EQ(saved->camera_y, -40.25f);
    EXPECT_TRUE(written->camera_position_set);
    EXPECT_EQ(written->camera_y, 8.0f);
}

// db_update_player_timetable validates the timetable before sending it: a NONE slot makes it fail
// with "invalid player timetable".
TEST_F(UserRecordsTest, InvalidTimetableIsRefusedBeforeSending) {
    PlayerTimetable bad = default_player_timetable();
    bad.slots[3] = ELF_TIMETABLE_ACTIVITY::NONE;
    const DbOutcome refused = db_update_player_timetable(db_, player_id{1}, bad);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "invalid player timetable");
}

}  // namespace
}  // namespace tamrik
