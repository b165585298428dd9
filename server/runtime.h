// Process run state shared by the entry point, the console control thread
// and the frame loop; start-up, shutdown and the frame with its seven phases.
//
// The three flags are the only state the console control thread shares with
// the main thread. Each is written by one side and read by the other with
// plain atomic loads and stores, no lock:
//   server_running        cleared by the console control thread, by failed
//                         start-up steps and at the start of shutdown; read
//                         by main before every frame.
//   server_shutdown_done  set by main once shutdown_server has returned; read
//                         by the console control thread while it holds a
//                         close, logoff or shutdown event.
//   server_console_event  the number of the last console event, written by
//                         the console control thread; read by main when it
//                         logs why the loop stopped.
//
// Everything else here runs on the main thread only: `init` once before the
// frame loop, `server_run_frame` once per frame, `shutdown_server` once after
// the loop (whether start-up succeeded or not). `server_host` and the main
// database state belong to the main thread; the host is null while it does
// not exist, and the database state has no connection (conn null) until
// start-up connects and after shutdown.
//
// Start-up stops at the first failed step by clearing server_running; the
// pieces created before it stay (threads among them: the chunk groups, the
// node resolver) and are taken down by shutdown_server, which checks each for
// presence. `init` never ends the process itself: it returns the exit code,
// EXIT_SUCCESS when the server started or a stop request ended start-up, 1
// when a step failed, and main leaves the same way in every case.
//
// Database waits: the main connection's waits (connecting, a synchronous
// statement, a drain or barrier) give up as soon as server_running is
// cleared, so a stop request ends the frame; shutdown then waits for the
// database until SERVER_SHUTDOWN_DATABASE_SECONDS after it began. A lost
// connection, or one silent for DB_STALL_LIMIT_SECONDS, is made again in the
// background of the frame loop (server/database/pipeline.h); the frame itself
// never waits for the database except in a synchronous barrier.
#pragma once

#include <enet/enet.h>

#include <atomic>

#include "engine/math.h"
#include "engine/types.h"
#include "game/server_config.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/peer_limits.h"
#include "server/runtime_state.h"

