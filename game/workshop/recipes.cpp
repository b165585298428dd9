/*
 * Loads crafting recipes from the recipe data file into one process-wide list and writes recipe
 * files back as JSON in the workshop's tab-indented layout. `init_recipes` clears the list, writes
 * the four built-in defaults when the file is absent, and parses the file. If the file cannot be
 * read or parsed, it copies the text aside under a suffix and uses the defaults instead. Each
 * definition becomes a `Recipe` only when every row names a known item with a positive amount.
 * `find_recipe_for_output` then serves lookups by primary output.
 */
#include "game/workshop/recipes.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/definitions.h"
#include "engine/runtime_paths.h"
#include "game/workshop/json_text.h"

namespace tamrik {

namespace {

// A function-local static, so the list exists on first use. Recipes are only appended in load
// order, which makes file order decide which recipe `find_recipe_for_output` returns first.
std::vector<Recipe>& recipes() {
    static std::vector<Recipe> list;
    return list;
}

// Builds a one-input, one-output definition where `amount` units of the input make one unit of the
// output. For example, the bed default reads 16 Log to 1 ItemBed at a WOODWORK workshop.
RecipeDefinition default_definition(std::string_view output, WORKSHOP_TYPE workshop, std::string_view input,
                                     s32 amount) {
    RecipeDefinition definition;
    definition.primary_output = std::string(output);
    definition.workshop_type = workshop;
    definition.inputs.push_back(RecipeItemDefinition{std::string(input), amount});
    definition.outputs.push_back(RecipeItemDefinition{std::string(output), 1});
    return definition;
}

constexpr s32 DEFAULT_BED_LOGS = 16;
constexpr s32 DEFAULT_AXE_LOGS = 2;
constexpr s32 DEFAULT_FLOUR_WHEAT = 4;
constexpr s32 DEFAULT_BREAD_FLOUR = 2;

// Objects sit at depth+1 and their keys at depth+2, and the closing bracket returns to `depth`. An
// empty list stays "[]" on the key's own line, with no inner newline.
void write_rows(std::string& out, const std::vector<RecipeItemDefinition>& rows, int depth) {
    if (rows.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        workshop_json::indent(out, depth + 1);
        out += '{';
        workshop_json::key(out, depth + 2, "item");
        workshop_json::string(out, rows[i].item);
        out += ',';
        workshop_json::key(out, depth + 2, "amount");
        out += std::to_string(rows[i].amount);
        out += '\n';
        workshop_json::indent(out, depth + 1);
        out += '}';
    }
    out += '\n';
    workshop_json::indent(out, depth);
    out += ']';
}

// Unknown keys are ignored and missing keys leave the row's defaults. A non-object element, a
// non-string item or an amount that does not fit the field's integer type fails the whole file.
bool rows_from_json(const nlohmann::json& value, std::vector<RecipeItemDefinition>* out) {
    if (!value.is_array()) return false;
    for (const nlohmann::json& element : value) {
        if (!element.is_object()) return false;
        RecipeItemDefinition row;
        for (const auto& [key, member] : element.items()) {
            if (key == "item") {
                if (!workshop_json::string_from_json(member, &row.item)) return false;
            } else if (key == "amount") {
                if (!workshop_json::integer_from_json(member, &row.amount)) return false;
            }
        }
        out->push_back(std::move(row));
    }
    return true;
}

// Follows the same key rules as the rows. An object with none of the four keys parses as an empty
// definition, which `add_recipe_definition` later rejects for having no outputs.
bool definition_from_json(const nlohmann::json& value, RecipeDefinition* out) {
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        if (key == "primary_output") {
            if (!workshop_json::string_from_json(member, &out->primary_output)) return false;
        } else if (key == "workshop_type") {
            if (!workshop_json::enum_from_json(type::WORKSHOP_TYPE, member, &out->workshop_type)) return false;
        } else if (key == "inputs") {
            if (!rows_from_json(member, &out->inputs)) return false;
        } else if (key == "outputs") {
            if (!rows_from_json(member, &out->outputs)) return false;
        }
    }
    return true;
}

std::string type_text(Type type) { return std::string(workshop_json::type_struct_name(type)); }

// What "Recipe for %" names while a definition is validated: the named
// primary output, else the first output row's item as written.
std::string definition_label(const RecipeDefinition& definition) {
    if (!definition.primary_output.empty()) return definition.primary_output;
    if (!definition.outputs.empty()) return definition.outputs.front().item;
    return "";
}

// Checks the amount, then the item name, then the row limit. Each failure logs a warning and
// returns false before any slot is written. `label` only names the recipe in the too-many-rows
// message.
bool add_row_labelled(Recipe* recipe, const RecipeItemDefinition& row, bool is_output, std::string_view label) {
    if (row.amount <= 0) {
        log_warning(LOG_TOPIC_CONTENT, "Recipe row for % has invalid amount %.", row.item, row.amount);
        return false;
    }
    const Type item = item_type_from_name(row.item);
    if (item == nullptr || item == &type::Empty) {
        log_warning(LOG_TOPIC_CONTENT, "Recipe row references unknown item type \"%\".", row.item);
        return false;
    }
    std::array<RecipeItemRow, 16>& rows = is_output ? recipe->outputs : recipe->inputs;
    s32& count = is_output ? recipe->output_count : recipe->input_count;
    if (count >= RECIPE_MAX_ROWS) {
        log_warning(LOG_TOPIC_CONTENT,
                    is_output ? "Recipe for % has too many outputs. Max is %." : "Recipe for % has too many inputs. Max is %.",
                    label, RECIPE_MAX_ROWS);
        return false;
    }
    // `count` grows only after the slot is filled, so it always equals the number of valid rows.
    rows[static_cast<std::size_t>(count)] = RecipeItemRow{item, row.amount};
    count += 1;
    return true;
}

bool read_file(const std::string& path, std::string* text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream buffer;
    buffer << file.rdbuf();
    *text = buffer.str();
    return true;
}

}  // namespace

