// The generation workers without a database: the waiter table, one work item
// per chunk however often it is asked for, the whole road from request to
// READY with the snapshots owed to the waiters, a burst spread over frames in
// finish order, and the items the collection must drop or only partly
// integrate.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/timing.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/noise/world_generation.h"
#include "game/player.h"
#include "server/adapters/chunk_generation_workers.h"
#include "server/adapters/persistence/chunk_stored_rows.h"
#include "server/database/entity_records.h"
#include "server/adapters/chunk_waiters.h"
#include "server/adapters/persistence/persistence_state.h"

namespace tamrik {
namespace {

struct Snapshot {
    chunk_key key;
    player_id player;
    bool operator==(const Snapshot&) const = default;
};
void PrintTo(const Snapshot& s, std::ostream* out) {
    *out << "(" << s.key.x << ", " << s.key.y << ") to " << s.player.value;
}
std::vector<Snapshot> snapshots;
void record_snapshot(chunk_key key, player_id player) { snapshots.push_back({key, player}); }

// Bound on waiting for the workers; a run that needs longer has hung.
constexpr f64 WORKER_WAIT_LIMIT_SECONDS = 60.0;

// Runs the collection once per "frame" until no work item is left.
void collect_until_idle() {
    const f64 start = seconds_since_init();
    while (server_chunk_generation_work_in_flight() > 0) {
        ASSERT_LT(seconds_since_init() - start, WORKER_WAIT_LIMIT_SECONDS) << "generation workers hung";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pre_update();
    }
}

// A chunk with at least `animals` wild creatures, searched outward from the origin.
chunk_key chunk_with_animals(size_t animals) {
    GeneratedChunk generated;
    for (s64 r = 0; r < 16; ++r) {
        for (s64 x = -r; x <= r; ++x) {
            for (s64 y = -r; y <= r; ++y) {
                if (std::max(std::abs(x), std::abs(y)) != r) continue;
                generate_world_chunk(WORLD_SEED_DEFAULT, {x, y}, generated);
                if (generated.animals.size() >= animals) return {x, y};
            }
        }
    }
    ADD_FAILURE() << "no chunk with " << animals << " animals";
    return {};
}

class ChunkGenerationWorkersTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_world_tile_chance(WORLD_SEED_DEFAULT);
        set_world_generation_seed(WORLD_SEED_DEFAULT);
        reset_tilemap_chunk_group_storage();
        reset_tilemap_chunks();
        reset_server_chunk_waiters();
        reset_server_persistence_state();
        snapshots.clear();
        chunk_generation_call_sites().queue_chunk_snapshot = record_snapshot;
        for (u64 id : {1, 2}) {
            Player player;
            player.id = player_id{id};
            store_player(player);
        }
    }
    void TearDown() override {
        stop_server_chunk_generation();
        set_generated_chunk_prefetch(nullptr);
        reset_chunk_generation_call_sites();
        reset_server_chunk_waiters();
        reset_tilemap_chunk_group_storage();
        reset_tilemap_chunks();
        reset_server_persistence_state();
        deinit_authoritative_players();
    }
};

TEST(ChunkWaiters, ListsKeepRequestOrderWithoutRepeats) {
    reset_server_chunk_waiters();
    const chunk_key a{3, -4};
    EXPECT_EQ(server_chunk_waiter_list(a, false), nullptr);
    server_add_chunk_waiter(a, player_id{0});
    EXPECT_EQ(server_chunk_waiter_list(a, false), nullptr);  // player 0 is never listed
    for (u64 p : {7, 5, 7, 9, 5}) server_add_chunk_waiter(a, player_id{p});
    ASSERT_NE(server_chunk_waiter_list(a, false), nullptr);
    EXPECT_EQ(*server_chunk_waiter_list(a, false), (ChunkWaiterList{player_id{7}, player_id{5}, player_id{9}}));
    EXPECT_EQ(server_chunk_waiter_count(a), 3);

    const chunk_key b{3, 4};
    ChunkWaiterList* created = server_chunk_waiter_list(b, true);
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(created->empty());
    for (s64 i = 0; i < 100; ++i) server_add_chunk_waiter({i, i}, player_id{1});  // rehashes the table
    EXPECT_EQ(server_chunk_waiter_list(b, false), created);

    server_clear_chunk_waiters(a);
    server_clear_chunk_waiters(a);
    EXPECT_EQ(server_chunk_waiter_count(a), 0);
    EXPECT_EQ(server_chunk_waiter_count(b), 0);
    reset_server_chunk_waiters();
    EXPECT_EQ(server_chunk_waiter_list(b, false), nullptr);
    EXPECT_EQ(server_chunk_waiter_count({5, 5}), 0);
}

