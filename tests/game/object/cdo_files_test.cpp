// Class-default files: what a first start writes, what the reader accepts and
// rejects, and the registry around them.

#include "tests/game/object/cdo_test_support.h"

#include <cmath>
#include <limits>

#include "game/object/cdo_json.h"
#include "game/object/class_defaults.h"

namespace tamrik {
namespace {

using namespace cdo_testing;

// The 41 classes with class defaults, in start-up registration order.
const std::vector<std::string> START_UP_ORDER = {
    "Bed", "Bush", "Door", "Exchange", "Tree", "Wall", "Wheat", "Workshop", "IronOre",
    "Berry", "Gold", "ItemBed", "ItemWheat", "Log", "Axe", "IronOreItem", "Pickaxe", "RawMeat", "Bread", "Flour",
    "Cow", "Elf", "Pig",
    "AskOrder", "BidOrder",
    "BuildTask", "BuildsiteHaulTask", "CraftHaulTask", "CraftTask", "ExchangeDepositTask", "ExchangeWithdrawTask",
    "GatherTask", "HuntTask", "ReapTask", "SowTask", "StockpileHaulTask", "WalkTask", "WoodCutTask", "MineOreTask",
    "EatTask", "SleepTask",
};

// Builds the whole console line expected for an absent file, trailing newline included, because
// captured lines are compared whole rather than by substring.
std::string missing_line(std::string_view class_name) {
    return "[Warning] [Content] Missing CDO data/CDO/" + std::string(class_name) +
           ".cdo, writing initializer defaults.\n";
}
// Same for a file the reader rejects; the invalid-file test expects exactly this as the last line
// that names the class's file.
std::string invalid_line(std::string_view class_name) {
    return "[Warning] [Content] Invalid CDO data/CDO/" + std::string(class_name) +
           ".cdo, regenerating from initializer defaults.\n";
}

// The static_cast relies on the entity getter returning the Elf record for &type::Elf; the getter
// test checks its entity_type.
const Elf& elf_cdo() { return *static_cast<const Elf*>(entity_cdo(&type::Elf)); }

using CdoFilesTest = CdoFixture;

// First start on a data folder without a CDO folder: one missing-file warning per class in exactly
// START_UP_ORDER, one file per class, each byte-equal to its checked-in expected copy.
TEST_F(CdoFilesTest, FirstStartWritesEveryFileAsExpectedAndSecondStartReadsThemQuietly) {
    register_startup_cdos();

    std::vector<std::string> expected_lines;
    for (const std::string& name : START_UP_ORDER) expected_lines.push_back(missing_line(name));
    EXPECT_EQ(lines(), expected_lines);

    // Pins the list at 41 entries so a name dropped from it cannot make the per-class loops pass
    // on fewer classes.
    ASSERT_EQ(START_UP_ORDER.size(), 41u);
    std::size_t written = 0;
    // Counts every directory entry, not just the listed names, so any extra file written would
    // push the count past 41.
    for (const auto& entry : fs::directory_iterator(root / "data" / "CDO")) {
        (void)entry;
        ++written;
    }
    EXPECT_EQ(written, START_UP_ORDER.size());
    for (const std::string& name : START_UP_ORDER) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(cdo_path(name)), expected_file(name));
    }

    // Next start: every file is valid, nothing is logged or rewritten.
    const auto stamp = fs::last_write_time(cdo_path("Elf"));
    // Resetting the registry stands in for a new process while the files from the first start stay
    // on disk.
    cdo_registry_reset_for_testing();
    clear_lines();
    register_startup_cdos();
    EXPECT_TRUE(lines().empty());
    // An unchanged write time shows the valid file was not written again; comparing text alone
    // could not tell that apart from an identical rewrite.
    EXPECT_EQ(fs::last_write_time(cdo_path("Elf")), stamp);
    for (const std::string& name : START_UP_ORDER) EXPECT_EQ(read_file(cdo_path(name)), expected_file(name)) << name;
}

