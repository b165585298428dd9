"""Emits generated/object_types.h and generated/object_types.cpp: the id
types, enums, records, their run-time descriptions, the class-id maps and the
name resolvers."""

from __future__ import annotations

from .schema import Record, Schema, TypeRef, record_members_flat, resolve_init_path
from .text import HEADER_BANNER, cpp_string, cxx_ident

NS = "::tamrik"
TNS = "::tamrik::type"


def descriptor_name(name: str, schema: Schema) -> str:
    t = schema.types[name]
    if t.kind == "builtin":
        return f"builtin_{name}"
    return name


class TypeExprs:
    """C++ expressions for member types and their descriptors; collects the
    anonymous descriptors (arrays, pointers, tables) that members need."""

    def __init__(self, schema: Schema):
        self.schema = schema
        self.anon: dict[str, tuple[str, TypeRef]] = {}

    def cpp(self, ref: TypeRef) -> str:
        s = self.schema
        if ref.kind == "named":
            t = s.types[ref.name]
            return t.name if t.kind == "template" else t.cpp
        if ref.kind == "fixed":
            return f"std::array<{self.cpp(ref.element)}, {ref.count}>"
        if ref.kind == "growable":
            return f"std::vector<{self.cpp(ref.element)}>"
        if ref.kind == "pointer":
            return f"{self.cpp(ref.element)}*"
        return f"std::unordered_map<{self.cpp(ref.key)}, {self.cpp(ref.element)}>"

    def qualified_cpp(self, ref: TypeRef) -> str:
        if ref.kind == "named":
            t = self.schema.types[ref.name]
            if t.kind == "builtin" and t.cpp == "std::string":
                return "std::string"
            if t.kind == "builtin" and t.cpp == "bool":
                return "bool"
            return f"{NS}::{t.name if t.kind == 'template' else t.cpp}"
        if ref.kind == "fixed":
            return f"std::array<{self.qualified_cpp(ref.element)}, {ref.count}>"
        if ref.kind == "growable":
            return f"std::vector<{self.qualified_cpp(ref.element)}>"
        if ref.kind == "pointer":
            return f"{self.qualified_cpp(ref.element)}*"
        return f"std::unordered_map<{self.qualified_cpp(ref.key)}, {self.qualified_cpp(ref.element)}>"

    def descriptor(self, ref: TypeRef) -> str:
        if ref.kind == "named":
            return f"&{TNS}::{descriptor_name(ref.name, self.schema)}"
        key = ref.text()
        if key not in self.anon:
            self.anon[key] = (f"anon_{len(self.anon)}", ref)
            # make sure the parts have descriptors too
            self.descriptor(ref.element)
            if ref.key:
                self.descriptor(ref.key)
        return f"&{TNS}::detail::{self.anon[key][0]}"


def cpp_value(schema: Schema, ref: TypeRef, value, exprs: TypeExprs) -> str:
    if ref.kind != "named":
        raise ValueError(f"initializer for {ref.text()} must name a leaf member")
    t = schema.types[ref.name]
    if t.kind == "builtin":
        if t.type_kind == "INTEGER":
            return str(int(value))
        if t.type_kind == "FLOAT":
            text = repr(float(value))
            return text + ("f" if t.cpp == "f32" else "")
        if t.type_kind == "BOOL":
            return "true" if value else "false"
        if t.type_kind == "STRING":
            return cpp_string(str(value))
        if t.type_kind == "CLASS":
            return f"&{TNS}::{value if value else 'Empty'}"
    if t.kind == "enum":
        parts = [p.strip() for p in str(value).split("|")]
        names = {n for n, _ in t.values}
        for p in parts:
            if p not in names:
                raise ValueError(f"{value!r} is no value of {t.name}")
        return " | ".join(f"{t.cpp}::{p}" for p in parts)
    if t.kind == "id":
        return f"{t.cpp}{{{int(value)}u}}"
    raise ValueError(f"no initializer form for {t.name}")


