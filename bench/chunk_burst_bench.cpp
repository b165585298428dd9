// Chunk bursts: what a flood of subscriptions to new chunks costs everyone
// else. The server runs in this process on a fresh database; on a thread of
// their own, one client (the prober) sends a request the server answers in
// the next command phase, one at a time, and measures each round trip, while
// flooders, each in its turn, subscribe to a block of chunks nobody has
// generated yet and wait for every CHUNK_READY (each flooder is a new account,
// so no wave meets the per-account limit of created chunks).
//
// Reported for the idle server (prober only) and during the waves: the
// frames, the longest frame with its phases and the 99th percentile of the
// frames, the integrate phase (p99 and longest), and the prober's round
// trips (p99 and longest);
// per wave, how long its chunks took to be ready. Figures of one run; no
// target is asserted.
//
// Run under scripts/with-test-db, from a Release build:
//   scripts/build release build/release chunk_burst_bench
//   scripts/with-test-db build/release/bench/chunk_burst_bench [--waves N] [--wave-side N] [--idle-seconds N]
//       [--data DIR] [--keep 1]
// The game data folder defaults to the nearest data/ above this program. With
// --keep 1 the game root with the server's lines (server_out.txt, and the
// session log under logs/) is left in place.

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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_server.h"
#include "engine/definitions.h"
#include "engine/logging.h"
#include "engine/runtime_paths.h"
#include "server/adapters/chunk_generation_workers.h"
#include "server/adapters/replication/chunk_snapshots.h"
#include "server/adapters/server_config_runtime.h"
#include "server/database/pipeline.h"
#include "server/runtime.h"
#include "server/runtime_state.h"

