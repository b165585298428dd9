// The economy configuration: the file's shape, the validation rules in their
// order, and the start-up load that falls back to the compiled table with one
// error line and never writes the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/runtime_paths.h"
#include "game/economy/economy.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

namespace fs = std::filesystem;

// Returns the first row with that exact name, or nullptr; the tests dereference the result
// directly, so the name must exist in the compiled file.
EconomyItemDefinition* row_of(EconomyFile& file, std::string_view item) {
    for (EconomyItemDefinition& row : file.items) {
        if (row.item == item) return &row;
    }
    return nullptr;
}

// The compiled file builds one config per economy item in economy_item_types order, and
// economy_item_index maps each type back to its position.
TEST(EconomyConfig, CompiledTableIsCompleteAndInTheFixedOrder) {
    const EconomyFile file = make_default_economy_file();
    std::vector<EconomyItemConfig> configs;
    ASSERT_TRUE(economy_build_configs(&file, &configs));
    ASSERT_EQ(configs.size(), 11u);
    for (s32 i = 0; i < ECONOMY_ITEM_TYPE_COUNT; ++i) {
        EXPECT_EQ(configs[static_cast<std::size_t>(i)].item_type, economy_item_types()[static_cast<std::size_t>(i)]);
        EXPECT_EQ(economy_item_index(economy_item_types()[static_cast<std::size_t>(i)]), i);
    }
    EXPECT_EQ(economy_item_types()[0], &type::Berry);
    EXPECT_EQ(economy_item_types()[10], &type::Flour);
    // Bread is at index 9 in the fixed order.
    const EconomyItemConfig& bread = configs[9];
    EXPECT_EQ(bread.base_price, 12);
    EXPECT_EQ(bread.minimum_daily_volume, 4);
    EXPECT_EQ(bread.minimum_quote_depth, 4);
    // Gold and the tools are not tradeable; Berry, Log and Flour are.
    for (Type item : {&type::Gold, &type::Axe, &type::Pickaxe}) EXPECT_FALSE(economy_item_tradeable(item));
    for (Type item : {&type::Berry, &type::Log, &type::Flour}) EXPECT_TRUE(economy_item_tradeable(item));
    // Empty and nullptr are not economy items and both give index -1.
    EXPECT_EQ(economy_item_index(&type::Empty), -1);
    EXPECT_EQ(economy_item_index(nullptr), -1);
}

