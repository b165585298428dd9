/*
 * Converts class-default records to and from JSON text, driven only by their run-time type
 * descriptions. Cdo_Writer walks a record's member list, dispatches on each type's kind and
 * appends indented text to one string. Cdo_Reader gets a tree from nlohmann's parser, finds
 * members by key (embedded bases included) and writes into the live record, logging each problem.
 * It tracks the heap records it creates for pointer members so that a failed read can free them
 * again. The copy helpers copy values kind by kind, and cdo_copy_json_fields skips members the
 * ignore rule drops.
 */
#include "game/object/cdo_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/definitions.h"
#include "engine/float_text.h"
#include "generated/object_types.h"

namespace tamrik {

namespace {

using Json = nlohmann::json;

// Note names compared exactly against a member's notes by cdo_json_ignore; whichever of the two
// comes first among the notes decides.
constexpr std::string_view CDO_NOTE_JSON_IGNORE = "JsonIgnore";
constexpr std::string_view CDO_NOTE_JSON = "Json";
// Joins flag names when writing; the reader splits on '|' alone and trims each piece, so "A|B" and
// "A | B" read the same.
constexpr std::string_view CDO_FLAG_SEPARATOR = " | ";
// Records read through pointer members may nest (an order's `previous` holds
// an order with its own `previous`); deeper chains make the file invalid
// instead of exhausting the stack.
constexpr int CDO_MAX_POINTER_NESTING = 64;

// A type seen through its distinct aliases (identifier types, world_pos).
Type cdo_unaliased(Type type) {
    while (type != nullptr && type->kind == TypeKind::ALIAS) type = type->element;
    return type;
}

// ---------------------------------------------------------------------------
// Writer

class Cdo_Writer {
public:
    // The output, only ever appended to; cdo_write_json moves it out after a single value() call
    // on the root record.
    std::string text;

    // `depth` is the nesting level of the line that holds this value's opening bracket; children
    // are indented one tab deeper. Aliases are stripped first, so identifier types are written as
    // their underlying kind.
    void value(const void* place, Type type, int depth) {
        type = cdo_unaliased(type);
        if (type == nullptr) {
            text += "null";
            return;
        }
        switch (type->kind) {
            case TypeKind::INTEGER: integer(place, type); return;
            case TypeKind::FLOAT: floating(place, type); return;
            case TypeKind::BOOL: text += *static_cast<const bool*>(place) ? "true" : "false"; return;
            case TypeKind::STRING: string(*static_cast<const std::string*>(place)); return;
            case TypeKind::CLASS: class_reference(*static_cast<const Type*>(place)); return;
            case TypeKind::ENUM: enumeration(place, type); return;
            case TypeKind::RECORD: record(place, type, depth); return;
            case TypeKind::FIXED_ARRAY: fixed_array(place, type, depth); return;
            case TypeKind::GROWABLE_ARRAY: growable_array(place, type, depth); return;
            case TypeKind::POINTER: pointer(place, type, depth); return;
            // ALIAS cannot remain after cdo_unaliased; TABLE and OPAQUE have no file form and are
            // written as null.
            case TypeKind::ALIAS:
            case TypeKind::TABLE:
            case TypeKind::OPAQUE: text += "null"; return;
        }
        // Reached only for a kind value outside the listed enumerators.
        text += "null";
    }

private:
    void indent(int depth) { text.append(static_cast<std::size_t>(depth), '\t'); }

    // Reads the value at its declared width and widens it to 64 bits, so one to_chars call serves
    // every size. The 24 bytes hold the longest 64-bit decimal, "-9223372036854775808" (20 chars).
    // An s16 holding -5 is sign-extended to -5 and written "-5".
    void integer(const void* place, Type type) {
        char buffer[24];
        std::to_chars_result result{};
        if (type->is_signed) {
            s64 v = 0;
            switch (type->size) {
                case 1: v = *static_cast<const s8*>(place); break;
                case 2: v = *static_cast<const s16*>(place); break;
                case 4: v = *static_cast<const s32*>(place); break;
                // Any size other than 1, 2 or 4 is read as all 8 bytes.
                default: std::memcpy(&v, place, sizeof v); break;
            }
            result = std::to_chars(buffer, buffer + sizeof buffer, v);
        } else {
            u64 v = 0;
            switch (type->size) {
                case 1: v = *static_cast<const u8*>(place); break;
                case 2: v = *static_cast<const u16*>(place); break;
                case 4: v = *static_cast<const u32*>(place); break;
                default: std::memcpy(&v, place, sizeof v); break;
            }
            result = std::to_chars(buffer, buffer + sizeof buffer, v);
        }
        text.append(buffer, result.ptr);
    }

