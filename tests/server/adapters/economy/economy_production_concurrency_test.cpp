// Production by elves on the real group threads of all eight groups: each
// group's elves fell a tree and reap wheat beyond a group border, mine ore,
// gather berries, hunt a cow and craft at a workshop whose inputs are at hand,
// all through their behaviour trees. Each frame's journals are committed
// through the server's world-change consumers (production to the economy,
// the world's rows to the database), game days close as the clock runs, and
// the writes go through the economy's port into the real PostgreSQL:
// every event is accepted and stored once under a unique id with its lines,
// and each closed day, in memory and stored, counts exactly its events.
// Run under TSan as well. One round by default; TAMRIK_ECONOMY_SOAK_SECONDS
// repeats rounds, each in a fresh world on the same economy and database, for
// that long (by hand, for minutes).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "game/behaviour/behaviour.h"
#include "game/object/class_defaults.h"
#include "game/workshop/recipes.h"
#include "game/workshop/workshops.h"
#include "game/world_clock.h"
#include "server/adapters/consumers/world_change_consumers.h"
#include "server/adapters/economy/economy_port.h"
#include "server/database/economy_records.h"
#include "tests/game/behaviour/group_row_test_support.h"
#include "tests/game/economy/economy_test_support.h"
#include "tests/game/task/task_test_support.h"
#include "tests/server/database/flush_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

using Kind = ECONOMIC_PRODUCTION_KIND;

constexpr f64 DAY_SECONDS = 86400.0;
// A round takes several hundred frames: a few days close in each.
constexpr s64 FRAMES_PER_DAY = 150;
constexpr s64 STEPS_PER_FRAME = 4;
// The soak runs one round; TAMRIK_ECONOMY_SOAK_SECONDS repeats rounds for that long.
constexpr f64 ECONOMY_SOAK_SECONDS = 0.0;
// Frames one round may take before its open tasks count as stuck.
constexpr u64 MAX_ROUND_FRAMES = 240 * 60;
// How many different start layouts the rounds go through.
constexpr s64 ROUND_SHIFTS = 4;
constexpr u64 FIRST_PRODUCER = 7;
constexpr u64 PRODUCERS = 3;
// Logs held by each workshop: one bed's worth and some to spare.
constexpr s64 WORKSHOP_LOGS = 20;
// Frames between two sweeps of the dirty blocks and entities into the
// database (the server sweeps every few seconds; here a few times a round).
constexpr u64 PERSIST_SWEEP_FRAMES = 120;
constexpr s32 SETTLE_FRAMES = 1500;
constexpr auto SETTLE_PAUSE = std::chrono::milliseconds(3);

// Rows of the chunks, one per kind of work. The trees and the wheat lie in a
// chunk of another group, which may be a third group's home or the chunk
// beyond the border of a second one: each group has rows of its own there.
constexpr s64 HUNT_ROW = 3;
constexpr s64 FIRST_FELL_ROW = 7;
constexpr s64 FIRST_REAP_ROW = FIRST_FELL_ROW + CHUNK_GROUP_COUNT;
constexpr s64 MINE_ROW = 24;
constexpr s64 GATHER_ROW = 26;
constexpr s64 CRAFT_ROW = 29;
// How far the trees and the wheat lie beyond the border and their elves start
// before it.
constexpr s64 BEYOND_BORDER_TILES = 5;
constexpr s64 BEFORE_BORDER_TILES = 10;

// The nearest chunk of the row, east first, that another group holds; -1
// when there is none.
s64 nearest_chunk_of_another_group(s64 chunk_x) {
    const Chunk* home = get_chunk(chunk_key{chunk_x, 0});
    for (s64 distance = 1; home != nullptr && distance <= 2 * CHUNK_GROUP_COUNT; ++distance) {
        for (const s64 x : {chunk_x + distance, chunk_x - distance}) {
            const Chunk* there = get_chunk(chunk_key{x, 0});
            if (there != nullptr && there->chunk_group != home->chunk_group) return x;
        }
    }
    return -1;
}

