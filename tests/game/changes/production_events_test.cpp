// Production events: building lines, recording into a group with its journal
// entry, ids given and allocated, the game-time stamp and removal.
#include <gtest/gtest.h>

#include <vector>

#include "committed_change_test_support.h"

namespace tamrik {
namespace {

using K = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

// A fractional clock value makes the exact stamp comparison meaningful.
constexpr f64 TEST_GAME_SECONDS = 123456.5;

// A fully recordable harvest event with source 77 and one Log OUTPUT line; passing producer 0
// makes one that recording refuses.
EconomicProductionEvent harvest_event(u64 producer, s64 logs = 3) {
    EconomicProductionEvent event;
    event.producer_id = player_id{producer};
    event.location = world_tile{4, 5};
    event.kind = ECONOMIC_PRODUCTION_KIND::HARVEST;
    event.source_id = 77;
    EXPECT_TRUE(economy_add_production_line(&event, &type::Log, logs, ECONOMIC_FLOW_DIRECTION::OUTPUT));
    return event;
}

TEST(EconomicProductionLines, AddRefusesBadLinesAndAFullEvent) {
    EconomicProductionEvent event;
    // A default event's game_created is -1, a negative value, which recording replaces with the
    // clock.
    EXPECT_EQ(event.game_created, -1.0);
    struct Case {
        const char* name;
        Type item_type;
        s64 quantity;
        bool added;
    };
    // All rows add to the same event; only the last succeeds, so the wheat line must land in slot
    // 0.
    const Case cases[] = {
        {"no class", nullptr, 1, false},
        {"Empty class", &type::Empty, 1, false},
        {"quantity 0", &type::Flour, 0, false},
        {"negative quantity", &type::Flour, -2, false},
        {"good input", &type::ItemWheat, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const s32 before = event.line_count;
        EXPECT_EQ(economy_add_production_line(&event, c.item_type, c.quantity, ECONOMIC_FLOW_DIRECTION::INPUT), c.added);
        // line_count grows by one only on success; refused lines leave it as it was.
        EXPECT_EQ(event.line_count, before + (c.added ? 1 : 0));
    }
    EXPECT_EQ(event.lines[0].item_type, &type::ItemWheat);
    EXPECT_EQ(event.lines[0].quantity, 5);
    EXPECT_EQ(event.lines[0].direction, ECONOMIC_FLOW_DIRECTION::INPUT);
    EXPECT_FALSE(economy_add_production_line(nullptr, &type::Flour, 1, ECONOMIC_FLOW_DIRECTION::OUTPUT));

    // Filling to ECONOMIC_PRODUCTION_EVENT_MAX_LINES and then adding one more checks that a full
    // event refuses and keeps its count.
    while (event.line_count < ECONOMIC_PRODUCTION_EVENT_MAX_LINES) {
        ASSERT_TRUE(economy_add_production_line(&event, &type::Flour, 3, ECONOMIC_FLOW_DIRECTION::OUTPUT));
    }
    EXPECT_FALSE(economy_add_production_line(&event, &type::Flour, 3, ECONOMIC_FLOW_DIRECTION::OUTPUT));
    EXPECT_EQ(event.line_count, ECONOMIC_PRODUCTION_EVENT_MAX_LINES);
    // A negative line_count is refused as well rather than used as an index.
    event.line_count = -1;
    EXPECT_FALSE(economy_add_production_line(&event, &type::Flour, 3, ECONOMIC_FLOW_DIRECTION::OUTPUT));
}

using ProductionEventTest = CommittedChangeTest;

TEST_F(ProductionEventTest, RecordingStoresACopyAndNotesItInTheGroupsJournal) {
    make_a_chunk_in_every_group();
    world_clock().elapsed_game_seconds = TEST_GAME_SECONDS;
    ChunkGroup& group = group_slot(4);

    // The event passes by value and the group keeps its own copy, with the allocated id and the
    // clock time filled in.
    const economic_event_id id = record_economic_production_event(&group, harvest_event(9));

    // No id was given, so the first allocated id is used.
    EXPECT_EQ(id.value, ECONOMIC_EVENT_FIRST_ID);
    ASSERT_EQ(group.economic_events.events.size(), 1u);
    const EconomicProductionEvent& stored = group.economic_events.events[0];
    EXPECT_EQ(stored.id, id);
    EXPECT_EQ(stored.producer_id, player_id{9});
    EXPECT_EQ(stored.game_created, TEST_GAME_SECONDS);
    EXPECT_EQ(stored.source_id, 77u);
    EXPECT_EQ(stored.line_count, 1);
    EXPECT_EQ(stored.lines[0].quantity, 3);
    // Recording adds an ECONOMIC_PRODUCTION CREATE entry with revision 1, scoped to the group's
    // id.
    EXPECT_EQ(group.committed_changes.changes,
              std::vector{change_of(K::ECONOMIC_PRODUCTION, Op::CREATE, id.value, 1, group.id.value)});
    EXPECT_EQ(commit_authoritative_world_changes(), 1);
}

// Three refusals each return id 0: a null group, producer 0, and an event with no lines.
TEST_F(ProductionEventTest, EventsThatCannotBeRecordedReturnZeroAndStoreNothing) {
    make_a_chunk_in_every_group();
    EconomicProductionEvent without_producer = harvest_event(0);
    EconomicProductionEvent without_lines;
    without_lines.producer_id = player_id{9};

    EXPECT_EQ(record_economic_production_event(nullptr, harvest_event(9)).value, 0u);
    EXPECT_EQ(record_economic_production_event(&group_slot(1), without_producer).value, 0u);
    EXPECT_EQ(record_economic_production_event(&group_slot(1), without_lines).value, 0u);

    EXPECT_TRUE(group_slot(1).economic_events.events.empty());
    EXPECT_EQ(commit_authoritative_world_changes(), 0);
    // The next allocation still gives the first id, showing that refused events spent none.
    EXPECT_EQ(economy_allocate_event_id().value, ECONOMIC_EVENT_FIRST_ID);  // no id was spent
}

// A given id is kept and the counter moves past it: after 500 the next allocated id is 501.
TEST_F(ProductionEventTest, GivenIdIsKeptAndLaterIdsAreAboveIt) {
    make_a_chunk_in_every_group();
    EconomicProductionEvent event = harvest_event(9);
    event.id = economic_event_id{500};
    EXPECT_EQ(record_economic_production_event(&group_slot(2), event).value, 500u);
    EXPECT_EQ(record_economic_production_event(&group_slot(2), harvest_event(9)).value, 501u);

    // A lower given id never lowers the counter.
    event.id = economic_event_id{20};
    // A lower given id of 20 is stored as given, but the next allocation is still 502.
    EXPECT_EQ(record_economic_production_event(&group_slot(2), event).value, 20u);
    EXPECT_EQ(economy_allocate_event_id().value, 502u);
}

TEST_F(ProductionEventTest, OnlyANegativeGameTimeIsReplacedByTheClock) {
    make_a_chunk_in_every_group();
    world_clock().elapsed_game_seconds = TEST_GAME_SECONDS;
    struct Case {
        f64 given;
        f64 stored;
    };
    for (const Case c : {Case{-1.0, TEST_GAME_SECONDS}, Case{-0.25, TEST_GAME_SECONDS}, Case{0.0, 0.0}, Case{42.0, 42.0}}) {
        EconomicProductionEvent event = harvest_event(9);
        event.game_created = c.given;
        const economic_event_id id = record_economic_production_event(&group_slot(1), event);
        ASSERT_NE(id.value, 0u);
        EXPECT_EQ(group_slot(1).economic_events.events.back().game_created, c.stored) << c.given;
    }
}

// Removal by id keeps the remaining events in order; a second removal, a null group or the wrong
// group each return false.
TEST_F(ProductionEventTest, RemovalTakesTheEventAndKeepsTheOrderOfTheRest) {
    make_a_chunk_in_every_group();
    ChunkGroup* group = &group_slot(6);
    const economic_event_id first = record_economic_production_event(group, harvest_event(1));
    const economic_event_id second = record_economic_production_event(group, harvest_event(2));
    const economic_event_id third = record_economic_production_event(group, harvest_event(3));

    EXPECT_TRUE(economy_remove_group_event(group, second));
    EXPECT_FALSE(economy_remove_group_event(group, second));
    EXPECT_FALSE(economy_remove_group_event(nullptr, first));
    // Events are looked up per group, so group 5 cannot remove group 6's event.
    EXPECT_FALSE(economy_remove_group_event(&group_slot(5), first));

    ASSERT_EQ(group->economic_events.events.size(), 2u);
    EXPECT_EQ(group->economic_events.events[0].id, first);
    EXPECT_EQ(group->economic_events.events[1].id, third);
}

// A reset returns the counter to the first id, even after allocating and remembering id 900.
TEST_F(ProductionEventTest, CounterResetsToTheFirstId) {
    (void)economy_allocate_event_id();
    economy_remember_event_id(economic_event_id{900});
    reset_economy_event_id_counter();
    EXPECT_EQ(economy_allocate_event_id().value, ECONOMIC_EVENT_FIRST_ID);
}

}  // namespace
}  // namespace tamrik
