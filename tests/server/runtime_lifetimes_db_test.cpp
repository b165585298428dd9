// The order in which start-up, reload, world reset and shutdown clear state,
// stop threads and log, pinned against a real start of the runtime on a fresh
// database: every reset, thread stop and host step is named in the trace, and
// the lines the main thread logs at info level or above are woven in.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "server/adapters/economy/economy_port.h"
#include "server/database/pipeline.h"
#include "server/runtime.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

struct Trace {
    std::mutex mutex;
    std::vector<std::string> steps;
};

Trace trace;

void capture_main_thread_line(std::string_view line, bool, void*) {
    if (context().thread_index != 0) return;
    std::lock_guard lock(trace.mutex);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Durations and what the pipeline still holds differ from run to run.
    for (std::string_view varying : {" elapsed_ms=", " pending_results="}) {
        if (const std::size_t at = line.find(varying); at != std::string_view::npos) line = line.substr(0, at);
    }
    trace.steps.emplace_back("log: " + std::string(line));
}

// The steps from the first with the prefix on, up to (not including) the
// first after it with the end prefix ("" for all).
std::vector<std::string> steps_between(std::string_view first, std::string_view end) {
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& step : trace.steps) {
        if (!in && step.rfind(first, 0) == 0) in = true;
        else if (in && !end.empty() && step.rfind(end, 0) == 0) break;
        if (in) out.push_back(step);
    }
    return out;
}

class RuntimeLifetimes : public test::DatabaseTest {
protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        install_project_logger();
        // Statement lines would bury the steps; the lines that matter are
        // written at NORMAL.
        saved_level_ = context().log_level;
        context().log_level = Log_Level::NORMAL;
        trace.steps.clear();
        console_set_sink_for_testing(capture_main_thread_line, nullptr);
        set_lifetime_trace(&trace.steps);
    }
    void TearDown() override {
        set_lifetime_trace(nullptr);
        console_set_sink_for_testing(nullptr, nullptr);
        context().log_level = saved_level_;
    }

private:
    Log_Level saved_level_ = Log_Level::NORMAL;
};