def record_order(schema: Schema) -> list[Record]:
    """Records in an order where every by-value dependency comes first."""
    done: list[str] = []
    state: dict[str, int] = {}

    def deps(ref: TypeRef):
        if ref.kind == "named":
            t = schema.types[ref.name]
            if t.kind == "record":
                yield ref.name
            elif t.kind == "alias":
                yield from deps(t.target)
            return
        if ref.kind in ("fixed", "growable"):
            yield from deps(ref.element)
        if ref.kind == "table":
            yield from deps(ref.key)
            yield from deps(ref.element)

    def visit(name: str):
        if state.get(name) == 2:
            return
        if state.get(name) == 1:
            raise ValueError(f"records embed each other: {name}")
        state[name] = 1
        for m in schema.records[name].members:
            for d in deps(m.type):
                visit(d)
        state[name] = 2
        done.append(name)

    for name in schema.records:
        visit(name)
    return [schema.records[n] for n in done]


def split_init(rec: Record) -> tuple[dict, dict]:
    """Initializer values of the record's own direct members (default member
    initializers) and those that need the constructor (inherited or nested)."""
    own_names = {m.name for m in rec.own_members()}
    direct, body = {}, {}
    for path, value in rec.init.items():
        if path in own_names:
            direct[path] = value
        else:
            body[path] = value
    return direct, body


def default_initializer(schema: Schema, ref: TypeRef, exprs: TypeExprs) -> str:
    if ref.kind == "pointer":
        return " = nullptr"
    if ref.kind == "named":
        t = schema.types[ref.name]
        if t.kind == "builtin":
            return {"INTEGER": " = 0", "FLOAT": " = 0", "BOOL": " = false", "STRING": "",
                    "CLASS": " = nullptr"}[t.type_kind]
        if t.kind == "template" and t.init:
            return f"{{{t.init}}}"
        if t.kind == "opaque":
            return ""
    return "{}"