// Ties the row limit to the fixed array sizes, so the limit check in `add_row_labelled` also
// bounds its indexing.
static_assert(RECIPE_MAX_ROWS == static_cast<s32>(std::tuple_size_v<decltype(Recipe::inputs)>));
static_assert(RECIPE_MAX_ROWS == static_cast<s32>(std::tuple_size_v<decltype(Recipe::outputs)>));

const std::vector<Recipe>& recipe_list() { return recipes(); }

void clear_recipes() { recipes().clear(); }

RecipeFile make_default_recipe_file() {
    RecipeFile file;
    file.recipes.push_back(default_definition("ItemBed", WORKSHOP_TYPE::WOODWORK, "Log", DEFAULT_BED_LOGS));
    file.recipes.push_back(default_definition("Axe", WORKSHOP_TYPE::WOODWORK, "Log", DEFAULT_AXE_LOGS));
    file.recipes.push_back(default_definition("Flour", WORKSHOP_TYPE::MILL, "ItemWheat", DEFAULT_FLOUR_WHEAT));
    file.recipes.push_back(default_definition("Bread", WORKSHOP_TYPE::BAKERY, "Flour", DEFAULT_BREAD_FLOUR));
    return file;
}

// The top object holds "recipes" at depth 1, each definition at depth 2 and its keys at depth 3,
// and the text ends with a newline. A workshop type with no value name is written as "".
std::string recipe_file_to_json(const RecipeFile& file) {
    std::string out = "{";
    workshop_json::key(out, 1, "recipes");
    if (file.recipes.empty()) {
        out += "[]";
    } else {
        out += '[';
        for (std::size_t i = 0; i < file.recipes.size(); ++i) {
            const RecipeDefinition& definition = file.recipes[i];
            out += i == 0 ? "\n" : ",\n";
            workshop_json::indent(out, 2);
            out += '{';
            workshop_json::key(out, 3, "primary_output");
            workshop_json::string(out, definition.primary_output);
            out += ',';
            workshop_json::key(out, 3, "workshop_type");
            workshop_json::string(out, workshop_json::enum_name(type::WORKSHOP_TYPE, definition.workshop_type));
            out += ',';
            workshop_json::key(out, 3, "inputs");
            write_rows(out, definition.inputs, 3);
            out += ',';
            workshop_json::key(out, 3, "outputs");
            write_rows(out, definition.outputs, 3);
            out += '\n';
            workshop_json::indent(out, 2);
            out += '}';
        }
        out += '\n';
        workshop_json::indent(out, 1);
        out += ']';
    }
    out += "\n}\n";
    return out;
}

// Parsing with exceptions off yields a discarded value on bad text. Keys other than "recipes" are
// skipped, so an object without it gives an empty file and true. One bad definition rejects the
// whole file, and `*out` is replaced only on success.
bool recipe_file_from_json(std::string_view text, RecipeFile* out) {
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return false;
    RecipeFile file;
    for (const auto& [key, member] : root.items()) {
        if (key != "recipes") continue;
        if (!member.is_array()) return false;
        for (const nlohmann::json& element : member) {
            RecipeDefinition definition;
            if (!definition_from_json(element, &definition)) return false;
            file.recipes.push_back(std::move(definition));
        }
    }
    *out = std::move(file);
    return true;
}

