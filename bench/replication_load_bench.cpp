// Replication load: the server runs in this process on a fresh database
// while 32 clients (as many connections as the server holds), each from a
// loopback address of its own, on a thread of their own each
// subscribe to 16 chunks (4 x 4) and keep their elves walking with orders.
// Two layouts: every client on the same 16 chunks (around the first player's
// home, where all orders go), and each client on the 16 chunks around its own
// home. In each layout, phases with the clients connected alternate with
// phases with every client gone, in the same run, so both see the same world.
//
// Orders: each client owns FIELDS_PER_CLIENT small fields spread over its
// view and, every ORDER_INTERVAL, orders the next one in turn reaped and
// sown. Sowing skips a tile that holds a wheat and reaping takes only grown
// wheat, so the tasks a client keeps alive are bounded by its fields' tiles,
// while the elves keep walking between the fields for the whole run. Tasks
// must stay bounded: every login sends every stored task of every player to
// every logged-in client, one reliable packet each, so a pile of tasks turns
// the 32 logins of a phase into millions of queued packets.
//
// A phase with clients is measured once the world has settled: every client
// logged in, every snapshot it asked for delivered (CHUNK_READY received,
// none left in the server's queue), and the server's ENet queues back to a
// few packets a peer. A phase without clients waits until the server has let
// every peer go. The time the settling took is printed per phase.
//
// Reported per layout and phase kind: bytes and packets per client per
// second, entity UPDATE records per replication pass, the mean and p99 of the
// frame's work (the whole frame but the receive phase, whose network wait
// paces an idle server), of the whole frame, and of the publish phase (the
// replication pass with the frame flush), and the means of the command,
// integrate and simulate phases (with clients, their orders add commands and
// walking elves to the simulation). Per phase with clients, how long the
// world took to settle and its longest frame. Target (report only): mean
// frame work with clients at most 1.25 x without.
//
// Run under scripts/with-test-db, from a Release build:
//   scripts/build release build/release replication_load_bench
//   scripts/with-test-db build/release/bench/replication_load_bench [--phase-seconds N] [--rounds N] [--data DIR]
//       [--keep 1]
// The game data folder defaults to the nearest data/ above this program
// (<checkout>/data for a build folder inside the checkout). With --keep 1 the
// game root with the server's lines (server_out.txt, and the session log under
// logs/) is left in place.

#include <enet/enet.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_database.h"
#include "bench/bench_server.h"
#include "engine/definitions.h"
#include "engine/logging.h"
#include "engine/runtime_paths.h"
#include "engine/timing.h"
#include "game/player.h"
#include "game/world/chunk.h"
#include "server/adapters/consumers/world_change_consumers.h"
#include "server/adapters/replication/chunk_snapshots.h"
#include "server/adapters/server_config_runtime.h"
#include "server/database/pipeline.h"
#include "server/database/postgres_backend.h"
#include "server/runtime.h"
#include "server/runtime_state.h"