    // A 4-byte member is read as f32 and widened; any other size is read as f64.
    void floating(const void* place, Type type) {
        f64 v = type->size == sizeof(f32) ? static_cast<f64>(*static_cast<const f32*>(place))
                                          : *static_cast<const f64*>(place);
        // JSON has no NaN or infinity, so these are written null. The reader turns null back into
        // NaN, so an infinity read back from this file becomes NaN.
        if (!std::isfinite(v)) {
            text += "null";
            return;
        }
        char buffer[FLOAT_TEXT_MAX_LENGTH];
        text.append(buffer, float_text_write(buffer, v));
    }

    void string(std::string_view s) {
        static constexpr char HEX[] = "0123456789abcdef";
        text += '"';
        for (char c : s) {
            switch (c) {
                case '"': text += "\\\""; break;
                case '\\': text += "\\\\"; break;
                case '\n': text += "\\n"; break;
                case '\r': text += "\\r"; break;
                case '\t': text += "\\t"; break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        text += "\\u00";
                        text += HEX[(static_cast<unsigned char>(c) >> 4) & 0xF];
                        text += HEX[static_cast<unsigned char>(c) & 0xF];
                    } else {
                        text += c;
                    }
            }
        }
        text += '"';
    }

    // The member holds a Type. A null one is written null, a description that is not a record is
    // written as the empty string, and a record is written by its name.
    void class_reference(Type referenced) {
        if (referenced == nullptr) {
            text += "null";
        } else if (referenced->kind != TypeKind::RECORD) {
            text += "\"\"";
        } else {
            string(referenced->name);
        }
    }

    // Enum members are stored in one byte. A plain enum is written as the first name with an equal
    // value. A value without a name is written as its decimal in quotes, so 7 becomes "7".
    void enumeration(const void* place, Type type) {
        const u64 v = *static_cast<const u8*>(place);
        if (!type->flags) {
            for (const EnumValueInfo& e : type->values) {
                if (e.value == v) {
                    string(e.name);
                    return;
                }
            }
            // A value without a name (never produced by the reader).
            text += '"';
            text += std::to_string(v);
            text += '"';
            return;
        }
        // The empty flag set is written as the name whose value is 0 when one is declared,
        // otherwise as "0". The reader accepts "0" only as the whole text.
        if (v == 0) {
            for (const EnumValueInfo& e : type->values) {
                if (e.value == 0) {
                    string(e.name);
                    return;
                }
            }
            string("0");
            return;
        }
        // Names in declaration order; each only when all its bits are set
        // and it adds bits that no earlier name covered.
        std::string joined;
        u64 covered = 0;
        for (const EnumValueInfo& e : type->values) {
            // With A=1, B=2, AB=3, C=4 in that order and v=3: A adds bit 1, B adds bit 2, and AB
            // adds no new bit, so it is skipped. C's bit is not set, so the result is "A | B".
            // With AB declared first, the result would be "AB".
            if (e.value == 0 || (v & e.value) != e.value || (e.value & ~covered) == 0) continue;
            if (!joined.empty()) joined += CDO_FLAG_SEPARATOR;
            joined += e.name;
            covered |= e.value;
        }
        // Set bits that no name covers are not written.
        string(joined);
    }

    // Writes the members of a record (embedded bases flattened) as pairs of
    // the object whose opening line is at `depth`; `first` tracks the comma.
    void members(const void* place, Type type, int depth, bool& first) {
        for (const MemberInfo& m : type->members) {
            // The ignore test comes before the embedded-base test, so an ignored embedded base
            // drops all of its members.
            if (cdo_json_ignore(&m)) continue;
            const void* member_place = member_address(place, m);
            // An embedded base writes its members into this same object at this same depth and
            // shares `first`, so the comma logic spans both records.
            if ((m.flags & MEMBER_USING) != 0 && cdo_unaliased(m.type) != nullptr &&
                cdo_unaliased(m.type)->kind == TypeKind::RECORD) {
                members(member_place, cdo_unaliased(m.type), depth, first);
                continue;
            }
            if ((m.flags & MEMBER_CONSTANT) != 0) continue;
            text += first ? "\n" : ",\n";
            first = false;
            indent(depth + 1);
            string(m.name);
            text += ": ";
            value(member_place, m.type, depth + 1);
        }
    }