// Each row changes a fresh compiled file and expects it to be accepted or refused. Threshold
// values of 0 or below pass on Pickaxe and Axe, which are not tradeable, but fail on Log and
// Bread.
TEST(EconomyConfig, ValidationRulesAndTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(EconomyFile&)> change;
        bool valid;
    };
    // Names must match exactly: "log" is refused, as are an unknown name and Empty; rows may come
    // in any order.
    const Case cases[] = {
        {"compiled table", [](EconomyFile&) {}, true},
        {"version 2", [](EconomyFile& f) { f.version = 2; }, false},
        {"only 10 items", [](EconomyFile& f) { f.items.pop_back(); }, false},
        {"an item twice", [](EconomyFile& f) { f.items.push_back(f.items[4]); }, false},
        {"Log twice instead of Flour", [](EconomyFile& f) { f.items.back() = f.items[4]; }, false},
        {"Gold base price 2", [](EconomyFile& f) { row_of(f, "Gold")->base_price = 2; }, false},
        {"Pickaxe minimum volume 0", [](EconomyFile& f) { row_of(f, "Pickaxe")->minimum_daily_volume = 0; }, true},
        {"Axe thresholds negative", [](EconomyFile& f) {
             row_of(f, "Axe")->minimum_daily_volume = -5;
             row_of(f, "Axe")->minimum_quote_depth = -1;
         }, true},
        {"Log minimum depth 0", [](EconomyFile& f) { row_of(f, "Log")->minimum_quote_depth = 0; }, false},
        {"Bread minimum volume 0", [](EconomyFile& f) { row_of(f, "Bread")->minimum_daily_volume = 0; }, false},
        {"lower-case log", [](EconomyFile& f) { row_of(f, "Log")->item = "log"; }, false},
        {"unknown item", [](EconomyFile& f) { row_of(f, "Log")->item = "Stone"; }, false},
        {"the Empty class", [](EconomyFile& f) { row_of(f, "Log")->item = "Empty"; }, false},
        {"base price 0", [](EconomyFile& f) { row_of(f, "Axe")->base_price = 0; }, false},
        {"a different order", [](EconomyFile& f) { std::swap(f.items[0], f.items[10]); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EconomyFile file = make_default_economy_file();
        c.change(file);
        std::vector<EconomyItemConfig> configs;
        EXPECT_EQ(economy_build_configs(&file, &configs), c.valid);
        if (c.valid) {
            // In a valid file the first config belongs to the file's first row, so configs follow
            // the file's row order rather than the fixed order.
            EXPECT_EQ(configs.front().item_type, item_type_from_name(file.items.front().item));
        }
    }
    // A wrong version is refused before any row is looked at: the list is
    // left as it was.
    EconomyFile wrong_version = make_default_economy_file();
    wrong_version.version = 2;
    // The single entry with 9s is a marker that shows whether the list was touched.
    std::vector<EconomyItemConfig> kept = {EconomyItemConfig{&type::Log, 9, 9, 9}};
    EXPECT_FALSE(economy_build_configs(&wrong_version, &kept));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].base_price, 9);
    // The first failing row stops the walk: rows before it are in the list.
    EconomyFile late_failure = make_default_economy_file();
    row_of(late_failure, "Flour")->base_price = 0;
    // Flour is the last row, so the walk fails there; kept now holds the 10 rows before it, and
    // its earlier marker entry is gone.
    EXPECT_FALSE(economy_build_configs(&late_failure, &kept));
    EXPECT_EQ(kept.size(), 10u);
    const EconomyFile compiled = make_default_economy_file();
    // A null output list or a null file is refused.
    EXPECT_FALSE(economy_build_configs(&compiled, nullptr));
    EXPECT_FALSE(economy_build_configs(nullptr, &kept));
}

// The reader only checks shape and types; whether a row's values are allowed is decided later by
// validation.
TEST(EconomyConfig, FileReaderTakesTheExpectedShapeOnly) {
    struct Case {
        const char* name;
        const char* text;
        bool read;
    };
    const Case cases[] = {
        {"minimal", R"({"version": 1, "items": []})", true},
        {"unknown keys are skipped", R"({"version": 1, "comment": "x", "items": [{"item": "Log", "note": 5}]})", true},
        {"missing keys keep zero", R"({"items": [{}]})", true},
        {"not JSON", R"({"version": 1,)", false},
        {"an array at the root", R"([1, 2])", false},
        {"version as text", R"({"version": "1"})", false},
        {"fractional version", R"({"version": 1.5})", false},
        {"items not an array", R"({"version": 1, "items": {}})", false},
        {"an item that is no object", R"({"version": 1, "items": [3]})", false},
        {"item name not a string", R"({"version": 1, "items": [{"item": 5}]})", false},
        {"price beyond 64 bits", R"({"version": 1, "items": [{"base_price": 9223372036854775808}]})", false},
        {"negative price reads", R"({"version": 1, "items": [{"base_price": -3}]})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(economy_read_file_text(c.text).has_value(), c.read);
    }
    const std::optional<EconomyFile> file = economy_read_file_text(
        R"({"version": 1, "items": [{"item": "Log", "base_price": 3, "minimum_daily_volume": 7}]})");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->version, 1);
    ASSERT_EQ(file->items.size(), 1u);
    EXPECT_EQ(file->items[0].item, "Log");
    EXPECT_EQ(file->items[0].base_price, 3);
    EXPECT_EQ(file->items[0].minimum_daily_volume, 7);
    // Keys missing from an item read as 0.
    EXPECT_EQ(file->items[0].minimum_quote_depth, 0);
}

