// Class-default file format: the writer, the reader, the member-wise copy and
// the ignore rule, all driven by the run-time class descriptions (TypeInfo),
// so that one piece of code serves every class.
//
// Writer: one JSON object, one tab per nesting level, keys in declaration
// order, embedded bases flattened into the enclosing object, ignored members
// left out, enums by name, flag sets as "A | B", class references by name,
// floats in the shared float text (NaN and infinities as null), no final
// newline.
//
// Reader: strict. The text must be one JSON object surrounded only by space,
// tab, CR or LF (a byte-order mark is not white space); integers must be
// whole numbers without fraction or exponent that fit the member's width;
// enum names are exact after trimming and an optional "<ENUM>." prefix; a
// null is NaN for a float member, no class for a class reference, a null
// pointer for a pointer, and otherwise leaves the member alone with an error
// line. Every problem that makes the text invalid is reported by its own
// error line (topic Content) before the reader returns false.
//
// Growable arrays and heap-allocated records cannot be handled from a
// description alone; cdo_value_ops (generated, see tools/classgen) supplies
// the few typed operations they need.
//
// Threads: pure functions of their arguments plus logging; any thread.
// Pointers read from a file point to heap records that are never freed (a
// class default lives until the process ends).
#pragma once

#include <string>
#include <string_view>

#include "engine/types.h"
#include "game/object/type_info.h"

namespace tamrik {

// Typed operations on values of one described type. Every field may be null
// when it does not apply to the type.
struct CdoValueOps {
    // GROWABLE_ARRAY: element count, resize (new elements hold their
    // initializer values), address of element i, copy of the whole array.
    u64 (*size)(const void* array) = nullptr;
    void (*resize)(void* array, u64 count) = nullptr;
    void* (*element)(void* array, u64 index) = nullptr;
    void (*assign)(void* destination, const void* source) = nullptr;
    // RECORD: a new heap record holding the class initializer's values, and
    // its release.
    void* (*create)() = nullptr;
    void (*destroy)(void* record) = nullptr;
};

// The operations of a type (keyed by its description's name), or null.
// Generated into generated/cdo_value_ops.cpp.
const CdoValueOps* cdo_value_ops(Type type);

// The member rule: the first "JsonIgnore" note ignores the member, the first
// "Json" note keeps it; without either, the member is ignored when its type
// (seen through aliases) is a record noted "JsonIgnore". A missing member
// counts as ignored.
bool cdo_json_ignore(const MemberInfo* member);

// The file text of the record at `record`, a record of class `type`.
std::string cdo_write_json(const void* record, Type type);

// Reads `text` into the record at `record` (a live record of class `type`
// that already holds the class's compiled defaults). Keys name members,
// those of embedded bases included; keys that name no member are skipped.
// `label` names the text in error lines. Returns false when the text is
// invalid; the record is then partly overwritten (records created for its
// pointer members are freed again and those pointers are null).
bool cdo_read_json(std::string_view text, void* record, Type type, std::string_view label);

// Copies every member that is not ignored from `source` onto `destination`
// (both records of class `type`), recursing into records and embedded
// bases, so ignored members keep the destination's values. Strings and
// growable arrays are copied whole. Does nothing when a pointer is null.
void cdo_copy_json_fields(void* destination, const void* source, Type type);

}  // namespace tamrik
