// The recipes file: defaults written and read back, unreadable files kept
// aside, rejected definitions, the row limits and the lookup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../engine/log_test_support.h"
#include "../../support/log_capture.h"
#include "engine/runtime_paths.h"
#include "game/workshop/recipes.h"

namespace tamrik {
namespace {

// Reads a whole file as a string, so its exact bytes can be compared.
std::string slurp(const std::string& path) { return testing_support::read_file(path); }

class RecipesTest : public ::testing::Test {
protected:
    testing_support::Temp_Directory directory;
    std::string saved_root;
    std::string saved_executable;
    test::LogCapture capture;

    // The game root is pointed at a temporary directory, and the old root and executable directory
    // are restored afterwards; the recipes are cleared at both ends, so no test sees another
    // test's list.
    void SetUp() override {
        saved_root = game_root();
        saved_executable = game_executable_directory();
        game_filesystem_set_root_for_testing(directory.path());
        clear_recipes();
    }
    void TearDown() override {
        clear_recipes();
        game_filesystem_set_root_for_testing(saved_root, saved_executable);
    }

    std::string file_path() const { return directory.path() + "/data/recipes.json"; }
    void write_file(const std::string& text) {
        std::filesystem::create_directories(directory.path() + "/data");
        // The file is written in binary mode, so the text reaches the disk byte for byte and the
        // `.bad` copy can be compared exactly.
        std::ofstream(file_path(), std::ios::binary) << text;
    }
    // `inputs` and `outputs` are pasted raw into the arrays, so an empty string gives an empty
    // array and a test can pass hand-written rows such as a fractional amount.
    static std::string definition(const std::string& output, const std::string& workshop, const std::string& inputs,
                                  const std::string& outputs) {
        return "{\"primary_output\": \"" + output + "\", \"workshop_type\": \"" + workshop + "\", \"inputs\": [" +
               inputs + "], \"outputs\": [" + outputs + "]}";
    }
    // Definitions are joined with ", " inside the "recipes" array; for example, two definitions A
    // and B give {"recipes": [A, B]}.
    static std::string file_of(const std::vector<std::string>& definitions) {
        std::string text = "{\"recipes\": [";
        for (std::size_t i = 0; i < definitions.size(); ++i) text += (i ? ", " : "") + definitions[i];
        return text + "]}";
    }
    // Repeats one row `count` times; for example, rows("Flour", 2, 1) gives {"item": "Flour",
    // "amount": 2}, and `count` drives the 16/17 row-limit cases.
    static std::string rows(const std::string& item, s32 amount, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += (i ? ", " : "") + std::string("{\"item\": \"") + item + "\", \"amount\": " + std::to_string(amount) + "}";
        }
        return text;
    }
    // The defaults are four recipes in this order, each with one input and one output of amount 1
    // whose item is the recipe's primary output.
    void expect_defaults_in_memory() {
        ASSERT_EQ(recipe_list().size(), 4u);
        const struct {
            Type output;
            WORKSHOP_TYPE workshop;
            Type input;
            s32 amount;
        } expected[] = {
            {&type::ItemBed, WORKSHOP_TYPE::WOODWORK, &type::Log, 16},
            {&type::Axe, WORKSHOP_TYPE::WOODWORK, &type::Log, 2},
            {&type::Flour, WORKSHOP_TYPE::MILL, &type::ItemWheat, 4},
            {&type::Bread, WORKSHOP_TYPE::BAKERY, &type::Flour, 2},
        };
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const Recipe& r = recipe_list()[i];
            EXPECT_EQ(r.primary_output, expected[i].output);
            EXPECT_EQ(r.workshop_type, expected[i].workshop);
            ASSERT_EQ(r.input_count, 1);
            EXPECT_EQ(r.inputs[0].item_type, expected[i].input);
            EXPECT_EQ(r.inputs[0].amount, expected[i].amount);
            ASSERT_EQ(r.output_count, 1);
            EXPECT_EQ(r.outputs[0].item_type, expected[i].output);
            EXPECT_EQ(r.outputs[0].amount, 1);
        }
    }
};