// With no file on disk, the class defaults hold what each initializer sets, including state and
// revision, which the reader skips when a file is present.
TEST_F(CdoFilesTest, ClassDefaultsHoldTheInitializerValuesIncludingIgnoredMembers) {
    register_startup_cdos();
    const Elf& elf = elf_cdo();
    EXPECT_EQ(elf.entity_type, &type::Elf);
    EXPECT_EQ(elf.object_type, &type::Entity);
    EXPECT_EQ(elf.revision, 1u);
    EXPECT_EQ(elf.state, ELF_STATE::IDLE);
    EXPECT_EQ(elf.speed, 32.0f);
    EXPECT_EQ(elf.abilities.agility, 1);

    const auto* cow = static_cast<const Cow*>(entity_cdo(&type::Cow));
    EXPECT_EQ(cow->wander_think_timer, -1.0f);

    const auto* woodcut = static_cast<const WoodCutTask*>(task_cdo(&type::WoodCutTask));
    EXPECT_EQ(woodcut->task_type, &type::WoodCutTask);
    EXPECT_EQ(woodcut->tool.action, TOOL_ACTION::WOODCUTTING);
    EXPECT_EQ(woodcut->tool.requirement, TASK_TOOL_REQUIREMENT::OPTIONAL);

    const auto* tree = static_cast<const Tree*>(block_cdo(&type::Tree));
    EXPECT_EQ(tree->block_type, &type::Tree);
    EXPECT_EQ(tree->health, 100);

    const auto* ask = static_cast<const AskOrder*>(order_cdo(&type::AskOrder));
    EXPECT_EQ(ask->order_type, &type::AskOrder);
}

// Each family getter answers null for classes of other families, for the family base itself (Item,
// Task), for Empty and for a null type.
TEST_F(CdoFilesTest, GettersAnswerOnlyForTheirOwnFamily) {
    EXPECT_EQ(item_cdo(&type::Empty), nullptr);
    EXPECT_EQ(item_cdo(&type::Cow), nullptr);
    EXPECT_EQ(item_cdo(nullptr), nullptr);
    EXPECT_EQ(item_cdo(&type::Item), nullptr);
    EXPECT_EQ(block_cdo(&type::Log), nullptr);
    EXPECT_EQ(task_cdo(&type::Task), nullptr);
    EXPECT_EQ(order_cdo(&type::Elf), nullptr);

    // Nothing was registered explicitly here, so the getter's first call registers its family
    // before answering.
    ASSERT_NE(entity_cdo(&type::Elf), nullptr);
    EXPECT_EQ(entity_cdo(&type::Elf)->entity_type, &type::Elf);
    EXPECT_EQ(item_cdo(&type::Flour)->item_type, &type::Flour);
    EXPECT_EQ(block_cdo(&type::IronOre)->block_type, &type::IronOre);
    EXPECT_EQ(task_cdo(&type::SleepTask)->task_type, &type::SleepTask);
    EXPECT_EQ(order_cdo(&type::BidOrder)->order_type, &type::BidOrder);
}

// A getter registers only its own family: the 11 warnings are the 11 item classes, and no entity
// file such as Elf.cdo is written.
TEST_F(CdoFilesTest, GetterRegistersOnlyItsFamilyAndRegistrationRunsOnce) {
    ASSERT_NE(item_cdo(&type::Axe), nullptr);
    EXPECT_EQ(lines_containing("Missing CDO").size(), 11u);
    EXPECT_FALSE(fs::exists(cdo_path("Elf")));

    // A second registration loads nothing, even with the files gone.
    fs::remove_all(root / "data" / "CDO");
    clear_lines();
    // Registration happens once: with the folder removed, neither the explicit call nor another
    // getter call warns or writes the Axe file again.
    register_item_cdos();
    item_cdo(&type::Log);
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(fs::exists(cdo_path("Axe")));
}

