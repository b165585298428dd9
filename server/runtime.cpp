#include "server/runtime.h"

#include <sodium.h>

#include <cstdlib>

#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "engine/logging.h"
#include "engine/timing.h"
#include "game/behaviour/behaviour.h"
#include "game/economy/exchange_requests.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/noise/world_generation.h"
#include "game/object/class_defaults.h"
#include "game/world_clock.h"
#include "game/player.h"
#include "game/world/home_claims.h"
#include "game/changes/committed_changes.h"
#include "game/economy/order_books.h"
#include "game/economy/economy.h"
#include "game/economy/player_contracts.h"
#include "game/item/item_pool.h"
#include "game/simulation/authoritative_commands.h"
#include "game/simulation/chunk_contents_teardown.h"
#include "game/simulation/chunk_generation.h"
#include "game/simulation/craft_order_commands.h"
#include "game/simulation/exchange_commands.h"
#include "game/simulation/work_commands.h"
#include "game/stockpile/stockpile_haul_tasks.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/stockpile/stockpiles.h"
#include "game/workshop/craft_cancellation.h"
#include "game/workshop/recipes.h"
#include "game/workshop/workshop_json.h"
#include "game/workshop/workshops.h"
#include "game/entity/timetable_reconciliation.h"
#include "game/task/tasks.h"
#include "server/adapters/rpc/command_results.h"
#include "server/adapters/rpc/query_handlers.h"
#include "server/adapters/rpc/world_reset.h"
#include "server/adapters/chunk_claim_port.h"
#include "server/adapters/chunk_generation_workers.h"
#include "server/adapters/chunk_waiters.h"
#include "server/adapters/consumers/world_change_consumers.h"
#include "server/adapters/economy/exchange_adapters.h"
#include "server/adapters/economy/economy_port.h"
#include "server/adapters/economy/exchange_projections.h"
#include "server/adapters/login.h"
#include "server/adapters/nodes/node_discovery.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/peer_limits.h"
#include "server/adapters/persistence/account_persistence.h"
#include "server/adapters/persistence/chunk_hydration.h"
#include "server/adapters/persistence/generated_block_checkpoint.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/adapters/persistence/stockpile_persistence.h"
#include "server/adapters/persistence/player_contract_persistence.h"
#include "server/adapters/persistence/task_loading.h"
#include "server/adapters/player_sessions.h"
#include "server/adapters/replication/chunk_snapshots.h"
#include "server/adapters/replication/replication_senders.h"
#include "server/adapters/server_config_runtime.h"
#include "server/adapters/starter_state.h"
#include "server/database/exchange_caches.h"
#include "server/database/id_watermarks.h"
#include "server/database/migrations.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"
#include "server/runtime_state.h"
#include "server/database/world_clock_records.h"
#include "server/adapters/persistence/camera_persistence.h"
#include "server/adapters/persistence/timetable_persistence.h"
#include "server/adapters/world_clock_sync.h"

