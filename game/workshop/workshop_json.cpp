/*
 * Converts a workshop block's stored data to and from JSON text, and keeps the raw text of any
 * stored data that could not be read, keyed by block id. Reading first parses into plain rows
 * (WorkshopData, OrderRow), so a parse failure leaves the workshop untouched; only a full parse is
 * applied, with item names resolved to types and the active recipe looked up again in the recipe
 * list. Writing returns the kept text instead of fresh output while the workshop still holds its
 * defaults, so unreadable data goes back to storage unchanged. The kept map sits behind its own
 * mutex; an entry is dropped by a successful read of that block, by
 * forget_unreadable_workshop_data, or by the world lifetime reset.
 */
#include "game/workshop/workshop_json.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <unordered_map>

#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "game/workshop/json_text.h"
#include "game/workshop/recipes.h"
#include "game/workshop/workshops.h"
#include "generated/object_rows.h"

namespace tamrik {

namespace {

// Kept texts keyed by the block id's raw value; every access to the map takes the mutex first.
struct UnreadableData {
    std::mutex mutex;
    std::unordered_map<u64, std::string> texts;
};

// A function-local static, built on first use and shared by every caller.
UnreadableData& unreadable() {
    static UnreadableData data;
    return data;
}

// Registered below as a WORLD lifetime reset, so kept texts do not carry over to the next world.
void clear_unreadable_workshop_data() {
    std::lock_guard lock(unreadable().mutex);
    unreadable().texts.clear();
}

// The workshop still holds what an unreadable text left it: nothing of its own.
bool holds_restore_defaults(const Workshop* workshop) {
    // All five conditions must hold. A workshop that has been given any type, state, order, recipe
    // or progress since its failed read writes its own state rather than the kept text.
    return workshop->type == WORKSHOP_TYPE::NONE && workshop->workshopstate == WORKSHOP_STATE::NONE &&
           workshop->orders.empty() && !workshop->has_active_recipe && workshop->craft_progress == 0.0f;
}

// item_type stays a name here; it is resolved only when the data is applied, and an order whose
// name does not resolve is dropped there.
struct OrderRow {
    craftorder_id id{};
    CRAFT_ORDER_STATE state = CRAFT_ORDER_STATE::NONE;
    CRAFT_ORDER_TYPE order_type = CRAFT_ORDER_TYPE::NONE;
    std::string item_type;
    s32 amount = 0;
};

// Every field starts at its zero value, so a key missing from the text reads as NONE, empty, false
// or 0.
struct WorkshopData {
    WORKSHOP_TYPE type = WORKSHOP_TYPE::NONE;
    WORKSHOP_STATE workshopstate = WORKSHOP_STATE::NONE;
    std::vector<OrderRow> orders;
    std::string active_recipe;
    bool has_active_recipe = false;
    f32 craft_progress = 0.0f;
};

// Keys not listed here are skipped. A wrong JSON type or an unknown enum name fails this row, and
// data_from_json then fails the whole text, not just the one order.
bool order_from_json(const nlohmann::json& value, OrderRow* out) {
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        if (key == "id") {
            if (!workshop_json::integer_from_json(member, &out->id.value)) return false;
        } else if (key == "state") {
            if (!workshop_json::enum_from_json(type::CRAFT_ORDER_STATE, member, &out->state)) return false;
        } else if (key == "order_type") {
            if (!workshop_json::enum_from_json(type::CRAFT_ORDER_TYPE, member, &out->order_type)) return false;
        } else if (key == "item_type") {
            if (!workshop_json::string_from_json(member, &out->item_type)) return false;
        } else if (key == "amount") {
            if (!workshop_json::integer_from_json(member, &out->amount)) return false;
        }
    }
    return true;
}

bool data_from_json(std::string_view text, WorkshopData* out) {
    // Parsing with exceptions off yields a discarded value on a syntax error instead of throwing;
    // a valid non-object root such as an array is rejected too.
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return false;
    for (const auto& [key, member] : root.items()) {
        if (key == "type") {
            if (!workshop_json::enum_from_json(type::WORKSHOP_TYPE, member, &out->type)) return false;
        } else if (key == "workshopstate") {
            if (!workshop_json::enum_from_json(type::WORKSHOP_STATE, member, &out->workshopstate)) return false;
        } else if (key == "orders") {
            // One bad element rejects the whole text; rows already pushed are ignored because the
            // caller applies nothing after a false result.
            if (!member.is_array()) return false;
            for (const nlohmann::json& element : member) {
                OrderRow row;
                if (!order_from_json(element, &row)) return false;
                out->orders.push_back(std::move(row));
            }
        } else if (key == "active_recipe") {
            if (!workshop_json::string_from_json(member, &out->active_recipe)) return false;
        } else if (key == "has_active_recipe") {
            if (!member.is_boolean()) return false;
            out->has_active_recipe = member.get<bool>();
        } else if (key == "craft_progress") {
            // Any JSON number is accepted, but one outside the f32 range is refused so the
            // narrowing cast stays finite: 1e38 reads, 1e39 fails.
            if (!member.is_number()) return false;
            const f64 value = member.get<f64>();
            constexpr f64 limit = static_cast<f64>(std::numeric_limits<f32>::max());
            if (value > limit || value < -limit) return false;
            out->craft_progress = static_cast<f32>(value);
        }
    }
    return true;
}

// The record is viewed as the Block base first and then downcast, so the conversion follows the
// class hierarchy.
std::string write_hook(const void* record) {
    return workshop_specialization_to_json(static_cast<const Workshop*>(static_cast<const Block*>(record)));
}

bool read_hook(void* record, std::string_view text) {
    return workshop_apply_specialization_from_json(static_cast<Workshop*>(static_cast<Block*>(record)), text);
}

}  // namespace

LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES, clear_unreadable_workshop_data);

// Null writes an empty object. Otherwise either the kept text is returned, or the fields are
// written by hand in the shared layout, one tab per nesting level.
std::string workshop_specialization_to_json(const Workshop* workshop) {
    if (workshop == nullptr) return "{}";
    // A block whose text failed to read came back with defaults only, so its stored text is
    // returned verbatim rather than overwritten with empty data.
    if (holds_restore_defaults(workshop)) {
        std::lock_guard lock(unreadable().mutex);
        auto kept = unreadable().texts.find(workshop->id.value);
        if (kept != unreadable().texts.end()) return kept->second;
    }
    std::string out = "{";
    workshop_json::key(out, 1, "type");
    workshop_json::string(out, workshop_json::enum_name(type::WORKSHOP_TYPE, workshop->type));
    out += ',';
    workshop_json::key(out, 1, "workshopstate");
    workshop_json::string(out, workshop_json::enum_name(type::WORKSHOP_STATE, workshop->workshopstate));
    out += ',';
    workshop_json::key(out, 1, "orders");
    bool first = true;
    out += '[';
    for (const CraftOrder& order : workshop->orders) {
        // An order whose item type has no class name is left out of the text, since a reader could
        // not resolve it; first then decides whether a comma is needed.
        const std::string_view item = workshop_json::type_struct_name(order.item_type);
        if (item.empty()) continue;
        out += first ? "\n" : ",\n";
        first = false;
        workshop_json::indent(out, 2);
        out += '{';
        workshop_json::key(out, 3, "id");
        out += std::to_string(order.id.value);
        out += ',';
        workshop_json::key(out, 3, "state");
        workshop_json::string(out, workshop_json::enum_name(type::CRAFT_ORDER_STATE, order.state));
        out += ',';
        workshop_json::key(out, 3, "order_type");
        workshop_json::string(out, workshop_json::enum_name(type::CRAFT_ORDER_TYPE, order.type));
        out += ',';
        workshop_json::key(out, 3, "item_type");
        workshop_json::string(out, item);
        out += ',';
        workshop_json::key(out, 3, "amount");
        out += std::to_string(order.amount);
        out += '\n';
        workshop_json::indent(out, 2);
        out += '}';
    }
    // The closing bracket goes on its own line only after at least one order; an empty list is
    // written as "[]".
    if (!first) {
        out += '\n';
        workshop_json::indent(out, 1);
    }
    out += "],";
    workshop_json::key(out, 1, "active_recipe");
    // The active recipe is saved by its primary output's class name; it is empty when the flag is
    // clear, whatever the recipe still holds.
    workshop_json::string(
        out, workshop->has_active_recipe ? workshop_json::type_struct_name(workshop->active_recipe.primary_output) : "");
    out += ',';
    workshop_json::key(out, 1, "has_active_recipe");
    out += workshop->has_active_recipe ? "true" : "false";
    out += ',';
    workshop_json::key(out, 1, "craft_progress");
    workshop_json::number(out, workshop->craft_progress);
    out += "\n}";
    return out;
}