// A file that reads without fault: its values reach the class default, the
// file stays as it was and nothing is logged.
TEST_F(CdoFilesTest, ValidFilesAreAppliedAndLeftUnchanged) {
    // Accepted despite leading CR, LF and tab, unknown keys with nested values (colour), escapes,
    // a flag string with spaces and an enum-qualified name, a partial record p, the u64 maximum
    // and 1e2 for a float.
    const std::string elf_text =
        "\r\n\t {\"speed\": 40, \"health\": -10, \"colour\": [1, {\"x\": null}], \"state\": \"MINING\",\n"
        " \"starvation_accum\": 5, \"revision\": 9, \"name\": \"a\\\"b\\\\c\\n\\u00e9\",\n"
        " \"lifecycle_state\": \" NONE|ENTITY_STATE.DESTROYED \", \"p\": {\"x\": 1.5}, \"id\": 18446744073709551615,\n"
        " \"abilities\": {\"mining\": 7}, \"hunger\": 1e2, \"selected\": true} \n";
    put_file("Elf", elf_text);
    // Exactly eight needed_materials entries, matching the fixed array; "" reads as Empty, null as
    // no class, and {} keeps the element's default.
    const std::string block_text =
        "{\"state\": \"BLOCK_STATE.BUILDING | DESTROYED\", \"needed_materials\": ["
        "{\"material\": \"Log\", \"amount\": 3}, {\"material\": \"\"}, {}, {}, {}, {}, {}, {\"material\": null}]}";
    put_file("Wall", block_text);
    // The state value has leading spaces and the enum-qualified name; the tool keys are read but
    // ignored for this class, so the initializer's tool survives, as checked below.
    const std::string task_text =
        "{\"state\": \"  TASK_STATE.QUEUED\", \"children\": [3, 4], \"location\": {\"y\": -2},"
        " \"tool\": {\"action\": \"MINING\", \"requirement\": \"REQUIRED\", \"minimum_power\": 5}}";
    put_file("WoodCutTask", task_text);
    // An empty object is valid and changes no member.
    put_file("Door", "{}");

    register_startup_cdos();

    EXPECT_TRUE(lines_containing("Elf.cdo").empty());
    EXPECT_TRUE(lines_containing("Wall.cdo").empty());
    EXPECT_TRUE(lines_containing("WoodCutTask.cdo").empty());
    EXPECT_TRUE(lines_containing("Door.cdo").empty());
    EXPECT_TRUE(lines_containing("[Error]").empty());
    // Accepted files stay byte for byte, including white space and forms the writer would never
    // produce.
    EXPECT_EQ(read_file(cdo_path("Elf")), elf_text);
    EXPECT_EQ(read_file(cdo_path("Wall")), block_text);
    EXPECT_EQ(read_file(cdo_path("WoodCutTask")), task_text);
    EXPECT_EQ(read_file(cdo_path("Door")), "{}");

    const Elf& elf = elf_cdo();
    EXPECT_EQ(elf.speed, 40.0f);
    EXPECT_EQ(elf.health, -10);
    EXPECT_EQ(elf.hunger, 100.0f);
    EXPECT_TRUE(elf.selected);
    EXPECT_EQ(elf.name, "a\"b\\c\n\xc3\xa9");
    EXPECT_EQ(elf.lifecycle_state, ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED);
    EXPECT_EQ(elf.p.x, 1.5f);
    // A record given only some keys keeps its defaults for the rest: p had x only, so y stays 0.
    EXPECT_EQ(elf.p.y, 0.0f);
    EXPECT_EQ(elf.id.value, std::numeric_limits<u64>::max());
    EXPECT_EQ(elf.abilities.mining, 7);
    // Only mining was given inside abilities; attack keeps the initializer's 1.
    EXPECT_EQ(elf.abilities.attack, 1);
    // Ignored members keep the initializer's values whatever the file says.
    EXPECT_EQ(elf.state, ELF_STATE::IDLE);
    EXPECT_EQ(elf.starvation_accum, 0.0f);
    EXPECT_EQ(elf.revision, 1u);
    EXPECT_EQ(elf.entity_type, &type::Elf);

    const auto* wall = static_cast<const Wall*>(block_cdo(&type::Wall));
    EXPECT_EQ(wall->state, BLOCK_STATE::BUILDING | BLOCK_STATE::DESTROYED);
    EXPECT_EQ(wall->needed_materials[0].material, &type::Log);
    EXPECT_EQ(wall->needed_materials[0].amount, 3);
    // An empty class name reads as Empty, but null reads as no class at all.
    EXPECT_EQ(wall->needed_materials[1].material, &type::Empty);
    EXPECT_EQ(wall->needed_materials[7].material, nullptr);

    const auto* woodcut = static_cast<const WoodCutTask*>(task_cdo(&type::WoodCutTask));
    EXPECT_EQ(woodcut->state, TASK_STATE::QUEUED);
    EXPECT_EQ(woodcut->children, (std::vector<task_id>{task_id{3}, task_id{4}}));
    EXPECT_EQ(woodcut->location.x, 0);
    // location gave only y, so x keeps 0.
    EXPECT_EQ(woodcut->location.y, -2);
    // These match the initializer, not the MINING, REQUIRED and 5 in the file, because the tool
    // member is ignored for this class.
    EXPECT_EQ(woodcut->tool.action, TOOL_ACTION::WOODCUTTING);
    EXPECT_EQ(woodcut->tool.requirement, TASK_TOOL_REQUIREMENT::OPTIONAL);
    EXPECT_EQ(woodcut->tool.minimum_power, 0);
}

