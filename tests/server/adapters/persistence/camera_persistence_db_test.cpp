// Camera saves on the server's main connection against the real PostgreSQL:
// a save whose frame batch rolls back is written again from the player's
// record, so the latest position lands, never an older one.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "game/player.h"
#include "server/adapters/login.h"
#include "server/adapters/persistence/camera_persistence.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "server/runtime_state.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace tamrik::test {
namespace {

constexpr player_id KEPT{21};
constexpr player_id UNKNOWN{22};

class CameraPersistence : public ::testing::Test {
protected:
    void SetUp() override {
        clear_runtime();
        raw = std::make_unique<RawConnection>(database.url());
        ASSERT_TRUE(db_connect(server_db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(server_db).ok);
        for (player_id id : {KEPT, UNKNOWN}) {
            const std::string n = std::to_string(id.value);
            raw->exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (" +
                      n + ", '', '', 'active')");
            raw->exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES (" +
                      n + ", 'user" + n + "', '', '', '', '', " + n + ")");
        }
        Player player;
        player.id = KEPT;
        store_player(player);
        persistence_flush_install(server_db);
        ASSERT_TRUE(db_async_start(server_db));
    }
    void TearDown() override {
        db_disconnect(server_db);
        persistence_bind_db(nullptr);
        clear_runtime();
    }
    static void clear_runtime() {
        deinit_authoritative_players();
        reset_player_camera_persistence_retries();
        reset_server_persistence_state();
        persistence_flush_reset();
    }

    // The publish phase's share: the camera retries, then the frame flush.
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            db_async_pump(server_db);
            flush_player_camera_persistence_retries();
            db_flush_frame(server_db);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string stored_camera(player_id id) {
        return raw->scalar("SELECT camera_x || ' ' || camera_y || ' ' || camera_position_set FROM users WHERE id = " +
                           std::to_string(id.value));
    }

    TestDatabase database;
    std::unique_ptr<RawConnection> raw;
};

// The database refuses the first camera update it sees, which rolls the whole
// frame batch back: the player's two saves in it are written again as one,
// with the later position; the save of an id no player holds has nothing to
// be written again from, and says so.
TEST_F(CameraPersistence, ASaveInARolledBackBatchLandsWithTheLatestPosition) {
    raw->exec("CREATE SEQUENCE camera_attempts");
    raw->exec("CREATE FUNCTION refuse_first_camera() RETURNS trigger AS $$ BEGIN IF nextval('camera_attempts') = 1 "
              "THEN RAISE EXCEPTION 'first camera write refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    raw->exec("CREATE TRIGGER refuse_first_camera BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION "
              "refuse_first_camera()");
    LogCapture log;
    EXPECT_TRUE(save_player_camera_position(KEPT, vec2{10.0f, 20.0f}));
    EXPECT_TRUE(save_player_camera_position(UNKNOWN, vec2{1.0f, 2.0f}));
    EXPECT_TRUE(save_player_camera_position(KEPT, vec2{30.5f, -40.25f}));

    EXPECT_TRUE(frames_until([&] { return stored_camera(KEPT) == "30.5 -40.25 true"; })) << stored_camera(KEPT);
    EXPECT_TRUE(frames_until([&] { return !db_async_pipeline_busy(server_db); }));
    EXPECT_EQ(stored_camera(KEPT), "30.5 -40.25 true");
    EXPECT_EQ(log.count_starting_with("db pipeline batch rolled back"), 1);
    EXPECT_EQ(log.count_starting_with("Camera position of player " + std::to_string(UNKNOWN.value) +
                                      " was not written: no player holds it."),
              1);
    EXPECT_TRUE(player_camera_persistence_retries().empty());
    EXPECT_EQ(raw->scalar("SELECT last_value FROM camera_attempts"), "2") << "one write again, not two";
}

}  // namespace
}  // namespace tamrik::test
