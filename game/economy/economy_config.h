// The economy's configuration: for each of the 11 economy item types its base
// price and the two thresholds a market price must reach (the day's fill
// volume, the depth resting at the best bid and ask).
//
// It comes from the data file data/economy.json (see data/README.md), read
// once at start-up; a file that is missing, is not valid JSON of the expected
// shape, or breaks a rule below is replaced as a whole by the compiled table,
// with one error line. The server never writes the file.
//
// The fixed economy order of the item types (Berry, Gold, ItemBed, ItemWheat,
// Log, Axe, IronOreItem, Pickaxe, RawMeat, Bread, Flour) is their ITEM_TYPE
// order; every price list follows it. Gold is the money (price 1); Gold, Axe
// and Pickaxe are not traded on exchanges.
//
// Threads: the pure functions (reading, validation, the tables of item types)
// run on any thread; init_economy_config writes the economy runtime and runs
// on the main thread (start-up, or the runtime's start when it has no
// configuration).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// The one format version of the file.
inline constexpr s64 ECONOMY_CONFIG_VERSION = 1;
// The economy item types: the 11 item classes.
inline constexpr s32 ECONOMY_ITEM_TYPE_COUNT = 11;
// The file, relative to the game root (data_path).
inline constexpr std::string_view ECONOMY_CONFIG_PATH = "data/economy.json";
// The price of Gold, the money.
inline constexpr s64 ECONOMY_GOLD_PRICE = 1;
// The smallest base price and the smallest thresholds of a tradeable item.
inline constexpr s64 ECONOMY_MIN_BASE_PRICE = 1;
inline constexpr s64 ECONOMY_MIN_TRADEABLE_THRESHOLD = 1;

// One row of the file.
struct EconomyItemDefinition {
    std::string item;
    s64 base_price = 0;
    s64 minimum_daily_volume = 0;
    s64 minimum_quote_depth = 0;
};

// The file's root object.
struct EconomyFile {
    s64 version = 0;
    std::vector<EconomyItemDefinition> items;
};

// One validated row.
struct EconomyItemConfig {
    Type item_type = nullptr;
    s64 base_price = 0;
    s64 minimum_daily_volume = 0;
    s64 minimum_quote_depth = 0;
};

// The 11 economy item types in the fixed economy order.
std::span<const Type, ECONOMY_ITEM_TYPE_COUNT> economy_item_types();
// Position of an item type in the fixed order (0 for Berry ... 10 for Flour),
// or -1 for null, Empty and every other class.
s32 economy_item_index(Type item);
// Traded on exchanges: the economy item types except Gold, Axe and Pickaxe.
bool economy_item_tradeable(Type item);

// Reads the file text into an EconomyFile: one JSON object; "version" an
// integer, "items" an array of objects whose "item" is a string and whose
// three thresholds and prices are integers that fit 64 bits. Unknown keys are
// skipped, a missing key keeps its zero value (which the validation then
// refuses). Empty for text of any other shape. Logs nothing.
std::optional<EconomyFile> economy_read_file_text(std::string_view text);

// Validates the file into out, rule by rule in this order, stopping at the
// first failure: version 1; then out is emptied and each row in file order
// must name one of the 11 item types exactly (case-sensitive) with a base
// price of at least 1, must not repeat an item type, must have both
// thresholds at least 1 when the item is tradeable, and Gold's base price
// must be 1; finally the list must hold each of the 11 item types once.
// False for a null file or a null out; a failure can leave a partly filled
// list behind.
bool economy_build_configs(const EconomyFile* file, std::vector<EconomyItemConfig>* out);

// The compiled table (version 1, the 11 rows in the fixed order).
EconomyFile make_default_economy_file();

// 11 entries and each economy item type exactly once.
bool economy_configs_complete(std::span<const EconomyItemConfig> configs);

// Loads the configuration into the economy runtime (configs and
// config_version): the file when it validates, else the compiled table with
// the error line "Invalid or missing data/economy.json. Using compiled
// economic defaults." (topic Content). A compiled table that does not
// validate stops the process ("compiled economy configuration must be
// valid"). Main thread.
void init_economy_config();

}  // namespace tamrik
