// The runtime's persistent state against the real PostgreSQL: what a load
// fills from the rows, what a reload with reset empties first, the line each
// failing load step stops with, and the retried world-clock write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/definitions.h"
#include "game/world/home_claims.h"
#include "game/changes/committed_changes.h"
#include "game/economy/player_contracts.h"
#include "game/player.h"
#include "game/stockpile/stockpiles.h"
#include "server/adapters/login.h"
#include "server/database/migrations.h"
#include "server/database/type_registry.h"
#include "server/runtime.h"
#include "server/runtime_state.h"
#include "server/database/world_clock_records.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"
#include "server/adapters/persistence/player_contract_persistence.h"
#include "server/adapters/persistence/timetable_persistence.h"
#include "server/adapters/world_clock_sync.h"

namespace tamrik {
namespace {

// Loads the runtime's persistent state from a freshly migrated PostgreSQL test database and checks
// what lands in the runtime tables and on the console. Each test fills rows with raw SQL through
// exec, calls load_persistent_server_state, then reads the runtime back through its getters and
// captured_. connect must come before any exec, because exec uses the server_db connection that
// connect opens and migrates. clear_runtime runs before and after every test, so no table, retry
// queue or clock setting carries over from one test to the next.
class RuntimePersistentState : public ::testing::Test {
protected:
    void SetUp() override {
        clear_runtime();
    }
    void TearDown() override {
        db_disconnect(server_db);
        clear_runtime();
    }
    // Resets the tables the load fills, the retry queues it feeds and the authoritative host, and
    // puts the clock settings back to their defaults, because the tests change the clock's rate
    // and elapsed time directly.
    static void clear_runtime() {
        deinit_authoritative_players();
        reset_home_chunk_claims();
        clear_pending_starter_states();
        reset_player_timetable_persistence_retries();
        reset_player_contract_authoritative_runtime();
        reset_player_contract_persistence_retries();
        reset_authoritative_host();
        server_state.world_clock = WorldClockSettings{};
    }

