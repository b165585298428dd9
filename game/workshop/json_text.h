// The JSON text helpers of the recipes file and the workshop's stored data:
// the layout of the generated specializations (one tab per nesting level, a
// key and its value on one line, the shared float rule) and enum values by
// their value names.
//
// Threads: pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/float_text.h"
#include "engine/types.h"
#include "game/object/type_info.h"

namespace tamrik::workshop_json {

inline void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth), '\t'); }

// A key on its own line at `depth`, ready for its value.
inline void key(std::string& out, int depth, std::string_view name) {
    out += '\n';
    indent(out, depth);
    out += '"';
    out += name;
    out += "\": ";
}

inline void string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
                    out += hex[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

inline void number(std::string& out, f64 value) { out += float_text(value); }

// The value name of an enum value of the described enum; "" when none.
template <typename E>
std::string_view enum_name(const TypeInfo& info, E value) {
    for (const EnumValueInfo& v : info.values) {
        if (v.value == static_cast<u64>(value)) return v.name;
    }
    return {};
}

// The enum value named `name`; false for a value that is not a string or a
// name the enum does not have.
template <typename E>
bool enum_from_json(const TypeInfo& info, const nlohmann::json& value, E* out) {
    if (!value.is_string()) return false;
    const std::string& name = value.get_ref<const std::string&>();
    for (const EnumValueInfo& v : info.values) {
        if (v.name == name) {
            *out = static_cast<E>(v.value);
            return true;
        }
    }
    return false;
}

// An integer that fits T; false for any other value (a float, a string, a
// number out of range).
template <typename T>
bool integer_from_json(const nlohmann::json& value, T* out) {
    if (value.is_number_unsigned()) {
        const u64 v = value.get<u64>();
        if (v > static_cast<u64>(std::numeric_limits<T>::max())) return false;
        *out = static_cast<T>(v);
        return true;
    }
    if (value.is_number_integer()) {
        const s64 v = value.get<s64>();
        if constexpr (std::is_signed_v<T>) {
            if (v < static_cast<s64>(std::numeric_limits<T>::min()) ||
                v > static_cast<s64>(std::numeric_limits<T>::max())) {
                return false;
            }
        } else {
            if (v < 0) return false;
        }
        *out = static_cast<T>(v);
        return true;
    }
    return false;
}

inline bool string_from_json(const nlohmann::json& value, std::string* out) {
    if (!value.is_string()) return false;
    *out = value.get<std::string>();
    return true;
}

// The struct name of an item class; "" for null or a type that is not a record.
inline std::string_view type_struct_name(Type type) {
    if (type == nullptr || type->kind != TypeKind::RECORD) return {};
    return type->name;
}

}  // namespace tamrik::workshop_json