    // The braces always stand on their own lines. At depth 0, a record with x=1 is written as "{",
    // newline, tab, "\"x\": 1", newline, "}". An empty record is written as "{", newline, "}".
    void record(const void* place, Type type, int depth) {
        text += '{';
        bool first = true;
        members(place, type, depth, first);
        text += '\n';
        indent(depth);
        text += '}';
    }

    // `element_place` maps an index to an element's address, so fixed and growable arrays share
    // one layout. Elements start on a fresh line one tab deeper. An empty list is written as "[",
    // newline, indent, "]".
    void element_list(u64 count, int depth, const auto& element_place, Type element_type) {
        text += '[';
        for (u64 i = 0; i < count; ++i) {
            text += i == 0 ? "\n" : ",\n";
            indent(depth + 1);
            value(element_place(i), element_type, depth + 1);
        }
        text += '\n';
        indent(depth);
        text += ']';
    }

    void fixed_array(const void* place, Type type, int depth) {
        // Elements are taken as packed at the element type's size. A negative count writes an
        // empty list.
        const std::size_t stride = type->element != nullptr ? type->element->size : 0;
        const u64 count = type->count > 0 ? static_cast<u64>(type->count) : 0;
        element_list(count, depth,
                     [&](u64 i) { return static_cast<const char*>(place) + i * stride; }, type->element);
    }

    void growable_array(const void* place, Type type, int depth) {
        const CdoValueOps* ops = cdo_value_ops(type);
        // Without size and element operations the array is written as an empty list.
        if (ops == nullptr || ops->size == nullptr || ops->element == nullptr) {
            element_list(0, depth, [](u64) { return static_cast<const void*>(nullptr); }, type->element);
            return;
        }
        void* array = const_cast<void*>(place);  // element() does not modify
        // The count is taken once, before any element is written.
        element_list(ops->size(place), depth, [&](u64 i) { return static_cast<const void*>(ops->element(array, i)); },
                     type->element);
    }

    void pointer(const void* place, Type type, int depth) {
        // A non-null pointer is written inline as the record it points to. The depth stays the
        // same, because the target takes the member's place.
        const void* target = *static_cast<const void* const*>(place);
        if (target == nullptr) {
            text += "null";
            return;
        }
        value(target, type->element, depth);
    }
};

// ---------------------------------------------------------------------------
// Reader

constexpr bool cdo_is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips only the four JSON white-space characters from both ends; used on enum names and on flag
// pieces.
std::string_view cdo_trim(std::string_view s) {
    while (!s.empty() && cdo_is_json_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && cdo_is_json_space(s.back())) s.remove_suffix(1);
    return s;
}

class Cdo_Reader {
public:
    // Only a view is kept, so the caller's label must outlive the reader.
    explicit Cdo_Reader(std::string_view label) : label_(label) {}

    // Frees the records created for pointer members; used when the text is
    // rejected, so that nothing of it stays reachable.
    void release_created() {
        // Newest first: a record created inside another is freed while the
        // pointer to it can still be cleared.
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
            *static_cast<void**>(it->place) = nullptr;
            // The pointer member is cleared before its record is destroyed, so it never keeps a
            // freed address.
            it->ops->destroy(it->record);
        }
        // After clearing, a second call frees nothing.
        created_.clear();
    }

