/*
 * Loads and validates the economy's configuration. `init_economy_config` reads the data file
 * through `data_path`, parses it into an `EconomyFile` with `economy_read_file_text`, and turns it
 * into checked rows with `economy_build_configs`. If any step fails, the compiled table from
 * `make_default_economy_file` goes through the same builder instead. Parsing and validation touch
 * nothing outside their arguments, and only `init_economy_config` and its file helper write the
 * runtime.
 */
#include "game/economy/economy_config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "engine/assert.h"
#include "engine/definitions.h"
#include "engine/logging.h"
#include "engine/runtime_paths.h"
#include "game/economy/economy.h"

namespace tamrik {

namespace {

// Built once on first call; slot i holds the type with item id i + 1, which is the same offset
// `economy_item_index` subtracts.
const std::array<Type, ECONOMY_ITEM_TYPE_COUNT>& item_type_table() {
    static const std::array<Type, ECONOMY_ITEM_TYPE_COUNT> table = [] {
        std::array<Type, ECONOMY_ITEM_TYPE_COUNT> types{};
        for (s32 i = 0; i < ECONOMY_ITEM_TYPE_COUNT; ++i) types[static_cast<std::size_t>(i)] = item_type_from_id(static_cast<u8>(i + 1));
        return types;
    }();
    return table;
}

// A JSON integer that fits 64 signed bits.
bool read_s64(const nlohmann::json& value, s64* out) {
    // `is_number_integer` accepts both signed and unsigned JSON integers and refuses floats. An
    // unsigned value such as 2^63 is above the s64 maximum, so it is refused rather than wrapping
    // negative.
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) {
        const u64 plain = value.get<u64>();
        if (plain > static_cast<u64>(std::numeric_limits<s64>::max())) return false;
        *out = static_cast<s64>(plain);
        return true;
    }
    *out = value.get<s64>();
    return true;
}

// A missing key counts as success and leaves *out at its zero default, which validation later
// refuses. A key that is present but not an integer fails here.
bool read_integer_member(const nlohmann::json& object, const char* key, s64* out) {
    const auto found = object.find(key);
    if (found == object.end()) return true;
    return read_s64(*found, out);
}

bool read_definition(const nlohmann::json& object, EconomyItemDefinition* out) {
    if (!object.is_object()) return false;
    if (const auto item = object.find("item"); item != object.end()) {
        if (!item->is_string()) return false;
        out->item = item->get<std::string>();
    }
    // `&&` short-circuits, so reading stops at the first member that is not a fitting integer.
    return read_integer_member(object, "base_price", &out->base_price) &&
           read_integer_member(object, "minimum_daily_volume", &out->minimum_daily_volume) &&
           read_integer_member(object, "minimum_quote_depth", &out->minimum_quote_depth);
}

bool read_file(const std::string& path, std::string* text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream buffer;
    buffer << file.rdbuf();
    // `bad()` catches a read error during the `rdbuf` copy, which opening the file alone would not
    // reveal.
    if (file.bad()) return false;
    *text = buffer.str();
    return true;
}

bool configure_from_file(EconomyRuntime& runtime) {
    std::string text;
    if (!read_file(data_path(ECONOMY_CONFIG_PATH), &text)) return false;
    // `config_version` is set only after reading, parsing and validation all succeed.
    const std::optional<EconomyFile> file = economy_read_file_text(text);
    if (!file || !economy_build_configs(&*file, &runtime.configs)) return false;
    runtime.config_version = file->version;
    return true;
}

}  // namespace

std::span<const Type, ECONOMY_ITEM_TYPE_COUNT> economy_item_types() { return item_type_table(); }

s32 economy_item_index(Type item) {
    if (item == nullptr) return -1;
    // Subtracting 1 maps item type id 1 to index 0 (Berry), matching the table above.
    return static_cast<s32>(item_type_of(item)) - 1;
}

bool economy_item_tradeable(Type item) {
    const std::span<const Type> tradeable = tradeable_item_types();
    return item != nullptr && std::find(tradeable.begin(), tradeable.end(), item) != tradeable.end();
}