    void connect(const test::TestDatabase& database) {
        // A failing ASSERT here returns only from this helper, not from the calling test.
        ASSERT_TRUE(db_connect(server_db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(server_db).ok);
    }
    void exec(const std::string& sql) {
        // Only statements that return no rows pass; a SELECT reports PGRES_TUPLES_OK and fails the
        // check.
        PGresult* result = PQexec(server_db.conn, sql.c_str());
        ASSERT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
        PQclear(result);
    }
    // The first captured line that starts with the text ("" when none).
    std::string line_starting_with(const std::string& prefix) {
        // captured_ keeps lines in the order they were logged, so front is the earliest match.
        const std::vector<std::string> lines = captured_.starting_with(prefix);
        return lines.empty() ? "" : lines.front();
    }

    static bool queued_for_timetable_repair(player_id id) {
        for (player_id queued : player_timetable_persistence_retries()) {
            if (queued == id) return true;
        }
        return false;
    }

    // Captures console output from the fixture's construction on, which includes anything SetUp
    // logs.
    test::LogCapture captured_{test::LogCaptureScope::CONSOLE};
};

// An account with a packed colour, a saved camera and a timetable in need of
// repair; a claim of that account; a contract of that account with a second
// one; a clock row below zero.
TEST_F(RuntimePersistentState, FillsTheRuntimeAndAReloadStartsFromScratch) {
    // Each test gets its own database, and the migrations give it the world_clock row that the
    // UPDATE below changes.
    test::TestDatabase database;
    connect(database);
    exec("INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
         "VALUES (50, 'x', 'x', 'active')");
    exec("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id, colour, "
         "camera_x, camera_y, camera_position_set) "
         "VALUES (50, 'alice', '', 'A', 'B', 'a@b', 50, -16777216, 1.5, -2.0, true)");  // 0xFF000000
    // A stored spiral_index of 4 has to come back as a next_claim_spiral_index of 5, one above the
    // highest stored index.
    exec("INSERT INTO chunk_claims (x, y, owner_id, spiral_index) VALUES (2, 3, 50, 4)");
    exec("INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
         "VALUES (51, 'y', 'y', 'active')");
    exec("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
         "VALUES (51, 'bob', '', 'B', 'C', 'b@c', 51)");
    // Status 2 is expected to load as CONTRACT_STATUS::ACTIVE, and the stored id 40 puts the next
    // proposed contract at 41.
    exec("INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) VALUES (40, 50, 51, 51, 2)");
    exec("INSERT INTO player_contract_terms (contract_id, term_index, kind, value_a, text) "
         "VALUES (40, 0, 1, 5, 'five gold')");
    // A negative elapsed time is expected to load as 0.0.
    exec("UPDATE world_clock SET elapsed_game_seconds = -30.5");
    // The row's current column is 0, but the load reports 1 for the one reserved slot inserted
    // below, so current is not taken from this column alone.
    exec("INSERT INTO stockpiles (id, owner_id, start_x, start_y, end_x, end_y, current, capacity) "
         "VALUES (3, 50, 0, 0, 2, 2, 0, 4)");
    exec("INSERT INTO stockpile_slots (stockpile_id, x, y, item_id, state) VALUES (3, 1, 1, 0, 2)");
    // Set before the load to show that the load replaces the clock settings: the rate comes back
    // as 1.0.
    server_state.world_clock.rate = 3.0;

    // false means no reset, which is what a start-up load does.
    ASSERT_TRUE(load_persistent_server_state(false));
    EXPECT_EQ(server_state.world_clock.elapsed_game_seconds, 0.0);
    EXPECT_EQ(server_state.world_clock.rate, 1.0);
    // Rows name their classes by type-table ids, so the registries come first.
    EXPECT_NE(db_entity_type_id(server_db, &type::Cow), 0);
    EXPECT_NE(db_block_type_id(server_db, &type::Wall), 0);
    EXPECT_NE(db_item_type_id(server_db, &type::Log), 0);
    EXPECT_NE(db_task_type_id(server_db, &type::WalkTask), 0);

    const Player* alice = get_player(player_id{50});
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->username, "alice");
    EXPECT_EQ(alice->colour.x, 1.0f);
    EXPECT_EQ(alice->colour.y, 0.0f);
    EXPECT_EQ(alice->colour.z, 0.0f);
    EXPECT_EQ(alice->saved_camera_pos.x, 1.5f);
    EXPECT_EQ(alice->saved_camera_pos.y, -2.0f);
    EXPECT_TRUE(alice->saved_camera_pos_set);
    // Loaded accounts start logged out, even though their rows exist.
    EXPECT_FALSE(alice->logged_in);
    ASSERT_NE(alice->task_manager, nullptr);
    EXPECT_EQ(alice->task_manager->owner, player_id{50});
    // Alice has no timetable row, so the load queues her for repair.
    EXPECT_TRUE(queued_for_timetable_repair(player_id{50}));
    EXPECT_EQ(home_claims().chunk_claims_by_player.count(player_id{50}), 1u);
    EXPECT_EQ(home_claims().next_claim_spiral_index, 5);
    EXPECT_NE(line_starting_with("[Info] Loaded "), "");
    EXPECT_EQ(line_starting_with("[Info] Loaded 1 chunk claims"), "[Info] Loaded 1 chunk claims from the database.\n");
    EXPECT_EQ(line_starting_with("[Info] Loaded 1 player contract"),
              "[Info] Loaded 1 player contract records from the database.\n");
    const PlayerContract* stored_contract = get_player_contract(player_contract_id{40});
    ASSERT_NE(stored_contract, nullptr);
    EXPECT_EQ(stored_contract->status, CONTRACT_STATUS::ACTIVE);
    EXPECT_EQ(stored_contract->term_count, 1);
    EXPECT_EQ(player_contract_term_text(stored_contract->terms[0]), "five gold");
    EXPECT_EQ(get_active_liege(player_id{51}), player_id{50});
    const Stockpile* stockpile = find_stockpile_by_id(stockpile_id{3});
    ASSERT_NE(stockpile, nullptr);
    EXPECT_EQ(stockpile->current, 1);
    EXPECT_EQ(stockpile->item_slots.slots[3].state, ITEM_SLOT_STATE::RESERVED);
    // One above the highest stored stockpile id, which is 3.
    EXPECT_EQ(next_stockpile_id(), 4u);

    // What the runtime gathered since (a player and a claim that the database
    // does not know) is gone after a reload with reset.
    Player stray;
    stray.id = player_id{77};
    store_player(stray);
    remember_chunk_claim(ChunkClaim{chunk_key{9, 9}, player_id{77}, 40});
    // The load has already raised the contract id counter above the stored ids, so a new proposal
    // takes id 41.
    const PlayerContract* stray_contract = authoritative_propose_player_contract(
        player_id{50}, player_id{50}, player_id{51}, {}, player_contract_id{40});
    ASSERT_NE(stray_contract, nullptr);
    EXPECT_EQ(stray_contract->id, player_contract_id{41}) << "ids start above the stored ones";
    Stockpile stray_stockpile;
    stray_stockpile.id = stockpile_id{9};
    stockpile_table_insert(stray_stockpile);

