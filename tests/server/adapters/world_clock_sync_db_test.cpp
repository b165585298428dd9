// The world clock's row on the server's main connection against the real
// PostgreSQL: a write whose frame batch fails is reported and sent again as
// soon as the database takes it, with the clock as it is then.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/world_clock_sync.h"
#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "server/database/world_clock_records.h"
#include "server/runtime.h"
#include "server/runtime_state.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace tamrik::test {
namespace {

class WorldClockPersistence : public ::testing::Test {
protected:
    void SetUp() override {
        reset_state();
        raw = std::make_unique<RawConnection>(database.url());
        ASSERT_TRUE(db_connect(server_db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(server_db).ok);
        install_world_clock_persistence();
        persistence_flush_install(server_db);
        ASSERT_TRUE(db_async_start(server_db));
    }
    void TearDown() override {
        db_disconnect(server_db);
        persistence_bind_db(nullptr);
        reset_state();
    }
    static void reset_state() {
        reset_server_persistence_state();
        persistence_flush_reset();
        reset_world_clock_persistence();
        server_frame_state_reset_for_testing();
    }

    // The clock's share of frames (no time passes), then the flush.
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            db_async_pump(server_db);
            update_world_clock(0.0);
            db_flush_frame(server_db);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    f64 stored_clock() { return std::stod(raw->scalar("SELECT elapsed_game_seconds FROM world_clock WHERE id = 1")); }

    TestDatabase database;
    std::unique_ptr<RawConnection> raw;
};

// The first write of the clock row is refused, which rolls its batch back
// after the clock has moved on: the failure is logged once, and the clock
// lands with its later value well before the next scheduled write.
TEST_F(WorldClockPersistence, AWriteInAFailedBatchIsLoggedAndLandsWithTheLatestClock) {
    raw->exec("CREATE SEQUENCE clock_attempts");
    raw->exec("CREATE FUNCTION refuse_first_clock() RETURNS trigger AS $$ BEGIN IF nextval('clock_attempts') = 1 "
              "THEN RAISE EXCEPTION 'first clock write refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    raw->exec("CREATE TRIGGER refuse_first_clock BEFORE UPDATE ON world_clock FOR EACH ROW EXECUTE "
              "FUNCTION refuse_first_clock()");
    LogCapture log;
    server_state.world_clock.elapsed_game_seconds = 1000.0;
    EXPECT_TRUE(persist_world_clock()) << "queued";
    db_flush_frame(server_db);
    update_world_clock(5.0);
    const f64 later = server_state.world_clock.elapsed_game_seconds;
    ASSERT_GT(later, 1000.0);

    EXPECT_TRUE(frames_until([&] { return stored_clock() == later; })) << stored_clock();
    EXPECT_TRUE(frames_until([&] { return !db_async_pipeline_busy(server_db); }));
    EXPECT_EQ(stored_clock(), later);
    EXPECT_EQ(log.count_starting_with("World-clock persistence failed: "), 1);
    EXPECT_EQ(raw->scalar("SELECT last_value FROM clock_attempts"), "2");
}

}  // namespace
}  // namespace tamrik::test