class EconomyProductionConcurrency : public test::PersistenceDbTest {
protected:
    void SetUp() override {
        PersistenceDbTest::SetUp();
        // The group world of the task tests, not the flush tests' stand-in.
        test::TestWorld::uninstall();
        make_world();
        install_economy_persistence_port();
        reset_economy_persistence_retries_for_testing();
        economy_reset_runtime(false);
        test::load_compiled_economy_config();
        for (u64 p = FIRST_PRODUCER; p < FIRST_PRODUCER + PRODUCERS; ++p) {
            const std::string n = std::to_string(p);
            raw->exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (" +
                      n + ", '', '', 'active')");
            raw->exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES (" +
                      n + ", 'producer" + n + "', '', '', '', '', " + n + ")");
        }
        world_clock() = WorldClockSettings{};
        world_clock().elapsed_game_seconds = test::noon_of(1);
        ASSERT_TRUE(db_load_economy_state(db));
        start_pipeline();
    }
    void TearDown() override {
        shutdown_chunk_groups();
        if (db.pipeline_active) (void)db_async_shutdown(db);
        reset_economy_persistence_retries_for_testing();
        economy_persistence_port() = EconomyPersistencePort{};
        persistence_flush_hooks().queue_economy_retry = nullptr;
        persistence_flush_hooks().write_held_economy = nullptr;
        economy_reset_runtime(false);
        clear_recipes();
        reset_server_world_change_consumers();
        release_task_state_after_test();
        world_clock() = WorldClockSettings{};
        PersistenceDbTest::TearDown();
    }

    // A fresh world of elves and chunks, its journals taken by the server's
    // world-change consumers.
    void make_world() {
        reset_task_state_for_test();
        install_behaviour_elf_work_call_sites();
        reset_server_world_change_consumers();
        install_world_change_consumers();
        make_chunk_row_across_groups();
        register_item_cdos();
        init_tilemap(world_tilemap());
        clear_recipes();
        for (const RecipeDefinition& d : make_default_recipe_file().recipes) add_recipe_definition(d);
    }

    // The next round's fresh world; the clock, the economy and the database
    // go on, and so do the object ids, so no stored row is taken over by a
    // new object. The world's reset sets the event id counter back: it is
    // raised above the accepted ids again, as a restart's load does.
    void renew_world() {
        shutdown_chunk_groups();
        for (const ChunkGroup& group : world_tilemap().groups) {
            ASSERT_TRUE(group.economic_events.events.empty()) << "group " << group.id.value;
        }
        const WorldClockSettings clock = world_clock();
        ObjectIdCounters& ids = object_id_counters();
        const u64 entity = ids.entity.load(), block = ids.block.load(), item = ids.item.load(), task = ids.task.load(),
                  craft_order = ids.craft_order.load();
        release_task_state_after_test();
        make_world();
        world_clock() = clock;
        ids.entity.store(entity);
        ids.block.store(block);
        ids.item.store(item);
        ids.task.store(task);
        ids.craft_order.store(craft_order);
        u64 highest = 0;
        for (const auto& [id, event] : economy_runtime().events) highest = std::max(highest, id);
        if (highest != 0) economy_remember_event_id(economic_event_id{highest});
    }

