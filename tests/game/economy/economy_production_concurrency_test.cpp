// Production recorded by the real group threads of all eight groups (felled
// trees and mined-out ore) while their yields cross group borders between
// frames, taken over each frame by the consumer's production row, and game
// days closing as the clock runs: every event is accepted once under a
// unique id, and each closed day counts exactly the events stamped in it.
// Run under TSan as well; TAMRIK_ECONOMY_SOAK_FRAMES lengthens the run (up
// to the sites the chunks have room for).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "game/block/block_steps.h"
#include "game/world_clock.h"
#include "tests/game/economy/economy_test_support.h"
#include "tests/game/item/item_test_support.h"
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

class EconomyProductionConcurrency : public ItemTest {
protected:
    void SetUp() override {
        ItemTest::SetUp();
        make_a_chunk_in_every_group();
        test::start_test_economy();
        for (u64 p = 0; p < PRODUCERS; ++p) test::add_test_player(FIRST_PRODUCER + p);
        world_clock() = WorldClockSettings{};
        world_clock().elapsed_game_seconds = test::noon_of(1);
        committed_world_change_consumer() = &consume_production;
    }
    void TearDown() override {
        shutdown_chunk_groups();
        committed_world_change_consumer() = nullptr;
        world_clock() = WorldClockSettings{};
        test::stop_test_economy();
        ItemTest::TearDown();
    }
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
        carry_stacks_over_borders(random);
        ASSERT_EQ(item_links_fault(), "") << "frame " << frame;
        world_clock().elapsed_game_seconds += DAY_SECONDS / FRAMES_PER_DAY;
    }
    shutdown_chunk_groups();

    // Every event accepted once, under its own id, and handed to the port once.
    const EconomyRuntime& runtime = economy_runtime();
    const s64 produced = static_cast<s64>(CHUNK_GROUP_COUNT) * SITES_PER_FRAME * frames;
    EXPECT_EQ(static_cast<s64>(runtime.events.size()), produced);
    const std::vector<economic_event_id>& written = test::recorded_economy_writes().events;
    EXPECT_EQ(static_cast<s64>(written.size()), produced);
    std::set<u64> ids;
    for (economic_event_id id : written) EXPECT_TRUE(ids.insert(id.value).second) << "event " << id.value;
    for (const ChunkGroup& group : world_tilemap().groups) EXPECT_TRUE(group.economic_events.events.empty());

    // Each closed day counts exactly the events stamped in it; every day
    // that ended was closed once, in order.
    std::map<s64, s64> stamped;
    for (const auto& [id, event] : runtime.events) stamped[economy_day_from_created(event.game_created)] += 1;
    const s64 last_open = economy_day_from_created(current_game_seconds());
    const auto& days = test::recorded_economy_writes().days;
    ASSERT_EQ(static_cast<s64>(days.size()), last_open - 1);
    for (size_t i = 0; i < days.size(); ++i) {
        const s64 day = static_cast<s64>(i) + 1;
        EXPECT_EQ(days[i], std::make_pair(day, day + 1));
        const EconomyDailyRecord* record = economy_find_daily_record(day);
        ASSERT_NE(record, nullptr) << "day " << day;
        EXPECT_EQ(record->gdp.event_count, stamped[day]) << "day " << day;
        EXPECT_GT(record->gdp.event_count, 0) << "day " << day;
    }
    EXPECT_EQ(console.count("Dropped economic production event"), 0);
}

}  // namespace
}  // namespace tamrik
