// Craft cycles: consumption and its undo, the output tile, outputs with their
// undo and single records, the give-back, the end of a cycle, the orders.
#include <gtest/gtest.h>

#include "workshop_test_support.h"
#include "game/entity/elf_work_call_sites.h"

namespace tamrik {
namespace {

using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

TEST_F(WorkshopTest, SixteenLogsFromTwoStacksOfTen) {
    // The bed recipe takes 16 logs. The first stack gives all 10 and is destroyed; the second
    // gives 6 and keeps 4.
    const item_id first = hold(&type::Log, 10);
    const item_id second = hold(&type::Log, 10);
    set_recipe(*find_recipe_for_output(&type::ItemBed));
    clear_journals();
    ASSERT_TRUE(is_recipe_satisfied(workshop));
    ASSERT_TRUE(consume_recipe_inputs(workshop));
    EXPECT_EQ(get_item_raw(first)->state, ITEM_STATE::DESTROYED);
    EXPECT_EQ(get_item_raw(second)->count, 4);
    EXPECT_EQ(get_item_raw(second)->state, ITEM_STATE::NONE);
    // The expected journal holds the destroyed stack, then the reduced stack, then the workshop
    // block, in that order.
    const std::vector<CommittedWorldChange> expected = {
        change_of(Kind::ITEM, Op::DESTROY, first.value, 2),
        change_of(Kind::ITEM, Op::UPDATE, second.value, 2),
        change_of(Kind::BLOCK, Op::UPDATE, workshop_id.value, 2),
    };
    EXPECT_EQ(group_changes(), expected);
}

TEST_F(WorkshopTest, AShortfallChangesNothing) {
    // Only a can be used, because the set-up marks b RESERVED; that gives 10 logs on offer.
    const item_id a = hold(&type::Log, 10);
    const item_id b = hold(&type::Log, 5);
    get_item(b)->state = ITEM_STATE::RESERVED;
    clear_journals();
    const struct {
        const char* name;
        Recipe recipe;
        bool satisfied;
    } cases[] = {
        {"fifteen of sixteen", recipe_of({{&type::Log, 16}}, {{&type::ItemBed, 1}}), false},
        // Each row alone is covered; together they are not: found while consuming.
        {"two rows of ten", recipe_of({{&type::Log, 10}, {&type::Log, 10}}, {{&type::ItemBed, 1}}), true},
        {"a missing kind", recipe_of({{&type::Log, 1}, {&type::Flour, 1}}, {{&type::ItemBed, 1}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_recipe(c.recipe);
        EXPECT_EQ(is_recipe_satisfied(workshop), c.satisfied);
        // Consuming is all or nothing: after a failure every count, state and revision is
        // unchanged and the journal is empty.
        EXPECT_FALSE(consume_recipe_inputs(workshop));
        EXPECT_EQ(get_item_raw(a)->count, 10);
        EXPECT_EQ(get_item_raw(a)->state, ITEM_STATE::NONE);
        EXPECT_EQ(get_item_raw(a)->revision, 1u);
        EXPECT_EQ(get_item_raw(b)->count, 5);
        EXPECT_EQ(get_item_raw(b)->state, ITEM_STATE::RESERVED);
        EXPECT_EQ(get_item_raw(b)->revision, 1u);
        EXPECT_TRUE(group_changes().empty());
    }
}

TEST_F(WorkshopTest, TheOutputTileIsTheFirstWalkableNeighbourInOrder) {
    // Neighbours are tried in the order east, west, south, north. Each case walls off the first
    // ones, so the next one in that order is expected.
    const world_tile east{9, 8}, west{7, 8}, south{8, 9}, north{8, 7};
    const struct {
        const char* name;
        std::vector<world_tile> blocked;
        std::optional<world_tile> expected;
    } cases[] = {
        {"all free", {}, east},
        {"east blocked", {east}, west},
        {"east and west blocked", {east, west}, south},
        {"only north free", {east, west, south}, north},
        {"all four blocked", {east, west, south, north}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<block_id> walls;
        for (const world_tile tile : c.blocked) walls.push_back(place_block<Wall>(tile)->id);
        EXPECT_EQ(find_workshop_output_tile(workshop), c.expected);
        // The walls are removed again, so each case starts with all four neighbours free.
        for (std::size_t i = 0; i < walls.size(); ++i) ASSERT_TRUE(remove_block_from_world(c.blocked[i], walls[i]));
    }
    EXPECT_EQ(find_workshop_output_tile(nullptr), std::nullopt);
}

TEST_F(WorkshopTest, OutputsAreRecordedOncePerStackWithTheirEvent) {
    const world_tile drop{9, 8};
    const struct {
        const char* name;
        bool existing;  // a stack of the owner's axes already lies there
        std::vector<RecipeItemRow> outputs;
        Op expected;
        s64 expected_count;
    } cases[] = {
        {"merge into a lying stack", true, {{&type::Axe, 1}}, Op::UPDATE, 3},
        {"two rows into one new stack", false, {{&type::Axe, 1}, {&type::Axe, 2}}, Op::CREATE, 3},
        {"two rows merged into a lying stack", true, {{&type::Axe, 1}, {&type::Axe, 2}}, Op::UPDATE, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs over a copy, because removing a stack changes the pool that is being walked.
        for (ItemStack& stack : std::vector<ItemStack>(group->item_pool.stacks)) {
            if (stack.item_type == &type::Axe) {
                ASSERT_TRUE(remove_item_from_owner(stack.id));
            }
        }
        item_id lying{};
        if (c.existing) {
            ItemStack stack = create_item_stack(&type::Axe, 2, item_id{}, WORKSHOP_TEST_OWNER);
            lying = attach_item_to_world(group, &stack, drop).id;
        }
        set_recipe(recipe_of({{&type::Log, 2}}, c.outputs));
        clear_journals();
        group->economic_events.events.clear();
        ASSERT_TRUE(create_workshop_outputs(workshop, drop));
        std::vector<CommittedWorldChange> items;
        for (const CommittedWorldChange& change : group_changes()) {
            if (change.kind == Kind::ITEM) items.push_back(change);
        }
        // Two rows still make only one item record, because each stack is recorded once.
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].operation, c.expected);
        if (c.existing) {
            EXPECT_EQ(items[0].id, lying.value);
        }
        EXPECT_EQ(get_item_raw(item_id{items[0].id})->count, c.expected_count);
        ASSERT_EQ(group->economic_events.events.size(), 1u);
        const EconomicProductionEvent& event = group->economic_events.events[0];
        EXPECT_EQ(event.kind, ECONOMIC_PRODUCTION_KIND::CRAFTING);
        EXPECT_EQ(event.producer_id, WORKSHOP_TEST_OWNER);
        EXPECT_EQ(event.source_id, workshop_id.value);
        // One input line for the single Log row, then one line per output row; the second case has
        // 1 + 2 = 3 lines.
        EXPECT_EQ(event.line_count, 1 + static_cast<s32>(c.outputs.size()));
        EXPECT_EQ(event.lines[0].direction, ECONOMIC_FLOW_DIRECTION::INPUT);
        EXPECT_EQ(event.lines[1].direction, ECONOMIC_FLOW_DIRECTION::OUTPUT);
        EXPECT_EQ(item_links_fault(), "");
    }
}

TEST_F(WorkshopTest, AFailedOutputRowUndoesTheRowsBeforeIt) {
    const world_tile drop{9, 8};
    ItemStack stack = create_item_stack(&type::Axe, 2, item_id{}, WORKSHOP_TEST_OWNER);
    const item_id lying = attach_item_to_world(group, &stack, drop).id;
    const s64 pooled = pooled_stack_count();
    test::LogCapture capture;
    // Rows 0 (Axe) and 1 (Bread) succeed before row 2 (Empty) is refused. The log names the row by
    // its zero-based index.
    set_recipe(recipe_of({{&type::Log, 2}}, {{&type::Axe, 1}, {&type::Bread, 4}, {&type::Empty, 1}}));
    clear_journals();
    EXPECT_FALSE(create_workshop_outputs(workshop, drop));
    EXPECT_TRUE(capture.has_line("workshop.outputs rejected invalid row workshop=" + std::to_string(workshop_id.value) +
                                 " row=2 item=Empty amount=1"));
    // The earlier rows are undone: the lying axes are back at 2 with revision 1, no pooled stack
    // is left over, and no journal record or economic event remains.
    EXPECT_EQ(get_item_raw(lying)->count, 2);
    EXPECT_EQ(get_item_raw(lying)->revision, 1u);
    EXPECT_EQ(pooled_stack_count(), pooled);
    EXPECT_TRUE(group_changes().empty());
    EXPECT_TRUE(group->economic_events.events.empty());
    EXPECT_EQ(item_links_fault(), "");
    // A recipe without outputs (a restored flag without its recipe) is refused too.
    set_recipe(Recipe{});
    EXPECT_FALSE(create_workshop_outputs(workshop, drop));
    workshop->has_active_recipe = false;
    EXPECT_FALSE(create_workshop_outputs(workshop, drop));
    EXPECT_TRUE(capture.has_line("workshop.outputs failed: no active recipe workshop=" + std::to_string(workshop_id.value)));
    EXPECT_FALSE(create_workshop_outputs(workshop, world_tile{5000, 5000}));
}

TEST_F(WorkshopTest, TheGiveBackRestoresTheConsumedInputs) {
    const item_id first = hold(&type::Log, 10);
    const item_id second = hold(&type::Log, 10);
    // This third stack belongs to player 9. It is not merged into, but the storage sum below
    // counts it.
    hold(&type::Log, 3, player_id{9});  // another player's logs are not merged into
    set_recipe(*find_recipe_for_output(&type::ItemBed));
    ASSERT_TRUE(consume_recipe_inputs(workshop));
    clear_journals();
    ASSERT_TRUE(give_back_recipe_inputs(workshop));
    // 16 logs come back. The first stack stays destroyed, so all 16 go onto the second: 4 + 16 =
    // 20. Adding player 9's 3 gives 23.
    EXPECT_EQ(sum_items_of_type_in_storage(&workshop->item_slots, &type::Log), 23);
    EXPECT_EQ(get_item_raw(second)->count, 20);
    EXPECT_EQ(get_item_raw(first)->state, ITEM_STATE::DESTROYED);
    const std::vector<CommittedWorldChange> expected = {change_of(Kind::ITEM, Op::UPDATE, second.value, 3)};
    EXPECT_EQ(group_changes(), expected);
    // With nothing to merge into, a new stack of the owner's is made.
    set_recipe(*find_recipe_for_output(&type::Bread));
    clear_journals();
    ASSERT_TRUE(give_back_recipe_inputs(workshop));
    EXPECT_EQ(sum_items_of_type_in_storage(&workshop->item_slots, &type::Flour), 2);
    ASSERT_EQ(group_changes().size(), 1u);
    EXPECT_EQ(group_changes()[0].operation, Op::CREATE);
    EXPECT_EQ(item_links_fault(), "");
}

TEST_F(WorkshopTest, TheEndOfACycleByOrderType) {
    const struct {
        const char* name;
        CRAFT_ORDER_TYPE type;
        s32 amount;
        bool finish;
        Op expected;
        s32 amount_after;  // when kept
    } cases[] = {
        {"many, last cycle", CRAFT_ORDER_TYPE::MANY, 1, true, Op::DESTROY, 0},
        {"many, cycles left", CRAFT_ORDER_TYPE::MANY, 3, true, Op::UPDATE, 2},
        {"infinite", CRAFT_ORDER_TYPE::INFINITE, 0, true, Op::UPDATE, 0},
        {"type none", CRAFT_ORDER_TYPE::NONE, 0, true, Op::DESTROY, 0},
        {"failed", CRAFT_ORDER_TYPE::MANY, 3, false, Op::UPDATE, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        workshop->orders.clear();
        const craftorder_id id = add_order(c.type, &type::Axe, c.amount).id;
        set_recipe(*find_recipe_for_output(&type::Axe));
        workshop->craft_progress = 0.5f;
        workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
        clear_journals();
        if (c.finish) {
            finish_craft_order_cycle(workshop, id);
        } else {
            fail_craft_order_cycle(workshop, id);
        }
        // Both ways of ending a cycle clear the recipe and progress. Only the failure path is
        // checked for a return to IDLE.
        EXPECT_FALSE(workshop->has_active_recipe);
        EXPECT_EQ(workshop->active_recipe.input_count, 0);
        EXPECT_EQ(workshop->craft_progress, 0.0f);
        if (!c.finish) {
            EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
        }
        const std::vector<CommittedWorldChange> changes = group_changes();
        // Two records in order: first the craft order, scoped to the workshop's id, then the
        // workshop block.
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[0].kind, Kind::CRAFT_ORDER);
        EXPECT_EQ(changes[0].operation, c.expected);
        EXPECT_EQ(changes[0].id, id.value);
        EXPECT_EQ(changes[0].scope_id, workshop_id.value);
        EXPECT_EQ(changes[1].kind, Kind::BLOCK);
        CraftOrder* order = find_craft_order(workshop, id);
        EXPECT_EQ(order == nullptr, c.expected == Op::DESTROY);
        if (order != nullptr) {
            // An order that is kept goes back to state NONE, so it must be picked up again before
            // the next cycle.
            EXPECT_EQ(order->state, CRAFT_ORDER_STATE::NONE);
            EXPECT_EQ(order->amount, c.amount_after);
        }
    }
}

TEST_F(WorkshopTest, AGoneOrderLeavesTheWorkshopAsItIs) {
    add_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 2);
    set_recipe(*find_recipe_for_output(&type::Axe));
    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
    clear_journals();
    // Neither call finds order 999, so the workshop keeps its state and recipe and nothing is
    // journaled.
    fail_craft_order_cycle(workshop, craftorder_id{999});
    finish_craft_order_cycle(workshop, craftorder_id{999});
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_TRUE(workshop->has_active_recipe);
    EXPECT_TRUE(group_changes().empty());
}

TEST_F(WorkshopTest, TheElfSeamFailsTheCycle) {
    // The call sites are global. They are saved and restored so that later tests see the previous
    // hooks.
    const ElfWorkCallSites saved = elf_work_call_sites();
    install_workshop_elf_work_call_sites();
    const craftorder_id id = add_order(CRAFT_ORDER_TYPE::INFINITE, &type::Axe, 0).id;
    set_recipe(*find_recipe_for_output(&type::Axe));
    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
    // Going through the installed seam gives the same result as calling fail_craft_order_cycle
    // directly.
    elf_work_call_sites().fail_craft_order_cycle(workshop, id);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_EQ(find_craft_order(workshop, id)->state, CRAFT_ORDER_STATE::NONE);
    elf_work_call_sites() = saved;
}

TEST_F(WorkshopTest, RemovingAnOrderMovesTheLastIntoItsPlace) {
    const craftorder_id a = add_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 1).id;
    const craftorder_id b = add_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 2).id;
    const craftorder_id c = add_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 3).id;
    // The order is removed by moving the last one into its slot: removing a at index 0 moves c
    // there and leaves b at index 1.
    EXPECT_TRUE(remove_craft_order(workshop, a));
    ASSERT_EQ(workshop->orders.size(), 2u);
    EXPECT_EQ(workshop->orders[0].id, c);
    EXPECT_EQ(workshop->orders[1].id, b);
    // An id that is already gone, or a null workshop, gives false.
    EXPECT_FALSE(remove_craft_order(workshop, a));
    EXPECT_FALSE(remove_craft_order(nullptr, b));
}

TEST_F(WorkshopTest, PlacementTeardownAndTheUndoOfAPlacement) {
    EXPECT_EQ(workshop->type, WORKSHOP_TYPE::WOODWORK);
    EXPECT_EQ(workshop->owner_id, WORKSHOP_TEST_OWNER);
    const BlockSpawnResult mill = spawn_workshop(WORKSHOP_TEST_OWNER, world_tile{3, 3}, WORKSHOP_TYPE::MILL);
    ASSERT_TRUE(mill.ok);
    Workshop* m = get_workshop_globally_raw(mill.id);
    EXPECT_EQ(m->type, WORKSHOP_TYPE::MILL);
    // A spawned workshop starts in NONE and needs the MILL's log cost; only the test set-up moves
    // its own workshop to IDLE.
    EXPECT_EQ(m->workshopstate, WORKSHOP_STATE::NONE);
    EXPECT_EQ(m->needed_materials[0].amount, WORKSHOP_MILL_BUILD_COST_LOGS);
    EXPECT_EQ(spawn_workshop(WORKSHOP_TEST_OWNER, world_tile{5000, 5000}, WORKSHOP_TYPE::MILL).error,
              BlockSpawnError::MISSING_CHUNK);
    EXPECT_TRUE(remove_workshop_from_world(world_tile{3, 3}, mill.id));
    EXPECT_EQ(get_workshop_globally_raw(mill.id), nullptr);
    // A second removal of the same id finds nothing.
    EXPECT_FALSE(remove_workshop_from_world(world_tile{3, 3}, mill.id));

    hold(&type::Log, 4);
    hold(&type::Flour, 2);
    add_order(CRAFT_ORDER_TYPE::INFINITE, &type::Axe, 0);
    set_recipe(*find_recipe_for_output(&type::Axe));
    // A workshop that still holds stacks, orders and a recipe cannot be removed: the removal
    // raises an assertion, which assertion_text captures.
    const std::string populated = assertion_text([&] { remove_workshop_from_world(workshop->pos, workshop_id); });
    EXPECT_NE(populated.find("cannot rollback populated Workshop id=" + std::to_string(workshop_id.value)),
              std::string::npos)
        << populated;
    // Deinit empties the slots, orders and recipe and sets the state to NONE, which leaves no
    // pooled stack behind.
    deinit_workshop_authoritative_runtime(workshop);
    EXPECT_TRUE(workshop->item_slots.slots.empty());
    EXPECT_TRUE(workshop->orders.empty());
    EXPECT_FALSE(workshop->has_active_recipe);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::NONE);
    EXPECT_EQ(pooled_stack_count(), 0);
    EXPECT_EQ(item_links_fault(), "");
}

}  // namespace
}  // namespace tamrik