    // One frame as the server runs it: the clock moves on and the days it
    // left behind close; the groups step, their journals are committed
    // (the economy takes the production, the rest is marked for the
    // database and replication) and the destroys are finished; then the
    // publish phase: replication, the world's rows, the economy's retries
    // and the frame flush.
    void frame() {
        world_clock().elapsed_game_seconds += DAY_SECONDS / static_cast<f64>(FRAMES_PER_DAY);
        economy_advance_day(current_game_seconds());
        run_group_frame(&frame_, STEPS_PER_FRAME);
        (void)retry_pending_server_destroys();
        mark_due_deferred_rewrites();
        send_replication_update();
        if (frame_ % PERSIST_SWEEP_FRAMES == 0) {
            (void)persist_dirty_blocks(db, false);
            (void)persist_dirty_entities(db, false);
        }
        publish();
        EXPECT_EQ(item_links_fault(), "") << "frame " << frame_;
    }
    void publish() {
        flush_economy_persistence_retries();
        db_flush_frame(db);
    }
    void settle() {
        for (s32 n = 0; n < SETTLE_FRAMES; ++n) {
            if (!db_async_pipeline_busy(db) && economy_day_persistence_retries().empty() &&
                economy_event_persistence_retries().empty()) {
                break;
            }
            publish();
            std::this_thread::sleep_for(SETTLE_PAUSE);
        }
        run_until_idle();
    }
    long long number(const std::string& sql) { return std::stoll(value(sql)); }

    // One round in the current world; `round` shifts where the elves start,
    // so rounds of a long soak meet each other at other moments. Adds the
    // events the round should have produced, by kind, to `expected`.
    void soak_round(s64 round, std::map<Kind, s64>* expected);

    u64 frame_ = 0;
};

