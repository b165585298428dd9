// The starter state through the real runtime and PostgreSQL: where the
// searches put the starter elf (rings of tiles, rings of chunks), what one
// pending entry costs while it cannot complete, the players that complete
// without a spawn, an elf spawned once per entry, and a marker refused by
// the database that lands once the refusal is gone, without a second bundle.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/definitions.h"
#include "engine/timing.h"
#include "game/entity/entity.h"
#include "game/player.h"
#include "game/simulation/exchange_commands.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "server/adapters/chunk_generation_workers.h"
#include "server/adapters/login.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/starter_state.h"
#include "server/database/pipeline.h"
#include "server/runtime.h"
#include "server/runtime_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

constexpr f64 CHUNK_WAIT_LIMIT_SECONDS = 60.0;
constexpr f64 MARKER_WAIT_LIMIT_SECONDS = 20.0;
constexpr f64 FRAME_DT = 1.0 / 60.0;
constexpr player_id OWNER{50};
constexpr s64 STARTING_GOLD = 1000;
constexpr const char* STARTER_READ = "read.users.starting_bundle sql=";
constexpr const char* BUNDLE_READ = "db synchronous barrier begin reason=\"starting-bundle read\"";

s64 local_index(s64 x, s64 y) { return y * CHUNK_SIDE_TILES + x; }

class StarterStateDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_project_logger();
        Server_Config config;
        config.port = 0;
        config.database_url = database_.url();
        server_running.store(true);
        init(config);
        ASSERT_TRUE(server_running.load()) << "start-up failed";
        exec("INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
             "VALUES (50, 'x', 'x', 'active')");
        exec("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
             "VALUES (50, 'alice', '', 'A', 'B', 'a@b', 50)");
        player_ = register_new_player(OWNER, "alice");
        ASSERT_NE(player_, nullptr);
    }
    void TearDown() override {
        starting_bundle_spawners() = StartingBundleSpawners{};
        shutdown_server();
        server_running.store(false);
    }

    void exec(const std::string& sql) {
        PGconn* conn = PQconnectdb(database_.url().c_str());
        PGresult* result = PQexec(conn, sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(result);
        PQclear(result);
        PQfinish(conn);
    }
    s64 scalar(const std::string& sql) {
        PGconn* conn = PQconnectdb(database_.url().c_str());
        PGresult* result = PQexec(conn, sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(result);
        const s64 value =
            PQntuples(result) == 1 && !PQgetisnull(result, 0, 0) ? std::stoll(PQgetvalue(result, 0, 0)) : -1;
        PQclear(result);
        PQfinish(conn);
        return value;
    }
    s64 stored_marker() { return scalar("SELECT starting_bundle_issued::int FROM users WHERE id = 50"); }

    Chunk* generate(chunk_key key) {
        Chunk* chunk = ensure_server_chunk_generation(key, player_id{}, false);
        EXPECT_NE(chunk, nullptr);
        if (chunk == nullptr) return nullptr;
        const f64 start = seconds_since_init();
        while (chunk->generation_state != ChunkGenerationState::READY) {
            if (seconds_since_init() - start > CHUNK_WAIT_LIMIT_SECONDS) {
                ADD_FAILURE() << "chunk " << key.x << "," << key.y << " never became READY";
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            db_async_pump(server_db);
            pre_update();
        }
        return chunk;
    }

    // A READY chunk whose 3 x 3 tiles around the centre are all walkable.
    Chunk* open_centre_chunk(chunk_key from) {
        for (s64 i = 0; i < 40; ++i) {
            // Apart from each other: no candidate is a neighbour of another.
            Chunk* chunk = generate(chunk_key{from.x + 3 * i, from.y});
            if (chunk == nullptr) return nullptr;
            bool open = true;
            for (s64 y = 15; y <= 17; ++y) {
                for (s64 x = 15; x <= 17; ++x) open = open && is_traversable(chunk, local_tile{x, y});
            }
            if (open) return chunk;
        }
        ADD_FAILURE() << "no chunk with an open centre";
        return nullptr;
    }

    static void flood(Chunk* chunk) { chunk->tiles.fill(TILE_TYPE::WATER); }

    // One frame of the phases that matter here (no network).
    void frame() {
        db_async_pump(server_db);
        server_integrate_frame();
        server_simulate_frame(FRAME_DT);
        server_publish_frame();
        end_of_frame();
    }

    s64 elves_of_owner() {
        s64 count = 0;
        for (ChunkGroup* group : world_tilemap().active_groups) {
            for_each_entity(group->entities, [&](Entity& entity) {
                if (entity.entity_type == &type::Elf && entity.owner_id == OWNER &&
                    !has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) {
                    count += 1;
                }
            });
        }
        return count;
    }
    struct Stacks {
        s64 gold_stacks = 0;
        s64 gold = 0;
        s64 axes = 0;
    };
    Stacks stacks_of_owner() {
        Stacks stacks;
        for (ChunkGroup* group : world_tilemap().active_groups) {
            for (const ItemStack& stack : group->item_pool.stacks) {
                if (stack.owner_id != OWNER || has_flag(stack.state, ITEM_STATE::DESTROYED)) continue;
                if (stack.item_type == &type::Gold) {
                    stacks.gold_stacks += 1;
                    stacks.gold += stack.count;
                }
                if (stack.item_type == &type::Axe) stacks.axes += stack.count;
            }
        }
        return stacks;
    }
    // Steps the entries, with the pump between, until the entry has read its
    // marker (or is done): the read goes through the pipeline.
    void process_until_marker_known() {
        const f64 start = seconds_since_init();
        while (seconds_since_init() - start < MARKER_WAIT_LIMIT_SECONDS) {
            db_async_pump(server_db);
            process_pending_starter_states();
            const auto& states = pending_starter_states();
            const auto entry = std::find_if(states.begin(), states.end(),
                                            [](const PendingStarterState& s) { return s.player_id_ == OWNER; });
            if (entry == states.end() || entry->marker_known) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the entry never read its marker";
    }
    // Frames until the entry is done.
    void frames_until_entry_done() {
        const f64 start = seconds_since_init();
        while (entry_pending() && seconds_since_init() - start < MARKER_WAIT_LIMIT_SECONDS) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bool entry_pending() {
        const auto& states = pending_starter_states();
        return std::any_of(states.begin(), states.end(),
                           [](const PendingStarterState& s) { return s.player_id_ == OWNER; });
    }

    test::TestDatabase database_;
    Player* player_ = nullptr;
    test::LogCapture captured_{test::LogCaptureScope::CONSOLE};
};

// The first walkable tile in the order of rings around (16, 16), each ring
// from its lowest row and lowest x: an independent ordering of all 1024
// tiles, against which the search is checked.
PlayerSpawnTile reference_in_chunk(const Chunk* chunk) {
    std::vector<local_tile> order;
    for (s64 y = 0; y < CHUNK_SIDE_TILES; ++y) {
        for (s64 x = 0; x < CHUNK_SIDE_TILES; ++x) order.push_back(local_tile{x, y});
    }
    const auto ring = [](local_tile t) { return std::max(std::abs(t.x - 16), std::abs(t.y - 16)); };
    std::stable_sort(order.begin(), order.end(), [&](local_tile a, local_tile b) { return ring(a) < ring(b); });
    for (local_tile local : order) {
        if (is_traversable(chunk, local)) return PlayerSpawnTile{chunk_tile_to_world_tile(chunk->key, local), true};
    }
    return PlayerSpawnTile{};
}

TEST_F(StarterStateDbTest, SearchInsideAChunkWalksRingsFromTheCentre) {
    Chunk* chunk = open_centre_chunk(chunk_key{3, 3});
    ASSERT_NE(chunk, nullptr);
    const auto original = chunk->tiles;
    const auto world = [&](s64 x, s64 y) { return chunk_tile_to_world_tile(chunk->key, local_tile{x, y}); };
    struct Case {
        const char* name;
        std::vector<local_tile> water;
        world_tile expected;
    };
    const std::vector<Case> cases = {
        {"centre", {}, world(16, 16)},
        {"ring 1 from its lowest row, lowest x", {{16, 16}}, world(15, 15)},
        {"along the lowest row", {{16, 16}, {15, 15}}, world(16, 15)},
        {"inner row, near end", {{16, 16}, {15, 15}, {16, 15}, {17, 15}}, world(15, 16)},
        {"inner row, far end", {{16, 16}, {15, 15}, {16, 15}, {17, 15}, {15, 16}}, world(17, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chunk->tiles = original;
        for (local_tile t : c.water) chunk->tiles[static_cast<size_t>(local_index(t.x, t.y))] = TILE_TYPE::WATER;
        const PlayerSpawnTile found = find_traversable_tile_in_ready_chunk(chunk->key);
        EXPECT_TRUE(found.found);
        EXPECT_EQ(found.tile, c.expected);
    }
    // Water out to a growing radius (the corners last), against the
    // reference order.
    for (s64 radius = 0; radius <= 16; ++radius) {
        SCOPED_TRACE(radius);
        chunk->tiles = original;
        for (s64 y = 16 - radius; y <= 16 + radius; ++y) {
            for (s64 x = 16 - radius; x <= 16 + radius; ++x) {
                if (x >= 0 && y >= 0 && x < CHUNK_SIDE_TILES && y < CHUNK_SIDE_TILES) {
                    chunk->tiles[static_cast<size_t>(local_index(x, y))] = TILE_TYPE::WATER;
                }
            }
        }
        const PlayerSpawnTile expected = reference_in_chunk(chunk);
        const PlayerSpawnTile found = find_traversable_tile_in_ready_chunk(chunk->key);
        EXPECT_EQ(found.found, expected.found);
        if (expected.found) { EXPECT_EQ(found.tile, expected.tile); }
    }
    // Only the far corner left.
    flood(chunk);
    chunk->tiles[static_cast<size_t>(local_index(0, 0))] = original[static_cast<size_t>(local_index(0, 0))];
    EXPECT_EQ(find_traversable_tile_in_ready_chunk(chunk->key).found, is_traversable(chunk, local_tile{0, 0}));
    flood(chunk);
    EXPECT_FALSE(find_traversable_tile_in_ready_chunk(chunk->key).found);
    chunk->tiles = original;
}

// A home still generating is waited for: no ring of chunks is asked for.
// A home without a walkable tile: ring 1 is walked row by row; a ready chunk
// answers even when an earlier one of the ring is still generating; a ring
// with nothing ready and walkable stops the search before ring 2; a ring
// whose chunks are all ready and flooded lets it widen.
TEST_F(StarterStateDbTest, SearchNearHomeWalksRingsOfChunks) {
    const chunk_key generating{40, 40};
    ASSERT_NE(ensure_server_chunk_generation(generating, player_id{}, false), nullptr);
    EXPECT_FALSE(find_starter_spawn_tile_near_home(OWNER, generating).found);
    for (s64 y = generating.y - 1; y <= generating.y + 1; ++y) {
        for (s64 x = generating.x - 1; x <= generating.x + 1; ++x) {
            if (x != generating.x || y != generating.y) { EXPECT_EQ(get_chunk(chunk_key{x, y}), nullptr); }
        }
    }

    const chunk_key home{20, 20};
    Chunk* home_chunk = generate(home);
    ASSERT_NE(home_chunk, nullptr);
    flood(home_chunk);
    // The second chunk of ring 1 in walk order; the first does not exist.
    const chunk_key first{home.x - 1, home.y - 1};
    const chunk_key second{home.x, home.y - 1};
    Chunk* second_chunk = generate(second);
    ASSERT_NE(second_chunk, nullptr);
    ASSERT_EQ(get_chunk(first), nullptr);
    const PlayerSpawnTile in_second = find_traversable_tile_in_ready_chunk(second);
    ASSERT_TRUE(in_second.found);

    PlayerSpawnTile found = find_starter_spawn_tile_near_home(OWNER, home);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.tile, in_second.tile);
    // The search asked for the first chunk on its way.
    ASSERT_NE(get_chunk(first), nullptr);
    EXPECT_FALSE(chunk_is_ready(get_chunk(first)));

    flood(second_chunk);
    found = find_starter_spawn_tile_near_home(OWNER, home);
    EXPECT_FALSE(found.found);
    EXPECT_EQ(found.tile, (world_tile{0, 0}));
    for (s64 y = home.y - 2; y <= home.y + 2; ++y) {
        for (s64 x = home.x - 2; x <= home.x + 2; ++x) {
            const bool ring2 = std::max(std::abs(x - home.x), std::abs(y - home.y)) == 2;
            if (ring2) { EXPECT_EQ(get_chunk(chunk_key{x, y}), nullptr) << x << "," << y; }
        }
    }

    // Ring 1 all ready and flooded: ring 2 is asked for.
    for (s64 y = home.y - 1; y <= home.y + 1; ++y) {
        for (s64 x = home.x - 1; x <= home.x + 1; ++x) {
            Chunk* chunk = generate(chunk_key{x, y});
            ASSERT_NE(chunk, nullptr);
            flood(chunk);
        }
    }
    found = find_starter_spawn_tile_near_home(OWNER, home);
    EXPECT_FALSE(found.found);
    EXPECT_NE(get_chunk(chunk_key{home.x - 2, home.y - 2}), nullptr);
    EXPECT_NE(get_chunk(chunk_key{home.x + 2, home.y + 2}), nullptr);
}

// find_player_spawn_tile starts at the player's spiral cell (id mod 64):
// player 65 at cell 1, tile (1, 0); without a ready chunk near it, the start
// tile comes back, not found, and no chunk is asked for.
TEST_F(StarterStateDbTest, PlayerSpawnTileStartsAtTheSpiralCell) {
    PlayerSpawnTile found = find_player_spawn_tile(player_id{65});
    EXPECT_FALSE(found.found);
    EXPECT_EQ(found.tile, (world_tile{1, 0}));
    EXPECT_EQ(get_chunk(chunk_key{0, 0}), nullptr);

    Chunk* chunk = generate(chunk_key{0, 0});
    ASSERT_NE(chunk, nullptr);
    found = find_player_spawn_tile(player_id{65});
    // The reference: the rings around (1, 0), each row by row.
    world_tile expected{};
    bool any = false;
    for (s64 radius = 0; radius <= PLAYER_SPAWN_TILE_MAX_RADIUS && !any; ++radius) {
        for (s64 y = -radius; y <= radius && !any; ++y) {
            for (s64 x = 1 - radius; x <= 1 + radius && !any; ++x) {
                if (std::max(std::abs(x - 1), std::abs(y)) != radius) continue;
                const world_tile tile{x, y};
                if (chunk_is_ready(get_chunk(tile)) && is_traversable(tile)) {
                    expected = tile;
                    any = true;
                }
            }
        }
    }
    EXPECT_EQ(found.found, any);
    if (any) { EXPECT_EQ(found.tile, expected); }
}

// A player whose bundle is known to be issued completes at the first
// attempt without a spawn: from the in-memory flag without a read, from the
// stored marker with one read (and the flag set).
TEST_F(StarterStateDbTest, IssuedPlayersCompleteWithoutASpawn) {
    Chunk* home = open_centre_chunk(chunk_key{8, 3});
    ASSERT_NE(home, nullptr);
    struct Case {
        const char* name;
        bool flag;
        bool stored;
        s64 reads;
    };
    for (const Case& c : {Case{"flag in memory", true, false, 0}, Case{"stored marker", false, true, 1}}) {
        SCOPED_TRACE(c.name);
        player_->starting_bundle_issued = c.flag;
        exec(std::string("UPDATE users SET starting_bundle_issued = ") + (c.stored ? "true" : "false") +
             " WHERE id = 50");
        const s64 reads_before = captured_.count(STARTER_READ);
        queue_starter_state_if_needed(OWNER, home->key);
        process_until_marker_known();
        EXPECT_FALSE(entry_pending());
        EXPECT_TRUE(player_->starting_bundle_issued);
        EXPECT_EQ(captured_.count(STARTER_READ) - reads_before, c.reads);
        EXPECT_EQ(elves_of_owner(), 0);
        EXPECT_EQ(stacks_of_owner().gold_stacks, 0);
        EXPECT_TRUE(pending_starting_bundle_markers().empty());
    }
}

// An entry that cannot complete yet reads the marker once, however many
// frames it waits; its bundle call uses that answer. A bundle that fails
// after the spawn leaves the one elf, and later attempts retry only the
// bundle and the camera on its tile.
TEST_F(StarterStateDbTest, AWaitingEntryReadsOnceAndSpawnsOneElf) {
    Chunk* home_chunk = open_centre_chunk(chunk_key{30, 30});
    ASSERT_NE(home_chunk, nullptr);
    const chunk_key home = home_chunk->key;
    const auto original = home_chunk->tiles;
    flood(home_chunk);
    queue_starter_state_if_needed(OWNER, home);
    // Ring 1 is asked for but never taken in: the entry keeps waiting.
    process_until_marker_known();
    for (int i = 0; i < 10; ++i) process_pending_starter_states();
    EXPECT_TRUE(entry_pending());
    EXPECT_EQ(captured_.count(STARTER_READ), 1);

    home_chunk->tiles = original;
    const PlayerSpawnTile tile = find_traversable_tile_in_ready_chunk(home);
    ASSERT_TRUE(tile.found);
    starting_bundle_spawners().axe = [](player_id, world_tile) -> ItemSpawnResult {
        return item_spawn_failure(ItemSpawnError::INVALID_ITEM_TYPE);
    };
    for (int i = 0; i < 3; ++i) process_pending_starter_states();
    EXPECT_TRUE(entry_pending());
    EXPECT_EQ(elves_of_owner(), 1);
    EXPECT_EQ(captured_.count("[Error] [Items] Starting bundle in-memory commit failed for player 50 at (" +
                              std::to_string(tile.tile.x) + ", " + std::to_string(tile.tile.y) + ")"),
              3);

    // No walkable tile near home any more: only the tile the entry kept
    // lets it complete.
    flood(home_chunk);
    starting_bundle_spawners() = StartingBundleSpawners{};
    process_pending_starter_states();
    EXPECT_FALSE(entry_pending());
    EXPECT_EQ(elves_of_owner(), 1);
    const Stacks stacks = stacks_of_owner();
    EXPECT_EQ(stacks.gold_stacks, 1);
    EXPECT_EQ(stacks.gold, STARTING_GOLD);
    EXPECT_EQ(stacks.axes, 1);
    EXPECT_EQ(player_->saved_camera_pos.x, static_cast<f32>(tile.tile.x * 32 + 16));
    EXPECT_EQ(player_->saved_camera_pos.y, static_cast<f32>(tile.tile.y * 32 + 16));
    EXPECT_EQ(captured_.count(STARTER_READ), 1);
    EXPECT_EQ(captured_.count(BUNDLE_READ), 0);
    home_chunk->tiles = original;
}

// The bundle's marker goes out with the frame batch. Refused by a trigger,
// it is kept apart and retried, the player is never given a second bundle
// (a new login completes from the in-memory flag), and the marker lands
// once the trigger is dropped.
TEST_F(StarterStateDbTest, ARefusedMarkerIsRetriedUntilItLands) {
    Chunk* home = open_centre_chunk(chunk_key{12, 3});
    ASSERT_NE(home, nullptr);
    exec("CREATE FUNCTION refuse_marker() RETURNS trigger AS $$ BEGIN "
         "RAISE EXCEPTION 'marker refused'; END $$ LANGUAGE plpgsql");
    exec("CREATE TRIGGER refuse_marker BEFORE UPDATE OF starting_bundle_issued ON users "
         "FOR EACH ROW EXECUTE FUNCTION refuse_marker()");

    queue_starter_state_if_needed(OWNER, home->key);
    const f64 start = seconds_since_init();
    const PersistKey marker_key{PersistKind::STARTING_BUNDLE_MARKER, OWNER.value};
    // Long enough for the marker to fail in the frame batch, then on its own;
    // on a loaded machine the rolled-back batches and probes before it stands
    // alone can take longer.
    while (seconds_since_init() - start < 2.5 * PERSISTENCE_ISOLATED_RETRY_SECONDS ||
           (!persistence_is_isolated(marker_key) && seconds_since_init() - start < MARKER_WAIT_LIMIT_SECONDS)) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(player_->starting_bundle_issued);
    EXPECT_EQ(stored_marker(), 0);
    ASSERT_EQ(pending_starting_bundle_markers().size(), 1u);
    EXPECT_EQ(captured_.count("[Warning] [Database] Starting bundle issuance marker failed for player 50: "), 1);
    EXPECT_TRUE(persistence_is_isolated(marker_key));

    // A new login meanwhile completes at once.
    queue_starter_state_if_needed(OWNER, home->key);
    frame();
    EXPECT_FALSE(entry_pending());

    exec("DROP TRIGGER refuse_marker ON users");
    const f64 dropped = seconds_since_init();
    while (stored_marker() != 1 && seconds_since_init() - dropped < MARKER_WAIT_LIMIT_SECONDS) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(stored_marker(), 1);
    for (int i = 0; i < 5; ++i) frame();
    ASSERT_TRUE(db_async_drain(server_db));
    frame();
    EXPECT_TRUE(pending_starting_bundle_markers().empty());
    EXPECT_EQ(elves_of_owner(), 1);
    const Stacks stacks = stacks_of_owner();
    EXPECT_EQ(stacks.gold_stacks, 1);
    EXPECT_EQ(stacks.gold, STARTING_GOLD);
    EXPECT_EQ(stacks.axes, 1);
}

// Without failures the marker is queued into the frame batch right before
// the frame flush and commits with it.
TEST_F(StarterStateDbTest, TheMarkerCommitsWithTheFrameBatch) {
    Chunk* home = open_centre_chunk(chunk_key{16, 3});
    ASSERT_NE(home, nullptr);
    queue_starter_state_if_needed(OWNER, home->key);
    frames_until_entry_done();
    EXPECT_FALSE(entry_pending());
    ASSERT_EQ(pending_starting_bundle_markers().size(), 1u);
    EXPECT_TRUE(pending_starting_bundle_markers().front().in_flight);
    ASSERT_TRUE(db_async_drain(server_db));
    EXPECT_EQ(stored_marker(), 1);
    // One transaction wrote the marker and both stacks: a crash can keep
    // neither or all of them, never a marker without its bundle.
    EXPECT_EQ(scalar("SELECT count(*) FROM item_stacks WHERE owner_id = 50"), 2);
    EXPECT_EQ(scalar("SELECT count(DISTINCT xmin::text) FROM (SELECT xmin FROM users WHERE id = 50 "
                     "UNION ALL SELECT xmin FROM item_stacks WHERE owner_id = 50) AS written"),
              1);
    frame();
    EXPECT_TRUE(pending_starting_bundle_markers().empty());
    EXPECT_EQ(captured_.count("Starting bundle issuance marker failed"), 0);
}

// The marker's read waits in the pipeline, never in the frame: while a
// second connection keeps the users table locked (the read cannot be
// answered), frames go on and the entry waits; once the lock goes the entry
// completes with one elf and one bundle.
TEST_F(StarterStateDbTest, AMarkerReadTheDatabaseCannotAnswerHoldsNoFrame) {
    Chunk* home = open_centre_chunk(chunk_key{20, 3});
    ASSERT_NE(home, nullptr);
    PGconn* locker = PQconnectdb(database_.url().c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
    PQclear(PQexec(locker, "BEGIN"));
    PGresult* locked = PQexec(locker, "LOCK TABLE users IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK);
    PQclear(locked);
    // The lock goes once the frames below are done, or after the limit when
    // a frame waits for the read (then the frames ran only after it went).
    std::atomic<bool> frames_done{false};
    std::atomic<bool> released{false};
    std::thread release([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!frames_done.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        released.store(true);
        PQclear(PQexec(locker, "COMMIT"));
    });

    queue_starter_state_if_needed(OWNER, home->key);
    for (int i = 0; i < 5; ++i) frame();
    const bool ran_while_locked = !released.load();
    const bool waiting = entry_pending();
    frames_done.store(true);
    release.join();
    PQfinish(locker);
    EXPECT_TRUE(ran_while_locked) << "a frame waited for the marker's read";
    EXPECT_TRUE(waiting);

    frames_until_entry_done();
    EXPECT_FALSE(entry_pending());
    EXPECT_EQ(elves_of_owner(), 1);
    EXPECT_EQ(stacks_of_owner().gold_stacks, 1);
    EXPECT_EQ(captured_.count(STARTER_READ), 1);
    EXPECT_EQ(captured_.count("Starter state check failed"), 0);
}

}  // namespace
}  // namespace tamrik
