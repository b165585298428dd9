/*
 * Implements the text form of a Type and linear lookups of notes and members in the generated
 * class descriptions. Every lookup accepts a null description and returns false or null for it.
 */
#include "game/object/object.h"

namespace tamrik {

void append_text(Text_Builder& builder, Type type) { builder.append(type ? type->name : std::string_view{"null"}); }

bool type_has_note(const TypeInfo* type, std::string_view note) {
    if (!type) return false;
    // Notes are compared exactly and case-sensitively, and the first match ends the scan.
    for (std::string_view n : type->notes) {
        if (n == note) return true;
    }
    return false;
}

bool member_has_note(const MemberInfo* member, std::string_view note) {
    if (!member) return false;
    for (std::string_view n : member->notes) {
        if (n == note) return true;
    }
    return false;
}

bool member_has_json_ignore_note(const MemberInfo* member) { return member_has_note(member, "JsonIgnore"); }

const MemberInfo* find_member(const TypeInfo* type, std::string_view name) {
    if (!type) return nullptr;
    for (const MemberInfo& member : type->members) {
        if (member.name == name) return &member;
    }
    return nullptr;
}

}  // namespace tamrik