void EconomyProductionConcurrency::soak_round(s64 round, std::map<Kind, s64>* expected) {
    const s64 shift = round % ROUND_SHIFTS;
    std::vector<Player*> players;
    for (u64 p = FIRST_PRODUCER; p < FIRST_PRODUCER + PRODUCERS; ++p) players.push_back(make_working_player(player_id{p}));
    std::vector<task_id> tasks;
    s64 across_borders = 0;
    auto assign = [&](Task* task, world_tile elf_tile, player_id owner) {
        Elf* elf = make_task_elf(elf_tile, owner);
        ASSERT_TRUE(task_assign(task, elf));
        tasks.push_back(task->id);
        if (get_chunk(elf_tile)->chunk_group != get_chunk(task->location)->chunk_group) ++across_borders;
    };
    for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) {
        const s64 chunk = 2 * i;
        // The felling and the reaping lie just beyond the group's border,
        // their elves on this side of it.
        const s64 beyond = nearest_chunk_of_another_group(chunk);
        ASSERT_GE(beyond, 0);
        const bool east = beyond > chunk;
        const s64 near_side = east ? beyond - 1 : beyond + 1;
        auto across = [&](s64 distance, s64 row) {
            return east ? tile_of_chunk(beyond, distance, row) : tile_of_chunk(beyond, CHUNK_SIDE_TILES - 1 - distance, row);
        };
        auto this_side = [&](s64 distance, s64 row) {
            return east ? tile_of_chunk(near_side, CHUNK_SIDE_TILES - 1 - distance, row)
                        : tile_of_chunk(near_side, distance, row);
        };
        Player* player = players[static_cast<std::size_t>(i % static_cast<s64>(PRODUCERS))];
        const player_id owner = player->id;

        // Felling: the tree's own step turns it into logs.
        const world_tile tree_tile = across(BEYOND_BORDER_TILES, FIRST_FELL_ROW + i);
        WoodCutTask cut = make_task<WoodCutTask>(player, tree_tile);
        cut.treeid = place_block<Tree>(tree_tile, owner)->id;
        assign(task_add_root(player->task_manager, cut), this_side(BEFORE_BORDER_TILES + shift, FIRST_FELL_ROW + i), owner);

        // Reaping grown wheat.
        const world_tile wheat_tile = across(BEYOND_BORDER_TILES + 2, FIRST_REAP_ROW + i);
        Wheat* wheat = place_block<Wheat>(wheat_tile, owner);
        wheat->state &= ~BLOCK_STATE::BUILDING;
        wheat->wheatstate = WHEAT_STATE::GROWN;
        ReapTask reap = make_task<ReapTask>(player, wheat_tile);
        reap.wheatid = wheat->id;
        assign(task_add_root(player->task_manager, reap), this_side(BEFORE_BORDER_TILES - shift, FIRST_REAP_ROW + i), owner);

        // Mining.
        const world_tile ore_tile = tile_of_chunk(chunk, 16, MINE_ROW);
        MineOreTask mine = make_task<MineOreTask>(player, ore_tile);
        mine.oreid = place_block<IronOre>(ore_tile, owner)->id;
        assign(task_add_root(player->task_manager, mine), tile_of_chunk(chunk, 8 + shift, MINE_ROW), owner);

        // Gathering from a grown bush.
        const world_tile bush_tile = tile_of_chunk(chunk, 16, GATHER_ROW);
        Bush* bush = place_block<Bush>(bush_tile, owner);
        bush->bushstate = BUSH_STATE::GROWN;
        GatherTask gather = make_task<GatherTask>(player, bush_tile);
        gather.bushid = bush->id;
        assign(task_add_root(player->task_manager, gather), tile_of_chunk(chunk, 10 - shift, GATHER_ROW), owner);

        // Hunting a wandering cow.
        const world_tile cow_tile = tile_of_chunk(chunk, 16, HUNT_ROW);
        Cow cow;
        init(&cow, next_entity_id(), player_id{}, tile_to_world_center(cow_tile));
        cow.health = 100;
        const EntitySpawnResult spawned = attach_entity_to_group(get_chunk_group(cow_tile), cow);
        ASSERT_TRUE(spawned.ok);
        HuntTask hunt = make_task<HuntTask>(player, cow_tile);
        hunt.target = spawned.id;
        assign(task_add_root(player->task_manager, hunt), tile_of_chunk(chunk, 12 - shift, HUNT_ROW), owner);

        // Crafting a bed at a workshop that holds its logs.
        const world_tile workshop_tile = tile_of_chunk(chunk, 16, CRAFT_ROW);
        const BlockSpawnResult placed = spawn_workshop(owner, workshop_tile, WORKSHOP_TYPE::WOODWORK);
        ASSERT_TRUE(placed.ok);
        Workshop* workshop = get_workshop_globally_raw(placed.id);
        workshop->workshopstate = WORKSHOP_STATE::IDLE;
        const CraftOrder order = in_progress_craft_order(&type::ItemBed, 1);
        workshop->orders.push_back(order);
        ItemStack logs = create_item_stack(&type::Log, WORKSHOP_LOGS, item_id{}, owner);
        ASSERT_TRUE(attach_item_stack_mutation(&logs, item_owner_workshop(placed.id), workshop_tile, 0, true).ok);
        CraftTask craft = make_task<CraftTask>(player, workshop_tile);
        craft.workshopid = placed.id;
        craft.craftorderid = order.id;
        craft.item_type = &type::ItemBed;
        assign(task_add_root(player->task_manager, craft), tile_of_chunk(chunk, 10 + shift, CRAFT_ROW), owner);

        (*expected)[Kind::HARVEST] += 2;
        for (const Kind kind : {Kind::MINING, Kind::GATHER, Kind::HUNTING, Kind::CRAFTING}) (*expected)[kind] += 1;
    }
    // Every group fells and reaps beyond its border.
    EXPECT_EQ(across_borders, 2 * CHUNK_GROUP_COUNT);

    const u64 first = frame_;
    while (!tasks_settled(tasks)) {
        EXPECT_LT(frame_ - first, MAX_ROUND_FRAMES) << "tasks still open";
        if (frame_ - first >= MAX_ROUND_FRAMES || HasFailure()) break;
        frame();
    }
    // One more frame: the steps woken by the last strikes have run.
    frame();
    for (const task_id id : tasks) {
        const Task* task = get_task(id);
        if (task != nullptr) {
            EXPECT_EQ(task->state, TASK_STATE::COMPLETED) << "task " << id.value;
        }
    }
}

