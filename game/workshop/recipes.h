// Recipes: which workshop type turns which inputs into which outputs. The
// process-wide recipe list is read once at start-up from data/recipes.json
// (under the game root); a missing or unreadable file is replaced by the
// compiled defaults, and a file whose definitions are all rejected leaves the
// defaults in memory and the file untouched.
//
// The file: {"recipes": [{"primary_output", "workshop_type", "inputs",
// "outputs"}, ...]}, rows {"item", "amount"}, item classes by their class
// names and the workshop type by its value name. Reading: keys that name no
// member are skipped; a missing member reads as zero (so validation reports
// it); a wrong JSON type, an unknown enum name or an amount that is not a
// 32-bit integer makes the whole file unreadable. An unreadable file is kept
// as data/recipes.json.bad (replacing an older copy) before the defaults are
// written over it.
//
// Threads: `init_recipes` runs on the main thread before any group thread
// exists; afterwards the list is only read, from any thread, without a lock.
// Ownership: `find_recipe_for_output` returns a pointer into the list, valid
// until the next `init_recipes` (never, while the server runs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// Rows a recipe holds on each side (the production event of one cycle has a
// line for every input and output row).
inline constexpr s32 RECIPE_MAX_ROWS = 16;
inline constexpr std::string_view RECIPE_FILE_PATH = "data/recipes.json";
inline constexpr std::string_view RECIPE_FILE_BAD_SUFFIX = ".bad";

struct RecipeItemDefinition {
    std::string item;
    s32 amount = 0;
};

struct RecipeDefinition {
    std::string primary_output;
    WORKSHOP_TYPE workshop_type = WORKSHOP_TYPE::NONE;
    std::vector<RecipeItemDefinition> inputs;
    std::vector<RecipeItemDefinition> outputs;
};

struct RecipeFile {
    std::vector<RecipeDefinition> recipes;
};

// Loads the recipe list from the file (see above). Warnings carry the topic Content.
void init_recipes();
// Writes the default file, creating the data folder when it is missing;
// failures are not reported (the loader carries on with what it reads).
void write_default_recipes();
// The four default definitions: ItemBed, Axe (WOODWORK), Flour (MILL), Bread (BAKERY).
RecipeFile make_default_recipe_file();
// Validates one definition and appends it to the list; false (with a warning) when rejected.
bool add_recipe_definition(const RecipeDefinition& definition);
// Validates one row and appends it to the recipe's inputs or outputs.
bool add_recipe_row(Recipe* recipe, const RecipeItemDefinition& row, bool is_output);
// The first recipe whose primary output is the item type; null when none.
const Recipe* find_recipe_for_output(Type item_type);

// The file's text (one tab per level) and its reader (false for text that is
// not a readable recipe file).
std::string recipe_file_to_json(const RecipeFile& file);
bool recipe_file_from_json(std::string_view text, RecipeFile* out);

// The list, in acceptance order.
const std::vector<Recipe>& recipe_list();
// Empties the list (tests).
void clear_recipes();

}  // namespace tamrik
