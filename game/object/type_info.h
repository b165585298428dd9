// Run-time class descriptions: what `Type` refers to.
//
// Every record, enum, identifier and member type named in the class schema
// (game/object/classes/*.toml) has one `TypeInfo`, generated into
// generated/object_types.cpp. A `Type` is a pointer to the `TypeInfo` of a
// class; two `Type` values are equal exactly when they name the same class,
// and null names no class.
//
// Descriptions are constant, initialised before any code runs, never freed,
// and may be read from any thread without locking. Pointers into them (a
// `Type`, a `MemberInfo*`) stay valid for the life of the process.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "engine/types.h"

namespace tamrik {

struct TypeInfo;

// A reference to a class description; null refers to no class.
using Type = const TypeInfo*;

enum class TypeKind : u8 {
    INTEGER,         // size and is_signed tell the width
    FLOAT,           // f32 or f64
    BOOL,
    STRING,          // std::string
    CLASS,           // a `Type` value (class reference)
    ENUM,            // values; flags tells a bit set
    RECORD,          // members in declaration order
    ALIAS,           // a distinct alias (identifier types, world_pos) of `element`
    FIXED_ARRAY,     // `count` elements of `element` (std::array)
    GROWABLE_ARRAY,  // std::vector of `element`
    POINTER,         // pointer to `element`
    TABLE,           // hash table from `key` to `element`
    OPAQUE,          // a type owned elsewhere, not walked by the generic code
};

// Member flags.
inline constexpr u32 MEMBER_USING = 1u << 0;     // the embedded base record
inline constexpr u32 MEMBER_CONSTANT = 1u << 1;  // not data; never written

struct MemberInfo {
    std::string_view name;
    const TypeInfo* type = nullptr;
    // Byte offset of the member inside its declaring record (the embedded
    // base sits at 0).
    std::size_t offset = 0;
    u32 flags = 0;
    std::span<const std::string_view> notes{};
    // For a `Type` member: the description of the class-id enum whose map
    // serves it on the wire (OBJECT_TYPE, BLOCK_TYPE, ..., ITEM_TYPE); null
    // for every other member.
    const TypeInfo* class_map = nullptr;
};

struct EnumValueInfo {
    std::string_view name;
    u64 value = 0;
};

struct TypeInfo {
    std::string_view name;
    TypeKind kind = TypeKind::OPAQUE;
    u32 size = 0;
    u32 alignment = 0;
    bool is_signed = false;                 // INTEGER, ENUM (underlying type)
    const TypeInfo* element = nullptr;      // ALIAS target; array, pointer and table element
    const TypeInfo* key = nullptr;          // TABLE key
    s64 count = 0;                          // FIXED_ARRAY element count
    std::span<const MemberInfo> members{};  // RECORD, declaration order
    std::span<const std::string_view> notes{};  // class notes (RECORD)
    std::span<const EnumValueInfo> values{};  // ENUM, declaration order
    bool flags = false;                     // ENUM: a set of bit flags
    // RECORD: sets the record at `record` to the class initializer's values.
    // The pointer must address a live object of this class.
    void (*initialize)(void* record) = nullptr;
};

// Address of a member inside a record of the member's declaring class.
inline void* member_address(void* record, const MemberInfo& member) {
    return static_cast<char*>(record) + member.offset;
}
inline const void* member_address(const void* record, const MemberInfo& member) {
    return static_cast<const char*>(record) + member.offset;
}

bool type_has_note(const TypeInfo* type, std::string_view note);
bool member_has_note(const MemberInfo* member, std::string_view note);

// True when any note of the member is "JsonIgnore". It looks at neither
// "Json" nor the notes of the member's type.
bool member_has_json_ignore_note(const MemberInfo* member);

// The member of `type` named `name` (declared directly, embedded base not
// searched), or null.
const MemberInfo* find_member(const TypeInfo* type, std::string_view name);

}  // namespace tamrik
