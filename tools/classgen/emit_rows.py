"""Emits generated/object_rows.h and object_rows.cpp: the stored form of the
persisted families (records noted Persist: blocks, entities, tasks).

For every concrete class of those families it writes
  - the specialization JSON writer: one JSON object of the class's own
    members (the embedded base is stored in row columns), tab-indented, keys
    in declaration order, enums by value name, ids and integers as numbers,
    floats in the shared float text, nested records as objects;
  - the specialization JSON reader: keys that name a written member set it,
    other keys are skipped, a wrong value kind or an enum name the enum lacks
    fails the read, malformed text fails the read;
  - for blocks, the copy of the replicated members (every member not noted
    NoNetworking, except the revision) from a stored record onto a live one.

Member rule (shared by the three families): left out are the embedded base,
members whose first "JsonIgnore"/"Json" note is "JsonIgnore" (or, without
either, whose record type is noted "JsonIgnore"), and members that hold a
pointer or a class reference (also through an alias). A class whose
embedded base is noted "DbCustomJson" is written and read by hand-written
code installed at run time. A class with members noted "DbTypeName" writes
those class references as their struct names in declaration order beside
its written members.

python3 -m classgen.emit_rows --schema <folder> --out <generated folder>
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .schema import Member, Record, Schema, SchemaError, TypeRef, load_schema, record_members_flat
from .text import HEADER_BANNER, cpp_string


def _named(schema: Schema, ref: TypeRef):
    return schema.types.get(ref.name) if ref.kind == "named" else None


def _resolved(schema: Schema, ref: TypeRef) -> TypeRef:
    """Follows aliases to the aliased type."""
    t = _named(schema, ref)
    while t is not None and t.kind == "alias":
        ref = t.target
        t = _named(schema, ref)
    return ref


def member_is_json_ignored(schema: Schema, member: Member) -> bool:
    for note in member.notes:
        if note == "JsonIgnore":
            return True
        if note == "Json":
            return False
    ref = _resolved(schema, member.type)
    rec = schema.records.get(ref.name) if ref.kind == "named" else None
    return rec is not None and "JsonIgnore" in rec.notes


def _holds_no_value(schema: Schema, ref: TypeRef) -> bool:
    ref = _resolved(schema, ref)
    if ref.kind == "pointer":
        return True
    t = _named(schema, ref)
    return t is not None and (t.kind == "opaque" or (t.kind == "builtin" and t.type_kind == "CLASS"))


def specialization_ignore(schema: Schema, family_member: str, member: Member) -> bool:
    if member.using or member.name == family_member:
        return True
    if member_is_json_ignored(schema, member):
        return True
    return _holds_no_value(schema, member.type)


def written_members(schema: Schema, rec: Record) -> list[Member]:
    fam = rec.family_of
    return [m for m in rec.members if not specialization_ignore(schema, fam.member, m)]


def type_name_members(rec: Record) -> list[Member]:
    return [m for m in rec.members if not m.using and "DbTypeName" in m.notes]


def custom_json(rec: Record) -> bool:
    return bool(rec.members) and rec.members[0].using and "DbCustomJson" in rec.members[0].notes


class Emitter:
    def __init__(self, schema: Schema):
        self.schema = schema

    # ---- value kinds ----

    def kind(self, ref: TypeRef) -> str:
        s = self.schema
        ref = _resolved(s, ref)
        t = _named(s, ref)
        if t is None:
            raise SchemaError(f"stored member of type {ref.text()} has no JSON form")
        if t.kind == "builtin":
            return {"INTEGER": "int", "FLOAT": "float", "BOOL": "bool", "STRING": "string"}.get(t.type_kind, "")\
                or self._fail(ref)
        if t.kind == "id":
            return "id"
        if t.kind == "enum":
            if t.flags:
                raise SchemaError(f"flag set {t.name} in stored JSON is not supported")
            return "enum"
        if t.kind in ("record", "extern"):
            return "record"
        return self._fail(ref)

    def _fail(self, ref: TypeRef):
        raise SchemaError(f"stored member of type {ref.text()} has no JSON form")

    def record_members(self, ref: TypeRef) -> list[Member]:
        ref = _resolved(self.schema, ref)
        t = _named(self.schema, ref)
        if t.kind == "record":
            members = record_members_flat(self.schema, self.schema.records[t.name])
        else:
            members = t.members
        return [m for m in members if not member_is_json_ignored(self.schema, m)
                and not _holds_no_value(self.schema, m.type)]

    def enum_of(self, ref: TypeRef):
        return _named(self.schema, _resolved(self.schema, ref))

    # ---- writer ----

    def write_value(self, out: list[str], expr: str, ref: TypeRef, depth: int):
        k = self.kind(ref)
        if k == "int":
            out.append(f"    json_integer(out, static_cast<s64>({expr}));" if self._signed(ref)
                       else f"    json_unsigned(out, static_cast<u64>({expr}));")
        elif k == "id":
            out.append(f"    json_unsigned(out, {expr}.value);")
        elif k == "float":
            out.append(f"    json_float(out, {expr});")
        elif k == "bool":
            out.append(f"    out += ({expr}) ? \"true\" : \"false\";")
        elif k == "string":
            out.append(f"    json_string(out, {expr});")
        elif k == "enum":
            out.append(f"    json_string(out, enum_name_{self.enum_of(ref).name}({expr}));")
        else:
            members = self.record_members(ref)
            out.append(f"    json_open(out, {len(members)});")
            for i, m in enumerate(members):
                out.append(f"    json_key(out, {depth + 1}, {cpp_string(m.name)});")
                self.write_value(out, f"{expr}.{m.name}", m.type, depth + 1)
                if i + 1 < len(members):
                    out.append("    out += ',';")
            out.append(f"    json_close(out, {depth}, {len(members)});")

    def _signed(self, ref: TypeRef) -> bool:
        t = _named(self.schema, _resolved(self.schema, ref))
        return bool(t.signed)

    def writer(self, rec: Record) -> list[str]:
        members = written_members(self.schema, rec)
        names = type_name_members(rec)
        fields = [m for m in rec.members if m in members or m in names]
        out = [f"std::string write_{rec.name}(const {rec.name}& record) {{",
               "    std::string out;",
               f"    json_open(out, {len(fields)});"]
        if not fields:
            out.append("    (void)record;")
        for i, m in enumerate(fields):
            out.append(f"    json_key(out, 1, {cpp_string(m.name)});")
            if m in names:
                out.append(f"    json_string(out, type_struct_name_of(record.{m.name}));")
            else:
                self.write_value(out, f"record.{m.name}", m.type, 1)
            if i + 1 < len(fields):
                out.append("    out += ',';")
        out += [f"    json_close(out, 0, {len(fields)});", "    return out;", "}", ""]
        return out

    # ---- reader ----

    def read_value(self, out: list[str], target: str, ref: TypeRef, value: str, indent: str):
        k = self.kind(ref)
        if k == "int":
            out.append(f"{indent}if (!json_read_integer({value}, &{target})) return false;")
        elif k == "id":
            out.append(f"{indent}if (!json_read_integer({value}, &{target}.value)) return false;")
        elif k == "float":
            out.append(f"{indent}if (!json_read_float({value}, &{target})) return false;")
        elif k == "bool":
            out.append(f"{indent}if (!{value}.is_boolean()) return false;")
            out.append(f"{indent}{target} = {value}.get<bool>();")
        elif k == "string":
            out.append(f"{indent}if (!{value}.is_string()) return false;")
            out.append(f"{indent}{target} = {value}.get<std::string>();")
        elif k == "enum":
            out.append(f"{indent}if (!{value}.is_string() || "
                       f"!enum_from_name_{self.enum_of(ref).name}({value}.get_ref<const std::string&>(), &{target})) "
                       "return false;")
        else:
            members = self.record_members(ref)
            out.append(f"{indent}if (!{value}.is_object()) return false;")
            out.append(f"{indent}for (const auto& [key_{len(indent)}, value_{len(indent)}] : {value}.items()) {{")
            inner = indent + "    "
            first = True
            for m in members:
                kw = "if" if first else "} else if"
                first = False
                out.append(f"{inner}{kw} (key_{len(indent)} == {cpp_string(m.name)}) {{")
                self.read_value(out, f"{target}.{m.name}", m.type, f"value_{len(indent)}", inner + "    ")
            if members:
                out.append(f"{inner}}}")
            out.append(f"{indent}}}")

    def reader(self, rec: Record) -> list[str]:
        members = written_members(self.schema, rec)
        names = type_name_members(rec)
        out = [f"bool read_{rec.name}(std::string_view text, {rec.name}& record) {{",
               "    nlohmann::json root = nlohmann::json::parse(text, nullptr, false);",
               "    if (root.is_discarded() || !root.is_object()) return false;"]
        out.append(f"    {rec.name} fresh;")
        # Class references travel by struct name: the empty (or missing) name
        # is the Empty class, a name that is no class gives no class.
        for m in names:
            out.append(f"    std::string {m.name}_name;")
        out.append("    for (const auto& [key, value] : root.items()) {")
        first = True
        for m in rec.members:
            if m in names:
                kw = "if" if first else "} else if"
                first = False
                out.append(f"        {kw} (key == {cpp_string(m.name)}) {{")
                out.append("            if (!value.is_string()) return false;")
                out.append(f"            {m.name}_name = value.get<std::string>();")
            elif m in members:
                kw = "if" if first else "} else if"
                first = False
                out.append(f"        {kw} (key == {cpp_string(m.name)}) {{")
                self.read_value(out, f"fresh.{m.name}", m.type, "value", "            ")
        if not first:
            out.append("        }")
        else:
            out.append("        (void)key;")
            out.append("        (void)value;")
        out.append("    }")
        for m in names:
            out.append(f"    fresh.{m.name} = object_type_from_name({m.name}_name).first;")
        if not members and not names:
            out.append("    (void)record;")
        for m in members + names:
            out.append(f"    record.{m.name} = std::move(fresh.{m.name});")
        out += ["    return true;", "}", ""]
        return out

    # ---- replicated copy ----

    def copier(self, rec: Record) -> list[str]:
        base = self.schema.records[rec.family_of.base]
        out = [f"bool copy_{rec.name}_fields({rec.name}& dst, {rec.name}& src) {{",
               "    if (dst.id != src.id || dst.pos.x != src.pos.x || dst.pos.y != src.pos.y) return false;"]
        for m in base.members:
            if m.using or "NoNetworking" in m.notes:
                continue
            out.append(f"    dst.{m.name} = src.{m.name};")
        for m in rec.own_members():
            if "NoNetworking" in m.notes:
                continue
            if m.type.kind == "growable":
                out.append(f"    dst.{m.name} = std::move(src.{m.name});")
            else:
                out.append(f"    dst.{m.name} = src.{m.name};")
        out += ["    return true;", "}", ""]
        return out


def _persisted_families(schema: Schema):
    return [f for f in schema.families if "Persist" in schema.records[f.base].notes]


def _enums_used(em: Emitter, schema: Schema) -> list:
    found = {}

    def walk(ref: TypeRef, depth=0):
        k = em.kind(ref)
        if k == "enum":
            t = em.enum_of(ref)
            found[t.name] = t
        elif k == "record":
            for m in em.record_members(ref):
                walk(m.type, depth + 1)

    for fam in _persisted_families(schema):
        for c in fam.classes:
            rec = schema.records[c]
            if custom_json(rec):
                continue
            for m in written_members(schema, rec):
                walk(m.type)
    return list(found.values())


def emit_header(schema: Schema) -> str:
    out = [HEADER_BANNER,
           "//",
           "// The stored form of blocks, entities and tasks: the specialization JSON",
           "// of the `data` column (writers and readers) and the copy of the replicated",
           "// block members. Pure functions of their arguments; any thread.",
           "#pragma once",
           "",
           '#include "generated/object_types.h"',
           "",
           "#include <string>",
           "#include <string_view>",
           "",
           "namespace tamrik {",
           ""]
    for fam in _persisted_families(schema):
        base = fam.base
        low = fam.member
        out += [f"// The `data` JSON of a {low}'s own members; \"{{}}\" for a class outside the family.",
                f"std::string {low}_specialization_to_json(const {base}* {low});",
                f"// Reads `text` into a fresh record of the {low}'s class (its compiled",
                "// defaults) and, on success, stores the read members on the record. False,",
                "// changing nothing, for malformed text, a wrong value kind or an unknown",
                "// enum name. Keys that name no written member are skipped.",
                f"bool {low}_specialization_from_json({base}* {low}, std::string_view text);",
                ""]
        out += [f"// Calls visit(record) with a fresh record of the {low} class `type` (its",
                "// compiled defaults, class field set); false, without a call, for a class",
                "// outside the family.",
                "template <typename Visit>",
                f"bool visit_new_{low}(Type type, Visit&& visit) {{",
                f"    switch ({low}_type_of(type)) {{"]
        for c in fam.classes:
            out += [f"        case {fam.enum}::{c.upper()}: {{",
                    f"            {c} record;",
                    "            visit(record);",
                    "            return true;",
                    "        }"]
        out += ["        default:", "            return false;", "    }", "}", ""]
    out += ["// Copies the replicated members (everything not noted NoNetworking, not the",
            "// revision) of `source` onto `target`, both of the same class; a growable",
            "// member is moved. False, changing nothing, when the ids or the tiles differ",
            "// or the classes do not match.",
            "bool copy_replicated_block_fields(Block* target, Block* source);",
            "",
            "// Hand-written specializations of the classes whose embedded base is noted",
            "// DbCustomJson, installed by their owners (null: written as \"{}\", read as",
            "// a failure).",
            "struct CustomSpecializationJson {",
            "    std::string (*write)(const void* record) = nullptr;",
            "    bool (*read)(void* record, std::string_view text) = nullptr;",
            "};"]
    for fam in _persisted_families(schema):
        for c in fam.classes:
            if custom_json(schema.records[c]):
                out.append(f"CustomSpecializationJson& {c.lower()}_specialization_json();")
    out += ["", "}  // namespace tamrik", ""]
    return "\n".join(out)


HELPERS = r'''
namespace {

void json_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth), '\t'); }

void json_open(std::string& out, int count) { out += count == 0 ? "{\n" : "{"; }

void json_close(std::string& out, int depth, int count) {
    if (count != 0) out += '\n';
    json_indent(out, depth);
    out += '}';
}

void json_key(std::string& out, int depth, const char* key) {
    out += '\n';
    json_indent(out, depth);
    out += '"';
    out += key;
    out += "\": ";
}

void json_integer(std::string& out, s64 value) { out += std::to_string(value); }
void json_unsigned(std::string& out, u64 value) { out += std::to_string(value); }

void json_float(std::string& out, f64 value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    out += float_text(value);
}

void json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string type_struct_name_of(Type type) {
    if (type == nullptr || type->kind != TypeKind::RECORD) return {};
    return std::string(type->name);
}

template <typename T>
bool json_read_integer(const nlohmann::json& value, T* out) {
    if (value.is_number_unsigned()) {
        u64 v = value.get<u64>();
        if constexpr (std::is_signed_v<T>) {
            if (v > static_cast<u64>(std::numeric_limits<T>::max())) return false;
        } else {
            if (v > std::numeric_limits<T>::max()) return false;
        }
        *out = static_cast<T>(v);
        return true;
    }
    if (value.is_number_integer()) {
        s64 v = value.get<s64>();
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

template <typename T>
bool json_read_float(const nlohmann::json& value, T* out) {
    if (value.is_null()) {
        *out = std::numeric_limits<T>::quiet_NaN();
        return true;
    }
    if (!value.is_number()) return false;
    f64 v = value.get<f64>();
    // A number outside the member's range does not read (converting it would
    // be undefined behaviour).
    constexpr f64 limit = static_cast<f64>(std::numeric_limits<T>::max());
    if (v > limit || v < -limit) return false;
    *out = static_cast<T>(v);
    return true;
}

'''


def emit_source(schema: Schema) -> str:
    em = Emitter(schema)
    out = [HEADER_BANNER,
           '#include "generated/object_rows.h"',
           "",
           '#include "engine/float_text.h"',
           "",
           "#include <nlohmann/json.hpp>",
           "",
           "#include <cmath>",
           "#include <cstdio>",
           "#include <limits>",
           "#include <type_traits>",
           "",
           "namespace tamrik {",
           HELPERS]
    for t in _enums_used(em, schema):
        out.append(f"const char* enum_name_{t.name}({t.cpp} value) {{")
        out.append("    switch (value) {")
        for name, _ in t.values:
            out.append(f"        case {t.cpp}::{name}: return {cpp_string(name)};")
        out.append("    }")
        out.append('    return "";')
        out.append("}")
        out.append("")
        out.append(f"bool enum_from_name_{t.name}(const std::string& name, {t.cpp}* out) {{")
        for name, _ in t.values:
            out.append(f"    if (name == {cpp_string(name)}) {{ *out = {t.cpp}::{name}; return true; }}")
        out.append("    return false;")
        out.append("}")
        out.append("")
    families = _persisted_families(schema)
    for fam in families:
        for c in fam.classes:
            rec = schema.records[c]
            if custom_json(rec):
                continue
            out += em.writer(rec)
            out += em.reader(rec)
    block_family = next((f for f in families if f.base == "Block"), None)
    if block_family is not None:
        for c in block_family.classes:
            out += em.copier(schema.records[c])
    out.append("}  // namespace")
    out.append("")
    for fam in families:
        for c in fam.classes:
            if custom_json(schema.records[c]):
                out += [f"CustomSpecializationJson& {c.lower()}_specialization_json() {{",
                        "    static CustomSpecializationJson hooks;",
                        "    return hooks;",
                        "}", ""]
    for fam in families:
        low, base = fam.member, fam.base
        out.append(f"std::string {low}_specialization_to_json(const {base}* {low}) {{")
        out.append(f'    if ({low} == nullptr) return "{{}}";')
        out.append(f"    switch ({low}_type_of({low}->{fam.field})) {{")
        for c in fam.classes:
            rec = schema.records[c]
            out.append(f"        case {fam.enum}::{c.upper()}:")
            if custom_json(rec):
                out.append(f"            if ({c.lower()}_specialization_json().write == nullptr) return \"{{}}\";")
                out.append(f"            return {c.lower()}_specialization_json().write({low});")
            else:
                out.append(f"            return write_{c}(*static_cast<const {c}*>({low}));")
        out.append("        default:")
        out.append("            break;")
        out.append("    }")
        out.append('    return "{}";')
        out.append("}")
        out.append("")
        out.append(f"bool {low}_specialization_from_json({base}* {low}, std::string_view text) {{")
        out.append(f"    if ({low} == nullptr) return false;")
        out.append(f"    switch ({low}_type_of({low}->{fam.field})) {{")
        for c in fam.classes:
            rec = schema.records[c]
            out.append(f"        case {fam.enum}::{c.upper()}:")
            if custom_json(rec):
                out.append(f"            if ({c.lower()}_specialization_json().read == nullptr) return false;")
                out.append(f"            return {c.lower()}_specialization_json().read({low}, text);")
            else:
                out.append(f"            return read_{c}(text, *static_cast<{c}*>({low}));")
        out.append("        default:")
        out.append("            break;")
        out.append("    }")
        out.append("    return false;")
        out.append("}")
        out.append("")
    if block_family is not None:
        out.append("bool copy_replicated_block_fields(Block* target, Block* source) {")
        out.append("    if (target == nullptr || source == nullptr || target->block_type != source->block_type) return false;")
        out.append("    switch (block_type_of(target->block_type)) {")
        for c in block_family.classes:
            out.append(f"        case BLOCK_TYPE::{c.upper()}:")
            out.append(f"            return copy_{c}_fields(*static_cast<{c}*>(target), *static_cast<{c}*>(source));")
        out += ["        default:", "            break;", "    }", "    return false;", "}", ""]
    out += ["}  // namespace tamrik", ""]
    return "\n".join(out)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="classgen.emit_rows")
    parser.add_argument("--schema", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path, help="the generated/ folder")
    args = parser.parse_args(argv)
    try:
        schema = load_schema(args.schema)
        texts = {"object_rows.h": emit_header(schema), "object_rows.cpp": emit_source(schema)}
    except (SchemaError, ValueError, KeyError) as error:
        print(f"classgen.emit_rows: {error}", file=sys.stderr)
        return 1
    args.out.mkdir(parents=True, exist_ok=True)
    for name, text in texts.items():
        path = args.out / name
        # Unchanged output keeps its time stamp, so nothing is rebuilt for nothing.
        if not path.exists() or path.read_text() != text:
            path.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
