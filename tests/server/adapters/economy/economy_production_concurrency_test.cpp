// Production recorded by the real group threads of all eight groups (felled
// trees and mined-out ore) while their yields cross group borders between
// frames, taken over each frame by the consumer's production row, and game
// days closing as the clock runs, written through the economy's port into
// the real PostgreSQL: every event is accepted and stored once under a unique
// id, and each closed day, in memory and stored, counts exactly its events.
// Run under TSan as well; TAMRIK_ECONOMY_SOAK_FRAMES lengthens the run (up
// to the sites the chunks have room for).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "game/block/block_steps.h"
#include "game/world_clock.h"
#include "server/adapters/economy/economy_port.h"
#include "server/database/economy_records.h"
#include "tests/game/economy/economy_test_support.h"
#include "tests/game/item/item_test_support.h"
#include "tests/server/database/flush_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

using K = CommittedWorldObjectKind;

constexpr f64 DAY_SECONDS = 86400.0;
constexpr int FRAMES_PER_DAY = 10;
constexpr int DEFAULT_FRAMES = 12 * FRAMES_PER_DAY;
// Producer sites of each group's chunk: columns 10..29, rows 2..31 (the
// stacks carried over a border land in row 1).
constexpr s64 SITE_COLUMNS = 20;
constexpr s64 SITE_ROWS = 30;
constexpr s64 SITE_FIRST_COLUMN = 10;
constexpr s64 SITE_FIRST_ROW = 2;
constexpr s64 SITES_PER_FRAME = 2;  // one tree and one ore per group
constexpr int MAX_FRAMES = static_cast<int>(SITE_COLUMNS * SITE_ROWS / SITES_PER_FRAME);
constexpr int STACKS_CARRIED_PER_GROUP = 3;
constexpr u64 FIRST_PRODUCER = 7;
constexpr u64 PRODUCERS = 2;
constexpr s32 SETTLE_FRAMES = 1500;
constexpr auto SETTLE_PAUSE = std::chrono::milliseconds(3);

int soak_frames() {
    const char* text = std::getenv("TAMRIK_ECONOMY_SOAK_FRAMES");
    const int frames = text != nullptr ? std::atoi(text) : DEFAULT_FRAMES;
    return std::min(std::max(frames, 1), MAX_FRAMES);
}

world_tile site(u64 group, s64 i) {
    return tile_in_group(group, SITE_FIRST_COLUMN + i % SITE_COLUMNS, SITE_FIRST_ROW + i / SITE_COLUMNS);
}

player_id producer_of(s64 i) { return player_id{FIRST_PRODUCER + static_cast<u64>(i) % PRODUCERS}; }

// The consumer's production row for every committed event; the rest of the
// journal is not the economy's.
void consume_production(CommittedChangeJournal* journal) {
    for (const CommittedWorldChange& change : journal->changes) {
        if (change.kind == K::ECONOMIC_PRODUCTION) commit_server_economic_event(change);
    }
}

class EconomyProductionConcurrency : public test::PersistenceDbTest {
protected:
    void SetUp() override {
        PersistenceDbTest::SetUp();
        // The group world of the item tests, not the flush tests' stand-in.
        test::TestWorld::uninstall();
        reset_item_state_for_test();
        make_a_chunk_in_every_group();
        install_economy_persistence_port();
        reset_economy_persistence_retries_for_testing();
        economy_reset_runtime(false);
        test::load_compiled_economy_config();
        deinit_authoritative_players();
        for (u64 p = FIRST_PRODUCER; p < FIRST_PRODUCER + PRODUCERS; ++p) {
            const std::string n = std::to_string(p);
            raw->exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (" +
                      n + ", '', '', 'active')");
            raw->exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES (" +
                      n + ", 'producer" + n + "', '', '', '', '', " + n + ")");
            test::add_test_player(p);
        }
        world_clock() = WorldClockSettings{};
        world_clock().elapsed_game_seconds = test::noon_of(1);
        ASSERT_TRUE(db_load_economy_state(db));
        start_pipeline();
        committed_world_change_consumer() = &consume_production;
    }
    void TearDown() override {
        shutdown_chunk_groups();
        committed_world_change_consumer() = nullptr;
        if (db.pipeline_active) (void)db_async_shutdown(db);
        reset_economy_persistence_retries_for_testing();
        economy_persistence_port() = EconomyPersistencePort{};
        persistence_flush_hooks().queue_economy_retry = nullptr;
        persistence_flush_hooks().write_held_economy = nullptr;
        economy_reset_runtime(false);
        deinit_authoritative_players();
        world_clock() = WorldClockSettings{};
        release_item_state_after_test();
        PersistenceDbTest::TearDown();
    }