// The file is still accepted and left as written: only float members turn null into NaN and class
// pointers turn it into null, while int, string and record members keep the default and log one
// error line each.
TEST_F(CdoFilesTest, NullIsNanForFloatsNoClassForTypesAndOtherwiseKeepsTheDefaultWithAnErrorLine) {
    put_file("Elf", "{\"speed\": null, \"health\": null, \"name\": null, \"abilities\": null, \"hunger\": 3}");
    put_file("Bed", "{\"needed_materials\": [{\"material\": null}, null, {}, {}, {}, {}, {}, {}]}");
    register_entity_cdos();
    register_block_cdos();

    const Elf& elf = elf_cdo();
    EXPECT_TRUE(std::isnan(elf.speed));
    EXPECT_EQ(elf.health, 0);
    EXPECT_EQ(elf.name, "");
    EXPECT_EQ(elf.abilities.attack, 1);
    EXPECT_EQ(elf.hunger, 3.0f);  // reading went on after the nulls
    EXPECT_EQ(lines_containing("[Error] [Content]").size(), 4u);  // health, name, abilities, needed_materials[1]
    EXPECT_TRUE(lines_containing("Invalid CDO").empty());
    EXPECT_EQ(read_file(cdo_path("Elf")),
              "{\"speed\": null, \"health\": null, \"name\": null, \"abilities\": null, \"hunger\": 3}");
    // A null material is a valid class pointer value, so element 0 becomes null without an error;
    // the whole-element null at index 1 is what logs.
    EXPECT_EQ(block_cdo(&type::Bed)->needed_materials[0].material, nullptr);
}

// A file whose `link` holds an order whose `link` holds another, `depth` orders deep.
std::string nested_orders(std::string_view link, int depth) {
    // Opens depth records naming link, puts null in the innermost, then closes them all; the outer
    // wrapper adds one more level. Example: link "p", depth 1 gives {"p": {"p": null}}.
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"" + std::string(link) + "\": ";
    text += "null";
    text.append(static_cast<std::size_t>(depth), '}');
    return "{\"" + std::string(link) + "\": " + text + "}";
}

// One rejected file: a label for SCOPED_TRACE, the class whose file it replaces, and the exact
// file text.
struct InvalidCase {
    const char* what;
    const char* class_name;
    std::string text;
};