namespace {

using namespace tamrik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int DEFAULT_WAVES = 3;
// 12 x 12 = 144 chunks a wave: more than the 86 of the burst that was seen
// stalling frames, and within the 256 a player may watch.
constexpr int DEFAULT_WAVE_SIDE = 12;
constexpr double DEFAULT_IDLE_SECONDS = 5.0;
// Frames run once everyone is logged in and the homes are ready, before the
// idle measurement.
constexpr double SETTLE_SECONDS = 2.0;
constexpr double LOGIN_SECONDS = 60.0;
constexpr double WAVE_SECONDS = 120.0;
// Waves start this far from the origin, each one a wave's width further on,
// so every chunk of a wave is new.
constexpr s64 WAVE_ORIGIN_CHUNKS = 200;
constexpr auto PROBE_INTERVAL = std::chrono::milliseconds(5);
constexpr auto CLIENT_SERVICE_PAUSE = std::chrono::microseconds(200);
constexpr double P99 = 0.99;
constexpr size_t CLIENT_CHANNELS = 2;

constexpr u8 TYPE_LOGIN_REQUEST = 2;
constexpr u8 TYPE_LOGIN_REPLY = 3;
constexpr u8 TYPE_RPC_REQUEST = 9;
constexpr u8 TYPE_RPC_EVENT = 10;
constexpr u8 RESULT_OK = 1;
constexpr u8 CHUNK_READY_EVENT = 4;
constexpr u16 SUBSCRIBE_CHUNK_ID = 36;
// An RPC without its id: the command phase answers it with the 3-byte ERROR.
const std::vector<u8> PROBE_REQUEST{TYPE_RPC_REQUEST};
const std::vector<u8> PROBE_ANSWER{1, 1, 9};

// ---- database ----

// ---- requests ----

using Bytes = std::vector<u8>;

void append_s64(Bytes& bytes, s64 value) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

Bytes subscribe(s64 x, s64 y) {
    Bytes bytes{TYPE_RPC_REQUEST, static_cast<u8>(SUBSCRIBE_CHUNK_ID & 0xFF), static_cast<u8>(SUBSCRIBE_CHUNK_ID >> 8)};
    append_s64(bytes, x);
    append_s64(bytes, y);
    return bytes;
}

Bytes login(const std::string& name) {
    Bytes bytes{TYPE_LOGIN_REQUEST};
    append_s64(bytes, static_cast<s64>(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
    return bytes;
}

void send(ENetPeer* peer, const Bytes& bytes) {
    enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
}

// ---- clients (their own thread) ----

struct Bench_Client {
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    std::string name;
    bool logged_in = false;
};

// What the main thread asks and what the client thread reports.
struct Bench_Control {
    std::atomic<bool> stop{false};
    std::atomic<int> logged_in{0};
    // Phase the prober's round trips belong to: 0 none kept, 1 idle, 2 waves.
    std::atomic<int> phase{0};
    // The wave asked for (1-based; 0 none) and the CHUNK_READY events of it.
    std::atomic<int> wave{0};
    std::atomic<s64> ready_in_wave{0};
    std::mutex mutex;
    std::vector<double> round_trips_ms[3];  // by phase, under mutex
};

void run_clients(Bench_Control& control, u16 port, int waves, int wave_side) {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    std::vector<Bench_Client> clients(static_cast<size_t>(waves) + 1);  // [0] the prober
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i].host = bench::bench_client_host(static_cast<u32>(i), 1, CLIENT_CHANNELS);
        clients[i].peer = enet_host_connect(clients[i].host, &address, CLIENT_CHANNELS, 0);
        clients[i].name = i == 0 ? "burst-prober" : "burst-flooder" + std::to_string(i);
    }
    int wave_sent = 0;
    bool probe_in_flight = false;
    Clock::time_point probe_sent{};
    Clock::time_point next_probe = Clock::now();
    while (!control.stop.load()) {
        Bench_Client& prober = clients[0];
        if (prober.logged_in && !probe_in_flight && Clock::now() >= next_probe) {
            send(prober.peer, PROBE_REQUEST);
            probe_in_flight = true;
            probe_sent = Clock::now();
        }
        const int wave = control.wave.load();
        if (wave > wave_sent && wave <= waves) {
            Bench_Client& flooder = clients[static_cast<size_t>(wave)];
            const s64 origin = WAVE_ORIGIN_CHUNKS + static_cast<s64>(wave) * wave_side;
            for (s64 y = 0; y < wave_side; ++y) {
                for (s64 x = 0; x < wave_side; ++x) send(flooder.peer, subscribe(origin + x, origin + y));
            }
            wave_sent = wave;
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            Bench_Client& client = clients[i];
            ENetEvent event;
            while (enet_host_service(client.host, &event, 0) > 0) {
                if (event.type == ENET_EVENT_TYPE_CONNECT) {
                    send(client.peer, login(client.name));
                } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                    const u8* data = event.packet->data;
                    const size_t length = event.packet->dataLength;
                    if (!client.logged_in && length >= 2 && data[0] == TYPE_LOGIN_REPLY && data[1] == RESULT_OK) {
                        client.logged_in = true;
                        control.logged_in.fetch_add(1);
                    }
                    if (i == 0 && probe_in_flight && Bytes(data, data + length) == PROBE_ANSWER) {
                        const double ms =
                            std::chrono::duration<double, std::milli>(Clock::now() - probe_sent).count();
                        probe_in_flight = false;
                        next_probe = Clock::now() + PROBE_INTERVAL;
                        std::lock_guard lock(control.mutex);
                        control.round_trips_ms[control.phase.load()].push_back(ms);
                    }
                    if (i > 0 && static_cast<int>(i) == wave_sent && length >= 3 && data[0] == TYPE_RPC_EVENT &&
                        data[1] == CHUNK_READY_EVENT && data[2] == 0) {
                        control.ready_in_wave.fetch_add(1);
                    }
                    enet_packet_destroy(event.packet);
                }
            }
        }
        std::this_thread::sleep_for(CLIENT_SERVICE_PAUSE);
    }
    for (Bench_Client& client : clients) {
        if (client.peer != nullptr) enet_peer_disconnect_now(client.peer, 0);
        enet_host_flush(client.host);
        enet_host_destroy(client.host);
    }
}

// ---- frames ----

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The phases of one frame, in milliseconds.
struct Frame_Phases {
    double frame = 0.0;
    double receive = 0.0;
    double commands = 0.0;
    double integrate = 0.0;
    double simulate = 0.0;
    double publish = 0.0;
};

struct Frame_Samples {
    std::vector<double> frame_ms;
    std::vector<double> integrate_ms;
    double longest_integrate_ms = 0.0;
    Frame_Phases longest;  // the longest frame
};

// One frame as the server's loop runs it, its phases timed.
void run_frame(f64* previous, Frame_Samples* samples) {
    Frame_Phases phases;
    const Clock::time_point start = Clock::now();
    if (db_in_service(server_db)) db_async_pump(server_db);
    const ServerFrame frame = server_begin_frame(previous);
    Clock::time_point at = Clock::now();
    server_receive_frame();
    phases.receive = ms_since(at);
    at = Clock::now();
    server_process_frame_commands();
    phases.commands = ms_since(at);
    at = Clock::now();
    server_integrate_frame();
    phases.integrate = ms_since(at);
    at = Clock::now();
    server_simulate_frame(frame.dt);
    phases.simulate = ms_since(at);
    at = Clock::now();
    server_publish_frame();
    phases.publish = ms_since(at);
    server_finish_frame(frame);
    phases.frame = ms_since(start);
    if (samples != nullptr) {
        samples->frame_ms.push_back(phases.frame);
        samples->integrate_ms.push_back(phases.integrate);
        samples->longest_integrate_ms = std::max(samples->longest_integrate_ms, phases.integrate);
        if (phases.frame > samples->longest.frame) samples->longest = phases;
    }
}