namespace tamrik {

std::atomic<bool> server_running{true};
std::atomic<bool> server_shutdown_done{false};
std::atomic<u32> server_console_event{0};

Server_Clock_Proc server_frame_clock = seconds_since_init;


namespace {

// Loop timers in server time, all starting at 0.
struct Frame_Timers {
    f64 last_heartbeat = 0.0;
    f64 last_full_persist = 0.0;
    f64 last_entity_persist = 0.0;
};
Frame_Timers frame_timers;

bool database_connected() { return server_db.conn != nullptr; }

// seconds_since_init by which shutdown stops waiting for the database; 0
// until shutdown begins. Read by the generation workers' waits too.
std::atomic<f64> shutdown_database_deadline{0.0};

// Before shutdown a wait on the database lasts while the server runs (a stop
// request ends it: the frame ends and shutdown takes over); during shutdown
// until its deadline.
bool server_db_keep_waiting(const DbState&) {
    const f64 deadline = shutdown_database_deadline.load();
    if (deadline > 0.0) return seconds_since_init() < deadline;
    return server_running.load();
}

void flush_server_host() {
    lifetime_trace_step("enet_host_flush");
    enet_host_flush(server_host);
}

// No chunk-group thread steps and no generation worker runs after this.
void stop_world_threads() {
    lifetime_trace_step("shutdown_chunk_groups");
    shutdown_chunk_groups();
    lifetime_trace_step("stop_server_chunk_generation");
    stop_server_chunk_generation();
}

// The group threads of a new, empty world.
void start_world() {
    lifetime_trace_step("init_tilemap");
    init_tilemap(*server_state.tilemap);
}

// A step that did not complete: no frame runs, and main's shutdown takes
// down what start-up began. When a stop request made the step give up (the
// database waits end once server_running is cleared) this is an ordinary
// stop; otherwise start-up failed, and the exit code says so, so that a
// supervisor does not take a world that never came up for one stopped on
// purpose.
int stop_start_up() {
    const bool stop_requested = !server_running.exchange(false);
    return stop_requested ? EXIT_SUCCESS : SERVER_EXIT_START_UP_FAILED;
}

// Start-up cannot go on with this database: the process ends with its own
// exit code, through the same shutdown. The connection goes first, so
// shutdown writes nothing to a database it could not reach or whose schema
// is half made.
int fail_start_up(int exit_code) {
    db_disconnect(server_db);
    server_running.store(false);
    return exit_code;
}

// Adds the milliseconds of its scope to the metric of its call site.
class Timed_Block {
public:
    // The builtins stand in for std::source_location, which clang 14 with
    // libstdc++ 12 (the fuzz build) does not provide.
    Timed_Block(std::string_view procedure, std::string_view label, const char* file = __builtin_FILE(),
                int line = __builtin_LINE())
        : procedure_(procedure), label_(label), file_(file), line_(line), start_(seconds_since_init()) {}
    ~Timed_Block() {
        const Source_Code_Location location{file_, static_cast<s64>(line_), 0};
        Metric_Accumulator* metric = metric_accumulator_for(location, procedure_, label_);
        metric->sum += perf_elapsed_ms(start_);
        metric->count += 1;
    }
    Timed_Block(const Timed_Block&) = delete;
    Timed_Block& operator=(const Timed_Block&) = delete;

private:
    std::string_view procedure_;
    std::string_view label_;
    const char* file_;
    int line_;
    f64 start_;
};

// The frame's database batch: the dirty queues go out and one sync closes
// the batch, so a frame commits as one transaction.
void db_flush_frame() { tamrik::db_flush_frame(server_db); }

// A torn-down chunk's workshop and exchange runtime, then the players who
// were waiting for it.
void server_chunk_teardown(Chunk* chunk) {
    deinit_authoritative_chunk_contents(chunk);
    if (chunk != nullptr) server_clear_chunk_waiters(chunk->key);
}

}  // namespace

// ---- start-up and shutdown ----

int init(const Server_Config& config) {
    reset_lifetime(Lifetime::CONNECTIONS);

    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    register_order_cdos();
    register_task_cdos();

    init_economy_config();
    init_world_tile_chance(server_state.world_seed);
    set_world_generation_seed(server_state.world_seed);
    install_chunk_claim_port();
    install_chunk_hydration();
    install_economy_persistence_port();
    apply_chunk_table_limit_from_environment();
    install_item_committed_change_lookups();
    install_chunk_snapshot_queue();
    install_stockpile_item_services();
    install_workshop_specialization_json();
    install_workshop_elf_work_call_sites();
    install_stockpile_persistence();
    // The haul scan closes the integrate phase (its transaction joins with the tasks).
    chunk_generation_call_sites().schedule_stockpile_hauling = [] { (void)schedule_stockpile_hauling(); };
    install_stockpile_haul_transaction();
    install_task_elf_work_call_sites();
    install_behaviour_elf_work_call_sites();
    behaviour_exchange_call_sites() = {&exchange_deposit_delivery, &exchange_withdrawal_delivery};
    install_task_cancel_releases();
    install_authoritative_task_makers();
    install_exchange_task_services();
    install_task_persistence_lookups();
    chunk_generation_call_sites().notify_idle_elf_of_new_task = &notify_idle_elf_of_new_task;
    install_exchange_adapters();
    install_replication_login_senders();
    world_tilemap().chunk_teardown_hook = &server_chunk_teardown;
    install_rpc_command_results();
    install_world_change_consumers();
    world_change_consumer_call_sites().project_exchange_change = &project_server_exchange_change;
    install_starter_state();
    install_world_clock_persistence();
    rpc_world_reset_services() = RpcWorldResetServices{&reset_world_state, &load_persistent_server_state, config.database_url};
    init_recipes();
    start_world();

    if (enet_initialize() != 0) {
        log_info("An error occurred while initializing ENet.");
        return stop_start_up();
    }
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = config.port;
    server_host = enet_host_create(&address, SERVER_HOST_PEER_COUNT, SERVER_HOST_CHANNEL_COUNT, 0, 0);
    if (server_host == nullptr) {
        log_error(LOG_TOPIC_NETWORK, "Could not create the server host.");
        return stop_start_up();
    }
    server_host->maximumPacketSize = SERVER_HOST_MAXIMUM_PACKET_BYTES;
    server_host->duplicatePeers = static_cast<size_t>(PEER_ADDRESS_TRANSPORT_SLOTS);
    server_host->maximumWaitingData = SERVER_HOST_MAXIMUM_WAITING_BYTES;
    if (enet_socket_set_option(server_host->socket, ENET_SOCKOPT_RCVBUF, SERVER_HOST_RECEIVE_BUFFER_BYTES) != 0) {
        log_warning(LOG_TOPIC_NETWORK, "Could not set the client host's receive buffer to % bytes.",
                    SERVER_HOST_RECEIVE_BUFFER_BYTES);
    }

    if (!server_nodes_start(config)) return stop_start_up();

    // Nothing depends on libsodium yet, so a failure is only reported.
    if (sodium_init() < 0) log_error("Sodium failed to load.");

    shutdown_database_deadline.store(0.0);
    server_db.keep_waiting = server_db_keep_waiting;
    const DbOutcome connected = db_connect(server_db, config.database_url.c_str());
    if (!connected.ok) {
        // A stop request during the attempt is an ordinary stop.
        if (connected.interrupted) return stop_start_up();
        return fail_start_up(SERVER_EXIT_DATABASE_UNREACHABLE);
    }
    persistence_flush_install(server_db);

    DbOutcome migrated = run_migrations(server_db);
    // A stop request gives up the migration's waits: an ordinary stop.
    if (!migrated.ok && !server_running.load()) return stop_start_up();
    if (!migrated.ok) {
        log_error(LOG_TOPIC_DATABASE, "Database migration failed: %. Shutting down.", migrated.error);
        return fail_start_up(SERVER_EXIT_MIGRATION_FAILED);
    }

    if (!load_persistent_server_state(false)) return stop_start_up();
    if (!server_load_economy_state()) return stop_start_up();

    DbApplicationIdCounters counters;
    counters.next_player = &server_state.player_id_counter;
    counters.next_subscription = &server_state.subscription_id_counter;
    counters.next_ask_order = &ask_order_id_counter();
    counters.next_bid_order = &bid_order_id_counter();
    counters.next_transaction = &transaction_id_counter();
    counters.next_player_contract = &player_contract_id_counter();
    DbOutcome ids = db_initialize_application_ids(server_db, counters);
    if (ids.ok) ids = server_raise_object_id_counters();
    if (!ids.ok) {
        log_error(LOG_TOPIC_DATABASE, "Failed to initialize application database IDs: %", ids.error);
        return stop_start_up();
    }

    // The persistence mutex of server_db exists from its construction, before
    // the pipeline starts and before any worker thread.
    if (!db_async_start(server_db)) return stop_start_up();
    db_reconnect_enable(server_db, config.database_url.c_str());
    // From here on no statement of the main connection may run quietly for
    // long: a silent database counts as lost instead of holding the world.
    server_db.stall_limit_seconds = DB_STALL_LIMIT_SECONDS;
    if (!start_server_chunk_generation(config.database_url)) return stop_start_up();

    log_info(LOG_TOPIC_DATABASE, "Database async persistence ready: one main-thread nonblocking pipeline connection.");
    return EXIT_SUCCESS;
}

bool load_persistent_server_state(bool reset) {
    if (reset) {
        db_reset_runtime_caches(server_db);
        reset_lifetime(Lifetime::CONNECTIONS);
        reset_lifetime(Lifetime::STORED_TABLES);
    }

    const DbRead<f64> clock = db_read_world_clock(server_db);
    if (!clock.ok()) {
        log_error(LOG_TOPIC_DATABASE, "Failed to load world clock: %", clock.error());
        return false;
    }
    world_clock_restore(&server_state.world_clock, clock.value());

    DbOutcome caches = db_load_startup_caches(server_db);
    if (!caches.ok) {
        log_error(LOG_TOPIC_DATABASE, "Failed to load database caches: %", caches.error);
        return false;
    }
    if (!load_accounts()) return false;
    reset_home_chunk_claims();
    if (!load_chunk_claims(server_db)) return false;
    if (!load_player_contracts(server_db)) return false;
    const DbOutcome stockpiles = db_read_stockpiles(server_db);
    if (!stockpiles.ok) {
        log_error(LOG_TOPIC_DATABASE, "Failed to load stockpiles from the database: %", stockpiles.error);
        return false;
    }
    DbOutcome tasks = db_read_tasks(server_db);
    if (!tasks.ok) {
        log_error(LOG_TOPIC_DATABASE, "Failed to load tasks from the database: %", tasks.error);
        return false;
    }
    return true;
}

void reset_world_state() {
    // The player table, the claims and the contracts stay: the caller reloads
    // them with load_persistent_server_state(true).
    lifetime_trace_step("disconnect_player_sessions");
    disconnect_player_sessions(SERVER_WORLD_RESET_DISCONNECT_DATA);
    reset_lifetime(Lifetime::CONNECTIONS);
    if (server_host != nullptr) flush_server_host();
    stop_world_threads();
    reset_lifetime(Lifetime::WORLD);
    start_world();
}

void shutdown_server() {
    server_running.store(false);
    shutdown_database_deadline.store(seconds_since_init() + SERVER_SHUTDOWN_DATABASE_SECONDS);
    lifetime_trace_step("server_nodes_shutdown");
    server_nodes_shutdown();
    // Returns at once when the group threads never started.
    lifetime_trace_step("shutdown_chunk_groups");
    shutdown_chunk_groups();

    if (db_in_service(server_db)) {
        log_info("Shutdown: flushing dirty persistent state.");
        send_replication_update();
        if (db_connection_down(server_db)) {
            log_info(LOG_TOPIC_DATABASE, "Shutdown: the database connection is down; one last attempt to reach it.");
            if (!db_reconnect_now(server_db)) {
                log_error(LOG_TOPIC_DATABASE, "Shutdown: the database could not be reached: %",
                          server_db.reconnect.last_error);
            }
        }
        (void)persist_world_clock();
        flush_held_account_rows(server_db);
        // Timetables and cameras whose write is still owed join the final batch.
        flush_player_timetable_persistence_retries();
        flush_player_camera_persistence_retries();
        // No frame follows to hand out the changes held for their interval's
        // end: marked now, the sweeps write them.
        mark_every_deferred_rewrite();
        persist_dirty_blocks(server_db, true);
        persist_dirty_entities(server_db, true);
        flush_economy_persistence_retries();
        flush_player_contract_persistence_retries();
        (void)flush_pending_starting_bundle_markers();
        db_flush_final_frame(server_db);
        if (server_db.conn != nullptr && !db_async_shutdown(server_db)) {
            log_error(LOG_TOPIC_DATABASE, "Shutdown: database pipeline drain failed.");
            // What was not confirmed goes back to its objects, to be counted.
            (void)db_abandon_connection(server_db);
        }
        // Every owner of a held write is asked (persistence_backlog): the
        // clock whose last write did not land among them.
        const PersistenceBacklog backlog = persistence_backlog(server_db);
        if (backlog.objects > 0 || backlog.statements > 0) {
            log_error(LOG_TOPIC_DATABASE, "Shutdown: % objects and % statements were not written to the database.",
                      backlog.objects, backlog.statements);
        }
    }

    if (server_host != nullptr) flush_server_host();
    lifetime_trace_step("stop_server_chunk_generation");
    stop_server_chunk_generation();

    log_world_change_backlog_at_shutdown();
    reset_lifetime(Lifetime::CONNECTIONS);
    reset_lifetime(Lifetime::WORLD);
    reset_lifetime(Lifetime::STORED_TABLES);

    if (server_host != nullptr) {
        release_peer_player_ids(server_host);
        peer_limits_forget_host(server_host);
        lifetime_trace_step("enet_host_destroy");
        enet_host_destroy(server_host);
        server_host = nullptr;
    }
    enet_deinitialize();
    lifetime_trace_step("db_disconnect");
    db_disconnect(server_db);
    log_info(LOG_TOPIC_DATABASE, "Shutdown: database disconnected after persistence drain.");
}

// ---- the frame ----

void server_run_frame(f64* previous_frame_time) {
    // Also while the connection is down: the pump makes it again.
    if (db_in_service(server_db)) db_async_pump(server_db);
    const ServerFrame frame = server_begin_frame(previous_frame_time);
    server_receive_frame();
    server_process_frame_commands();
    server_integrate_frame();
    server_simulate_frame(frame.dt);
    server_publish_frame();
    server_finish_frame(frame);
}

ServerFrame server_begin_frame(f64* previous_frame_time) {
    ServerFrame frame;
    const f64 now = server_frame_clock();
    const f64 raw = now - *previous_frame_time;
    *previous_frame_time = now;
    frame.start = now;

    server_state.raw_frame_dt = raw;
    server_state.server_time += raw;

    if (server_state.server_time - frame_timers.last_heartbeat > SERVER_HEARTBEAT_INTERVAL_SECONDS) {
        log_verbose(0, "heartbeat frame=% t=% active_groups=% chunks=% players=% logged_in=%",
                    server_state.frame_counter, server_state.server_time, active_chunk_group_count(),
                    server_tilemap_chunk_count(), player_table_count(), logged_in_player_count);
        frame.heartbeat = true;
        frame_timers.last_heartbeat = server_state.server_time;
    }

    frame.dt = raw < SERVER_MAX_FRAME_DT_SECONDS ? raw : SERVER_MAX_FRAME_DT_SECONDS;
    server_state.replication_accumulator += frame.dt;
    server_state.frame_dt = frame.dt;

    update_world_clock(frame.dt);
    economy_advance_day(current_game_seconds());
    return frame;
}

void server_receive_frame() {
    Timed_Block timed("server_receive_frame", "server_receive_frame");
    if (server_host != nullptr) {
        // The first service waits, pacing an idle server; once events come,
        // the rest is taken without waiting, within the phase's bounds.
        ENetEvent event;
        int serviced = enet_host_service(server_host, &event, SERVER_NETWORK_WAIT_MILLISECONDS);
        const f64 drain_start = seconds_since_init();
        s64 events = 0;
        while (serviced > 0) {
            process_network(event);
            events += 1;
            if (events >= SERVER_RECEIVE_MAX_EVENTS || queued_server_packet_bytes() >= SERVER_RECEIVE_MAX_QUEUED_BYTES ||
                perf_elapsed_ms(drain_start) >= SERVER_RECEIVE_MAX_DRAIN_MILLISECONDS) {
                break;
            }
            serviced = enet_host_service(server_host, &event, 0);
        }
        peer_limits_update(server_host, server_state.server_time);
    }
    server_nodes_update();
}

void server_process_frame_commands() {
    Timed_Block timed("server_process_frame_commands", "server_process_frame_commands");
    reconcile_all_player_timetables(current_game_seconds());
    process_pending_logins();
    start_waiting_chunk_subscriptions();
    process_server_commands();
    (void)drain_authoritative_game_commands();
    (void)schedule_authoritative_workshop_crafts();
}

void server_integrate_frame() {
    Timed_Block timed("server_integrate_frame", "server_integrate_frame");
    pre_update();
    flush_pending_chunk_snapshots();
    flush_pending_init_acks();
    process_pending_starter_states();
}

void server_simulate_frame(f64 dt) {
    Timed_Block timed("server_simulate_frame", "server_simulate_frame");
    migrate_group_crossers();
    run_chunk_groups(dt, server_state.frame_counter, server_state.fixed_step, server_state.time_scale);
    run_deferred_task_notifications();
    (void)commit_authoritative_world_changes();
    (void)retry_pending_server_destroys();
    mark_due_deferred_rewrites();
}

void server_publish_frame() {
    // At most one pass per frame; a surplus above one interval stays for the
    // next frames.
    if (server_state.replication_accumulator > server_state.replication_interval) {
        {
            Timed_Block timed("server_publish_frame", "server_publish_frame");
            send_replication_update();
            send_debug_group_stats();
        }
        server_state.replication_accumulator -= server_state.replication_interval;
    }

    const f64 now = server_state.server_time;
    // While the connection is down the sweeps only mark; the flush after the
    // reconnect writes.
    if (db_in_service(server_db) && now - frame_timers.last_full_persist >= SERVER_FULL_PERSIST_INTERVAL_SECONDS) {
        Timed_Block timed("server_publish_frame", "server_publish_frame");
        persist_dirty_blocks(server_db, false);
        persist_dirty_entities(server_db, false);
        frame_timers.last_full_persist = now;
    }
    if (db_in_service(server_db) && now - frame_timers.last_entity_persist >= SERVER_ENTITY_PERSIST_INTERVAL_SECONDS) {
        Timed_Block timed("server_publish_frame", "server_publish_frame");
        persist_dirty_entities(server_db, false);
        frame_timers.last_entity_persist = now;
    }
    if (database_connected()) {
        Timed_Block timed("server_publish_frame", "server_publish_frame");
        checkpoint_generated_blocks();
    }

    // New accounts' and claims' rows first: the writes after them refer to
    // users rows. Right before the frame flush: a bundle's marker joins the
    // batch that writes its stacks.
    flush_held_account_rows(server_db);
    (void)flush_pending_starting_bundle_markers();
    flush_economy_persistence_retries();
    flush_player_timetable_persistence_retries();
    flush_player_camera_persistence_retries();
    flush_player_contract_persistence_retries();
    db_flush_frame();

    Timed_Block timed("server_publish_frame", "server_publish_frame");
    if (server_host != nullptr) enet_host_flush(server_host);
}

void server_finish_frame(const ServerFrame& frame) {
    {
        Timed_Block timed("server_finish_frame", "server_finish_frame");
        end_of_frame();
    }
    const f64 frame_ms = ms_between_seconds(frame.start, server_frame_clock());
    const bool slow = server_perf_log_frame(frame_ms);
    server_state.frame_counter += 1;
    (void)report_all_metrics(slow || frame.heartbeat, server_state.frame_counter);
    if (server_state.frame_counter % SERVER_UPS_LOG_INTERVAL_FRAMES == 0) {
        log_info("ups: %", 1.0 / frame.dt);
    }
}

bool server_perf_log_frame(f64 frame_ms) {
    const bool slow = frame_ms >= SERVER_SLOW_FRAME_MILLISECONDS;
    if (slow) log_chunk_group_perf_lines(seconds_since_init(), server_state.frame_counter);
    return slow;
}

void end_of_frame() { reset_temporary_storage(); }

void server_frame_state_reset_for_testing() {
    server_state.server_time = 0.0;
    server_state.replication_accumulator = 0.0;
    server_state.replication_interval = SERVER_REPLICATION_INTERVAL_SECONDS;
    server_state.raw_frame_dt = 0.0;
    server_state.frame_dt = 0.0;
    server_state.frame_counter = 0;
    server_state.world_clock = WorldClockSettings{};
    server_state.last_world_clock_broadcast = 0.0;
    server_state.last_world_clock_persist = 0.0;
    frame_timers = Frame_Timers{};
}

}  // namespace tamrik
