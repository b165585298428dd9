// Shared set-up of the workshop tests: the item tests' blank world, one READY
// chunk (0, 0) in a group, the default recipes in memory, a WOODWORK workshop
// of player 7 at (8, 8), and helpers that put stacks into it.
#pragma once

#include "../item/item_test_support.h"
#include "../../support/log_capture.h"
#include "game/workshop/recipes.h"
#include "game/workshop/workshop_json.h"
#include "game/workshop/workshops.h"

namespace tamrik {

// The owner used for the placed workshop and, by default, for every stack that hold creates.
inline constexpr player_id WORKSHOP_TEST_OWNER{7};

class WorkshopTest : public ItemTest {
protected:
    // The group that holds chunk (0, 0), created in SetUp; its journal is the one that
    // group_changes reads.
    ChunkGroup* group = nullptr;
    // Found by id after placement, so it points into the world's workshop storage rather than at a
    // copy.
    Workshop* workshop = nullptr;
    block_id workshop_id{};

    void SetUp() override {
        ItemTest::SetUp();
        // Order ids start over in every test, whatever ran before.
        object_id_counters().craft_order.store(OBJECT_FIRST_ID);
        // Clearing first means the recipe table holds exactly the default file's recipes, which
        // find_recipe_for_output relies on in the tests.
        clear_recipes();
        for (const RecipeDefinition& d : make_default_recipe_file().recipes) add_recipe_definition(d);
        group = make_grouped_chunk(chunk_key{0, 0});
        const BlockSpawnResult placed = spawn_workshop(WORKSHOP_TEST_OWNER, world_tile{8, 8}, WORKSHOP_TYPE::WOODWORK);
        ASSERT_TRUE(placed.ok);
        workshop_id = placed.id;
        workshop = get_workshop_globally_raw(placed.id);
        // A freshly spawned workshop has state NONE, as the placement test shows; the tests expect
        // to start from IDLE.
        workshop->workshopstate = WORKSHOP_STATE::IDLE;
    }
    void TearDown() override {
        clear_recipes();
        ItemTest::TearDown();
    }

    // Creates a stack for the owner and attaches it to the workshop's item storage at the
    // workshop's tile. The call uses EXPECT, not ASSERT, so the id is returned even when the
    // attach fails.
    item_id hold(Type type, s64 count, player_id owner = WORKSHOP_TEST_OWNER) {
        ItemStack stack = create_item_stack(type, count, item_id{}, owner);
        const ItemSpawnResult result =
            attach_item_stack_mutation(&stack, item_owner_workshop(workshop->id), workshop->pos, 0, true);
        EXPECT_TRUE(result.ok);
        return result.id;
    }

    // Copies the recipe and restarts progress at 0, but leaves workshopstate as it is; tests set
    // the state themselves.
    void set_recipe(const Recipe& recipe) {
        workshop->active_recipe = recipe;
        workshop->has_active_recipe = true;
        workshop->craft_progress = 0.0f;
    }

    // Rows are appended by raising input_count and output_count. The primary output is the first
    // output row's item, or null when there are no outputs. The workshop type is always WOODWORK.
    static Recipe recipe_of(std::vector<RecipeItemRow> inputs, std::vector<RecipeItemRow> outputs) {
        Recipe recipe{};
        for (const RecipeItemRow& row : inputs) recipe.inputs[static_cast<std::size_t>(recipe.input_count++)] = row;
        for (const RecipeItemRow& row : outputs) recipe.outputs[static_cast<std::size_t>(recipe.output_count++)] = row;
        recipe.primary_output = outputs.empty() ? nullptr : outputs.front().item_type;
        recipe.workshop_type = WORKSHOP_TYPE::WOODWORK;
        return recipe;
    }

    // The id comes from the global order counter, so successive calls give rising ids. The
    // returned reference is to an element of the orders vector, so callers read it before they add
    // another order.
    CraftOrder& add_order(CRAFT_ORDER_TYPE type, Type item, s32 amount) {
        CraftOrder order;
        order.id = next_craft_order_id();
        order.type = type;
        order.item_type = item;
        order.amount = amount;
        order.state = CRAFT_ORDER_STATE::INPROGRESS;
        workshop->orders.push_back(order);
        return workshop->orders.back();
    }

    // Empties the journal of every group and the global journal, so that later checks see only the
    // changes made by the step under test.
    void clear_journals() {
        for (ChunkGroup& g : world_tilemap().groups) clear_committed_change_journal(&g.committed_changes);
        clear_committed_change_journal(global_committed_changes());
    }
    std::vector<CommittedWorldChange> group_changes() const { return group->committed_changes.changes; }
};

}  // namespace tamrik
