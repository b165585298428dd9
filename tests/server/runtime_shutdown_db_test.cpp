// The shutdown's count of what it could not write, against a real start of
// the runtime whose database has gone away (a proxy the test controls stands
// for the cluster): every write held for the database is in the figure.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/definitions.h"
#include "game/economy/player_contracts.h"
#include "game/player.h"
#include "game/stockpile/stockpiles.h"
#include "server/adapters/economy/economy_port.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/adapters/persistence/player_contract_persistence.h"
#include "server/adapters/persistence/stockpile_persistence.h"
#include "server/adapters/persistence/timetable_persistence.h"
#include "server/adapters/starter_state.h"
#include "server/database/pipeline.h"
#include "server/runtime.h"
#include "server/runtime_state.h"
#include "tests/server/database_proxy.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

constexpr player_id LIEGE{31};
constexpr player_id VASSAL{32};
constexpr economic_event_id EVENT{77};
constexpr auto DOWN_LIMIT = std::chrono::seconds(60);

// Stopped while the database is gone: a contract changed meanwhile, a
// production event, a starting-bundle marker and the delete of a removed
// stockpile wait for it, besides the clock's last write; the line counts them
// all (the contract and the event as objects, the marker, the delete and the
// clock as statements).
TEST(RuntimeShutdown, TheNotWrittenLineCountsEveryHeldWrite) {
    test::TestDatabase database;
    test::Database_Proxy proxy(database.url());
    install_project_logger();
    Server_Config config;
    config.port = 0;
    config.database_url = proxy.url();
    server_running.store(true);
    init(config);
    ASSERT_TRUE(server_running.load()) << "start-up failed";

    // The first frames write what a fresh start owes (the stored accounts'
    // repaired timetables).
    f64 previous = server_frame_clock();
    const auto settled_by = std::chrono::steady_clock::now() + DOWN_LIMIT;
    do {
        server_run_frame(&previous);
    } while ((!player_timetable_persistence_retries().empty() || db_async_pipeline_busy(server_db)) &&
             std::chrono::steady_clock::now() < settled_by);
    ASSERT_TRUE(player_timetable_persistence_retries().empty());

    // A stockpile whose row exists (as the load leaves one).
    Stockpile stored;
    init_stockpile(&stored, LIEGE, world_tile{0, 0}, world_tile{2, 2});
    stockpile_persistence_mark_saved(stockpile_table_insert(stored));

    proxy.refuse(true);
    const auto until = std::chrono::steady_clock::now() + DOWN_LIMIT;
    while (!db_connection_down(server_db) && std::chrono::steady_clock::now() < until) {
        db_async_pump(server_db);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(db_connection_down(server_db));

    for (player_id id : {LIEGE, VASSAL}) {
        Player player;
        player.id = id;
        store_player(player);
    }
    const PlayerContract* contract =
        authoritative_propose_player_contract(LIEGE, LIEGE, VASSAL, {}, player_contract_id{});
    ASSERT_NE(contract, nullptr);
    (void)player_contract_persist(get_player_contract(contract->id));
    EconomicProductionEvent event;
    event.id = EVENT;
    event.producer_id = LIEGE;
    economy_persist_production_event_for_target(&event);
    starting_bundle_marker_write_failed(VASSAL, true);
    ASSERT_TRUE(remove_stockpile_from_world(stored.id));
    server_run_frame(&previous);
    ASSERT_EQ(pending_stockpile_delete_count(), 1);

    test::LogCapture log(test::LogCaptureScope::CONSOLE);
    shutdown_server();
    server_running.store(false);
    EXPECT_TRUE(log.contains("Shutdown: 2 objects and 3 statements were not written to the database."))
        << log.all_text();
}

}  // namespace
}  // namespace tamrik