TEST_F(RecipesTest, NoFileWritesTheDefaultsAndReadsThemBack) {
    init_recipes();
    EXPECT_TRUE(capture.has_line("Missing recipe file data/recipes.json, writing defaults."));
    EXPECT_FALSE(capture.contains("Invalid recipe file"));
    expect_defaults_in_memory();
    // The list came from the file: a second start reads it silently.
    const std::string written = slurp(file_path());
    // The file on disk must match the serializer's output for the default file; the substring
    // check pins the tab indentation and key order of the first recipe.
    EXPECT_EQ(written, recipe_file_to_json(make_default_recipe_file()));
    EXPECT_NE(written.find("\n\t\"recipes\": [\n\t\t{\n\t\t\t\"primary_output\": \"ItemBed\",\n"
                           "\t\t\t\"workshop_type\": \"WOODWORK\",\n\t\t\t\"inputs\": [\n\t\t\t\t{\n"
                           "\t\t\t\t\t\"item\": \"Log\",\n\t\t\t\t\t\"amount\": 16\n\t\t\t\t}\n\t\t\t],"),
              std::string::npos)
        << written;
    capture.clear();
    // Once the file exists, a second load reads it back with no log line at all.
    init_recipes();
    EXPECT_EQ(capture.size(), 0) << capture.all_text();
    expect_defaults_in_memory();
}

TEST_F(RecipesTest, UnreadableFilesAreKeptAsideAndReplacedByTheDefaults) {
    // The cases cover text that is not JSON, an unknown workshop name, a fractional amount, an
    // amount of 4294967296 (2^32, beyond s32), an item given as a number, "recipes" as an object,
    // and a top-level array.
    const std::string cases[] = {
        "not json {",
        file_of({definition("Bread", "OVEN", rows("Flour", 2, 1), rows("Bread", 1, 1))}),
        file_of({definition("Bread", "BAKERY", rows("Flour", 2, 1), "{\"item\": \"Bread\", \"amount\": 1.5}")}),
        file_of({definition("Bread", "BAKERY", rows("Flour", 2, 1), "{\"item\": \"Bread\", \"amount\": 4294967296}")}),
        file_of({definition("Bread", "BAKERY", rows("Flour", 2, 1), "{\"item\": 7, \"amount\": 1}")}),
        "{\"recipes\": {}}",
        "[]",
    };
    // An older copy is replaced.
    std::filesystem::create_directories(directory.path() + "/data");
    // A `.bad` file that already exists must be overwritten by each case's text, not kept.
    std::ofstream(file_path() + ".bad", std::ios::binary) << "older";
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        capture.clear();
        write_file(text);
        init_recipes();
        EXPECT_TRUE(capture.has_line("Invalid recipe file data/recipes.json, using defaults."));
        EXPECT_TRUE(capture.has_line("Kept the invalid recipe file as data/recipes.json.bad."));
        // Every line logged for a bad file must carry the content topic, and only that topic,
        // within the topic bits.
        for (const test::CapturedLine& line : capture.lines()) EXPECT_EQ(line.user_flags & LOG_TOPIC_BITS, LOG_TOPIC_CONTENT);
        EXPECT_EQ(slurp(file_path() + ".bad"), text);
        EXPECT_EQ(slurp(file_path()), recipe_file_to_json(make_default_recipe_file()));
        expect_defaults_in_memory();
    }
}

// A file that parses but has no valid definition loads the defaults in memory only: the file is
// neither rewritten nor moved aside to `.bad`.
TEST_F(RecipesTest, EveryDefinitionRejectedLeavesTheFileAndLoadsTheDefaultsInMemory) {
    const std::string text = file_of({definition("Bread", "NONE", rows("Flour", 2, 1), rows("Bread", 1, 1)),
                                      definition("Bread", "BAKERY", rows("Flour", 0, 1), rows("Bread", 1, 1))});
    write_file(text);
    init_recipes();
    EXPECT_TRUE(capture.has_line("Recipe for Bread has no workshop type."));
    EXPECT_TRUE(capture.has_line("Recipe row for Flour has invalid amount 0."));
    EXPECT_TRUE(capture.has_line("No valid recipes loaded from data/recipes.json, using defaults."));
    EXPECT_FALSE(capture.contains("Invalid recipe file"));
    expect_defaults_in_memory();
    EXPECT_EQ(slurp(file_path()), text);
    EXPECT_FALSE(std::filesystem::exists(file_path() + ".bad"));
}