TEST_F(ChunkGenerationWorkersTest, RepeatedRequestsQueueOneGenerationAndRecordEveryWaiter) {
    start_server_chunk_generation_without_database(false);
    const chunk_key key{4, 1};
    Chunk* first = ensure_server_chunk_generation(key, player_id{1}, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ensure_server_chunk_generation(key, player_id{1}, true), first);
    EXPECT_EQ(ensure_server_chunk_generation(key, player_id{2}, true), first);
    EXPECT_EQ(ensure_server_chunk_generation(key, player_id{3}, true), first);  // no such player
    EXPECT_EQ(ensure_server_chunk_generation(key, player_id{0}, false), first);

    EXPECT_EQ(server_chunk_generation_work_in_flight(), 1);
    EXPECT_EQ(first->generation_state, ChunkGenerationState::GENERATING_TILES);
    ASSERT_NE(server_chunk_waiter_list(key, false), nullptr);
    EXPECT_EQ(*server_chunk_waiter_list(key, false), (ChunkWaiterList{player_id{1}, player_id{2}}));
    EXPECT_TRUE(snapshots.empty());

    // Stopping frees the queued item; the chunk keeps its state.
    stop_server_chunk_generation();
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 0);
    EXPECT_EQ(first->generation_state, ChunkGenerationState::GENERATING_TILES);
}

TEST_F(ChunkGenerationWorkersTest, RequestedChunksBecomeReadyAndServeTheirWaiters) {
    start_server_chunk_generation_without_database(true);
    const chunk_key b = chunk_with_animals(1);
    const chunk_key a{b.x + 5, b.y};
    const chunk_key c{b.x - 5, b.y + 2};
    const f64 requested_at = seconds_since_init();
    ensure_server_chunk_generation(a, player_id{1}, true);
    ensure_server_chunk_generation(b, player_id{2}, true);
    ensure_server_chunk_generation(b, player_id{1}, true);
    ensure_server_chunk_generation(c, player_id{0}, false);
    collect_until_idle();

    for (chunk_key key : {a, b, c}) {
        Chunk* chunk = get_chunk(key);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
        ASSERT_NE(chunk->group, nullptr);
        EXPECT_EQ(server_chunk_waiter_list(key, false), nullptr);
        // Natural blocks carry their ids and are found through the block index,
        // and their first checkpoint time is the moment their chunk was finished.
        ASSERT_FALSE(chunk->blocks._tree.size() == 0);
        for (Tree& tree : chunk->blocks._tree) {
            EXPECT_EQ(get_block_raw(tree.id), &tree);
            EXPECT_GE(block_persistence_checkpoint_time(&tree), requested_at);
            EXPECT_FALSE(block_persistence_is_dirty(&tree));
        }
    }
    // One snapshot per waiter, in waiter order within a chunk; none for player 0.
    std::vector<Snapshot> for_b;
    for (const Snapshot& s : snapshots) {
        EXPECT_FALSE(s.key == c);
        if (s.key == b) for_b.push_back(s);
    }
    EXPECT_EQ(snapshots.size(), 3u);
    EXPECT_EQ(for_b, (std::vector<Snapshot>{{b, player_id{2}}, {b, player_id{1}}}));

    // The wild animals live in their chunk's group now.
    GeneratedChunk generated;
    generate_world_chunk(WORLD_SEED_DEFAULT, b, generated);
    for (const GeneratedWildAnimal& animal : generated.animals) {
        Entity* stored = get_entity(animal.id);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(world_tilemap().entity_index.at(animal.id), get_chunk(b)->group->id);
    }

    // A READY chunk serves a new subscriber at once and queues no work.
    snapshots.clear();
    ensure_server_chunk_generation(a, player_id{2}, true);
    ensure_server_chunk_generation(a, player_id{1}, false);
    ensure_server_chunk_generation(a, player_id{0}, true);
    EXPECT_EQ(snapshots, (std::vector<Snapshot>{{a, player_id{2}}}));
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 0);
}