    // False when the value does not suit its member; the error line is
    // already logged.
    bool value(const Json& json, void* place, Type type, std::string_view path) {
        // Null is handled before the kind switch, so every kind meets the same null rules.
        type = cdo_unaliased(type);
        if (type == nullptr) return fail(path, "member has no type description");
        if (json.is_null()) return null_value(place, type, path);
        switch (type->kind) {
            case TypeKind::INTEGER: return integer(json, place, type, path);
            case TypeKind::FLOAT: {
                if (!json.is_number()) return fail(path, "expected a number");
                // get<f64> also accepts JSON integers, so 3 reads as 3.0 into a float member.
                const f64 v = json.get<f64>();
                if (type->size == sizeof(f32)) {
                    // Out-of-range values become infinities instead of an
                    // undefined conversion.
                    f32 narrowed = std::isfinite(v) && std::fabs(v) > std::numeric_limits<f32>::max()
                                       ? (v < 0 ? -std::numeric_limits<f32>::infinity()
                                                : std::numeric_limits<f32>::infinity())
                                       : static_cast<f32>(v);
                    *static_cast<f32*>(place) = narrowed;
                } else {
                    *static_cast<f64*>(place) = v;
                }
                // For an f32 member, 1e39 becomes +infinity and -1e39 becomes -infinity; values
                // within range are rounded to the nearest f32.
                return true;
            }
            case TypeKind::BOOL:
                if (!json.is_boolean()) return fail(path, "expected true or false");
                *static_cast<bool*>(place) = json.get<bool>();
                return true;
            case TypeKind::STRING:
                if (!json.is_string()) return fail(path, "expected a string");
                *static_cast<std::string*>(place) = json.get_ref<const std::string&>();
                return true;
            case TypeKind::CLASS: {
                if (!json.is_string()) return fail(path, "expected a class name");
                const std::string& name = json.get_ref<const std::string&>();
                // An unknown class name rejects the whole file, and the name is given in the error
                // line.
                auto [found_type, found] = object_type_from_name(name);
                if (!found) return fail(path, tprint("unknown class name \"%\"", name));
                *static_cast<Type*>(place) = found_type;
                return true;
            }
            case TypeKind::ENUM: return enumeration(json, place, type, path);
            case TypeKind::RECORD:
                if (!json.is_object()) return fail(path, "expected an object");
                return record(json, place, type, path);
            case TypeKind::FIXED_ARRAY: return fixed_array(json, place, type, path);
            case TypeKind::GROWABLE_ARRAY: return growable_array(json, place, type, path);
            case TypeKind::POINTER: return pointer(json, place, type, path);
            case TypeKind::ALIAS:
            case TypeKind::TABLE:
            case TypeKind::OPAQUE: return fail(path, "member cannot be read from a file");
        }
        return fail(path, "member cannot be read from a file");
    }

    // Reads the pairs of `json` into the record (embedded bases included).
    bool record(const Json& json, void* place, Type type, std::string_view path) {
        // nlohmann::json keeps object pairs in a std::map, so they are visited in key order, not
        // file order. A key given twice reaches this loop only once.
        for (auto it = json.begin(); it != json.end(); ++it) {
            void* member_place = nullptr;
            const MemberInfo* member = find(place, type, it.key(), member_place);
            // Unknown keys are skipped without any error line.
            if (member == nullptr) continue;  // names no member: skipped
            std::string_view member_path =
                path.empty() ? std::string_view{member->name} : tprint("%.%", path, member->name);
            // The first failing member stops the read. Members read before it keep their new
            // values.
            if (!value(it.value(), member_place, member->type, member_path)) return false;
        }
        return true;
    }

private:
    std::string_view label_;
    // One entry for each record created for a pointer member, in creation order, so
    // release_created can free them newest first.
    struct Created {
        void* place;   // the pointer member
        void* record;  // the record it was given
        const CdoValueOps* ops;
    };
    std::vector<Created> created_;
    // The number of pointer records currently open on the path being read; bounds the recursion
    // through pointer().
    int pointer_depth_ = 0;

    // Always returns false, so callers can write `return fail(...)`.
    bool fail(std::string_view path, std::string_view problem) {
        log_error(LOG_TOPIC_CONTENT, "CDO %: \"%\": %", label_, path, problem);
        return false;
    }

    // The member called `name` of the record, searched in declaration order
    // with embedded bases searched in place.
    static const MemberInfo* find(void* place, Type type, std::string_view name, void*& member_place) {
        for (const MemberInfo& m : type->members) {
            if ((m.flags & MEMBER_CONSTANT) != 0) continue;
            Type member_type = cdo_unaliased(m.type);
            if ((m.flags & MEMBER_USING) != 0 && member_type != nullptr && member_type->kind == TypeKind::RECORD) {
                if (const MemberInfo* found = find(member_address(place, m), member_type, name, member_place)) {
                    return found;
                }
                continue;
            }
            if (m.name == name) {
                member_place = member_address(place, m);
                return &m;
            }
        }
        return nullptr;
    }