    // One frame's publish phase: the economy's retries, then the frame flush.
    void publish() {
        flush_economy_persistence_retries();
        db_flush_frame(db);
    }
    void settle() {
        for (s32 frame = 0; frame < SETTLE_FRAMES; ++frame) {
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
};

// The frame's sites of each group: a felled tree and a mined-out ore.
void produce_in_frame(int frame, s64 frames) {
    for (u64 group = 1; group <= CHUNK_GROUP_COUNT; ++group) {
        const s64 tree_site = static_cast<s64>(frame);
        const s64 ore_site = frames + static_cast<s64>(frame);
        Tree* tree = get_tree_from_pos(site(group, tree_site));
        ASSERT_NE(tree, nullptr);
        tree->health = 0;
        tree->economic_producer_id = producer_of(tree_site);
        schedule_block_step(tree);
        IronOre* ore = place_block<IronOre>(site(group, ore_site));
        ore->health = -5;
        ore->economic_producer_id = producer_of(ore_site);
        schedule_block_step(ore);
    }
}

// Between frames some lying stacks of each group are carried into the next
// group's chunk.
void carry_stacks_over_borders(std::mt19937_64& random) {
    for (ChunkGroup* group : world_tilemap().active_groups) {
        const u64 next = group->id.value % CHUNK_GROUP_COUNT + 1;
        for (int moved = 0; moved < STACKS_CARRIED_PER_GROUP && !group->world_item_slots.slots.empty(); ++moved) {
            const ItemSlot& slot = group->world_item_slots.slots[random() % group->world_item_slots.slots.size()];
            ASSERT_TRUE(move_item_between_owners(slot.stack_id, item_owner_chunk_group(group->id),
                                                 tile_in_group(next, 1 + static_cast<s64>(random() % 8), 1)));
        }
    }
    for (ChunkGroup* group : world_tilemap().active_groups) migrate_items_out(*group);
}

TEST_F(EconomyProductionConcurrency, EightGroupsProduceWhileDaysCloseAndEveryEventIsCountedOnce) {
    test::LogCapture console{test::LogCaptureScope::CONSOLE};
    const int frames = soak_frames();
    for (u64 group = 1; group <= CHUNK_GROUP_COUNT; ++group) {
        for (s64 i = 0; i < frames; ++i) place_block<Tree>(site(group, i));
    }
    init_tilemap(world_tilemap());
    std::mt19937_64 random(11);
    const f64 one_step = static_cast<f64>(CHUNK_GROUP_FIXED_STEP_SECONDS) * 1.000001;
    for (int frame = 0; frame < frames; ++frame) {
        produce_in_frame(frame, frames);
        run_chunk_groups(one_step, static_cast<u64>(frame));
        (void)commit_authoritative_world_changes();
        economy_advance_day(current_game_seconds());
        publish();
        carry_stacks_over_borders(random);
        ASSERT_EQ(item_links_fault(), "") << "frame " << frame;
        world_clock().elapsed_game_seconds += DAY_SECONDS / FRAMES_PER_DAY;
    }
    shutdown_chunk_groups();
    settle();

    // Every event accepted once, under its own id, and stored once.
    const EconomyRuntime& runtime = economy_runtime();
    const s64 produced = static_cast<s64>(CHUNK_GROUP_COUNT) * SITES_PER_FRAME * frames;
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
    ASSERT_EQ(number("SELECT count(*) FROM daily_economy"), last_open - 1);
    EXPECT_EQ(number("SELECT open_day FROM economy_state WHERE id = 1"), last_open);
    EXPECT_EQ(number("SELECT count(*) FROM daily_economy d WHERE d.event_count <> (SELECT count(*) FROM "
                     "economic_production_events e WHERE e.game_day = d.game_day)"),
              0)
        << "each stored day counts its stored events";
    EXPECT_EQ(number("SELECT count(*) FROM daily_player_wealth"), (last_open - 1) * static_cast<s64>(PRODUCERS));
    for (s64 day = 1; day < last_open; ++day) {
        const EconomyDailyRecord* record = economy_find_daily_record(day);
        ASSERT_NE(record, nullptr) << "day " << day;
        EXPECT_EQ(record->gdp.event_count, stamped[day]) << "day " << day;
        EXPECT_GT(record->gdp.event_count, 0) << "day " << day;
        EXPECT_EQ(number("SELECT event_count FROM daily_economy WHERE game_day = " + std::to_string(day)),
                  stamped[day])
            << "day " << day;
    }
    EXPECT_EQ(console.count("Dropped economic production event"), 0);
    EXPECT_EQ(console.count("[Error]"), 0);
}

}  // namespace
}  // namespace tamrik