def emit_header(schema: Schema) -> str:
    exprs = TypeExprs(schema)
    out = [HEADER_BANNER, "#pragma once", ""]
    includes = {"<array>", "<span>", "<string>", "<string_view>", "<unordered_map>", "<utility>", "<vector>"}
    for i in sorted(includes):
        out.append(f"#include {i}")
    out.append("")
    local = ["engine/format.h", "engine/types.h", "game/object/ids.h", "game/object/type_info.h"]
    for t in schema.types.values():
        if t.include and t.include not in local:
            local.append(t.include)
    for i in local:
        out.append(f'#include "{i}"')
    out += ["", "namespace tamrik {", ""]

    out.append("// ---- identifier types ----")
    for t in schema.types.values():
        if t.kind == "id":
            out.append(f"using {t.cpp} = Id<struct {t.cpp}_tag>;")
    out.append("")

    out.append("// ---- records (forward) ----")
    for r in schema.records.values():
        out.append(f"struct {r.name};")
    for t in schema.types.values():
        if t.kind == "opaque":
            out.append(f"struct {t.cpp};")
    out.append("")

    out.append("// ---- class descriptions ----")
    out.append("namespace type {")
    for t in schema.types.values():
        out.append(f"extern const TypeInfo {descriptor_name(t.name, schema)};")
    out.append("}  // namespace type")
    out.append("")

    out.append("// ---- enums ----")
    for t in schema.enums():
        out.append(f"enum class {t.cpp} : u8 {{")
        for n, v in t.values:
            out.append(f"    {n} = {v},")
        out.append("};")
        if t.flags:
            e = t.cpp
            out.append(f"constexpr {e} operator|({e} a, {e} b) {{ return static_cast<{e}>(static_cast<u8>(a) | static_cast<u8>(b)); }}")
            out.append(f"constexpr {e} operator&({e} a, {e} b) {{ return static_cast<{e}>(static_cast<u8>(a) & static_cast<u8>(b)); }}")
            out.append(f"constexpr {e} operator~({e} a) {{ return static_cast<{e}>(static_cast<u8>(~static_cast<u8>(a))); }}")
            out.append(f"constexpr {e}& operator|=({e}& a, {e} b) {{ return a = a | b; }}")
            out.append(f"constexpr {e}& operator&=({e}& a, {e} b) {{ return a = a & b; }}")
            out.append(f"// True when every bit of `flag` is set in `value`.")
            out.append(f"constexpr bool has_flag({e} value, {e} flag) {{ return (static_cast<u8>(value) & static_cast<u8>(flag)) == static_cast<u8>(flag); }}")
        out.append(f"// Text form: the value's name; for a flag set the set flags joined by \"|\"; else the number.")
        out.append(f"void append_text(Text_Builder& builder, {t.cpp} value);")
        out.append("")

    out.append("// ---- aliases ----")
    for t in schema.types.values():
        if t.kind == "alias":
            out.append(f"using {t.cpp} = {exprs.cpp(t.target)};")
        if t.kind == "template":
            out.append(f"using {t.name} = {t.cpp};")
    out.append("")

    out.append("// ---- records ----")
    for r in record_order(schema):
        direct, body = split_init(r)
        auto_body = []
        if r.name in schema.object_types:
            auto_body.append(("object_type", r.name))
        if r.family_of:
            auto_body.append((r.family_of.field, r.name))
        base = f" : {r.base}" if r.base else ""
        src = f"generated from the {r.source.replace('(', '').replace(')', '')} note" if r.generated else f"{r.source}"
        out.append(f"// {r.name} ({src})")
        out.append(f"struct {r.name}{base} {{")
        for m in r.own_members():
            if m.name in direct:
                init = " = " + cpp_value(schema, m.type, direct[m.name], exprs)
                if m.type.kind == "named" and schema.types[m.type.name].kind == "id":
                    init = "{" + str(int(direct[m.name])) + "u}"
            else:
                init = default_initializer(schema, m.type, exprs)
            out.append(f"    {exprs.cpp(m.type)} {cxx_ident(m.name)}{init};")
        if auto_body or body:
            out.append("")
            out.append(f"    {r.name}() {{")
            for fieldname, cls in auto_body:
                out.append(f"        {fieldname} = &{TNS}::{cls};")
            for path, value in body.items():
                ref = resolve_init_path(schema, r, path)
                out.append(f"        {path} = {cpp_value(schema, ref, value, exprs)};")
            out.append("    }")
        out.append("};")
        out.append("")

    out.append("// ---- class references of the C++ records ----")
    out.append("template <typename T>")
    out.append("struct ClassDescription;")
    for r in schema.records.values():
        out.append(f"template <> struct ClassDescription<{r.name}> {{ static constexpr Type type = &type::{r.name}; }};")
    out.append("")
    out.append("// The class reference of record type T.")
    out.append("template <typename T>")
    out.append("constexpr Type class_type() { return ClassDescription<T>::type; }")
    out.append("")

    out.append("// ---- class-id maps ----")
    out.append("// Class to number: 0 for Empty, null and every class outside the family.")
    out.append(f"{schema.object_type_enum} object_type_of(Type type);")
    for f in schema.families:
        out.append(f"{f.enum} {f.field}_of(Type type);")
    out.append("// Number to class: Empty for 0 and for every number without a class.")
    out.append(f"Type object_type_from_id(u8 id);")
    for f in schema.families:
        out.append(f"Type {f.field}_from_id(u8 id);")
    out.append("")
    out.append("// Name to class, compared byte for byte: \"\" and \"Empty\" give Empty, \"Object\"")
    out.append("// and every object class name give that class (found true); any other name")
    out.append("// gives (null, false).")
    out.append("std::pair<Type, bool> object_type_from_name(std::string_view name);")
    if any("ItemNameLookup" in r.notes for r in schema.records.values()):
        out.append("// An item class name to its class; Empty for any other text.")
        out.append("Type item_type_from_name(std::string_view name);")
    out.append("")
    out.append("// Every record description (schema records, generated records, outside")
    out.append("// records), each once.")
    out.append("std::span<const Type> all_record_types();")
    out.append("// The object classes: the object-level classes, then each family's classes in enum order.")
    out.append("std::span<const Type> all_object_classes();")
    if schema.tradeable():
        out.append("// The classes noted Tradeable, in the order of those notes (the order of the")
        out.append("// books of OrderBookSet).")
        out.append("std::span<const Type> tradeable_item_types();")
    out += ["", "}  // namespace tamrik", ""]
    return "\n".join(out)