    // A null is accepted for every kind, so it never makes the file invalid.
    bool null_value(void* place, Type type, std::string_view path) {
        switch (type->kind) {
            case TypeKind::FLOAT:
                if (type->size == sizeof(f32)) {
                    *static_cast<f32*>(place) = std::numeric_limits<f32>::quiet_NaN();
                } else {
                    *static_cast<f64*>(place) = std::numeric_limits<f64>::quiet_NaN();
                }
                return true;
            case TypeKind::CLASS: *static_cast<Type*>(place) = nullptr; return true;
            case TypeKind::POINTER: *static_cast<void**>(place) = nullptr; return true;
            // Other kinds keep their current value and return true, so the read continues after
            // the error line.
            default:
                // Not a reason to reject the file: the member keeps its default.
                log_error(LOG_TOPIC_CONTENT, "CDO %: \"%\": null is no value for this member; default kept", label_,
                          path);
                return true;
        }
    }

    bool integer(const Json& json, void* place, Type type, std::string_view path) {
        // Only JSON integers are accepted; nlohmann parses 3.0 and 1e2 as floating numbers, so
        // both are rejected.
        if (!json.is_number_integer()) return fail(path, "expected a whole number");
        // `negative` is true only for a signed JSON integer below zero. Every other value goes
        // through get<u64>, which also covers values above the s64 maximum.
        const bool negative = json.is_number_integer() && !json.is_number_unsigned() && json.get<s64>() < 0;
        const unsigned bits = type->size * 8;
        if (type->is_signed) {
            // For an s8, bits is 8, max is 127 and min is -128: 200 fails and -128 passes.
            const s64 max = bits >= 64 ? std::numeric_limits<s64>::max() : (s64{1} << (bits - 1)) - 1;
            const s64 min = bits >= 64 ? std::numeric_limits<s64>::min() : -(s64{1} << (bits - 1));
            s64 v = 0;
            if (negative) {
                v = json.get<s64>();
                if (v < min) return fail(path, "number out of range");
            } else {
                const u64 u = json.get<u64>();
                if (u > static_cast<u64>(max)) return fail(path, "number out of range");
                v = static_cast<s64>(u);
            }
            switch (type->size) {
                case 1: *static_cast<s8*>(place) = static_cast<s8>(v); break;
                case 2: *static_cast<s16*>(place) = static_cast<s16>(v); break;
                case 4: *static_cast<s32*>(place) = static_cast<s32>(v); break;
                default: std::memcpy(place, &v, sizeof v); break;
            }
        } else {
            if (negative) return fail(path, "number out of range");
            // For a u16, max is 65535. Any negative number has already failed above.
            const u64 max = bits >= 64 ? std::numeric_limits<u64>::max() : (u64{1} << bits) - 1;
            const u64 u = json.get<u64>();
            if (u > max) return fail(path, "number out of range");
            switch (type->size) {
                case 1: *static_cast<u8*>(place) = static_cast<u8>(u); break;
                case 2: *static_cast<u16*>(place) = static_cast<u16>(u); break;
                case 4: *static_cast<u32*>(place) = static_cast<u32>(u); break;
                default: std::memcpy(place, &u, sizeof u); break;
            }
        }
        return true;
    }

    // One enum name: trimmed, an optional "<ENUM>." prefix removed, compared
    // exactly.
    static bool enum_name(std::string_view text, Type type, u64& value) {
        text = cdo_trim(text);
        if (text.size() > type->name.size() && text.starts_with(type->name) && text[type->name.size()] == '.') {
            text.remove_prefix(type->name.size() + 1);
        }
        for (const EnumValueInfo& e : type->values) {
            if (e.name == text) {
                value = e.value;
                return true;
            }
        }
        return false;
    }

    // A flag text like "A | B" is split into "A " and " B"; each piece is trimmed and looked up,
    // and their bits are ORed. The text "0" alone leaves v at 0. In "A | 0", the piece "0" is
    // looked up as a name and fails.
    bool enumeration(const Json& json, void* place, Type type, std::string_view path) {
        if (!json.is_string()) return fail(path, "expected an enum name");
        std::string_view text = json.get_ref<const std::string&>();
        u64 v = 0;
        if (!type->flags) {
            if (!enum_name(text, type, v)) return fail(path, tprint("\"%\" is no value of %", text, type->name));
        } else {
            // "0" stands for the empty set only as the whole text, not as a
            // piece beside flag names.
            std::string_view rest = text;
            // `text` is never changed, so this test only decides whether the whole text is "0";
            // the loop itself ends by the break.
            while (cdo_trim(text) != "0") {
                const std::size_t bar = rest.find('|');
                std::string_view piece = rest.substr(0, bar);
                u64 bits = 0;
                if (!enum_name(piece, type, bits)) {
                    return fail(path, tprint("\"%\" is no value of %", cdo_trim(piece), type->name));
                }
                v |= bits;
                if (bar == std::string_view::npos) break;
                rest.remove_prefix(bar + 1);
            }
        }
        *static_cast<u8*>(place) = static_cast<u8>(v);
        return true;
    }