std::optional<EconomyFile> economy_read_file_text(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    const nlohmann::json root = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    EconomyFile file;
    if (!read_integer_member(root, "version", &file.version)) return std::nullopt;
    // Without an "items" key the list stays empty, and `economy_configs_complete` later refuses it
    // because it needs 11 rows.
    if (const auto items = root.find("items"); items != root.end()) {
        if (!items->is_array()) return std::nullopt;
        for (const nlohmann::json& entry : *items) {
            EconomyItemDefinition definition;
            if (!read_definition(entry, &definition)) return std::nullopt;
            file.items.push_back(std::move(definition));
        }
    }
    return file;
}

bool economy_build_configs(const EconomyFile* file, std::vector<EconomyItemConfig>* out) {
    if (file == nullptr || out == nullptr) return false;
    if (file->version != ECONOMY_CONFIG_VERSION) return false;
    out->clear();
    for (const EconomyItemDefinition& row : file->items) {
        const Type item = item_type_from_name(row.item);
        if (economy_item_index(item) < 0 || row.base_price < ECONOMY_MIN_BASE_PRICE) return false;
        // A linear scan is enough because the list only grows while rows pass, toward the 11
        // types.
        const bool duplicate = std::any_of(out->begin(), out->end(),
                                           [&](const EconomyItemConfig& c) { return c.item_type == item; });
        if (duplicate) return false;
        // Non-tradeable types keep thresholds of 0, like the compiled Gold, Axe and Pickaxe rows.
        if (economy_item_tradeable(item) && (row.minimum_daily_volume < ECONOMY_MIN_TRADEABLE_THRESHOLD ||
                                             row.minimum_quote_depth < ECONOMY_MIN_TRADEABLE_THRESHOLD)) {
            return false;
        }
        if (item == &type::Gold && row.base_price != ECONOMY_GOLD_PRICE) return false;
        out->push_back(EconomyItemConfig{item, row.base_price, row.minimum_daily_volume, row.minimum_quote_depth});
    }
    // The per-row checks cannot notice a type that never appears; this final check catches a list
    // short of any of the 11.
    return economy_configs_complete(*out);
}

EconomyFile make_default_economy_file() {
    EconomyFile file;
    file.version = ECONOMY_CONFIG_VERSION;
    // Each row gives item, base price, minimum daily volume and minimum quote depth. For example,
    // Bread has base 12 and needs 4 units of volume or depth.
    file.items = {
        {"Berry", 2, 10, 10},  {"Gold", 1, 0, 0},      {"ItemBed", 20, 1, 1}, {"ItemWheat", 1, 20, 20},
        {"Log", 1, 20, 20},    {"Axe", 3, 0, 0},       {"IronOreItem", 4, 8, 8}, {"Pickaxe", 10, 0, 0},
        {"RawMeat", 4, 8, 8},  {"Bread", 12, 4, 4},    {"Flour", 5, 4, 4},
    };
    return file;
}

bool economy_configs_complete(std::span<const EconomyItemConfig> configs) {
    if (configs.size() != static_cast<std::size_t>(ECONOMY_ITEM_TYPE_COUNT)) return false;
    std::array<s32, ECONOMY_ITEM_TYPE_COUNT> seen{};
    for (const EconomyItemConfig& config : configs) {
        const s32 index = economy_item_index(config.item_type);
        if (index < 0) return false;
        seen[static_cast<std::size_t>(index)] += 1;
    }
    // A repeated type raises one count to 2 and leaves another at 0, so all-ones holds only when
    // each type appears exactly once.
    return std::all_of(seen.begin(), seen.end(), [](s32 count) { return count == 1; });
}

void init_economy_config() {
    EconomyRuntime& runtime = economy_runtime();
    runtime.configs.clear();
    if (!configure_from_file(runtime)) {
        const EconomyFile compiled = make_default_economy_file();
        (void)economy_build_configs(&compiled, &runtime.configs);
        runtime.config_version = compiled.version;
        log_error(LOG_TOPIC_CONTENT, "Invalid or missing %. Using compiled economic defaults.", ECONOMY_CONFIG_PATH);
    }
    tamrik_assert(economy_configs_complete(runtime.configs), "compiled economy configuration must be valid");
}

}  // namespace tamrik