namespace {

using namespace tamrik;
using bench::sql;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int CLIENT_COUNT = 32;
constexpr s64 VIEW_SIDE_CHUNKS = 4;  // 16 chunks a client
constexpr int EXTRA_ELVES_PER_CLIENT = 3;
constexpr double DEFAULT_PHASE_SECONDS = 4.0;
constexpr int DEFAULT_ROUNDS = 2;
// Frames run after the world has settled, before measuring.
constexpr double SETTLE_SECONDS = 2.0;
// How long the clients are given to log in again before a phase starts
// without the stragglers.
constexpr double COME_BACK_SECONDS = 60.0;
constexpr auto LEAVE_TIMEOUT = std::chrono::seconds(5);
// How long the snapshots and the server's queues are given to drain; a phase
// measured without settling says so.
constexpr double SNAPSHOTS_SECONDS = 90.0;
// How long the server is given to let the peers of the leaving clients go.
constexpr double LET_GO_SECONDS = 40.0;
// The server's ENet queues count as drained at this many commands (queued or
// sent and not yet acknowledged) a connected peer.
constexpr size_t SETTLED_COMMANDS_PER_PEER = 64;
// Between two counts of the stored elves while waiting for them.
constexpr auto STORED_CHECK_INTERVAL = std::chrono::milliseconds(500);
constexpr auto ORDER_INTERVAL = std::chrono::milliseconds(500);
constexpr s64 FIELD_SIDE_TILES = 2;
constexpr int FIELDS_PER_CLIENT = 3;
// Apart from each other (a prime), the seeds of the clients' field draws.
constexpr u32 FIELD_DRAW_STRIDE = 7919;
constexpr auto CLIENT_SERVICE_PAUSE = std::chrono::microseconds(500);
constexpr double P99 = 0.99;
constexpr double TARGET_RATIO = 1.25;
constexpr size_t CLIENT_CHANNELS = 2;
// Frames a phase may hold before its samples are kept no more.
constexpr size_t MAX_FRAME_SAMPLES = 1 << 20;

constexpr u8 TYPE_LOGIN_REQUEST = 2;
constexpr u8 TYPE_LOGIN_REPLY = 3;
constexpr u8 TYPE_RPC_REQUEST = 9;
constexpr u8 RESULT_OK = 1;
constexpr u8 TYPE_RPC_EVENT = 10;
constexpr u8 CHUNK_READY_EVENT = 4;
constexpr u16 REAP_WHEATS_ID = 20;
constexpr u16 SPAWN_ELF_ID = 29;
constexpr u16 SPAWN_WHEATS_ID = 34;
constexpr u16 SUBSCRIBE_CHUNK_ID = 36;

// ---- database ----

// ---- requests ----

using Bytes = std::vector<u8>;

void append_s64(Bytes& bytes, s64 value) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

Bytes rpc(u16 id, std::initializer_list<s64> values) {
    Bytes bytes{TYPE_RPC_REQUEST, static_cast<u8>(id & 0xFF), static_cast<u8>(id >> 8)};
    for (s64 value : values) append_s64(bytes, value);
    return bytes;
}

Bytes login(const std::string& name) {
    Bytes bytes{TYPE_LOGIN_REQUEST};
    append_s64(bytes, static_cast<s64>(name.size()));
    const size_t at = bytes.size();
    bytes.resize(at + name.size());
    std::memcpy(bytes.data() + at, name.data(), name.size());
    return bytes;
}

void send(ENetPeer* peer, const Bytes& bytes) {
    enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
}

// ---- clients (their own thread) ----

enum class Layout { SHARED, OWN };
const char* layout_name(Layout layout) { return layout == Layout::SHARED ? "same 16 chunks" : "own 16 chunks"; }

enum class ClientState { IDLE, CONNECTING, LOGGING_IN, PLAYING, LEAVING };

struct Load_Client {
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    ClientState state = ClientState::IDLE;
    std::string name;
    bool logged_in = false;  // the reply came; playing waits for the homes
    Clock::time_point next_order{};
    Clock::time_point leave_started{};
    // South-west tiles of the client's fields in this layout, and the next
    // one to order.
    s64 field_x[FIELDS_PER_CLIENT]{};
    s64 field_y[FIELDS_PER_CLIENT]{};
    int next_field = 0;
};

// What the main thread asks and what the client thread reports.
struct Load_Control {
    std::atomic<bool> connected{false};  // wanted
    std::atomic<bool> stop{false};
    std::atomic<int> layout{static_cast<int>(Layout::SHARED)};  // the first layout measured
    std::atomic<bool> homes_known{false};
    std::atomic<int> playing{0};
    std::atomic<int> idle{CLIENT_COUNT};
    std::atomic<s64> bytes{0};
    std::atomic<s64> packets{0};
    std::atomic<s64> refused{0};        // logins refused (the previous session still open)
    std::atomic<s64> chunks_ready{0};   // CHUNK_READY events received
    std::atomic<s64> forced_leaves{0};  // disconnects not acknowledged in time
    chunk_key homes[CLIENT_COUNT]{};    // written before homes_known is set
    world_tile elf_tiles[CLIENT_COUNT]{};  // where the extra elves go; written before homes_known is set
    // Extra elves a playing client is still to ask for.
    std::atomic<int> elves_wanted[CLIENT_COUNT]{};
};

void ask_for_elves(Load_Control& control, Load_Client& client, int index) {
    const int wanted = control.elves_wanted[index].exchange(0);
    const world_tile at = control.elf_tiles[index];
    for (int e = 0; e < wanted; ++e) send(client.peer, rpc(SPAWN_ELF_ID, {at.x, at.y}));
}

// The 16 chunks a client looks at, and where its orders go.
chunk_key view_origin(const Load_Control& control, int index) {
    const chunk_key centre =
        static_cast<Layout>(control.layout.load()) == Layout::SHARED ? control.homes[0] : control.homes[index];
    return chunk_key{centre.x - VIEW_SIDE_CHUNKS / 2, centre.y - VIEW_SIDE_CHUNKS / 2};
}

void start_playing(Load_Control& control, Load_Client& client, int index) {
    const chunk_key origin = view_origin(control, index);
    for (s64 dy = 0; dy < VIEW_SIDE_CHUNKS; ++dy) {
        for (s64 dx = 0; dx < VIEW_SIDE_CHUNKS; ++dx) {
            send(client.peer, rpc(SUBSCRIBE_CHUNK_ID, {origin.x + dx, origin.y + dy}));
        }
    }
    // Fields drawn afresh for each phase, from a draw of the client's own, so
    // a layout's phases reuse them and their tiles bound the client's tasks.
    std::mt19937 draw(static_cast<u32>(index) * FIELD_DRAW_STRIDE + static_cast<u32>(control.layout.load()));
    std::uniform_int_distribution<s64> tile(0, VIEW_SIDE_CHUNKS * CHUNK_SIDE_TILES - FIELD_SIDE_TILES);
    for (int f = 0; f < FIELDS_PER_CLIENT; ++f) {
        client.field_x[f] = origin.x * CHUNK_SIDE_TILES + tile(draw);
        client.field_y[f] = origin.y * CHUNK_SIDE_TILES + tile(draw);
    }
    client.next_field = 0;
    client.state = ClientState::PLAYING;
    client.next_order = Clock::now();
    control.playing.fetch_add(1);
}

// Reap the next field's grown wheat and sow its free tiles: the elves walk
// from field to field across the view.
void give_order(Load_Client& client) {
    if (Clock::now() < client.next_order) return;
    client.next_order = Clock::now() + ORDER_INTERVAL;
    const int f = client.next_field;
    client.next_field = (f + 1) % FIELDS_PER_CLIENT;
    const s64 x2 = client.field_x[f] + FIELD_SIDE_TILES - 1;
    const s64 y2 = client.field_y[f] + FIELD_SIDE_TILES - 1;
    send(client.peer, rpc(REAP_WHEATS_ID, {client.field_x[f], client.field_y[f], x2, y2}));
    send(client.peer, rpc(SPAWN_WHEATS_ID, {client.field_x[f], client.field_y[f], x2, y2}));
}

void run_clients(Load_Control& control, u16 port) {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    std::vector<Load_Client> clients(CLIENT_COUNT);
    for (int i = 0; i < CLIENT_COUNT; ++i) {
        clients[static_cast<size_t>(i)].host = bench::bench_client_host(static_cast<u32>(i), 1, CLIENT_CHANNELS);
        clients[static_cast<size_t>(i)].name = "load" + std::to_string(i);
    }
    while (!control.stop.load()) {
        const bool wanted = control.connected.load();
        for (int i = 0; i < CLIENT_COUNT; ++i) {
            Load_Client& client = clients[static_cast<size_t>(i)];
            if (wanted && client.state == ClientState::IDLE) {
                client.peer = enet_host_connect(client.host, &address, CLIENT_CHANNELS, 0);
                client.state = ClientState::CONNECTING;
                control.idle.fetch_sub(1);
            }
            if (!wanted && (client.state == ClientState::PLAYING || client.state == ClientState::LOGGING_IN)) {
                if (client.state == ClientState::PLAYING) control.playing.fetch_sub(1);
                enet_peer_disconnect(client.peer, 0);
                client.state = ClientState::LEAVING;
                client.leave_started = Clock::now();
            }
            if (client.state == ClientState::LEAVING && Clock::now() - client.leave_started > LEAVE_TIMEOUT) {
                // The server will time the connection out on its side.
                enet_peer_reset(client.peer);
                client.state = ClientState::IDLE;
                client.peer = nullptr;
                control.idle.fetch_add(1);
                control.forced_leaves.fetch_add(1);
            }
            if (client.state == ClientState::LOGGING_IN && client.logged_in && wanted && control.homes_known.load()) {
                start_playing(control, client, i);
            }
            if (client.state == ClientState::PLAYING && wanted) {
                ask_for_elves(control, client, i);
                give_order(client);
            }
            ENetEvent event;
            while (enet_host_service(client.host, &event, 0) > 0) {
                if (event.type == ENET_EVENT_TYPE_CONNECT) {
                    send(client.peer, login(client.name));
                    client.state = ClientState::LOGGING_IN;
                    client.logged_in = false;
                } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                    control.bytes.fetch_add(static_cast<s64>(event.packet->dataLength));
                    const u8* data = event.packet->data;
                    if (event.packet->dataLength >= 3 && data[0] == TYPE_RPC_EVENT && data[1] == CHUNK_READY_EVENT &&
                        data[2] == 0) {
                        control.chunks_ready.fetch_add(1);
                    }
                    control.packets.fetch_add(1);
                    if (client.state == ClientState::LOGGING_IN && event.packet->dataLength >= 2 &&
                        event.packet->data[0] == TYPE_LOGIN_REPLY) {
                        if (event.packet->data[1] == RESULT_OK) {
                            client.logged_in = true;
                        } else {
                            // The server has not yet let the last session go: leave and try again.
                            control.refused.fetch_add(1);
                            enet_peer_disconnect(client.peer, 0);
                            client.state = ClientState::LEAVING;
                            client.leave_started = Clock::now();
                        }
                    }
                    enet_packet_destroy(event.packet);
                } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                    if (client.state == ClientState::PLAYING) control.playing.fetch_sub(1);
                    client.state = ClientState::IDLE;
                    client.peer = nullptr;
                    control.idle.fetch_add(1);
                }
            }
        }
        std::this_thread::sleep_for(CLIENT_SERVICE_PAUSE);
    }
    for (Load_Client& client : clients) {
        if (client.peer != nullptr) enet_peer_disconnect_now(client.peer, 0);
        enet_host_flush(client.host);
        enet_host_destroy(client.host);
    }
}