// Writes the file in the JSON shape the reader takes, with every key present, so a tuned
// EconomyFile can be put on disk.
std::string file_text(const EconomyFile& file) {
    std::ostringstream out;
    out << "{\"version\": " << file.version << ", \"items\": [";
    for (std::size_t i = 0; i < file.items.size(); ++i) {
        const EconomyItemDefinition& row = file.items[i];
        out << (i > 0 ? ", " : "") << "{\"item\": \"" << row.item << "\", \"base_price\": " << row.base_price
            << ", \"minimum_daily_volume\": " << row.minimum_daily_volume
            << ", \"minimum_quote_depth\": " << row.minimum_quote_depth << "}";
    }
    out << "]}";
    return out.str();
}

// Each test gets a private data directory under a fresh temporary root. The earlier root and
// executable directory are restored and the directory removed afterwards, even if it was only
// partly created.
class EconomyConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        saved_root_ = game_root();
        saved_executable_ = game_executable_directory();
        // mkdtemp fills in the XXXXXX suffix in place, so the pattern must be a writable array; it
        // returns nullptr on failure.
        char pattern[] = "/tmp/tamrik-economy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directory(root_ / "data");
        game_filesystem_set_root_for_testing(root_.string());
        economy_reset_runtime(false);
    }
    void TearDown() override {
        economy_reset_runtime(false);
        game_filesystem_set_root_for_testing(saved_root_, saved_executable_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path file_path() const { return root_ / "data" / "economy.json"; }
    // Binary mode keeps the bytes exactly as given, so read_back can compare the text exactly.
    void put(const std::string& text) { std::ofstream(file_path(), std::ios::binary) << text; }
    std::string read_back() const {
        std::ifstream in(file_path(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    fs::path root_;
    std::string saved_root_;
    std::string saved_executable_;
};

// The exact text of the single error line every fallback must log.
constexpr std::string_view FALLBACK_LINE = "Invalid or missing data/economy.json. Using compiled economic defaults.";

// A valid file is used as it stands; a missing, broken, wrong-version or short file falls back to
// the compiled table, where Log's price is 1, and logs exactly one content error line.
TEST_F(EconomyConfigFile, AValidFileIsUsedAndAnyOtherFallsBackWithOneErrorLine) {
    EconomyFile tuned = make_default_economy_file();
    row_of(tuned, "Log")->base_price = 3;
    row_of(tuned, "Log")->minimum_daily_volume = 7;
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nullopt: no file
        s64 log_price;
        bool fallback;
    };
    EconomyFile version_two = tuned;
    version_two.version = 2;
    EconomyFile ten_rows = tuned;
    ten_rows.items.pop_back();
    const Case cases[] = {
        {"tuned file", file_text(tuned), 3, false},
        {"no file", std::nullopt, 1, true},
        {"broken JSON", std::string("{\"version\": 1, \"items\": ["), 1, true},
        {"version 2", file_text(version_two), 1, true},
        {"ten rows", file_text(ten_rows), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The previous row's file is removed first; the "no file" row relies on this.
        fs::remove(file_path(), ignored);
        if (c.text) put(*c.text);
        // Capturing starts just before init, so only the lines init writes are counted.
        test::LogCapture log;
        init_economy_config();
        const EconomyRuntime& runtime = economy_runtime();
        // Whether the file was used or not, the runtime ends up with a complete config list at
        // version 1.
        ASSERT_TRUE(economy_configs_complete(runtime.configs));
        EXPECT_EQ(runtime.config_version, 1);
        EXPECT_EQ(economy_find_item_config(&type::Log)->base_price, c.log_price);
        const std::vector<test::CapturedLine> lines = log.lines();
        if (c.fallback) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, FALLBACK_LINE);
            EXPECT_TRUE(lines[0].is_error());
            EXPECT_EQ(lines[0].user_flags & LOG_TOPIC_BITS, LOG_TOPIC_CONTENT);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // The server never writes the file, whatever it found.
        EXPECT_EQ(fs::exists(file_path()), c.text.has_value());
        if (c.text) {
            EXPECT_EQ(read_back(), *c.text);
        }
    }
}

}  // namespace
}  // namespace tamrik