// Each text is rejected: an error line, then the warning, then the file is
// rewritten with the compiled defaults, which stay the class default.
TEST_F(CdoFilesTest, InvalidFilesAreReportedAndRewrittenFromTheDefaults) {
    const std::string bed = expected_file("Bed");
    // Covers enum and flag spellings, unknown or wrongly cased class names, integer ranges and
    // number forms, wrong fixed-array lengths, type mismatches, text around the object, a
    // byte-order mark, empty input, a non-object root and a 100000-deep pointer chain that must be
    // rejected.
    const InvalidCase cases[] = {
        {"lower-case enum name", "BuildTask", "{\"state\": \"queued\"}"},
        {"unknown enum name", "Axe",
         "{\"tool\": {\"capabilities\": [{\"action\": \"CHOPPING\"}, {}, {}, {}]}}"},
        {"other enum's prefix", "SowTask", "{\"state\": \"HAUL_STATE.QUEUED\"}"},
        {"unknown flag", "Wall", "{\"state\": \"BUILDING | RUBBLE\"}"},
        {"empty flag piece", "Door", "{\"state\": \"BUILDING||DESTROYED\"}"},
        {"trailing flag separator", "Door", "{\"state\": \"BUILDING |\"}"},
        {"zero beside a flag name", "Wall", "{\"state\": \"0 | BUILDING\"}"},
        {"empty flag text", "Bed", "{\"state\": \"\"}"},
        {"unknown class name", "Tree",
         "{\"needed_materials\": [{\"material\": \"Stone\"}, {}, {}, {}, {}, {}, {}, {}]}"},
        {"class name in lower case", "Exchange",
         "{\"needed_materials\": [{\"material\": \"log\"}, {}, {}, {}, {}, {}, {}, {}]}"},
        {"u8 out of range", "Pickaxe", "{\"tool\": {\"capability_count\": 300}}"},
        {"negative u64", "GatherTask", "{\"id\": -1}"},
        {"s32 out of range", "Bush", "{\"health\": 2147483648}"},
        {"u64 beyond range", "HuntTask", "{\"target\": 18446744073709551616}"},
        {"fraction for an integer", "ReapTask", "{\"wheatid\": 1.0}"},
        {"exponent for an integer", "Wheat", "{\"health\": 1e2}"},
        {"seven of eight materials", "Bed", "{\"needed_materials\": [{}, {}, {}, {}, {}, {}, {}]}"},
        {"three capabilities", "Log", "{\"tool\": {\"capabilities\": [{}, {}, {}]}}"},
        {"five capabilities", "Gold", "{\"tool\": {\"capabilities\": [{}, {}, {}, {}, {}]}}"},
        {"string for a number", "Cow", "{\"health\": \"10\"}"},
        {"number for a bool", "Workshop", "{\"has_active_recipe\": 1}"},
        {"number for a string", "ExchangeWithdrawTask", "{\"item_type_name\": 5}"},
        {"number for a record", "Pig", "{\"target_p\": 5}"},
        {"object for an array", "WalkTask", "{\"children\": {}}"},
        {"string for a float", "IronOre", "{\"build_progress\": \"0\"}"},
        {"extra closing brace", "AskOrder", "{}}"},
        {"text after the object", "BidOrder", "{} x"},
        {"byte-order mark", "BuildsiteHaulTask", "\xEF\xBB\xBF{}"},
        {"empty file", "CraftTask", ""},
        {"white space only", "CraftHaulTask", " \n"},
        {"array instead of object", "EatTask", "[]"},
        {"malformed JSON", "MineOreTask", "{\"oreid\": }"},
        {"number for a pointer", "AskOrder", "{\"previous\": 3}"},
        {"endless chain of pointed-to records", "BidOrder", nested_orders("previous", 100000)},
    };
    // Each case starts with an empty registry and no CDO folder, so the one bad file is the only
    // file present and every other class is written fresh.
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.what);
        cdo_registry_reset_for_testing();
        fs::remove_all(root / "data" / "CDO");
        put_file(c.class_name, c.text);
        clear_lines();
        register_startup_cdos();

        std::vector<std::string> all = lines();
        std::vector<std::string> for_class;
        for (const std::string& line : all) {
            // The "/" before the name keeps one class from matching another whose name ends the
            // same way, e.g. "Bed.cdo" inside "ItemBed.cdo".
            if (line.find(std::string("/") + c.class_name + ".cdo") != std::string::npos) for_class.push_back(line);
        }
        // At least the error line from the reader and the invalid-file warning.
        ASSERT_GE(for_class.size(), 2u);
        // rfind at position 0 tests that the first line starts with the error prefix.
        EXPECT_EQ(for_class.front().rfind("[Error] [Content] ", 0), 0u) << for_class.front();
        EXPECT_EQ(for_class.back(), invalid_line(c.class_name));
        // The rejected file is replaced by the compiled defaults, the same text a first start
        // writes.
        EXPECT_EQ(read_file(cdo_path(c.class_name)), expected_file(c.class_name));
    }
}