    // true empties the runtime tables first, so only database rows survive.
    ASSERT_TRUE(load_persistent_server_state(true));
    EXPECT_EQ(get_player(player_id{77}), nullptr);
    EXPECT_NE(get_player(player_id{50}), nullptr);
    EXPECT_EQ(home_claims().chunk_claims_by_player.count(player_id{77}), 0u);
    EXPECT_EQ(home_claims().chunk_claims_by_key.count(chunk_key{9, 9}), 0u);
    // Still 5: the stray claim's index of 40 is dropped together with the claim.
    EXPECT_EQ(home_claims().next_claim_spiral_index, 5);
    EXPECT_TRUE(queued_for_timetable_repair(player_id{50}));
    // Only the stored contract 40 is left; the stray contract 41 is gone.
    EXPECT_EQ(player_contract_count(), 1);
    EXPECT_NE(get_player_contract(player_contract_id{40}), nullptr);
    EXPECT_EQ(find_stockpile_by_id(stockpile_id{9}), nullptr);
    EXPECT_NE(find_stockpile_by_id(stockpile_id{3}), nullptr);
    EXPECT_EQ(next_stockpile_id(), 4u);
    // The reload emptied the table and set its counters back; the load raised
    // the id counter above the stored contracts again.
    const PlayerContract* after_reload = authoritative_propose_player_contract(
        player_id{51}, player_id{50}, player_id{51}, {}, player_contract_id{40});
    ASSERT_NE(after_reload, nullptr);
    // The id 41 is handed out again because the reset also set the counter back.
    EXPECT_EQ(after_reload->id, player_contract_id{41});
}

// One case per load step: the SQL breaks exactly one step and leaves the steps before it intact.
struct LoadFailureCase {
    const char* breakage;  // SQL that makes one step fail
    const char* line;      // the start of the line that step stops with
};

TEST_F(RuntimePersistentState, EachFailingStepStopsTheLoadWithItsLine) {
    // The cases follow the load's own order: the clock first, then the type caches, accounts,
    // claims, contracts and stockpiles.
    const LoadFailureCase cases[] = {
        {"DELETE FROM world_clock",
         "[Error] [Database] Failed to load world clock: read.world_clock expected 1 row, got 0\n"},
        {"UPDATE world_clock SET elapsed_game_seconds = 'Infinity'",
         "[Error] [Database] Failed to load world clock: read.world_clock invalid elapsed_game_seconds\n"},
        {"ALTER TABLE entity_types RENAME TO entity_types_elsewhere",
         "[Error] [Database] Failed to load database caches: seed.entity_types failed: "},
        {"ALTER TABLE users RENAME TO users_elsewhere",
         "[Error] [Database] Failed to load account records from the database: read.users failed: "},
        {"ALTER TABLE chunk_claims RENAME TO chunk_claims_elsewhere",
         "[Error] [Database] Failed to load chunk claims from the database: read.chunk_claims failed: "},
        {"ALTER TABLE player_contract_terms RENAME TO player_contract_terms_elsewhere",
         "[Error] [Database] Failed to load player contracts from the database: read.player_contract_terms failed: "},
        {"ALTER TABLE stockpile_slots RENAME TO stockpile_slots_elsewhere",
         "[Error] [Database] Failed to load stockpiles from the database: read.stockpile_slots failed: "},
    };
    // Each case gets a fresh database, an empty capture and a cleared runtime, so a line logged in
    // an earlier case cannot satisfy a later check.
    for (const LoadFailureCase& c : cases) {
        SCOPED_TRACE(c.breakage);
        captured_.clear();
        test::TestDatabase database;
        connect(database);
        exec(c.breakage);
        EXPECT_FALSE(load_persistent_server_state(false));
        // Only the start of the line is compared, because libpq's error text follows it.
        EXPECT_NE(line_starting_with(c.line), "") << c.line;
        db_disconnect(server_db);
        clear_runtime();
    }
}

// A clock write that fails leaves the time of the last write where it was, so
// every following frame tries again (and logs again) until one succeeds.
TEST_F(RuntimePersistentState, FailedClockWriteIsRetriedEveryFrame) {
    test::TestDatabase database;
    connect(database);
    // The rename makes every upsert.world_clock fail while the rest of the schema stays intact.
    exec("ALTER TABLE world_clock RENAME TO world_clock_elsewhere");
    // Starts last_world_clock_persist at 0.0, the reference point for the 30-second threshold
    // traced below.
    server_frame_state_reset_for_testing();
    const std::string failure = "[Error] [Database] World-clock persistence failed: upsert.world_clock failed: ";

    int failures = 0;
    // At 29.9 no write is due, so nothing is logged. At 30.0 and again at 30.1 a write is tried
    // and fails, so the count of logged failures goes 0, 1, 2.
    for (const f64 server_time : {29.9, 30.0, 30.1}) {
        SCOPED_TRACE(server_time);
        server_state.server_time = server_time;
        update_world_clock(0.0);
        // A failed write leaves the time of the last write at 0.0, so the next frame is still due
        // and tries again.
        EXPECT_EQ(server_state.last_world_clock_persist, 0.0);
        const s64 logged = captured_.count_starting_with(failure);
        if (server_time >= 30.0) ++failures;
        EXPECT_EQ(logged, failures);
    }

    // With the table back under its own name, the next due frame writes and records the frame's
    // server time.
    exec("ALTER TABLE world_clock_elsewhere RENAME TO world_clock");
    server_state.server_time = 30.2;
    server_state.world_clock.elapsed_game_seconds = 54321.5;
    update_world_clock(0.0);
    EXPECT_EQ(server_state.last_world_clock_persist, 30.2);
    // Reads the row back to confirm that the upsert reached the database, not just the runtime.
    const DbRead<f64> stored = db_read_world_clock(server_db);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored.value(), 54321.5);
    // Clears the frame state again so this test's time of the last write does not carry into
    // another test.
    server_frame_state_reset_for_testing();
}

}  // namespace
}  // namespace tamrik