    bool fixed_array(const Json& json, void* place, Type type, std::string_view path) {
        if (!json.is_array()) return fail(path, "expected an array");
        // The element count must match exactly; a shorter or longer list rejects the file.
        if (type->count < 0 || json.size() != static_cast<std::size_t>(type->count)) {
            return fail(path, tprint("expected exactly % elements, found %", type->count, json.size()));
        }
        const std::size_t stride = type->element != nullptr ? type->element->size : 0;
        for (std::size_t i = 0; i < json.size(); ++i) {
            if (!value(json[i], static_cast<char*>(place) + i * stride, type->element, tprint("%[%]", path, i))) {
                return false;
            }
        }
        return true;
    }

    bool growable_array(const Json& json, void* place, Type type, std::string_view path) {
        if (!json.is_array()) return fail(path, "expected an array");
        const CdoValueOps* ops = cdo_value_ops(type);
        if (ops == nullptr || ops->resize == nullptr || ops->element == nullptr) {
            return fail(path, "member cannot be read from a file");
        }
        // Resizing first makes every element address valid. New elements hold initializer values,
        // so a record element that lacks a key keeps its initializer's value.
        ops->resize(place, json.size());
        for (std::size_t i = 0; i < json.size(); ++i) {
            if (!value(json[i], ops->element(place, i), type->element, tprint("%[%]", path, i))) return false;
        }
        return true;
    }

    bool pointer(const Json& json, void* place, Type type, std::string_view path) {
        // Every JSON object makes a new record. Per the value operations it starts with the class
        // initializer's values, and the object's keys then overwrite them.
        if (!json.is_object()) return fail(path, "expected an object or null");
        Type target = cdo_unaliased(type->element);
        const CdoValueOps* ops = cdo_value_ops(target);
        if (target == nullptr || target->kind != TypeKind::RECORD || ops == nullptr || ops->create == nullptr ||
            ops->destroy == nullptr) {
            return fail(path, "member cannot be read from a file");
        }
        // The first pointer is read at depth 0, so 64 nested pointer objects pass, and the 65th is
        // rejected.
        if (pointer_depth_ >= CDO_MAX_POINTER_NESTING) {
            return fail(path, tprint("records nested more than % levels deep", CDO_MAX_POINTER_NESTING));
        }
        // Lives as long as the class default that ends up holding it.
        void* created = ops->create();
        // The record is registered and stored before its contents are read. A failure anywhere
        // inside it still leaves it in `created_` for release_created to clear and free.
        created_.push_back(Created{place, created, ops});
        *static_cast<void**>(place) = created;
        ++pointer_depth_;
        const bool ok = record(json, created, target, path);
        --pointer_depth_;
        return ok;
    }
};

// ---------------------------------------------------------------------------
// Copy

void cdo_copy_whole(void* destination, const void* source, Type type);

// Every non-constant member is copied whole, whatever its notes; embedded bases are treated as
// ordinary record members here.
void cdo_copy_record_whole(void* destination, const void* source, Type type) {
    for (const MemberInfo& m : type->members) {
        if ((m.flags & MEMBER_CONSTANT) != 0) continue;
        cdo_copy_whole(member_address(destination, m), member_address(source, m), m.type);
    }
}