TEST_F(CdoFilesTest, RejectedFileLeavesTheCompiledDefaults) {
    // Valid keys before the fault must not reach the class default.
    put_file("Elf", "{\"speed\": 40, \"hunger\": \"full\"}");
    register_entity_cdos();
    // speed stays 32 although "speed": 40 came before the fault, so a file's values reach the
    // class default only once the whole text is accepted.
    EXPECT_EQ(elf_cdo().speed, 32.0f);
    EXPECT_EQ(elf_cdo().hunger, 100.0f);
    EXPECT_EQ(read_file(cdo_path("Elf")), expected_file("Elf"));
}

// An entity state with no bits set reads and writes as "0"; "0" alone is valid, unlike "0 |
// BUILDING" in the rejected cases.
TEST_F(CdoFilesTest, EntityStateZeroIsWrittenAndReadAsZero) {
    put_file("Pig", "{\"lifecycle_state\": \"DESTROYED\"}");
    put_file("Cow", "{\"lifecycle_state\": \"0\"}");
    register_entity_cdos();
    EXPECT_EQ(entity_cdo(&type::Pig)->lifecycle_state, ENTITY_STATE::DESTROYED);
    EXPECT_EQ(static_cast<u8>(entity_cdo(&type::Cow)->lifecycle_state), 0u);
    EXPECT_TRUE(lines_containing("Cow.cdo").empty());
    // Elf had no file, so its freshly written default shows the zero state as "0".
    EXPECT_NE(read_file(cdo_path("Elf")).find("\"lifecycle_state\": \"0\""), std::string::npos);
}

class CdoWithoutDataFolderTest : public CdoFixture {
protected:
    // SetUp then makes the root without a data folder.
    bool with_data_folder() const override { return false; }
};

// Without a data folder nothing is created, so every start warns again for all 41 classes, logs no
// error, and the defaults still come from the initializers.
TEST_F(CdoWithoutDataFolderTest, NothingIsCreatedAndTheWarningsRepeat) {
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        cdo_registry_reset_for_testing();
        clear_lines();
        register_startup_cdos();
        EXPECT_EQ(lines_containing("Missing CDO").size(), START_UP_ORDER.size());
        EXPECT_TRUE(lines_containing("[Error]").empty());
        EXPECT_FALSE(fs::exists(root / "data"));
        EXPECT_EQ(elf_cdo().speed, 32.0f);
    }
}

TEST_F(CdoFilesTest, SaveReportsWhetherTheFileWasWritten) {
    Elf elf;
    // save_cdo returns true once the file is written and holds exactly the default text.
    EXPECT_TRUE(save_cdo(elf));
    EXPECT_EQ(read_file(cdo_path("Elf")), expected_file("Elf"));
    fs::remove_all(root / "data");
    // save_cdo does not recreate a missing data folder; it returns false and leaves the folder
    // absent.
    EXPECT_FALSE(save_cdo(elf));
    EXPECT_FALSE(fs::exists(root / "data"));
}