template <class Done>
bool run_frames_until(Done done, double timeout_seconds, f64* previous, Frame_Samples* samples) {
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
    while (!done()) {
        if (Clock::now() > end || !server_running.load()) return false;
        run_frame(previous, samples);
    }
    return true;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

double largest(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

void report(std::FILE* out, const char* phase, const Frame_Samples& frames, const std::vector<double>& trips) {
    const Frame_Phases& l = frames.longest;
    std::fprintf(out,
                 "chunk_burst: %-6s frames=%zu longest %.1f ms (receive %.1f, commands %.1f, integrate %.1f, "
                 "simulate %.1f, publish %.1f) p99 %.1f ms | integrate phase p99 %.1f ms longest %.1f ms | round "
                 "trips of the prober=%zu p99 %.1f ms longest %.1f ms\n",
                 phase, frames.frame_ms.size(), l.frame, l.receive, l.commands, l.integrate, l.simulate, l.publish,
                 percentile(frames.frame_ms, P99), percentile(frames.integrate_ms, P99), frames.longest_integrate_ms,
                 trips.size(), percentile(trips, P99), largest(trips));
}

}  // namespace

int main(int argc, char** argv) {
    int waves = DEFAULT_WAVES;
    int wave_side = DEFAULT_WAVE_SIDE;
    double idle_seconds = DEFAULT_IDLE_SECONDS;
    fs::path data = bench::default_game_data();
    bool keep = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--waves") waves = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--wave-side") wave_side = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--idle-seconds") idle_seconds = std::atof(argv[i + 1]);
        if (option == "--data") data = argv[i + 1];
        if (option == "--keep") keep = std::atoi(argv[i + 1]) != 0;
    }
    bench::BenchServer server("chunk_burst");
    if (!server.start(data)) return 2;
    std::FILE* out = server.out;

    Bench_Control control;
    std::thread clients([&] { run_clients(control, server.config.port, waves, wave_side); });
    const auto finish = [&](int code) {
        control.stop.store(true);
        clients.join();
        server.stop(keep || code != 0);
        return code;
    };
    f64 previous = server_frame_clock();

    // Everyone logged in, the homes generated and their snapshots sent.
    const int clients_count = waves + 1;
    const auto settled = [&] {
        return control.logged_in.load() == clients_count && server_chunk_generation_work_in_flight() == 0 &&
               pending_chunk_snapshot_count() == 0;
    };
    if (!run_frames_until(settled, LOGIN_SECONDS, &previous, nullptr)) {
        std::fprintf(out, "chunk_burst: the clients did not all log in (%d of %d)\n", control.logged_in.load(),
                     clients_count);
        return finish(1);
    }
    (void)run_frames_until([] { return false; }, SETTLE_SECONDS, &previous, nullptr);

    Frame_Samples idle;
    control.phase.store(1);
    (void)run_frames_until([] { return false; }, idle_seconds, &previous, &idle);

    Frame_Samples flooded;
    control.phase.store(2);
    const s64 wave_chunks = static_cast<s64>(wave_side) * wave_side;
    std::fprintf(out, "chunk_burst: %d waves of %lld new chunks (%d x %d), a frame integrates at most %lld chunks or "
                      "%.1f ms of them\n",
                 waves, static_cast<long long>(wave_chunks), wave_side, wave_side,
                 static_cast<long long>(CHUNK_INTEGRATION_MAX_CHUNKS_PER_FRAME), CHUNK_INTEGRATION_BUDGET_MILLISECONDS);
    for (int wave = 1; wave <= waves; ++wave) {
        control.ready_in_wave.store(0);
        const Clock::time_point started = Clock::now();
        const size_t frames_before = flooded.frame_ms.size();
        control.wave.store(wave);
        const bool ready = run_frames_until([&] { return control.ready_in_wave.load() >= wave_chunks; },
                                            WAVE_SECONDS, &previous, &flooded);
        std::fprintf(out, "chunk_burst: wave %d: %lld of %lld chunks ready after %.2f s in %zu frames\n", wave,
                     static_cast<long long>(control.ready_in_wave.load()), static_cast<long long>(wave_chunks),
                     ms_since(started) / 1000.0, flooded.frame_ms.size() - frames_before);
        if (!ready) return finish(1);
    }
    control.phase.store(0);

    std::vector<double> trips[3];
    {
        std::lock_guard lock(control.mutex);
        for (int phase = 0; phase < 3; ++phase) trips[phase] = control.round_trips_ms[phase];
    }
    report(out, "idle", idle, trips[1]);
    report(out, "waves", flooded, trips[2]);
    std::fflush(out);
    return finish(0);
}