// Neither the directory error nor a failed open is reported. In either case nothing is written and
// the caller's later read decides what happens.
void write_default_recipes() {
    std::error_code error;
    std::filesystem::create_directories(game_path("data"), error);
    std::ofstream file(data_path(RECIPE_FILE_PATH), std::ios::binary | std::ios::trunc);
    if (!file) return;
    file << recipe_file_to_json(make_default_recipe_file());
}

bool add_recipe_row(Recipe* recipe, const RecipeItemDefinition& row, bool is_output) {
    if (recipe == nullptr) return false;
    return add_row_labelled(recipe, row, is_output, type_text(recipe->primary_output));
}

// Resolves the named primary output first, then every input and output row, stopping at the first
// invalid one. Only a fully valid recipe is appended to the list.
bool add_recipe_definition(const RecipeDefinition& definition) {
    Recipe recipe{};
    recipe.workshop_type = definition.workshop_type;
    if (!definition.primary_output.empty()) {
        recipe.primary_output = item_type_from_name(definition.primary_output);
        if (recipe.primary_output == nullptr || recipe.primary_output == &type::Empty) {
            log_warning(LOG_TOPIC_CONTENT, "Recipe references unknown primary output \"%\".", definition.primary_output);
            return false;
        }
    }
    const std::string label = definition_label(definition);
    for (const RecipeItemDefinition& row : definition.inputs) {
        if (!add_row_labelled(&recipe, row, false, label)) return false;
    }
    for (const RecipeItemDefinition& row : definition.outputs) {
        if (!add_row_labelled(&recipe, row, true, label)) return false;
    }
    if (recipe.output_count == 0) {
        log_warning(LOG_TOPIC_CONTENT, "Recipe has no outputs.");
        return false;
    }
    // Runs only after `output_count` has been checked, so `outputs[0]` is filled here. A
    // definition with no primary_output and outputs [Flour ×1] gets Flour as its primary output.
    if (recipe.primary_output == nullptr) recipe.primary_output = recipe.outputs[0].item_type;
    if (recipe.input_count == 0) {
        log_warning(LOG_TOPIC_CONTENT, "Recipe for % has no inputs.", type_text(recipe.primary_output));
        return false;
    }
    if (recipe.workshop_type == WORKSHOP_TYPE::NONE) {
        log_warning(LOG_TOPIC_CONTENT, "Recipe for % has no workshop type.", type_text(recipe.primary_output));
        return false;
    }
    recipes().push_back(recipe);
    return true;
}

// A linear search that returns the first recipe in load order. Outputs other than the primary one
// never match, so an item produced only as a secondary output gives null.
const Recipe* find_recipe_for_output(Type item_type) {
    for (const Recipe& recipe : recipes()) {
        if (recipe.primary_output == item_type) return &recipe;
    }
    return nullptr;
}

// Clearing first makes a second call replace the list rather than add to it.
void init_recipes() {
    recipes().clear();
    const std::string path = data_path(RECIPE_FILE_PATH);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        log_warning(LOG_TOPIC_CONTENT, "Missing recipe file %, writing defaults.", RECIPE_FILE_PATH);
        write_default_recipes();
    }
    std::string text;
    RecipeFile file;
    // Any read failure or parse failure, including a single malformed definition, sends the whole
    // file to the fallback path.
    if (!read_file(path, &text) || !recipe_file_from_json(text, &file)) {
        log_warning(LOG_TOPIC_CONTENT, "Invalid recipe file %, using defaults.", RECIPE_FILE_PATH);
        // The operator's text is kept beside the file rather than lost.
        if (std::filesystem::exists(path, error)) {
            const std::string bad = path + std::string(RECIPE_FILE_BAD_SUFFIX);
            std::filesystem::copy_file(path, bad, std::filesystem::copy_options::overwrite_existing, error);
            if (!error) {
                log_warning(LOG_TOPIC_CONTENT, "Kept the invalid recipe file as %%.", RECIPE_FILE_PATH,
                            RECIPE_FILE_BAD_SUFFIX);
            }
        }
        // Overwrites the file on disk with the defaults and also uses them in memory, so loading
        // does not depend on the write succeeding.
        write_default_recipes();
        file = make_default_recipe_file();
    }
    // A definition that fails validation is skipped with its warning while the others still load.
    // Only a file with no surviving recipe falls back.
    for (const RecipeDefinition& definition : file.recipes) add_recipe_definition(definition);
    if (recipes().empty()) {
        log_warning(LOG_TOPIC_CONTENT, "No valid recipes loaded from %, using defaults.", RECIPE_FILE_PATH);
        // The defaults pass through the same validation, so a default whose item names are unknown
        // is also skipped and the list can still end up empty.
        for (const RecipeDefinition& definition : make_default_recipe_file().recipes) add_recipe_definition(definition);
    }
}

}  // namespace tamrik