TEST_F(RuntimeLifetimes, StartReloadWorldResetAndShutdownKeepTheirOrder) {
    Server_Config config;
    config.port = 0;  // any free port
    config.database_url = url();
    server_running.store(true);
    init(config);
    ASSERT_TRUE(server_running.load()) << "start-up failed";
    // The debug world reset's road: the world goes, then the stored tables
    // come back from the database (reads run outside the pipeline).
    lifetime_trace_step("-- world reset");
    reset_world_state();
    lifetime_trace_step("-- reload");
    ASSERT_TRUE(db_sync_barrier_begin(server_db, "reload"));
    ASSERT_TRUE(load_persistent_server_state(true));
    ASSERT_TRUE(server_load_economy_state());
    ASSERT_TRUE(db_sync_barrier_end(server_db, "reload"));
    lifetime_trace_step("-- shutdown");
    shutdown_server();

    const std::vector<std::string> connections = {
        "reset_pending_logins",
        "reset_server_player_sessions",
        "reset_login_turns",
        "reset_new_account_limits",
        "reset_server_persistence_state",
        "reset_stockpile_delete_queue",
        "reset_account_persistence",
        "reset_player_camera_persistence_retries",
        "reset_player_contract_persistence_retries",
        "reset_player_timetable_persistence_retries",
        "reset_world_clock_persistence",
        "reset_server_chunk_waiters",
        "reset_server_exchange_adapter_state",
        "reset_logged_in_player_count",
    };
    const std::vector<std::string> stored_tables = {
        "deinit_authoritative_players",
        "deinit_authoritative_stockpiles",
        "reset_player_contract_authoritative_runtime",
        "reset_home_chunk_claims",
        "clear_pending_starter_states",
        "reset_economy_runtime",
    };
    const std::vector<std::string> world = {
        "release_every_elf_tree",
        "reset_authoritative_host",
        "reset_server_world_change_consumers",
        "clear_unreadable_workshop_data",
        "reset_behaviour_tree_registry",
        "clear_chunk_subscriptions",
        "clear_chunks_created_by_subscription",
        "clear_waiting_chunk_subscriptions",
        "clear_pending_chunk_snapshots_and_acks",
        "clear_pending_starting_bundle_markers",
        "reset_tilemap_chunks",
        "reset_tilemap_chunk_group_storage",
        "reset_portal_cache",  // the animals' path search joined the server
        "reset_exchange_id_counters",
        "reset_object_id_counters",
    };
    EXPECT_EQ(lifetime_reset_names(Lifetime::CONNECTIONS), connections);
    EXPECT_EQ(lifetime_reset_names(Lifetime::STORED_TABLES), stored_tables);
    EXPECT_EQ(lifetime_reset_names(Lifetime::WORLD), world);
    const auto joined = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const std::vector<std::string>& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };

    // Start-up clears the connections before anything else; the first line
    // logged comes after.
    const std::vector<std::string> start_up = steps_between("reset_pending_logins", "log: ");
    EXPECT_EQ(start_up, connections);

    // The world reset ends every session, stops the world's threads, and only
    // then tears the world down and starts an empty one.
    const std::vector<std::string> world_reset = steps_between("-- world reset", "-- reload");
    EXPECT_EQ(world_reset, joined({{"-- world reset", "disconnect_player_sessions"},
                                   connections,
                                   {"enet_host_flush", "shutdown_chunk_groups", "stop_server_chunk_generation"},
                                   world,
                                   {"init_tilemap"}}));

    const std::vector<std::string> reload = steps_between("-- reload", "-- shutdown");
    EXPECT_EQ(reload, joined({{"-- reload"},
                              connections,
                              stored_tables,
                              {
                                  "log: [Warning] [Database] CONTENT WARNING: missing timetable for user id=1; using "
                                  "compiled default and scheduling repair.",
                                  "log: [Warning] [Database] CONTENT WARNING: missing timetable for user id=0; using "
                                  "compiled default and scheduling repair.",
                                  "log: [Info] Loaded 2 account records from the database.",
                                  "log: [Info] [Network] Loaded player account id=1 username='admin' "
                                  "packed_colour=0xffffffff decoded_colour=(1, 1, 1)",
                                  "log: [Info] [Network] Loaded player account id=0 username='gaia' "
                                  "packed_colour=0xffffffff decoded_colour=(1, 1, 1)",
                                  "log: [Info] Loaded 0 chunk claims from the database.",
                                  "log: [Info] Loaded 0 player contract records from the database.",
                                  "log: [Info] [Tasks] Loaded 0 active tasks from the database (0 skipped, 0 "
                                  "requeued).",
                                  "log: [Info] [Database] Economy restored epoch=21600 open_day=1 frozen_prices=11 "
                                  "holdings=0 fills=0 events=0",
                              }}));

    // Shutdown stops the groups before the final flush and the workers after
    // it; the lifetimes go before the host and the connection.
    const std::vector<std::string> shutdown = steps_between("-- shutdown", "");
    EXPECT_EQ(shutdown, joined({{
                                    "-- shutdown",
                                    "server_nodes_shutdown",
                                    "shutdown_chunk_groups",
                                    "log: [Info] Shutdown: flushing dirty persistent state.",
                                    "log: [Info] [Database] block.persist flush force=true rows=0",
                                    "log: [Info] [Database] entity.persist flush force=true rows=0",
                                    "log: [Info] [Database] db pipeline shutdown drain begin",
                                    "log: [Info] [Database] db pipeline shutdown drain complete",
                                    "enet_host_flush",
                                    "stop_server_chunk_generation",
                                },
                                connections,
                                world,
                                stored_tables,
                                {
                                    "enet_host_destroy",
                                    "db_disconnect",
                                    "log: [Info] [Database] Shutdown: database disconnected after persistence drain.",
                                }}));
}

}  // namespace
}  // namespace tamrik