def emit_source(schema: Schema) -> str:
    exprs = TypeExprs(schema)
    body: list[str] = []
    notes_arrays: list[str] = []
    note_ids: dict[tuple, str] = {}

    def notes_span(notes: list[str]) -> str:
        if not notes:
            return "{}"
        key = tuple(notes)
        if key not in note_ids:
            name = f"notes_{len(note_ids)}"
            note_ids[key] = name
            notes_arrays.append(
                f"constexpr std::string_view {name}[] = {{{', '.join(cpp_string(n) for n in notes)}}};")
        return f"std::span<const std::string_view>({note_ids[key]})"

    def member_rows(owner_cpp: str, members, arr_name: str) -> str:
        rows = []
        for m in members:
            if m.using:
                offset = "0"
                flags = "MEMBER_USING"
            else:
                offset = f"offsetof({owner_cpp}, {cxx_ident(m.name)})"
                flags = "0"
            class_map = "nullptr"
            if m.type.kind == "named" and m.type.name == "Type":
                class_map = f"&{TNS}::{m.class_map}" if m.class_map else "nullptr"
            rows.append(f"    MemberInfo{{.name = {cpp_string(m.name)}, .type = {exprs.descriptor(m.type)}, "
                        f".offset = {offset}, .flags = {flags}, .notes = {notes_span(m.notes)}, .class_map = {class_map}}},")
        if not rows:
            return ""
        body.append(f"constexpr MemberInfo {arr_name}[] = {{")
        body.extend(rows)
        body.append("};")
        return arr_name

    # Type members of the family fields and the root use their family map.
    for f in schema.families:
        for m in schema.records[f.base].members:
            if m.name == f.field and not m.class_map:
                m.class_map = f.enum
    for m in schema.records["Object"].members:
        if m.name == "object_type" and not m.class_map:
            m.class_map = schema.object_type_enum

    defs: list[str] = []

    def define(dname: str, fields: list[tuple[str, str]]):
        inits = ", ".join(f".{k} = {v}" for k, v in fields)
        defs.append(f"constinit const TypeInfo {dname}{{{inits}}};")

    for t in schema.types.values():
        dname = descriptor_name(t.name, schema)
        if t.kind == "builtin":
            q = {"string": "std::string", "bool": "bool"}.get(t.name, f"{NS}::{t.cpp}")
        elif t.kind == "template":
            q = f"{NS}::{t.name}"
        else:
            q = f"{NS}::{t.cpp}"
        head = [("name", cpp_string(t.name))]
        if t.kind == "builtin":
            define(dname, head + [("kind", f"TypeKind::{t.type_kind}"), ("size", f"sizeof({q})"),
                                  ("alignment", f"alignof({q})"), ("is_signed", "true" if t.signed else "false")])
        elif t.kind in ("id", "alias"):
            target = "&builtin_u64" if t.kind == "id" else exprs.descriptor(t.target)
            define(dname, head + [("kind", "TypeKind::ALIAS"), ("size", f"sizeof({q})"),
                                  ("alignment", f"alignof({q})"), ("element", target)])
        elif t.kind == "opaque":
            define(dname, head + [("kind", "TypeKind::OPAQUE")])
        elif t.kind == "template":
            define(dname, head + [("kind", "TypeKind::OPAQUE"), ("size", f"sizeof({q})"),
                                  ("alignment", f"alignof({q})"), ("element", exprs.descriptor(t.element))])
        elif t.kind == "enum":
            vals = f"{dname}_values"
            body.append(f"constexpr EnumValueInfo {vals}[] = {{"
                        + ", ".join(f"{{{cpp_string(n)}, {v}u}}" for n, v in t.values) + "};")
            define(dname, head + [("kind", "TypeKind::ENUM"), ("size", "1"), ("alignment", "1"),
                                  ("values", f"std::span<const EnumValueInfo>({vals})"),
                                  ("flags", "true" if t.flags else "false")])
        elif t.kind in ("extern", "record"):
            rec = schema.records.get(t.name)
            members = rec.members if rec else t.members
            arr = member_rows(q, members, f"{dname}_members")
            fields = head + [("kind", "TypeKind::RECORD"), ("size", f"sizeof({q})"), ("alignment", f"alignof({q})")]
            if arr:
                fields.append(("members", f"std::span<const MemberInfo>({arr})"))
            if rec and rec.notes:
                fields.append(("notes", notes_span(rec.notes)))
            fields.append(("initialize", f"[](void* record) {{ *static_cast<{q}*>(record) = {q}{{}}; }}"))
            define(dname, fields)

    # anonymous descriptors (may grow while emitting; loop until stable)
    anon_defs: list[str] = []
    emitted = set()
    while len(emitted) < len(exprs.anon):
        for key, (name, ref) in list(exprs.anon.items()):
            if name in emitted:
                continue
            emitted.add(name)
            q = exprs.qualified_cpp(ref)
            kind = {"fixed": "FIXED_ARRAY", "growable": "GROWABLE_ARRAY", "pointer": "POINTER",
                    "table": "TABLE"}[ref.kind]
            size = "sizeof(void*)" if ref.kind == "pointer" else f"sizeof({q})"
            align = "alignof(void*)" if ref.kind == "pointer" else f"alignof({q})"
            keyd = exprs.descriptor(ref.key) if ref.key else "nullptr"
            anon_defs.append(f"constinit const TypeInfo {name}{{.name = {cpp_string(key)}, .kind = TypeKind::{kind}, "
                             f".size = {size}, .alignment = {align}, .element = {exprs.descriptor(ref.element)}, "
                             f".key = {keyd}, .count = {ref.count}}};")

    out = [HEADER_BANNER,
           '#include "generated/object_types.h"', "",
           "#include <cstddef>", "",
           "// Member offsets of records with an embedded base: the compiler lays these",
           "// out without virtual bases, so offsetof is well defined here.",
           '#pragma GCC diagnostic ignored "-Winvalid-offsetof"', "",
           "namespace tamrik::type {", "",
           "namespace detail {"]
    for key, (name, ref) in exprs.anon.items():
        out.append(f"extern const TypeInfo {name};")
    out.append("}  // namespace detail")
    out.append("")
    out.append("namespace {")
    out += notes_arrays
    out += body
    out.append("}  // namespace")
    out.append("")
    out += defs
    out.append("")
    out.append("namespace detail {")
    out += anon_defs
    out.append("}  // namespace detail")
    out.append("")
    out.append("}  // namespace tamrik::type")
    out.append("")
    out.append("namespace tamrik {")
    out.append("")
    out += emit_enum_text(schema)
    out += emit_maps(schema)
    out.append("}  // namespace tamrik")
    out.append("")
    return "\n".join(out)


