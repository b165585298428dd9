// The generated stored forms: specialization JSON writers and readers and
// the replicated block copy.
#include "generated/object_rows.h"

#include "game/object/object.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamrik::test {
namespace {

// Collects only the top-level keys, in the order they appear in the text, because ordered_json
// keeps insertion order instead of sorting; nested objects are not entered, and text that is not
// JSON throws, which fails the calling test.
std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> keys;
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Expects the exact text: a tab before each member, a newline after each, the enum written by its
// name and the float 0.5 printed as 0.5.
TEST(SpecializationJson, BushTextLayout) {
    Bush bush;
    bush.bushstate = BUSH_STATE::GROWN;
    bush.growthprogress = 0.5f;
    bush.material = 12;
    EXPECT_EQ(block_specialization_to_json(&bush),
              "{\n\t\"bushstate\": \"GROWN\",\n\t\"growthprogress\": 0.5,\n\t\"material\": 12\n}");
}

// Each case pairs one class's writer output with its expected top-level keys in order; an empty
// list means the writer emitted an object with no members.
TEST(SpecializationJson, MembersWrittenPerClass) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> keys;
    };
    Bed bed;
    // Setting this member shows it is not part of the stored form: the Bed case still expects no
    // keys.
    bed.sleeping_elf_id = entity_id{4};
    Door door;
    Wall wall;
    Exchange exchange;
    Tree tree;
    Wheat wheat;
    IronOre ore;
    Cow cow;
    Pig pig;
    Elf elf;
    Bush bush;
    BuildsiteHaulTask haul;
    ExchangeDepositTask deposit;
    EatTask eat;
    BuildTask build;
    CraftHaulTask craft_haul;
    CraftTask craft;
    ExchangeWithdrawTask withdraw;
    GatherTask gather;
    HuntTask hunt;
    ReapTask reap;
    SowTask sow;
    StockpileHaulTask stockpile_haul;
    WoodCutTask woodcut;
    MineOreTask mine;
    SleepTask sleep;
    // Block classes go through the block writer, Cow, Pig and Elf through the entity writer, and
    // tasks through the task writer.
    std::vector<Case> cases = {
        {"Bed", block_specialization_to_json(&bed), {}},
        {"Door", block_specialization_to_json(&door), {}},
        {"Wall", block_specialization_to_json(&wall), {}},
        {"Exchange", block_specialization_to_json(&exchange), {}},
        {"Tree", block_specialization_to_json(&tree), {"material", "economic_producer_id"}},
        {"IronOre", block_specialization_to_json(&ore), {"material", "economic_producer_id"}},
        {"Wheat", block_specialization_to_json(&wheat), {"wheatstate", "growthprogress"}},
        {"Cow", entity_specialization_to_json(&cow), {"target_p", "state", "eatingspeed", "eatingtimer"}},
        {"Pig", entity_specialization_to_json(&pig), {"target_p", "state", "eatingspeed", "eatingtimer"}},
        {"Elf", entity_specialization_to_json(&elf),
         {"target_p", "name", "speed", "abilities", "hunger", "equipped_tool_id", "selected"}},
        {"BuildsiteHaulTask", task_specialization_to_json(&haul), {"blockid"}},
        {"ExchangeDepositTask", task_specialization_to_json(&deposit),
         {"haul_state", "itemid", "exchangeid", "item_type_name", "amount"}},
        {"EatTask", task_specialization_to_json(&eat), {"target_elf_id"}},
        {"Bush", block_specialization_to_json(&bush), {"bushstate", "growthprogress", "material"}},
        {"BuildTask", task_specialization_to_json(&build), {"blockid"}},
        {"CraftHaulTask", task_specialization_to_json(&craft_haul), {"workshopid", "item_type", "itemamount"}},
        {"CraftTask", task_specialization_to_json(&craft), {"workshopid", "craftorderid", "item_type"}},
        {"ExchangeWithdrawTask", task_specialization_to_json(&withdraw), {"exchangeid", "item_type_name", "amount"}},
        {"GatherTask", task_specialization_to_json(&gather), {"bushid"}},
        {"HuntTask", task_specialization_to_json(&hunt), {"target"}},
        {"ReapTask", task_specialization_to_json(&reap), {"wheatid"}},
        {"SowTask", task_specialization_to_json(&sow), {"wheatid"}},
        {"StockpileHaulTask", task_specialization_to_json(&stockpile_haul), {"stockpileid"}},
        {"WoodCutTask", task_specialization_to_json(&woodcut), {"treeid"}},
        {"MineOreTask", task_specialization_to_json(&mine), {"oreid"}},
        {"SleepTask", task_specialization_to_json(&sleep), {"bedid", "target_elf_id"}},
    };
    // Vector equality also checks key order, and the failure message prints the class name with
    // the full text so a mismatch can be read directly.
    for (const Case& c : cases) EXPECT_EQ(keys_of(c.text), c.keys) << c.name << ": " << c.text;

    // Nested records keep their own member names; enums travel by name.
    nlohmann::ordered_json elf_json = nlohmann::ordered_json::parse(entity_specialization_to_json(&elf));
    // dump() writes the nested object back out with ordered_json, so its member order survives and
    // keys_of can check the declared order of the ability fields.
    EXPECT_EQ(keys_of(elf_json["abilities"].dump()),
              (std::vector<std::string>{"attack", "defence", "crafting", "building", "woodcutting", "mining",
                                        "agility"}));
    EXPECT_EQ(keys_of(elf_json["target_p"].dump()), (std::vector<std::string>{"x", "y"}));
    deposit.haul_state = HAUL_STATE::GRABBING;
    // The enum comes back as the plain string of its name, not as a number.
    EXPECT_EQ(nlohmann::json::parse(task_specialization_to_json(&deposit))["haul_state"], "GRABBING");

    // A family class with no stored members writes "{\n}", while a class outside the family or one
    // with no installed writer writes "{}"; the checks below tell these two empty forms apart.
    EXPECT_EQ(block_specialization_to_json(&door), "{\n}");
    WalkTask walk;
    EXPECT_EQ(task_specialization_to_json(&walk), "{\n}");
    Task bare;
    EXPECT_EQ(task_specialization_to_json(&bare), "{}") << "a class outside the family";
    Workshop workshop;
    EXPECT_EQ(block_specialization_to_json(&workshop), "{}") << "no hand-written writer installed";
}