namespace tamrik {

extern std::atomic<bool> server_running;
extern std::atomic<bool> server_shutdown_done;
extern std::atomic<u32> server_console_event;

// Client host limits: the connection limit and the spare slots that let a
// connect be seen while the limit is reached (server/adapters/peer_limits.h).
constexpr size_t SERVER_HOST_PEER_COUNT = static_cast<size_t>(PEER_HOST_SLOTS);
constexpr size_t SERVER_HOST_CHANNEL_COUNT = 2;
// The client host refuses a payload larger than the protocol's largest
// request before it buffers any of it, and buffers at most this much
// received data per peer that the receive phase has not taken yet (room for
// one largest request being reassembled while another waits). ENet applies
// the packet limit to the server's own sends too: no message the server
// sends may be larger.
constexpr size_t SERVER_HOST_MAXIMUM_PACKET_BYTES = static_cast<size_t>(SERVER_MAX_REQUEST_BYTES);
constexpr size_t SERVER_HOST_MAXIMUM_WAITING_BYTES = 2 * static_cast<size_t>(SERVER_MAX_REQUEST_BYTES);
// The client host's socket receive buffer (the system may cap it lower). The
// host reads its socket once per frame; between two reads every peer may
// have a full transport window in flight, and a datagram the system drops
// for want of room comes back as a resend that the transport files by a walk
// over everything it holds after the gap.
constexpr int SERVER_HOST_RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;
// Data sent with the disconnect of every session on a world reset.
constexpr u32 SERVER_WORLD_RESET_DISCONNECT_DATA = 0x45565253;
// Exit code of a failed migration.
constexpr int SERVER_EXIT_MIGRATION_FAILED = 1;
// Exit code of a start-up that cannot reach the database.
constexpr int SERVER_EXIT_DATABASE_UNREACHABLE = 1;
// Exit code of any other start-up step that failed (ENet, the client host,
// node discovery, the state and economy loads, the id counters, the
// pipeline, the generation workers).
constexpr int SERVER_EXIT_START_UP_FAILED = 1;
// Shutdown waits for the database (a last reconnect attempt, the final
// drain) at most this long, so that the process ends within the console
// wait of a stop request (server_console_wait_limit_milliseconds, 5000 ms)
// whatever the database does; what is not written by then is counted in the
// log.
constexpr f64 SERVER_SHUTDOWN_DATABASE_SECONDS = 3.5;

// Frame timing.
constexpr f64 SERVER_MAX_FRAME_DT_SECONDS = 0.25;
constexpr f64 SERVER_HEARTBEAT_INTERVAL_SECONDS = 1.0;
// The receive phase's wait for network events; the only pacing of the loop.
constexpr u32 SERVER_NETWORK_WAIT_MILLISECONDS = 10;
// After its first event the receive phase takes what the transport holds
// without waiting, and stops after this many events, after this long, or
// once this many payload bytes are queued, whichever comes first; the rest
// stays in the transport for the next frame. So no stream of packets keeps
// the frame from ending, and the frame's temporary storage stays bounded.
constexpr s64 SERVER_RECEIVE_MAX_EVENTS = 4096;
constexpr f64 SERVER_RECEIVE_MAX_DRAIN_MILLISECONDS = 8.0;
constexpr s64 SERVER_RECEIVE_MAX_QUEUED_BYTES = 4 * SERVER_MAX_REQUEST_BYTES;
constexpr f64 SERVER_FULL_PERSIST_INTERVAL_SECONDS = 300.0;
constexpr f64 SERVER_ENTITY_PERSIST_INTERVAL_SECONDS = 10.0;
// A frame this long or longer writes the PERF lines and forces the metrics report.
constexpr f64 SERVER_SLOW_FRAME_MILLISECONDS = 16.0;
// Frames between two "ups: %" lines.
constexpr u64 SERVER_UPS_LOG_INTERVAL_FRAMES = 1000000;

// The monotonic clock that frame timing reads, in seconds. Defaults to
// seconds_since_init (engine/timing.h); tests replace it, on the main thread,
// between frames. The loop reads it twice per frame: when the frame begins
// and when it finishes.
using Server_Clock_Proc = f64 (*)();
extern Server_Clock_Proc server_frame_clock;

// Filled by the begin phase, read by the simulate and finish phases.
struct ServerFrame {
    f64 start = 0.0;        // server_frame_clock when the frame began
    f64 dt = 0.0;           // the raw time since the previous frame, at most 0.25 s
    bool heartbeat = false; // this frame wrote the heartbeat line
};

// ---- start-up and shutdown ----

// The exit code the process ends with after shutdown: EXIT_SUCCESS when the
// server started or a stop request ended start-up (a step whose wait it gave
// up included), SERVER_EXIT_DATABASE_UNREACHABLE or
// SERVER_EXIT_MIGRATION_FAILED (the main connection then closed again), or
// SERVER_EXIT_START_UP_FAILED for any other failed step. server_running is
// cleared on every failure.
int init(const Server_Config& config);
// With reset, first clears what a previous load filled. False at the first
// failed step (logged), leaving what was loaded so far in place.
bool load_persistent_server_state(bool reset);
// Clears the whole runtime world without touching the database.
void reset_world_state();
void shutdown_server();

// ---- the frame ----

// previous_frame_time is the server_frame_clock stamp at which the previous
// frame began; the frame updates it.
void server_run_frame(f64* previous_frame_time);
ServerFrame server_begin_frame(f64* previous_frame_time);
void server_receive_frame();
void server_process_frame_commands();
void server_integrate_frame();
void server_simulate_frame(f64 dt);
void server_publish_frame();
void server_finish_frame(const ServerFrame& frame);
// True when the frame was slow (frame_ms >= 16).
bool server_perf_log_frame(f64 frame_ms);
// Resets the main thread's per-frame temporary storage.
void end_of_frame();

// Test seam: sets the frame timing fields of the server state, the world
// clock, its time stamps and the loop's own timers (heartbeat, sweeps) back to
// their start values.
void server_frame_state_reset_for_testing();

}  // namespace tamrik