TEST_F(EconomyProductionConcurrency, EightGroupsOfElvesProduceWhileDaysCloseAndEveryEventIsCountedOnce) {
    test::LogCapture console{test::LogCaptureScope::CONSOLE};
    const f64 seconds = soak_seconds_from("TAMRIK_ECONOMY_SOAK_SECONDS", ECONOMY_SOAK_SECONDS);
    const auto start = std::chrono::steady_clock::now();
    std::map<Kind, s64> expected;
    s64 rounds = 0;
    do {
        if (rounds > 0) renew_world();
        soak_round(rounds, &expected);
        ++rounds;
        if (HasFailure()) break;
    } while (std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count() < seconds);
    shutdown_chunk_groups();
    settle();

    // Every event accepted once, under its own id, and stored once with its
    // lines; each of the producers' work gave its own event.
    const EconomyRuntime& runtime = economy_runtime();
    s64 produced = 0;
    for (const auto& [kind, count] : expected) produced += count;
    std::map<Kind, s64> accepted;
    for (const auto& [id, event] : runtime.events) {
        accepted[event.kind] += 1;
        EXPECT_GE(event.line_count, 1) << "event " << id;
    }
    EXPECT_EQ(accepted, expected);
    EXPECT_EQ(static_cast<s64>(runtime.events.size()), produced);
    for (const ChunkGroup& group : world_tilemap().groups) EXPECT_TRUE(group.economic_events.events.empty());
    EXPECT_EQ(number("SELECT count(*) FROM economic_production_events"), produced);
    EXPECT_EQ(number("SELECT count(DISTINCT id) FROM economic_production_events"), produced);
    EXPECT_EQ(number("SELECT count(*) FROM economic_production_events e WHERE NOT EXISTS (SELECT 1 FROM "
                     "economic_production_lines l WHERE l.event_id = e.id)"),
              0)
        << "every stored event has its lines";

    // Each closed day counts exactly the events stamped in it; every day
    // that ended was closed once, in order.
    std::map<s64, s64> stamped;
    for (const auto& [id, event] : runtime.events) stamped[economy_day_from_created(event.game_created)] += 1;
    const s64 last_open = economy_day_from_created(current_game_seconds());
    ASSERT_GT(last_open, 1) << "no day closed";
    ASSERT_EQ(number("SELECT count(*) FROM daily_economy"), last_open - 1);
    EXPECT_EQ(number("SELECT open_day FROM economy_state WHERE id = 1"), last_open);
    EXPECT_EQ(number("SELECT count(*) FROM daily_economy d WHERE d.event_count <> (SELECT count(*) FROM "
                     "economic_production_events e WHERE e.game_day = d.game_day)"),
              0)
        << "each stored day counts its stored events";
    EXPECT_EQ(number("SELECT count(*) FROM daily_player_wealth"), (last_open - 1) * static_cast<s64>(PRODUCERS));
    s64 closed_events = 0;
    for (s64 day = 1; day < last_open; ++day) {
        const EconomyDailyRecord* record = economy_find_daily_record(day);
        ASSERT_NE(record, nullptr) << "day " << day;
        EXPECT_EQ(record->gdp.event_count, stamped[day]) << "day " << day;
        EXPECT_EQ(number("SELECT event_count FROM daily_economy WHERE game_day = " + std::to_string(day)),
                  stamped[day])
            << "day " << day;
        closed_events += stamped[day];
    }
    EXPECT_GT(closed_events, 0) << "no closed day holds an event";
    EXPECT_EQ(console.count("Dropped"), 0);
    EXPECT_EQ(console.count("[Error]"), 0);
    std::printf("economy soak: %lld rounds, %llu frames, %lld events, %lld days closed\n",
                static_cast<long long>(rounds), static_cast<unsigned long long>(frame_),
                static_cast<long long>(produced), static_cast<long long>(last_open - 1));
}

}  // namespace
}  // namespace tamrik