// The item class is stored by its name. The reader maps "" to type::Empty and an unknown name to
// nullptr, and in both cases the read still succeeds.
TEST(SpecializationJson, CraftTasksCarryTheirItemClassByName) {
    CraftTask craft;
    craft.workshopid = block_id{3};
    EXPECT_EQ(nlohmann::json::parse(task_specialization_to_json(&craft))["item_type"], "");
    craft.item_type = &type::Flour;
    EXPECT_EQ(nlohmann::json::parse(task_specialization_to_json(&craft))["item_type"], "Flour");

    CraftTask read;
    // A round trip restores both the item_type pointer identity and the plain id member.
    ASSERT_TRUE(task_specialization_from_json(&read, task_specialization_to_json(&craft)));
    EXPECT_EQ(read.item_type, &type::Flour);
    EXPECT_EQ(read.workshopid, block_id{3});
    ASSERT_TRUE(task_specialization_from_json(&read, R"({"item_type": ""})"));
    EXPECT_EQ(read.item_type, &type::Empty);
    ASSERT_TRUE(task_specialization_from_json(&read, R"({"item_type": "NoSuchClass"})"));
    EXPECT_EQ(read.item_type, nullptr);

    CraftHaulTask haul;
    haul.itemamount = 9;
    // itemamount was 9 before the read and is absent from the text, so it drops to 0: absent
    // members are reset, not kept from the earlier value.
    ASSERT_TRUE(task_specialization_from_json(&haul, R"({"workshopid": 4, "item_type": "Log"})"));
    EXPECT_EQ(haul.itemamount, 0) << "a missing key reads as zero";
    EXPECT_EQ(haul.item_type, &type::Log);
    // Malformed text makes the reader return false.
    EXPECT_FALSE(task_specialization_from_json(&haul, "{not json"));
}