// Null or empty text counts as success and changes nothing. On unreadable text the workshop keeps
// its current fields, and the text is kept under its id.
bool workshop_apply_specialization_from_json(Workshop* workshop, std::string_view text) {
    if (workshop == nullptr || text.empty()) return true;
    WorkshopData data;
    if (!data_from_json(text, &data)) {
        log_warning(LOG_TOPIC_DATABASE, "workshop.data unreadable block=%: the stored text is kept as it is",
                    workshop->id);
        std::lock_guard lock(unreadable().mutex);
        // Replaces any text kept earlier for the same block.
        unreadable().texts[workshop->id.value] = std::string(text);
        return false;
    }
    workshop->type = data.type;
    workshop->workshopstate = data.workshopstate;
    workshop->has_active_recipe = data.has_active_recipe;
    workshop->craft_progress = data.craft_progress;
    // Reset before the lookup, so a failed lookup leaves no stale recipe from the workshop's
    // previous state.
    workshop->active_recipe = Recipe{};
    const Recipe* recipe = nullptr;
    if (data.has_active_recipe && !data.active_recipe.empty()) {
        // A name that resolves to type::Empty is treated as unknown, and no recipe is searched for
        // it.
        const Type item = item_type_from_name(data.active_recipe);
        if (item != &type::Empty) recipe = find_recipe_for_output(item);
    }
    if (recipe != nullptr) {
        // The recipe is copied by value, so the workshop holds no pointer into the recipe list.
        workshop->active_recipe = *recipe;
    } else if (data.has_active_recipe) {
        // No recipe makes that item any more: a cycle on it could make no
        // outputs, so the workshop comes back idle.
        workshop->has_active_recipe = false;
        workshop->craft_progress = 0.0f;
        workshop->workshopstate = WORKSHOP_STATE::IDLE;
    }
    // Orders are replaced wholesale and keep their stored ids; remembering each id raises the
    // counter, so ids handed out later cannot collide with restored ones.
    workshop->orders.clear();
    for (const OrderRow& row : data.orders) {
        const Type item = item_type_from_name(row.item_type);
        if (item == &type::Empty) continue;
        CraftOrder order;
        order.id = row.id;
        order.state = row.state;
        order.type = row.order_type;
        order.item_type = item;
        order.amount = row.amount;
        order.revision = 1;
        workshop->orders.push_back(order);
        remember_craft_order_id(row.id);
    }
    // After a successful read the block writes its own state again instead of any earlier kept
    // text.
    forget_unreadable_workshop_data(workshop->id);
    return true;
}

void forget_unreadable_workshop_data(block_id id) {
    std::lock_guard lock(unreadable().mutex);
    unreadable().texts.erase(id.value);
}

// Both hooks only cast the stored record and forward to the public procedures above.
void install_workshop_specialization_json() {
    workshop_specialization_json() = CustomSpecializationJson{&write_hook, &read_hook};
}

}  // namespace tamrik
