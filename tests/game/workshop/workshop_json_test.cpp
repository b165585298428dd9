// The workshop's stored data: the written text, applying it back, the
// craft-order counter, dropped rows and texts that do not read.
#include <gtest/gtest.h>

#include "workshop_test_support.h"
#include "generated/object_rows.h"

namespace tamrik {
namespace {

class WorkshopJsonTest : public WorkshopTest {
protected:
    // The base set-up runs first, so the workshop and the recipes exist before the workshop
    // specialization handlers are installed; TearDown resets those handlers to an empty
    // CustomSpecializationJson.
    void SetUp() override {
        WorkshopTest::SetUp();
        install_workshop_specialization_json();
    }
    // Kept unreadable text is held per block id and would carry into the next test, so it is
    // dropped first. The steps run in the reverse order of SetUp.
    void TearDown() override {
        forget_unreadable_workshop_data(workshop_id);
        workshop_specialization_json() = CustomSpecializationJson{};
        WorkshopTest::TearDown();
    }
    // A default Workshop that is not placed in the world. It has type NONE and no orders, which
    // the unreadable-text test checks it still has after a refused read.
    static Workshop fresh() { return Workshop{}; }
};

// The exact text written for the set-up's WOODWORK workshop once it is forced IDLE. Fields come in
// a fixed order, one per line, indented with tabs. Comparisons are byte for byte, so any change to
// spacing, key order or number form fails the test.
constexpr const char* IDLE_TEXT =
    "{\n\t\"type\": \"WOODWORK\",\n\t\"workshopstate\": \"IDLE\",\n\t\"orders\": [],\n\t\"active_recipe\": \"\",\n"
    "\t\"has_active_recipe\": false,\n\t\"craft_progress\": 0\n}";

// One INFINITE order with id 1. Progress 0.5 is written as 0.5, while IDLE_TEXT shows zero written
// as 0. Only the recipe's name, "Bread", is stored, not its rows.
constexpr const char* BREAD_TEXT =
    "{\n\t\"type\": \"BAKERY\",\n\t\"workshopstate\": \"CRAFTING\",\n\t\"orders\": [\n\t\t{\n\t\t\t\"id\": 1,\n"
    "\t\t\t\"state\": \"INPROGRESS\",\n\t\t\t\"order_type\": \"INFINITE\",\n\t\t\t\"item_type\": \"Bread\",\n"
    "\t\t\t\"amount\": 0\n\t\t}\n\t],\n\t\"active_recipe\": \"Bread\",\n\t\"has_active_recipe\": true,\n"
    "\t\"craft_progress\": 0.5\n}";

TEST_F(WorkshopJsonTest, TheTwoExamplesByteForByte) {
    EXPECT_EQ(workshop_specialization_to_json(workshop), IDLE_TEXT);
    // Through the generated block writer too.
    EXPECT_EQ(block_specialization_to_json(workshop), IDLE_TEXT);

    workshop->type = WORKSHOP_TYPE::BAKERY;
    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
    // Dereferenced without a check: the default recipe file loaded in the set-up must contain a
    // Bread recipe.
    set_recipe(*find_recipe_for_output(&type::Bread));
    workshop->craft_progress = 0.5f;
    CraftOrder& order = add_order(CRAFT_ORDER_TYPE::INFINITE, &type::Bread, 0);
    // The set-up resets the order counter, so the first order of the test gets id 1, the id that
    // BREAD_TEXT carries.
    ASSERT_EQ(order.id.value, 1u);
    EXPECT_EQ(workshop_specialization_to_json(workshop), BREAD_TEXT);
}

TEST_F(WorkshopJsonTest, ApplyingRestoresStateRecipeAndOrders) {
    Workshop restored = fresh();
    restored.id = block_id{77};
    ASSERT_TRUE(block_specialization_from_json(&restored, BREAD_TEXT));
    EXPECT_EQ(restored.type, WORKSHOP_TYPE::BAKERY);
    EXPECT_EQ(restored.workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_TRUE(restored.has_active_recipe);
    EXPECT_EQ(restored.craft_progress, 0.5f);
    // The recipe is looked up again by its stored name, so the rows come from the recipe table:
    // Bread as output and Flour as first input.
    EXPECT_EQ(restored.active_recipe.primary_output, &type::Bread);
    EXPECT_EQ(restored.active_recipe.inputs[0].item_type, &type::Flour);
    ASSERT_EQ(restored.orders.size(), 1u);
    const CraftOrder& order = restored.orders[0];
    EXPECT_EQ(order.id.value, 1u);
    EXPECT_EQ(order.state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_EQ(order.type, CRAFT_ORDER_TYPE::INFINITE);
    EXPECT_EQ(order.item_type, &type::Bread);
    // Revision 1 and the CraftOrder object type are not in the text; reading fills them in.
    EXPECT_EQ(order.revision, 1u);
    EXPECT_EQ(order.object_type, &type::CraftOrder);
    // Reading the text back and writing it again gives the same bytes.
    EXPECT_EQ(workshop_specialization_to_json(&restored), BREAD_TEXT);
    // Empty text: nothing changes.
    EXPECT_TRUE(workshop_apply_specialization_from_json(&restored, ""));
    EXPECT_EQ(restored.orders.size(), 1u);
}

TEST_F(WorkshopJsonTest, RestoredOrdersRaiseTheCounterAndUnknownItemsAreDropped) {
    const struct {
        u64 counter;
        u64 stored;
        u64 expected;
    } cases[] = {{7, 41, 42}, {7, 3, 7}, {7, 7, 8}};
    for (const auto& c : cases) {
        object_id_counters().craft_order.store(c.counter);
        Workshop restored = fresh();
        const std::string text = "{\"orders\": [{\"id\": " + std::to_string(c.stored) +
                                 ", \"state\": \"NONE\", \"order_type\": \"MANY\", \"item_type\": \"Axe\", \"amount\": 2}, "
                                 "{\"id\": 500, \"item_type\": \"Wall\", \"amount\": 1}]}";
        ASSERT_TRUE(workshop_apply_specialization_from_json(&restored, text));
        ASSERT_EQ(restored.orders.size(), 1u);
        EXPECT_EQ(restored.orders[0].amount, 2);
        EXPECT_EQ(object_id_counters().craft_order.load(), c.expected) << c.stored;
        // The next id handed out equals the raised counter value, so a new order cannot reuse a
        // restored id.
        EXPECT_EQ(next_craft_order_id().value, c.expected);
    }
}

TEST_F(WorkshopJsonTest, AnActiveRecipeWithoutARecipeComesBackIdle) {
    // With no recipes loaded, the stored name "Bread" resolves to nothing. The flag is cleared,
    // the state falls back to IDLE, progress goes to 0 and the recipe stays empty, while the
    // orders are still restored.
    clear_recipes();
    Workshop restored = fresh();
    ASSERT_TRUE(workshop_apply_specialization_from_json(&restored, BREAD_TEXT));
    EXPECT_FALSE(restored.has_active_recipe);
    EXPECT_EQ(restored.workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_EQ(restored.craft_progress, 0.0f);
    EXPECT_EQ(restored.active_recipe.output_count, 0);
    EXPECT_EQ(restored.orders.size(), 1u);
}

TEST_F(WorkshopJsonTest, UnreadableTextChangesNothingAndIsWrittenBackAsStored) {
    // Each text fails in a different way: bad syntax, an unknown type name, a negative id, a
    // number where a bool belongs, an object where the orders array belongs, and an array at the
    // top level.
    const std::string cases[] = {
        "{not json",
        "{\"type\": \"FORGE\"}",
        "{\"orders\": [{\"id\": -1}]}",
        "{\"has_active_recipe\": 1}",
        "{\"orders\": {}}",
        "[]",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        Workshop restored = fresh();
        restored.id = workshop_id;
        test::LogCapture capture;
        EXPECT_FALSE(block_specialization_from_json(&restored, text));
        EXPECT_TRUE(capture.has_line("workshop.data unreadable block=" + std::to_string(workshop_id.value) +
                                     ": the stored text is kept as it is"));
        EXPECT_EQ(restored.type, WORKSHOP_TYPE::NONE);
        EXPECT_TRUE(restored.orders.empty());
        // While the workshop is still a default one, the writer returns the kept text unchanged.
        EXPECT_EQ(block_specialization_to_json(&restored), text);
        // Once the workshop holds something of its own, its own form is written.
        restored.type = WORKSHOP_TYPE::MILL;
        EXPECT_NE(block_specialization_to_json(&restored), text);
        // Needed in each round, or the next case would find the previous case's kept text under
        // the same block id.
        forget_unreadable_workshop_data(workshop_id);
    }
    // A readable text after an unreadable one replaces what was kept.
    Workshop restored = fresh();
    restored.id = workshop_id;
    EXPECT_FALSE(workshop_apply_specialization_from_json(&restored, "{x"));
    // "{}" reads without error and drops the kept "{x". The writer then produces the workshop's
    // own form again.
    EXPECT_TRUE(workshop_apply_specialization_from_json(&restored, "{}"));
    EXPECT_EQ(workshop_specialization_to_json(&restored).front(), '{');
    EXPECT_NE(workshop_specialization_to_json(&restored), "{x");
}

}  // namespace
}  // namespace tamrik