// The worker waits inside its prefetch until the test lets it go.
std::atomic<bool> worker_may_finish{false};
void gated_prefetch(ChunkGenerationWork*, void*) {
    while (!worker_may_finish.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(ChunkGenerationWorkersTest, ItemOfARecreatedChunkIsDroppedAsMissing) {
    worker_may_finish = false;
    set_generated_chunk_prefetch(gated_prefetch);
    start_server_chunk_generation_without_database(true);
    const chunk_key key{2, 2};
    Chunk* chunk = ensure_server_chunk_generation(key, player_id{1}, true);
    ASSERT_NE(chunk, nullptr);
    // The record now stands for a newer chunk at the same key.
    chunk->generation_serial += 1000;
    worker_may_finish = true;
    collect_until_idle();

    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_EQ(chunk->group, nullptr);
    EXPECT_TRUE(snapshots.empty());
    EXPECT_EQ(server_chunk_waiter_count(key), 1);  // still owed when the chunk does get ready
}

// Per chunk key, what the worker's prefetch reports.
chunk_key prefetch_failed_key;
// The reads of prefetch_failed_key fail this many times before they succeed.
std::atomic<int> prefetch_failures_left{0};
std::atomic<int> prefetch_runs_of_failed_key{0};
chunk_key persisted_key;
entity_id persisted_id;
entity_id destroyed_id;

PGresult* id_result(entity_id id) {
    PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    PGresAttDesc column{};
    column.name = const_cast<char*>("id");
    column.format = 1;
    column.typid = 20;
    column.typlen = 8;
    column.atttypmod = -1;
    PQsetResultAttrs(result, 1, &column);
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(id.value >> (56 - 8 * i));
    PQsetvalue(result, 0, 0, bytes, 8);
    return result;
}

void scripted_prefetch(ChunkGenerationWork* work, void*) {
    if (work->key == prefetch_failed_key) {
        prefetch_runs_of_failed_key += 1;
        if (prefetch_failures_left.fetch_sub(1) > 0) chunk_stored_rows(work).persisted_entity_prefetch_failed = true;
    }
    if (work->key == persisted_key) {
        chunk_stored_rows(work).persisted_generated_entities.reset(id_result(persisted_id));
        Entity* doomed = find_entity_by_id(work->entities, destroyed_id);
        doomed->lifecycle_state = ENTITY_STATE::DESTROYED;
    }
}

// Stored and destroyed creatures are not attached; a chunk whose reads
// failed is not finished from them: the worker reads again until the reads
// succeed, and only then are its creatures attached.
TEST_F(ChunkGenerationWorkersTest, StoredOrDestroyedCreaturesAreNotAttachedAndFailedReadsAreRetried) {
    const chunk_key many = chunk_with_animals(3);
    GeneratedChunk generated;
    generate_world_chunk(WORLD_SEED_DEFAULT, many, generated);
    persisted_key = many;
    persisted_id = generated.animals[0].id;
    destroyed_id = generated.animals[1].id;
    prefetch_failed_key = chunk_with_animals(1);
    ASSERT_FALSE(prefetch_failed_key == persisted_key);
    GeneratedChunk failed;
    generate_world_chunk(WORLD_SEED_DEFAULT, prefetch_failed_key, failed);
    prefetch_failures_left = 2;
    prefetch_runs_of_failed_key = 0;

    set_generated_chunk_prefetch(scripted_prefetch);
    start_server_chunk_generation_without_database(true);
    ensure_server_chunk_generation(persisted_key, player_id{1}, true);
    ensure_server_chunk_generation(prefetch_failed_key, player_id{1}, true);
    collect_until_idle();

    EXPECT_EQ(get_entity(persisted_id), nullptr);
    EXPECT_EQ(world_tilemap().entity_index.count(destroyed_id), 0u);
    for (size_t i = 2; i < generated.animals.size(); ++i) EXPECT_NE(get_entity(generated.animals[i].id), nullptr);
    EXPECT_EQ(prefetch_runs_of_failed_key.load(), 3);
    for (const GeneratedWildAnimal& animal : failed.animals) EXPECT_NE(get_entity(animal.id), nullptr);
    EXPECT_EQ(get_chunk(persisted_key)->generation_state, ChunkGenerationState::READY);
    EXPECT_EQ(get_chunk(prefetch_failed_key)->generation_state, ChunkGenerationState::READY);
}

// Reads that never succeed keep the chunk from being finished, and stopping
// the workers ends the retries at once and discards the item.
TEST_F(ChunkGenerationWorkersTest, ReadsThatKeepFailingAreNeverIntegratedAndStopEndsThem) {
    prefetch_failed_key = chunk_with_animals(1);
    persisted_key = chunk_key{1000, 1000};  // no chunk of this test
    prefetch_failures_left = 1 << 30;
    prefetch_runs_of_failed_key = 0;
    set_generated_chunk_prefetch(scripted_prefetch);
    start_server_chunk_generation_without_database(true);
    ensure_server_chunk_generation(prefetch_failed_key, player_id{1}, true);
    // A while of frames, and at least until the worker has read again (its
    // first read waits for the generation, which a loaded machine slows).
    const f64 start = seconds_since_init();
    while (seconds_since_init() - start < 1.5 ||
           (prefetch_runs_of_failed_key.load() < 2 && seconds_since_init() - start < WORKER_WAIT_LIMIT_SECONDS)) {
        pre_update();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(get_chunk(prefetch_failed_key)->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_TRUE(snapshots.empty());
    EXPECT_GE(prefetch_runs_of_failed_key.load(), 2);
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 1);

    const f64 stop_started = seconds_since_init();
    stop_server_chunk_generation();
    EXPECT_LT(seconds_since_init() - stop_started, WORKER_WAIT_LIMIT_SECONDS);
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 0);
    EXPECT_EQ(get_chunk(prefetch_failed_key)->generation_state, ChunkGenerationState::GENERATING_TILES);
}

// Each worker waits in its prefetch until the test lets its chunk finish, so
// the test decides the finish order.
struct Finish_Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<chunk_key> arrived;  // in their prefetch, in arrival order
    std::vector<chunk_key> released;
    bool open = false;  // every worker may finish
};
Finish_Gate finish_gate;

bool released_key(chunk_key key) {
    return std::find(finish_gate.released.begin(), finish_gate.released.end(), key) != finish_gate.released.end();
}

void finish_gated_prefetch(ChunkGenerationWork* work, void*) {
    std::unique_lock lock(finish_gate.mutex);
    finish_gate.arrived.push_back(work->key);
    finish_gate.changed.notify_all();
    finish_gate.changed.wait(lock, [&] { return finish_gate.open || released_key(work->key); });
}

// Opens the gate whatever the test's outcome, so stopping the workers ends.
struct Open_Finish_Gate_At_End {
    ~Open_Finish_Gate_At_End() {
        std::lock_guard lock(finish_gate.mutex);
        finish_gate.open = true;
        finish_gate.changed.notify_all();
    }
};

bool wait_for_finished(s64 count) {
    const f64 start = seconds_since_init();
    while (server_chunk_generation_finished_waiting() < count) {
        if (seconds_since_init() - start > WORKER_WAIT_LIMIT_SECONDS) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A burst larger than a frame's budget: each frame integrates at most the
// budget; the chunks left waiting stay GENERATING_TILES and take new waiters;
// all end READY in the order they finished, every waiter served.
TEST_F(ChunkGenerationWorkersTest, BurstIsIntegratedOverSeveralFramesInFinishOrder) {
    constexpr s64 burst = 3 * CHUNK_INTEGRATION_MAX_CHUNKS_PER_FRAME + 1;
    {
        std::lock_guard lock(finish_gate.mutex);
        finish_gate.arrived.clear();
        finish_gate.released.clear();
        finish_gate.open = false;
    }
    Open_Finish_Gate_At_End open_at_end;
    set_generated_chunk_prefetch(finish_gated_prefetch);
    start_server_chunk_generation_without_database(true);
    for (s64 i = 0; i < burst; ++i) ASSERT_NE(ensure_server_chunk_generation(chunk_key{i, 7}, player_id{1}, true), nullptr);

    // Finish order: the chunk whose worker arrived last goes first, each
    // once the one before it has finished, so it is neither the request order
    // nor the workers' order.
    std::vector<chunk_key> finish_order;
    for (s64 n = 0; n < burst; ++n) {
        {
            std::unique_lock lock(finish_gate.mutex);
            const auto waiting = [&] {
                return std::find_if(finish_gate.arrived.rbegin(), finish_gate.arrived.rend(),
                                    [](chunk_key key) { return !released_key(key); });
            };
            ASSERT_TRUE(finish_gate.changed.wait_for(lock, std::chrono::seconds(60),
                                                     [&] { return waiting() != finish_gate.arrived.rend(); }));
            finish_order.push_back(*waiting());
            finish_gate.released.push_back(finish_order.back());
            finish_gate.changed.notify_all();
        }
        ASSERT_TRUE(wait_for_finished(n + 1)) << "chunk " << n << " never finished";
    }

    s64 frames = 0;
    size_t served = 0;
    while (server_chunk_generation_work_in_flight() > 0 && frames <= burst) {
        pre_update();
        frames += 1;
        const size_t integrated = snapshots.size() - served;
        served = snapshots.size();
        EXPECT_GE(integrated, 1u) << "frame " << frames;
        EXPECT_LE(integrated, static_cast<size_t>(CHUNK_INTEGRATION_MAX_CHUNKS_PER_FRAME)) << "frame " << frames;
        if (frames == 1) {
            // The last to finish waits, and a late subscriber of it is served with it.
            const Chunk* last = get_chunk(finish_order.back());
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(last->generation_state, ChunkGenerationState::GENERATING_TILES);
            ensure_server_chunk_generation(finish_order.back(), player_id{2}, true);
        }
    }
    EXPECT_GE(frames, (burst + CHUNK_INTEGRATION_MAX_CHUNKS_PER_FRAME - 1) / CHUNK_INTEGRATION_MAX_CHUNKS_PER_FRAME);
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 0);

    std::vector<Snapshot> expected;
    for (chunk_key key : finish_order) expected.push_back({key, player_id{1}});
    expected.push_back({finish_order.back(), player_id{2}});
    EXPECT_EQ(snapshots, expected);
    for (chunk_key key : finish_order) {
        EXPECT_EQ(get_chunk(key)->generation_state, ChunkGenerationState::READY);
        EXPECT_EQ(server_chunk_waiter_list(key, false), nullptr);
    }
}

// Finished chunks a frame left for later are freed by the stop; their chunks
// keep their state.
TEST_F(ChunkGenerationWorkersTest, StopFreesFinishedChunksLeftForLaterFrames) {
    constexpr s64 burst = 2 * CHUNK_INTEGRATION_MAX_CHUNKS_PER_FRAME + 1;
    start_server_chunk_generation_without_database(true);
    for (s64 i = 0; i < burst; ++i) ensure_server_chunk_generation(chunk_key{i, -9}, player_id{1}, true);
    ASSERT_TRUE(wait_for_finished(burst));
    pre_update();
    const s64 left = server_chunk_generation_finished_waiting();
    EXPECT_GE(left, burst - CHUNK_INTEGRATION_MAX_CHUNKS_PER_FRAME);
    EXPECT_EQ(server_chunk_generation_work_in_flight(), left);

    stop_server_chunk_generation();
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 0);
    EXPECT_EQ(server_chunk_generation_finished_waiting(), 0);
    s64 waiting_chunks = 0;
    for (s64 i = 0; i < burst; ++i) {
        waiting_chunks += get_chunk(chunk_key{i, -9})->generation_state == ChunkGenerationState::GENERATING_TILES;
    }
    EXPECT_EQ(waiting_chunks, left);
}

TEST(StoredEntityResults, ContainsIdScansTheBinaryIdColumn) {
    ChunkGenerationWork work;
    ChunkStoredRows& rows = chunk_stored_rows(&work);
    rows.persisted_generated_entities.reset(id_result(entity_id{0x4000000000000123ull}));
    rows.persisted_entity_prefetch_failed = true;
    const PGresult* result = rows.persisted_generated_entities.get();
    EXPECT_TRUE(db_entity_result_contains_id(result, entity_id{0x4000000000000123ull}));
    EXPECT_FALSE(db_entity_result_contains_id(result, entity_id{0x123}));
    EXPECT_FALSE(db_entity_result_contains_id(result, entity_id{0}));
    EXPECT_FALSE(db_entity_result_contains_id(nullptr, entity_id{1}));
    release_chunk_stored_rows(&work);
    EXPECT_EQ(work.stored_rows, nullptr);
}

}  // namespace
}  // namespace tamrik
