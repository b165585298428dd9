// New accounts' rows and home claims whose batch the connection loses (a
// proxy the test controls stands for the cluster): kept in memory, sent
// again after the reconnect under the same ids, and written exactly once,
// whether the lost batch had committed or not.

#include "server/adapters/persistence/account_persistence.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/timetable_persistence.h"
#include "server/database/pipeline.h"
#include "game/player.h"
#include "server/database/user_records.h"
#include "tests/server/database/flush_test_support.h"
#include "tests/server/database_proxy.h"
#include "tests/support/log_capture.h"

namespace tamrik::test {
namespace {

constexpr u64 FIRST_NEW_ID = 1000;

class AccountPersistenceTest : public PersistenceDbTest {
protected:
    void SetUp() override {
        PersistenceDbTest::SetUp();
        reset_account_persistence();
        reset_player_timetable_persistence_retries();
        // Above the seeded accounts, as the id watermarks set them at start-up.
        player_id_counter().store(FIRST_NEW_ID);
        subscription_id_counter().store(FIRST_NEW_ID);
        proxy = std::make_unique<Database_Proxy>(database.url());
        db_disconnect(db);
        ASSERT_TRUE(db_connect(db, proxy->url().c_str()).ok);
        start_pipeline();
        db_reconnect_enable(db, proxy->url().c_str());
    }
    void TearDown() override {
        reset_account_persistence();
        reset_player_timetable_persistence_retries();
        PersistenceDbTest::TearDown();
        proxy.reset();
    }

    // One frame of the server as far as these rows go: the pump (which
    // also makes a lost connection again), the held rows, the frame batch.
    void run_frame() {
        db_async_pump(db);
        flush_held_account_rows(db);
        db_flush_frame(db);
    }
    bool frames_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            run_frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool rows_until(const std::string& sql, const std::string& expected) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (value(sql) != expected) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    player_id create(std::string_view name) {
        u64 subscription = 0;
        const DbRead<player_id> created = db_create_user(db, name, &subscription);
        EXPECT_TRUE(created.ok()) << created.error();
        account_persistence_track_create(db, created.value(), subscription, name);
        return created.value();
    }
    // Cuts every connection the proxy carries and takes new ones again once
    // the loss is handled.
    void cut_connection() {
        proxy->refuse(true);
        proxy->hold(false);
        ASSERT_TRUE(frames_until([&] { return db_connection_down(db); }));
        proxy->refuse(false);
    }
    bool nothing_kept() {
        return account_persistence_held_accounts() == 0 && account_persistence_held_claims() == 0;
    }

    std::unique_ptr<Database_Proxy> proxy;
};

TEST_F(AccountPersistenceTest, RowsOfABatchLostWithTheConnectionAreWrittenOnceUnderTheirIds) {
    LogCapture log;
    {
        SCOPED_TRACE("the batch committed, its answer was lost");
        const player_id early = create("early");
        ASSERT_TRUE(home_claim_persistence_write(db, ChunkClaim{chunk_key{30, 4}, player_id{1}, 7}).ok);
        EXPECT_EQ(account_row_state(db, early), AccountRowState::PENDING);
        proxy->hold_answers(true);
        db_flush_frame(db);
        ASSERT_TRUE(rows_until("SELECT count(*) FROM chunk_claims WHERE owner_id = 1", "1"));
        ASSERT_EQ(value("SELECT count(*) FROM users WHERE username = 'early' AND id = " + std::to_string(early.value)),
                  "1");
        cut_connection();
        EXPECT_EQ(account_row_state(db, early), AccountRowState::PENDING);
        EXPECT_EQ(account_persistence_backlog(), 2);

        ASSERT_TRUE(frames_until([&] { return nothing_kept(); }));
        EXPECT_EQ(account_row_state(db, early), AccountRowState::STORED);
        EXPECT_EQ(value("SELECT count(*) FROM users WHERE id = " + std::to_string(early.value)), "1");
        EXPECT_EQ(value("SELECT x || ',' || y || ',' || spiral_index FROM chunk_claims WHERE owner_id = 1"), "30,4,7");
        // Its timetable's write may have found no row: it is made again.
        const std::vector<player_id>& retries = player_timetable_persistence_retries();
        EXPECT_NE(std::find(retries.begin(), retries.end(), early), retries.end());
    }
    {
        SCOPED_TRACE("the batch never reached the database");
        proxy->hold(true);
        const player_id late = create("late");
        const player_id early{FIRST_NEW_ID};
        ASSERT_TRUE(home_claim_persistence_write(db, ChunkClaim{chunk_key{-30, 9}, early, 8}).ok);
        db_flush_frame(db);
        cut_connection();
        ASSERT_TRUE(frames_until([&] { return nothing_kept(); }));
        EXPECT_EQ(account_row_state(db, late), AccountRowState::STORED);
        EXPECT_EQ(value("SELECT count(*) FROM users u JOIN subscriptions s ON s.id = u.subscription_id WHERE "
                        "u.username = 'late' AND u.id = " + std::to_string(late.value)),
                  "1");
        EXPECT_EQ(value("SELECT x || ',' || y || ',' || spiral_index FROM chunk_claims WHERE owner_id = " +
                        std::to_string(early.value)),
                  "-30,9,8");
    }
    EXPECT_EQ(log.count_starting_with("Database connection lost: "), 2);
    EXPECT_FALSE(log.contains("failure mode"));
    EXPECT_EQ(persistence_held_count(), 0);
    EXPECT_EQ(account_persistence_backlog(), 0);
}

// A users row the database refuses on its own (its name is taken by a row the
// server never loaded) is isolated by the failure mode and reported refused;
// forgotten, it is not sent again, and everything else keeps committing.
TEST_F(AccountPersistenceTest, AnAccountTheDatabaseRefusesIsReportedRefused) {
    raw->exec("INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
              "VALUES (500, '', '', 'active')");
    raw->exec("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
              "VALUES (500, 'taken', '', '', '', '', 500)");
    LogCapture log;
    const player_id refused = create("taken");
    const player_id fine = create("fine");
    ASSERT_TRUE(frames_until([&] { return account_row_state(db, refused) == AccountRowState::REFUSED; }));
    account_persistence_forget(refused);
    ASSERT_TRUE(frames_until([&] { return nothing_kept() && persistence_held_count() == 0; }));
    EXPECT_EQ(account_row_state(db, fine), AccountRowState::STORED);
    EXPECT_EQ(value("SELECT count(*) FROM users WHERE username = 'fine'"), "1");
    EXPECT_EQ(value("SELECT count(*) FROM users WHERE id = " + std::to_string(refused.value)), "0");
    EXPECT_EQ(account_persistence_backlog(), 0);
}

}  // namespace
}  // namespace tamrik