// ---- frames ----

struct Phase_Samples {
    std::vector<double> work_ms;
    std::vector<double> frame_ms;
    std::vector<double> publish_ms;
    // Sums over the kept frames, for the phases' means: where the work with
    // clients differs from the work without.
    double commands_ms = 0.0;
    double integrate_ms = 0.0;
    double simulate_ms = 0.0;
    double seconds = 0.0;
    s64 bytes = 0;
    s64 packets = 0;
    s64 passes = 0;
    s64 records = 0;
    s64 entities = 0;
    double client_seconds_weight = 0.0;  // clients playing times seconds
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The longest frame since the last reset, with its phases: where a settling
// world spends its time.
struct Longest_Frame {
    s64 frames = 0;
    double frame_ms = 0.0;
    double receive_ms = 0.0;
    double commands_ms = 0.0;
    double integrate_ms = 0.0;
    double simulate_ms = 0.0;
    double publish_ms = 0.0;
};
Longest_Frame longest_frame;

// One frame as the server's loop runs it, its phases timed.
void run_frame(f64* previous, Phase_Samples* samples) {
    const Clock::time_point start = Clock::now();
    if (db_in_service(server_db)) db_async_pump(server_db);
    const ServerFrame frame = server_begin_frame(previous);
    const Clock::time_point receive = Clock::now();
    server_receive_frame();
    const double receive_ms = ms_since(receive);
    const Clock::time_point commands = Clock::now();
    server_process_frame_commands();
    const double commands_ms = ms_since(commands);
    const Clock::time_point integrate = Clock::now();
    server_integrate_frame();
    const double integrate_ms = ms_since(integrate);
    const Clock::time_point simulate = Clock::now();
    server_simulate_frame(frame.dt);
    const double simulate_ms = ms_since(simulate);
    const Clock::time_point publish = Clock::now();
    server_publish_frame();
    const double publish_ms = ms_since(publish);
    server_finish_frame(frame);
    const double frame_ms = ms_since(start);
    longest_frame.frames += 1;
    if (frame_ms > longest_frame.frame_ms) {
        longest_frame = Longest_Frame{longest_frame.frames, frame_ms,   receive_ms, commands_ms,
                                      integrate_ms,         simulate_ms, publish_ms};
    }
    if (samples != nullptr && samples->frame_ms.size() < MAX_FRAME_SAMPLES) {
        samples->frame_ms.push_back(frame_ms);
        samples->work_ms.push_back(frame_ms - receive_ms);
        samples->publish_ms.push_back(publish_ms);
        samples->commands_ms += commands_ms;
        samples->integrate_ms += integrate_ms;
        samples->simulate_ms += simulate_ms;
    }
}

void run_frames_for(double seconds, f64* previous, Phase_Samples* samples) {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(seconds));
    while (Clock::now() < end && server_running.load()) run_frame(previous, samples);
}