TEST_F(RecipesTest, DefinitionsAreValidatedOneByOne) {
    const struct {
        const char* name;
        std::string definition;
        const char* warning;  // null: accepted
    } cases[] = {
        {"sixteen inputs", definition("Bread", "BAKERY", rows("Flour", 1, 16), rows("Bread", 1, 1)), nullptr},
        {"seventeen inputs", definition("Bread", "BAKERY", rows("Flour", 1, 17), rows("Bread", 1, 1)),
         "Recipe for Bread has too many inputs. Max is 16."},
        {"sixteen outputs", definition("Bread", "BAKERY", rows("Flour", 1, 1), rows("Bread", 1, 16)), nullptr},
        {"seventeen outputs", definition("Bread", "BAKERY", rows("Flour", 1, 1), rows("Bread", 1, 17)),
         "Recipe for Bread has too many outputs. Max is 16."},
        {"unknown primary", definition("Cake", "BAKERY", rows("Flour", 1, 1), rows("Bread", 1, 1)),
         "Recipe references unknown primary output \"Cake\"."},
        {"block class row", definition("Bread", "BAKERY", rows("Wall", 1, 1), rows("Bread", 1, 1)),
         "Recipe row references unknown item type \"Wall\"."},
        {"negative amount", definition("Bread", "BAKERY", rows("Flour", -3, 1), rows("Bread", 1, 1)),
         "Recipe row for Flour has invalid amount -3."},
        {"no outputs", definition("Bread", "BAKERY", rows("Flour", 1, 1), ""), "Recipe has no outputs."},
        {"no inputs", definition("Bread", "BAKERY", "", rows("Bread", 1, 1)), "Recipe for Bread has no inputs."},
        {"missing members", "{}", "Recipe has no outputs."},
        {"unknown keys", "{\"primary_output\": \"Bread\", \"note\": [1, {}], \"workshop_type\": \"BAKERY\", "
                         "\"inputs\": [{\"item\": \"Flour\", \"amount\": 2, \"x\": true}], "
                         "\"outputs\": [{\"item\": \"Bread\", \"amount\": 1}]}",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        clear_recipes();
        RecipeFile file;
        // Every case parses, so any rejection checked here comes from `add_recipe_definition`, not
        // from the JSON reader.
        ASSERT_TRUE(recipe_file_from_json(file_of({c.definition}), &file));
        ASSERT_EQ(file.recipes.size(), 1u);
        // The call returns true only on acceptance, and the list grows by exactly that one recipe;
        // 16 rows pass while 17 fail, and unknown keys are ignored.
        EXPECT_EQ(add_recipe_definition(file.recipes[0]), c.warning == nullptr);
        EXPECT_EQ(recipe_list().size(), c.warning == nullptr ? 1u : 0u);
        if (c.warning != nullptr) {
            EXPECT_TRUE(capture.has_line(c.warning)) << capture.all_text();
        } else {
            EXPECT_EQ(capture.size(), 0) << capture.all_text();
        }
    }
}

TEST_F(RecipesTest, TheFirstRecipeOfAnOutputIsFoundAndAnUnnamedOutputNamesItself) {
    // The first definition has an empty primary output and is kept as a Flour recipe, while the
    // third is dropped for amount 0, leaving 3 recipes; the lookup returns the earliest Flour
    // (amount 3, not 9).
    write_file(file_of({definition("", "MILL", rows("ItemWheat", 3, 1), rows("Flour", 1, 1)),
                        definition("Flour", "MILL", rows("ItemWheat", 9, 1), rows("Flour", 1, 1)),
                        definition("Bread", "BAKERY", rows("Flour", 0, 1), rows("Bread", 1, 1)),
                        definition("Bread", "BAKERY", rows("Flour", 2, 1), rows("Bread", 1, 1))}));
    init_recipes();
    ASSERT_EQ(recipe_list().size(), 3u);
    const Recipe* flour = find_recipe_for_output(&type::Flour);
    ASSERT_NE(flour, nullptr);
    EXPECT_EQ(flour, &recipe_list()[0]);
    EXPECT_EQ(flour->inputs[0].amount, 3);
    const Recipe* bread = find_recipe_for_output(&type::Bread);
    ASSERT_NE(bread, nullptr);
    EXPECT_EQ(bread->inputs[0].amount, 2);
    // Because some definitions were valid, the defaults are not loaded, so Axe has no recipe.
    EXPECT_EQ(find_recipe_for_output(&type::Axe), nullptr);
}

}  // namespace
}  // namespace tamrik