TEST(SpecializationJson, ReadingRules) {
    Elf elf;
    elf.speed = 7.0f;
    // Unknown keys and an "id" key are ignored rather than refused; speed is absent, so the preset
    // 7 is replaced by the compiled default of 32.
    ASSERT_TRUE(entity_specialization_from_json(&elf, R"({"name": "Bo", "hunger": 3.5, "unknown": [1], "id": 99})"));
    EXPECT_EQ(elf.name, "Bo");
    EXPECT_EQ(elf.hunger, 3.5f);
    EXPECT_EQ(elf.speed, 32.0f) << "members missing from the text take the compiled defaults";
    EXPECT_EQ(elf.id, entity_id{0}) << "an id key never reaches the base record";

    Bush bush;
    bush.bushstate = BUSH_STATE::GROWN;
    bush.material = 5;
    // Each text must be refused: an unknown enum name, a string or a fraction for an integer, a
    // number too large for a float, a top-level array, text that is not JSON, and empty text.
    const std::vector<std::string> refused = {R"({"bushstate": "WITHERED"})", R"({"material": "five"})",
                                              R"({"material": 1.5})", R"({"growthprogress": 1e300})", "[]", "not json",
                                              ""};
    for (const std::string& text : refused) {
        EXPECT_FALSE(block_specialization_from_json(&bush, text)) << text;
        // A refused read is all-or-nothing: the values set before the loop must survive every
        // attempt.
        EXPECT_EQ(bush.bushstate, BUSH_STATE::GROWN) << "a failed read changes nothing: " << text;
        EXPECT_EQ(bush.material, 5);
    }
    // The integer 2 is accepted for a float, and the members missing from the text fall back to
    // their defaults, GROWING and 64.
    ASSERT_TRUE(block_specialization_from_json(&bush, R"({"growthprogress": 2})"));
    EXPECT_EQ(bush.bushstate, BUSH_STATE::GROWING);
    EXPECT_EQ(bush.material, 64);

    Elf round;
    // The tab and the quote check string escaping on the write side; the negative and fractional
    // vector parts check that floats come back exactly.
    round.name = "tab\tquote\"";
    round.abilities.mining = 9;
    round.target_p = vec2{1.25f, -2.0f};
    Elf back;
    ASSERT_TRUE(entity_specialization_from_json(&back, entity_specialization_to_json(&round)));
    EXPECT_EQ(back.name, round.name);
    EXPECT_EQ(back.abilities.mining, 9);
    EXPECT_EQ(back.target_p.x, 1.25f);
    EXPECT_EQ(back.target_p.y, -2.0f);
}

TEST(ReplicatedBlockCopy, TakesReplicatedMembersOnly) {
    Tree live;
    live.id = block_id{5};
    live.pos = world_tile{3, 4};
    live.economic_producer_id = player_id{2};
    live.revision = 11;
    Tree stored = live;
    stored.health = 12;
    stored.material = 40;
    stored.economic_producer_id = player_id{0};
    stored.revision = 1;
    // Copies from the second object into the first. health and material are taken from the stored
    // copy, while economic_producer_id and revision keep their live values, so those two are not
    // replicated members.
    ASSERT_TRUE(copy_replicated_block_fields(&live, &stored));
    EXPECT_EQ(live.health, 12);
    EXPECT_EQ(live.material, 40);
    EXPECT_EQ(live.economic_producer_id, player_id{2});
    EXPECT_EQ(live.revision, 11u);

    Tree elsewhere = stored;
    elsewhere.pos = world_tile{3, 5};
    elsewhere.health = 1;
    // A different position is refused, and live keeps the health of 12 it already had.
    EXPECT_FALSE(copy_replicated_block_fields(&live, &elsewhere));
    EXPECT_EQ(live.health, 12);
    Bush bush;
    bush.id = live.id;
    bush.pos = live.pos;
    // A matching id and position still fail when the classes differ.
    EXPECT_FALSE(copy_replicated_block_fields(&live, &bush)) << "classes differ";
}

}  // namespace
}  // namespace tamrik::test