template <class Done>
bool run_frames_until(Done done, double timeout_seconds, f64* previous) {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(timeout_seconds));
    while (!done()) {
        if (Clock::now() > end || !server_running.load()) return false;
        run_frame(previous, nullptr);
    }
    return true;
}

void measure(double seconds, f64* previous, Load_Control& control, Phase_Samples* samples) {
    samples->client_seconds_weight += static_cast<double>(control.playing.load()) * seconds;
    const s64 bytes = control.bytes.load();
    const s64 packets = control.packets.load();
    const ReplicationPassTotals before = server_replication_pass_totals();
    const Clock::time_point start = Clock::now();
    run_frames_for(seconds, previous, samples);
    samples->seconds += std::chrono::duration<double>(Clock::now() - start).count();
    const ReplicationPassTotals& after = server_replication_pass_totals();
    samples->bytes += control.bytes.load() - bytes;
    samples->packets += control.packets.load() - packets;
    samples->passes += after.passes - before.passes;
    samples->records += after.records - before.records;
    samples->entities += after.entities - before.entities;
}

// The server's peers not yet let go, and the reliable commands they still
// hold: queued, or sent and not acknowledged. ENet walks these on every
// service and flush while a peer's window is full.
struct Server_Backlog {
    int peers = 0;
    size_t commands = 0;
};

