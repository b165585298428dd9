// The class-level tool queries, with the default item files and with edited
// ones: they read the item class defaults, so the files decide.

#include "tests/game/object/cdo_test_support.h"

#include <limits>

#include "game/item/tools.h"

namespace tamrik {
namespace {

using namespace cdo_testing;

// The expected default file of a class with one piece of text replaced.
std::string edited(std::string_view class_name, std::string_view from, std::string_view to) {
    // Looks up only the first occurrence of `from`. A missing piece records a test failure but
    // still returns the unedited file, so the test goes on and its later checks show what the edit
    // was meant to change.
    std::string text = expected_file(class_name);
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

using CdoToolQueriesTest = CdoFixture;

// A capability qualifies when its power is at least the asked minimum. The axe's single entry has
// power 1, so it is found for minimums 0, 1 and -5 but not for 2. Whenever nothing qualifies, the
// rate falls back to 1.0.
TEST_F(CdoToolQueriesTest, DefaultFilesMakeAxeAndPickaxeTheOnlyTools) {
    register_item_cdos();

    // `found` says whether any capability should qualify. `rate` is the multiplier the second
    // query must give for the same arguments.
    struct Case {
        Type item;
        TOOL_ACTION action;
        s32 minimum_power;
        bool found;
        f32 rate;
    };
    const Case cases[] = {
        {&type::Axe, TOOL_ACTION::WOODCUTTING, 0, true, 2.0f},
        {&type::Axe, TOOL_ACTION::WOODCUTTING, 1, true, 2.0f},
        {&type::Axe, TOOL_ACTION::WOODCUTTING, -5, true, 2.0f},
        {&type::Axe, TOOL_ACTION::WOODCUTTING, 2, false, 1.0f},
        {&type::Axe, TOOL_ACTION::MINING, 0, false, 1.0f},
        {&type::Axe, TOOL_ACTION::NONE, 0, false, 1.0f},
        {&type::Pickaxe, TOOL_ACTION::MINING, 1, true, 2.0f},
        {&type::Pickaxe, TOOL_ACTION::MINING, 2, false, 1.0f},
        {&type::Pickaxe, TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
        {&type::Log, TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
        {&type::Gold, TOOL_ACTION::MINING, 0, false, 1.0f},
        {&type::Cow, TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
        {&type::Empty, TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
        {nullptr, TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
    };
    for (const Case& c : cases) {
        // Each failure is tagged with its case, since the loop reports them all under one test.
        SCOPED_TRACE(testing::Message() << (c.item ? c.item->name : "null") << " action "
                                        << static_cast<int>(c.action) << " power " << c.minimum_power);
        const ToolCapability* capability = item_tool_capability(c.item, c.action, c.minimum_power);
        EXPECT_EQ(capability != nullptr, c.found);
        if (capability != nullptr) {
            // The query hands back a pointer into the class default itself, not a copy. The match
            // is always the first entry, which has power 1.
            EXPECT_EQ(capability, &item_cdo(c.item)->tool.capabilities[0]);
            EXPECT_EQ(capability->power, 1);
        }
        // The rate query is run on the same triple, so it must agree with the lookup: 2.0 when a
        // capability was found, 1.0 when none was.
        EXPECT_EQ(tool_work_rate_multiplier(c.item, c.action, c.minimum_power), c.rate);
    }

    // Ordinary resources, food and building items all answer false.
    for (Type item : {&type::Berry, &type::Gold, &type::ItemBed, &type::ItemWheat, &type::Log, &type::IronOreItem,
                      &type::RawMeat, &type::Bread, &type::Flour}) {
        EXPECT_FALSE(item_is_tool(item)) << item->name;
    }
    EXPECT_TRUE(item_is_tool(&type::Axe));
    EXPECT_TRUE(item_is_tool(&type::Pickaxe));
    // A type outside the items checked above, and a null type, both answer false rather than
    // failing.
    EXPECT_FALSE(item_is_tool(&type::Elf));
    EXPECT_FALSE(item_is_tool(nullptr));
    EXPECT_EQ(tool_capability(nullptr, TOOL_ACTION::WOODCUTTING, 0), nullptr);
}

// Only the first `capability_count` entries are looked at, and that count is capped at four. Axe
// drops to count 0. Log's second entry becomes woodcutting at rate 3 but stays beyond Log's count.
// Gold gets the same edit with its count raised to 2. Flour lists four entries under a count of
// 255.
TEST_F(CdoToolQueriesTest, OnlyEntriesInForceCount) {
    // Axe without capabilities in force is no tool.
    put_file("Axe", edited("Axe", "\"capability_count\": 1", "\"capability_count\": 0"));
    // A woodcutting entry beyond the count does not count...
    const std::string log_second_entry = "\"action\": \"NONE\",\n\t\t\t\t\"work_rate_multiplier\": 1,\n\t\t\t\t\"power\": 0\n"
                                         "\t\t\t},\n\t\t\t{\n\t\t\t\t\"action\": \"NONE\",\n\t\t\t\t\"work_rate_multiplier\": 1";
    // This replaces the text of `log_second_entry`, keeping the first entry intact and giving the
    // second entry the woodcutting action and a rate of 3.
    const std::string log_woodcutting = "\"action\": \"NONE\",\n\t\t\t\t\"work_rate_multiplier\": 1,\n\t\t\t\t\"power\": 0\n"
                                        "\t\t\t},\n\t\t\t{\n\t\t\t\t\"action\": \"WOODCUTTING\",\n\t\t\t\t\"work_rate_multiplier\": 3";
    put_file("Log", edited("Log", log_second_entry, log_woodcutting));
    // ...until the count covers it; a count above four acts as four.
    std::string gold = edited("Gold", log_second_entry, log_woodcutting);
    // The length 21 is the length of `"capability_count": 0`, so exactly that text is overwritten
    // with the count 2.
    gold.replace(gold.find("\"capability_count\": 0"), 21, "\"capability_count\": 2");
    put_file("Gold", gold);
    // Under a count of 255, three empty entries come before a mining entry at index 3. That entry
    // is found only if the count is read as four.
    put_file("Flour", "{\"tool\": {\"capability_count\": 255, \"capabilities\": [{}, {}, {},"
                      " {\"action\": \"MINING\", \"power\": 3, \"work_rate_multiplier\": 1.5}]}}");
    register_item_cdos();
    // The edited files must all load. Otherwise the checks below would be testing rejected files
    // instead of the queries.
    EXPECT_TRUE(lines_containing("Invalid CDO").empty());

    EXPECT_FALSE(item_is_tool(&type::Axe));
    EXPECT_EQ(item_tool_capability(&type::Axe, TOOL_ACTION::WOODCUTTING, 0), nullptr);

    EXPECT_FALSE(item_is_tool(&type::Log));
    EXPECT_EQ(item_tool_capability(&type::Log, TOOL_ACTION::WOODCUTTING, 0), nullptr);

    EXPECT_TRUE(item_is_tool(&type::Gold));
    // With a count of 2, entry index 1 is now in force and is the first woodcutting match.
    EXPECT_EQ(item_tool_capability(&type::Gold, TOOL_ACTION::WOODCUTTING, 0), &item_cdo(&type::Gold)->tool.capabilities[1]);
    EXPECT_EQ(tool_work_rate_multiplier(&type::Gold, TOOL_ACTION::WOODCUTTING, 0), 3.0f);

    EXPECT_TRUE(item_is_tool(&type::Flour));
    // Entry 3 has power 3, so it qualifies at minimum 3 and gives its rate of 1.5, but it fails at
    // minimum 4.
    EXPECT_EQ(tool_work_rate_multiplier(&type::Flour, TOOL_ACTION::MINING, 3), 1.5f);
    EXPECT_EQ(item_tool_capability(&type::Flour, TOOL_ACTION::MINING, 4), nullptr);
}

// A multiplier of 0.5 and a null multiplier both read back as 1.0. The capability itself still
// qualifies, so only the rate is clamped.
TEST_F(CdoToolQueriesTest, WorkRateNeverFallsBelowOne) {
    put_file("Axe", edited("Axe", "\"work_rate_multiplier\": 2", "\"work_rate_multiplier\": 0.5"));
    put_file("Pickaxe", edited("Pickaxe", "\"work_rate_multiplier\": 2", "\"work_rate_multiplier\": null"));
    register_item_cdos();

    // Still a tool, and still found, but it never slows work down.
    EXPECT_NE(item_tool_capability(&type::Axe, TOOL_ACTION::WOODCUTTING, 1), nullptr);
    EXPECT_EQ(tool_work_rate_multiplier(&type::Axe, TOOL_ACTION::WOODCUTTING, 1), 1.0f);
    EXPECT_NE(item_tool_capability(&type::Pickaxe, TOOL_ACTION::MINING, 1), nullptr);
    EXPECT_EQ(tool_work_rate_multiplier(&type::Pickaxe, TOOL_ACTION::MINING, 1), 1.0f);
}

// Entries are checked in list order, and the first one that qualifies is returned, not the
// strongest one. The entries have powers 1, 3 and 5.
TEST_F(CdoToolQueriesTest, FirstQualifyingEntryWins) {
    put_file("Berry", "{\"tool\": {\"capability_count\": 3, \"capabilities\": ["
                      "{\"action\": \"MINING\", \"power\": 1, \"work_rate_multiplier\": 4},"
                      "{\"action\": \"MINING\", \"power\": 3, \"work_rate_multiplier\": 2},"
                      "{\"action\": \"MINING\", \"power\": 5, \"work_rate_multiplier\": 6}, {}]}}");
    register_item_cdos();
    const Item* berry = item_cdo(&type::Berry);
    EXPECT_EQ(item_tool_capability(&type::Berry, TOOL_ACTION::MINING, 0), &berry->tool.capabilities[0]);
    // At minimum 2, entry 0 (power 1) is too weak. Entry 1 (power 3) is returned even though entry
    // 2 would also qualify.
    EXPECT_EQ(item_tool_capability(&type::Berry, TOOL_ACTION::MINING, 2), &berry->tool.capabilities[1]);
    EXPECT_EQ(item_tool_capability(&type::Berry, TOOL_ACTION::MINING, 5), &berry->tool.capabilities[2]);
    // No entry reaches the largest s32 value, so the lookup finds nothing.
    EXPECT_EQ(item_tool_capability(&type::Berry, TOOL_ACTION::MINING, std::numeric_limits<s32>::max()), nullptr);
    // The rate is read from the entry that wins at minimum 2, which is entry 1's rate of 2. Entry
    // 0's rate of 4 and entry 2's rate of 6 are not used.
    EXPECT_EQ(tool_work_rate_multiplier(&type::Berry, TOOL_ACTION::MINING, 2), 2.0f);
}

}  // namespace
}  // namespace tamrik