// Copies one value as a whole, whatever its notes.
void cdo_copy_whole(void* destination, const void* source, Type type) {
    type = cdo_unaliased(type);
    if (type == nullptr) return;
    switch (type->kind) {
        case TypeKind::INTEGER:
        case TypeKind::FLOAT:
        case TypeKind::BOOL:
        case TypeKind::ENUM:
        case TypeKind::CLASS:
        // Pointers are copied by address, so afterwards both records share the same target.
        case TypeKind::POINTER: std::memcpy(destination, source, type->size); return;
        case TypeKind::STRING:
            *static_cast<std::string*>(destination) = *static_cast<const std::string*>(source);
            return;
        case TypeKind::RECORD: cdo_copy_record_whole(destination, source, type); return;
        case TypeKind::FIXED_ARRAY: {
            const std::size_t stride = type->element != nullptr ? type->element->size : 0;
            for (s64 i = 0; i < type->count; ++i) {
                cdo_copy_whole(static_cast<char*>(destination) + i * stride,
                               static_cast<const char*>(source) + i * stride, type->element);
            }
            return;
        }
        case TypeKind::GROWABLE_ARRAY: {
            const CdoValueOps* ops = cdo_value_ops(type);
            // Without an assign operation, the destination array is left unchanged.
            if (ops != nullptr && ops->assign != nullptr) ops->assign(destination, source);
            return;
        }
        case TypeKind::ALIAS:
        case TypeKind::TABLE:
        case TypeKind::OPAQUE: return;  // never in a class-default file
    }
}

}  // namespace

// A null member counts as ignored. Notes are scanned in order, so with "Json" before "JsonIgnore"
// the member is kept. Only when neither note appears does the member's record type decide.
bool cdo_json_ignore(const MemberInfo* member) {
    if (member == nullptr) return true;
    for (std::string_view note : member->notes) {
        if (note == CDO_NOTE_JSON_IGNORE) return true;
        if (note == CDO_NOTE_JSON) return false;
    }
    Type type = cdo_unaliased(member->type);
    return type != nullptr && type->kind == TypeKind::RECORD && type_has_note(type, CDO_NOTE_JSON_IGNORE);
}

// The root record is written at depth 0, so its pairs get one tab each; no final newline is added.
std::string cdo_write_json(const void* record, Type type) {
    Cdo_Writer writer;
    writer.value(record, type, 0);
    return std::move(writer.text);
}

bool cdo_read_json(std::string_view text, void* record, Type type, std::string_view label) {
    // The mark lets the path strings made during this read be freed at the end, whatever the
    // outcome.
    Temporary_Storage::Mark mark = context().temporary_storage->mark();
    bool ok = false;
    // Only JSON white space may stand before the object; nlohmann's parser
    // would skip a byte-order mark, which is not white space here.
    std::size_t start = 0;
    while (start < text.size() && cdo_is_json_space(text[start])) ++start;
    // Checked separately from the next case only to give an empty file its own error line.
    if (text.empty()) {
        log_error(LOG_TOPIC_CONTENT, "CDO %: the file is empty", label);
    } else if (start == text.size() || text[start] != '{') {
        log_error(LOG_TOPIC_CONTENT, "CDO %: the file does not hold a JSON object", label);
    } else {
        // With exceptions off, malformed text or text left after the object yields a discarded
        // value instead of throwing.
        Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (json.is_discarded()) {
            log_error(LOG_TOPIC_CONTENT, "CDO %: not one well-formed JSON object (or text after it)", label);
        } else if (!json.is_object()) {
            log_error(LOG_TOPIC_CONTENT, "CDO %: the file does not hold a JSON object", label);
        } else {
            Cdo_Reader reader{label};
            // The root path is empty, so top-level members appear in error lines by their bare
            // names.
            ok = reader.record(json, record, cdo_unaliased(type), "");
            // On failure only the created records are undone; plain members keep whatever was
            // written before the failure.
            if (!ok) reader.release_created();
        }
    }
    context().temporary_storage->restore(mark);
    return ok;
}

// A type that is not a record is copied whole. For a record, members whose type is a record are
// recursed into, so ignored members nested inside them keep the destination's values. Every other
// member is copied whole, and pointers are copied by address.
void cdo_copy_json_fields(void* destination, const void* source, Type type) {
    if (destination == nullptr || source == nullptr || type == nullptr) return;
    type = cdo_unaliased(type);
    if (type == nullptr) return;
    if (type->kind != TypeKind::RECORD) {
        cdo_copy_whole(destination, source, type);
        return;
    }
    for (const MemberInfo& m : type->members) {
        if ((m.flags & MEMBER_CONSTANT) != 0 || cdo_json_ignore(&m)) continue;
        Type member_type = cdo_unaliased(m.type);
        if (member_type != nullptr && member_type->kind == TypeKind::RECORD) {
            cdo_copy_json_fields(member_address(destination, m), member_address(source, m), member_type);
        } else {
            cdo_copy_whole(member_address(destination, m), member_address(source, m), m.type);
        }
    }
}

}  // namespace tamrik