Server_Backlog server_backlog() {
    Server_Backlog backlog;
    if (server_host == nullptr) return backlog;
    for (size_t i = 0; i < server_host->peerCount; ++i) {
        ENetPeer* peer = &server_host->peers[i];
        if (peer->state == ENET_PEER_STATE_DISCONNECTED) continue;
        backlog.peers += 1;
        backlog.commands += enet_list_size(&peer->outgoingCommands) + enet_list_size(&peer->sentReliableCommands);
    }
    return backlog;
}

// How a phase got ready: the seconds each wait took and what it found.
struct Settling {
    double login_seconds = 0.0;
    double snapshot_seconds = 0.0;
    bool settled = false;
    size_t peak_commands = 0;  // the largest server backlog seen while waiting
    s64 tasks = 0;             // tasks stored when the wait began
};

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

void report(std::FILE* out, const char* layout, const char* kind, const Phase_Samples& s) {
    const auto per_frame = [&](double sum) {
        return s.frame_ms.empty() ? 0.0 : sum / static_cast<double>(s.frame_ms.size());
    };
    const double per_client_second = s.client_seconds_weight > 0.0 ? 1.0 / s.client_seconds_weight : 0.0;
    std::fprintf(out,
                 "replication_load: %-14s %-16s frames=%zu in %.1f s | per client per second: %.0f bytes, %.1f "
                 "packets | entity records per pass %.1f (entities %.1f) | frame work mean %.3f ms p99 %.3f ms | "
                 "whole frame mean %.3f ms p99 %.3f ms | publish mean %.3f ms p99 %.3f ms | means of commands %.3f "
                 "ms, integrate %.3f ms, simulate %.3f ms\n",
                 layout, kind, s.frame_ms.size(), s.seconds, static_cast<double>(s.bytes) * per_client_second,
                 static_cast<double>(s.packets) * per_client_second,
                 s.passes > 0 ? static_cast<double>(s.records) / static_cast<double>(s.passes) : 0.0,
                 s.passes > 0 ? static_cast<double>(s.entities) / static_cast<double>(s.passes) : 0.0,
                 mean(s.work_ms), percentile(s.work_ms, P99), mean(s.frame_ms), percentile(s.frame_ms, P99),
                 mean(s.publish_ms), percentile(s.publish_ms, P99), per_frame(s.commands_ms), per_frame(s.integrate_ms),
                 per_frame(s.simulate_ms));
}

}  // namespace