TEST_F(CdoFilesTest, TypedLoadRunsTheInitializerBeforeTheFile) {
    // The file name is the path relative to the game root.
    EXPECT_EQ(cdo_file_name<IronOreItem>(), "data/CDO/IronOreItem.cdo");

    // With no file on disk, load_cdo runs the callback on the new record and writes the result, so
    // the file shows the callback's speed.
    const Elf fresh = load_cdo<Elf>([](Elf* elf) { elf->speed = 7.0f; });
    EXPECT_EQ(fresh.speed, 7.0f);
    // A whole-number float is written without a fraction, and the comma shows more keys follow.
    EXPECT_NE(read_file(cdo_path("Elf")).find("\"speed\": 7,"), std::string::npos);

    put_file("Elf", "{\"hunger\": 5}");
    const Elf loaded = load_cdo<Elf>([](Elf* elf) { elf->speed = 7.0f; });
    EXPECT_EQ(loaded.speed, 32.0f);  // not ignored: the read record's default wins
    EXPECT_EQ(loaded.hunger, 5.0f);
}

// The writer's value forms that the default files do not show, and their
// reading back.
TEST_F(CdoFilesTest, WriterFormsReadBackToTheSameValues) {
    // Values chosen to exercise escapes, non-finite floats, rounding, flag sets and the u64
    // maximum.
    Elf elf;
    elf.name = "q\"b\\n\nr\rt\t\x01\x1f\xc3\xa9";
    elf.speed = std::numeric_limits<f32>::quiet_NaN();
    elf.hunger = std::numeric_limits<f32>::infinity();
    elf.v.x = 1.23456789f;
    elf.v.y = -2.5f;
    elf.a.x = 1e-7f;
    elf.lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED;
    elf.health = -3;
    elf.id = entity_id{std::numeric_limits<u64>::max()};

    const std::string text = cdo_write_json(&elf, &type::Elf);
    EXPECT_NE(text.find("\"name\": \"q\\\"b\\\\n\\nr\\rt\\t\\u0001\\u001f\xc3\xa9\""), std::string::npos) << text;
    // NaN and infinity both write as null, which the reader turns back into NaN.
    EXPECT_NE(text.find("\"speed\": null"), std::string::npos);
    EXPECT_NE(text.find("\"hunger\": null"), std::string::npos);
    // Floats are written with six fraction digits, so 1.23456789 becomes 1.234568 and 1e-7 becomes
    // 0, as read back below.
    EXPECT_NE(text.find("\"x\": 1.234568"), std::string::npos);
    EXPECT_NE(text.find("\"y\": -2.5"), std::string::npos);
    // Flag sets are written as names joined by " | ".
    EXPECT_NE(text.find("\"lifecycle_state\": \"NONE | DESTROYED\""), std::string::npos);
    EXPECT_NE(text.find("\"id\": 18446744073709551615"), std::string::npos);
    // The text ends at the closing brace with no trailing newline.
    EXPECT_EQ(text.back(), '}');

    Elf back;
    ASSERT_TRUE(cdo_read_json(text, &back, &type::Elf, "test"));
    EXPECT_EQ(back.name, elf.name);
    EXPECT_TRUE(std::isnan(back.speed));
    EXPECT_TRUE(std::isnan(back.hunger));  // infinities come back as NaN
    EXPECT_EQ(back.v.x, 1.234568f);
    EXPECT_EQ(back.a.x, 0.0f);
    EXPECT_EQ(back.lifecycle_state, elf.lifecycle_state);
    EXPECT_EQ(back.id, elf.id);
    EXPECT_EQ(back.health, -3);

    Block block;
    block.state = BLOCK_STATE::DESTROYED | BLOCK_STATE::BUILDING;
    block.needed_materials[0].material = &type::Log;
    // A class pointer to a class that is not a record writes as "", so it reads back as Empty
    // rather than as the builtin.
    block.needed_materials[1].material = &type::builtin_u8;  // not a record class
    block.needed_materials[2].material = &type::Empty;
    const std::string block_text = cdo_write_json(&block, &type::Block);
    EXPECT_NE(block_text.find("\"state\": \"DESTROYED | BUILDING\""), std::string::npos);
    EXPECT_NE(block_text.find("\"material\": \"Log\""), std::string::npos);
    EXPECT_NE(block_text.find("\"material\": \"\""), std::string::npos);
    EXPECT_NE(block_text.find("\"material\": \"Empty\""), std::string::npos);
    Block block_back;
    ASSERT_TRUE(cdo_read_json(block_text, &block_back, &type::Block, "test"));
    EXPECT_EQ(block_back.state, block.state);
    EXPECT_EQ(block_back.needed_materials[0].material, &type::Log);
    EXPECT_EQ(block_back.needed_materials[1].material, &type::Empty);
    EXPECT_EQ(block_back.needed_materials[2].material, &type::Empty);
    // An element whose material was never set reads back as null.
    EXPECT_EQ(block_back.needed_materials[3].material, nullptr);
}