def emit_enum_text(schema: Schema) -> list[str]:
    out = []
    for t in schema.enums():
        out.append(f"void append_text(Text_Builder& builder, {t.cpp} value) {{")
        out.append("    switch (static_cast<u8>(value)) {")
        seen = set()
        for n, v in t.values:
            if v in seen:
                continue
            seen.add(v)
            out.append(f"        case {v}: builder.append({cpp_string(n)}); return;")
        out.append("        default: break;")
        out.append("    }")
        if t.flags:
            singles = [(n, v) for n, v in t.values if v != 0 and (v & (v - 1)) == 0]
            mask = 0
            for _, v in singles:
                mask |= v
            out.append(f"    const u8 bits = static_cast<u8>(value);")
            out.append(f"    if (bits != 0 && (bits & ~{mask}u) == 0) {{")
            out.append("        bool first = true;")
            for n, v in singles:
                out.append(f"        if (bits & {v}u) {{ if (!first) builder.append(\"|\"); builder.append({cpp_string(n)}); first = false; }}")
            out.append("        return;")
            out.append("    }")
        out.append("    append_text(builder, static_cast<u8>(value));")
        out.append("}")
        out.append("")
    return out


def emit_maps(schema: Schema) -> list[str]:
    out = []

    def pair(enum: str, fn: str, classes: list[str]):
        out.append(f"{enum} {fn}_of(Type type) {{")
        out.append(f"    if (type == &type::Empty) return {enum}::NONE;")
        for c in classes:
            out.append(f"    if (type == &type::{c}) return {enum}::{c.upper()};")
        out.append(f"    return {enum}::NONE;")
        out.append("}")
        out.append("")
        out.append(f"Type {fn}_from_id(u8 id) {{")
        out.append("    switch (id) {")
        for i, c in enumerate(classes):
            out.append(f"        case {i + 1}: return &type::{c};")
        out.append("        default: return &type::Empty;")
        out.append("    }")
        out.append("}")
        out.append("")

    pair(schema.object_type_enum, "object_type", schema.object_types)
    for f in schema.families:
        pair(f.enum, f.field, f.classes)

    names = [("", "Empty"), ("Empty", "Empty"), ("Object", "Object")]
    names += [(c, c) for c in schema.object_classes()]
    out.append("std::pair<Type, bool> object_type_from_name(std::string_view name) {")
    out.append("    struct Named { std::string_view name; Type type; };")
    out.append("    static constexpr Named known[] = {")
    for n, c in names:
        out.append(f"        {{{cpp_string(n)}, &type::{c}}},")
    out.append("    };")
    out.append("    for (const Named& entry : known) {")
    out.append("        if (entry.name == name) return {entry.type, true};")
    out.append("    }")
    out.append("    return {nullptr, false};")
    out.append("}")
    out.append("")

    item = next((f for f in schema.families if "ItemNameLookup" in schema.records[f.base].notes), None)
    if item:
        out.append("Type item_type_from_name(std::string_view name) {")
        for c in item.classes:
            out.append(f"    if (name == {cpp_string(c)}) return &type::{c};")
        out.append("    return &type::Empty;")
        out.append("}")
        out.append("")

    recs = [t.name for t in schema.types.values() if t.kind in ("record", "extern")]
    out.append("std::span<const Type> all_record_types() {")
    out.append("    static constexpr Type all[] = {" + ", ".join(f"&type::{r}" for r in recs) + "};")
    out.append("    return all;")
    out.append("}")
    out.append("")
    out.append("std::span<const Type> all_object_classes() {")
    out.append("    static constexpr Type all[] = {" + ", ".join(f"&type::{r}" for r in schema.object_classes()) + "};")
    out.append("    return all;")
    out.append("}")
    out.append("")
    if schema.tradeable():
        out.append("std::span<const Type> tradeable_item_types() {")
        out.append("    static constexpr Type all[] = {" + ", ".join(f"&type::{r}" for r in schema.tradeable()) + "};")
        out.append("    return all;")
        out.append("}")
        out.append("")
    return out