int main(int argc, char** argv) {
    double phase_seconds = DEFAULT_PHASE_SECONDS;
    int rounds = DEFAULT_ROUNDS;
    fs::path data = bench::default_game_data();
    bool keep = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--phase-seconds") phase_seconds = std::atof(argv[i + 1]);
        if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (option == "--data") data = argv[i + 1];
        if (option == "--keep") keep = std::atoi(argv[i + 1]) != 0;
    }
    bench::BenchServer server("replication_load");
    if (!server.start(data)) return 2;
    std::FILE* out = server.out;
    const std::string& url = server.url;

    Load_Control control;
    std::thread clients([&] { run_clients(control, server.config.port); });
    const auto give_up = [&](const char* what) {
        std::fprintf(out, "replication_load: %s (playing %d, idle %d, logins refused %lld)\n", what,
                     control.playing.load(), control.idle.load(), static_cast<long long>(control.refused.load()));
        control.stop.store(true);
        clients.join();
        server.stop(true);
        return 1;
    };
    f64 previous = server_frame_clock();

    // First connection: logins make the players, their homes and starter elves.
    control.connected.store(true);
    const bool logged_in = run_frames_until(
        [&] {
            return control.idle.load() == 0 &&
                   std::stoi(sql(url, "SELECT count(*) FROM chunk_claims WHERE owner_id IS NOT NULL")) >= CLIENT_COUNT;
        },
        120.0, &previous);
    if (!logged_in) return give_up("the clients did not all log in");
    for (int i = 0; i < CLIENT_COUNT; ++i) {
        const std::string owner =
            " FROM chunk_claims WHERE owner_id = (SELECT id FROM users WHERE username = 'load" + std::to_string(i) + "')";
        control.homes[i] = chunk_key{std::stoll(sql(url, "SELECT x" + owner)), std::stoll(sql(url, "SELECT y" + owner))};
    }
    // The clients start playing and ask for their extra elves; the phases
    // begin once the elves are stored, since a request still queued when its
    // client leaves is dropped with the session.
    const auto elves_of = [&](int i) {
        return std::stoi(sql(url, "SELECT count(*) FROM entities WHERE NOT deleted AND entity_type = " +
                                      std::to_string(static_cast<int>(ENTITY_TYPE::ELF)) +
                                      " AND owner_id = (SELECT id FROM users WHERE username = 'load" +
                                      std::to_string(i) + "')"));
    };
    // Each count opens a connection: checked now and then, not every frame,
    // or the checks would pace the frames.
    Clock::time_point next_check = Clock::now();
    const auto all_stored = [&](const int (&needed)[CLIENT_COUNT]) {
        if (Clock::now() < next_check) return false;
        next_check = Clock::now() + STORED_CHECK_INTERVAL;
        for (int i = 0; i < CLIENT_COUNT; ++i) {
            if (elves_of(i) < needed[i]) return false;
        }
        return true;
    };
    // Beside the starter elf, once it is stored: the home chunk's centre may
    // be blocked or water, and a refused cursor falls back to a search that
    // may find nothing.
    int elves_needed[CLIENT_COUNT];
    std::fill(std::begin(elves_needed), std::end(elves_needed), 1);
    if (!run_frames_until([&] { return all_stored(elves_needed); }, SNAPSHOTS_SECONDS, &previous)) {
        return give_up("the starter elves were not all stored");
    }
    for (int i = 0; i < CLIENT_COUNT; ++i) {
        elves_needed[i] = elves_of(i) + EXTRA_ELVES_PER_CLIENT;
        const std::string starter =
            " FROM entities WHERE NOT deleted AND entity_type = " + std::to_string(static_cast<int>(ENTITY_TYPE::ELF)) +
            " AND owner_id = (SELECT id FROM users WHERE username = 'load" + std::to_string(i) + "') ORDER BY id LIMIT 1";
        control.elf_tiles[i] = world_tile{
            std::stoll(sql(url, "SELECT floor(x / " + std::to_string(TILE_WORLD_UNITS) + ")::bigint" + starter)),
            std::stoll(sql(url, "SELECT floor(y / " + std::to_string(TILE_WORLD_UNITS) + ")::bigint" + starter))};
        control.elves_wanted[i].store(EXTRA_ELVES_PER_CLIENT);
    }
    control.homes_known.store(true);
    if (!run_frames_until([&] { return all_stored(elves_needed); }, SNAPSHOTS_SECONDS, &previous)) {
        return give_up("the extra elves were not all stored");
    }

    std::fprintf(out, "replication_load: %d clients, 16 chunks each, %d extra elves each, %d rounds of %.1f s with "
                      "and without clients per layout\n",
                 CLIENT_COUNT, EXTRA_ELVES_PER_CLIENT, rounds, phase_seconds);
    for (Layout layout : {Layout::SHARED, Layout::OWN}) {
        Phase_Samples with;
        Phase_Samples without;
        for (Phase_Samples* s : {&with, &without}) {
            s->work_ms.reserve(MAX_FRAME_SAMPLES);
            s->frame_ms.reserve(MAX_FRAME_SAMPLES);
            s->publish_ms.reserve(MAX_FRAME_SAMPLES);
        }
        for (int round = 0; round < rounds; ++round) {
            control.connected.store(false);
            if (!run_frames_until([&] { return control.idle.load() == CLIENT_COUNT; }, 30.0, &previous)) {
                return give_up("the clients did not leave");
            }
            // The server lets the last phase's peers go before the logins
            // come, or it refuses them as still logged in.
            (void)run_frames_until([&] { return server_backlog().peers == 0; }, LET_GO_SECONDS, &previous);
            control.layout.store(static_cast<int>(layout));
            control.chunks_ready.store(0);
            Settling settling;
            settling.tasks = task_index_size();
            const auto watch_backlog = [&] {
                const Server_Backlog backlog = server_backlog();
                settling.peak_commands = std::max(settling.peak_commands, backlog.commands);
                return backlog;
            };
            Clock::time_point waited = Clock::now();
            longest_frame = Longest_Frame{};
            control.connected.store(true);
            // A login the server still refuses (the previous session of that
            // player not yet let go) leaves its client out of this phase.
            (void)run_frames_until(
                [&] {
                    (void)watch_backlog();
                    return control.playing.load() == CLIENT_COUNT;
                },
                COME_BACK_SECONDS, &previous);
            settling.login_seconds = std::chrono::duration<double>(Clock::now() - waited).count();
            if (control.playing.load() == 0) return give_up("the clients did not come back");
            // Measured once the world has settled: the snapshots through (home
            // chunks included) and the server's queues drained.
            waited = Clock::now();
            settling.settled = run_frames_until(
                [&] {
                    const Server_Backlog backlog = watch_backlog();
                    return control.chunks_ready.load() >=
                               control.playing.load() * VIEW_SIDE_CHUNKS * VIEW_SIDE_CHUNKS &&
                           pending_chunk_snapshot_count() == 0 &&
                           backlog.commands <= SETTLED_COMMANDS_PER_PEER * static_cast<size_t>(backlog.peers);
                },
                SNAPSHOTS_SECONDS, &previous);
            settling.snapshot_seconds = std::chrono::duration<double>(Clock::now() - waited).count();
            std::fprintf(out,
                         "replication_load: %-14s round %d: %d clients logged in after %.1f s, world %s after %.1f s "
                         "more (tasks stored %lld, server ENet backlog peak %zu commands); %lld frames, the longest "
                         "%.1f ms (receive %.1f, commands %.1f, integrate %.1f, simulate %.1f, publish %.1f)\n",
                         layout_name(layout), round + 1, control.playing.load(), settling.login_seconds,
                         settling.settled ? "settled" : "NOT settled", settling.snapshot_seconds,
                         static_cast<long long>(settling.tasks), settling.peak_commands,
                         static_cast<long long>(longest_frame.frames), longest_frame.frame_ms,
                         longest_frame.receive_ms, longest_frame.commands_ms, longest_frame.integrate_ms,
                         longest_frame.simulate_ms, longest_frame.publish_ms);
            std::fflush(out);
            run_frames_for(SETTLE_SECONDS, &previous, nullptr);
            measure(phase_seconds, &previous, control, &with);

            control.connected.store(false);
            if (!run_frames_until([&] { return control.idle.load() == CLIENT_COUNT; }, 30.0, &previous)) {
                return give_up("the clients did not leave");
            }
            if (!run_frames_until([&] { return server_backlog().peers == 0; }, LET_GO_SECONDS, &previous)) {
                std::fprintf(out, "replication_load: %-14s round %d: the server still holds %d peers\n",
                             layout_name(layout), round + 1, server_backlog().peers);
            }
            run_frames_for(SETTLE_SECONDS, &previous, nullptr);
            measure(phase_seconds, &previous, control, &without);
        }
        report(out, layout_name(layout), "with clients", with);
        report(out, layout_name(layout), "without clients", without);
        const double ratio = mean(without.work_ms) > 0.0 ? mean(with.work_ms) / mean(without.work_ms) : 0.0;
        std::fprintf(out, "replication_load: %-14s mean frame work with/without clients %.3f (target <= %.2f: %s); "
                          "whole frame %.3f; publish %.3f\n",
                     layout_name(layout), ratio, TARGET_RATIO, ratio <= TARGET_RATIO ? "met" : "NOT met",
                     mean(without.frame_ms) > 0.0 ? mean(with.frame_ms) / mean(without.frame_ms) : 0.0,
                     mean(without.publish_ms) > 0.0 ? mean(with.publish_ms) / mean(without.publish_ms) : 0.0);
        std::fflush(out);
    }

    std::fprintf(out, "replication_load: %lld logins refused and retried, %lld disconnects not acknowledged in time\n",
                 static_cast<long long>(control.refused.load()), static_cast<long long>(control.forced_leaves.load()));
    control.stop.store(true);
    clients.join();
    server.stop(keep);
    return 0;
}