// A pointer member given an object reads into a new record run through its class initializer, so
// next's order_type is AskOrder and head is null; absent pointer keys stay null.
TEST_F(CdoFilesTest, PointerMembersReadIntoNewRecordsAndWriteInPlace) {
    AskOrder order;
    ASSERT_TRUE(cdo_read_json("{\"limitlevel\": {\"price\": 5, \"volume\": 2}, \"next\": {\"price\": 9}}", &order,
                              &type::AskOrder, "test"));
    ASSERT_NE(order.limitlevel, nullptr);
    EXPECT_EQ(order.limitlevel->price, 5);
    EXPECT_EQ(order.limitlevel->volume, 2);
    EXPECT_EQ(order.limitlevel->head, nullptr);
    ASSERT_NE(order.next, nullptr);
    EXPECT_EQ(order.next->price, 9);
    EXPECT_EQ(order.next->order_type, &type::AskOrder);
    EXPECT_EQ(order.previous, nullptr);

    const std::string text = cdo_write_json(&order, &type::AskOrder);
    // Pointed-to records are written inline, one tab deeper, with their own null pointers written
    // as null.
    EXPECT_NE(text.find("\t\"limitlevel\": {\n\t\t\"price\": 5,\n\t\t\"volume\": 2,\n\t\t\"head\": null,"),
              std::string::npos)
        << text;
    // The records made by the reader belong to the caller, which frees them here.
    delete order.limitlevel;
    delete order.next;

    // A rejected text frees what it created (the leak checker watches) and
    // leaves no dangling pointer behind.
    AskOrder rejected;
    // The fault sits inside next after limitlevel and next's own limitlevel were created; all of
    // them are freed and both pointers are reset to null.
    EXPECT_FALSE(cdo_read_json("{\"limitlevel\": {\"price\": 5}, \"next\": {\"limitlevel\": {}, \"price\": \"x\"}}",
                               &rejected, &type::AskOrder, "test"));
    EXPECT_EQ(rejected.limitlevel, nullptr);
    EXPECT_EQ(rejected.next, nullptr);
}

// The first note that is JsonIgnore or Json decides; a member with neither is kept, and a null
// member counts as ignored.
TEST(CdoJsonIgnore, FollowsTheFirstDecidingNote) {
    constexpr std::string_view ignore_first[] = {"Editor", "JsonIgnore", "Json"};
    constexpr std::string_view keep_first[] = {"Json", "JsonIgnore"};
    constexpr std::string_view other[] = {"NoNetworking", "Editor"};
    MemberInfo member{"m", &type::builtin_s32};
    EXPECT_FALSE(cdo_json_ignore(&member));
    member.notes = ignore_first;
    EXPECT_TRUE(cdo_json_ignore(&member));
    member.notes = keep_first;
    EXPECT_FALSE(cdo_json_ignore(&member));
    member.notes = other;
    EXPECT_FALSE(cdo_json_ignore(&member));
    EXPECT_TRUE(cdo_json_ignore(nullptr));

    // The ignored members of the classes are exactly the noted ones.
    EXPECT_TRUE(cdo_json_ignore(find_member(&type::Entity, "item_slots")));
    EXPECT_FALSE(cdo_json_ignore(find_member(&type::Entity, "health")));
}

}  // namespace
}  // namespace tamrik
