"""Emits generated/wire_records.h and generated/wire_records.cpp: the packet
writer `packet_write` and its mirror reader `packet_read` of every record whose
networked members can all be encoded.

The rule, for each record: the networked members in declaration order, the
embedded base first (its own writer, which expands to the same bytes), every
value at its natural width with nothing between:
  - a member is left out when its first NoNetworking/Networking note is
    NoNetworking, or when its type is a record noted NoNetworking; pointers
    are never written;
  - integers, floats, ids, enums and outside value records (vectors, tiles,
    time stamps) as their bytes; bool as one byte;
  - a `Type` member as the one-byte class id of its family map;
  - strings and growable arrays as an s64 count and the contents;
  - fixed arrays element by element, with no count;
  - a nested record through its own writer (the same bytes as expanding it).

Members that lie back to back in memory and need no conversion are appended
as runs (one copy each); readers read member by member, so a record cut short
keeps every field read before the cut.

A record whose in-memory layout equals its wire layout (every member networked,
plain, back to back, no trailing padding, no bool) travels as one block: it is
declared a plain packet record and gets no member-wise writer; a static_assert
pins its size.

Records with a networked member that has no encoding (hash tables, opaque or
template types, a `Type` without a map) get no writer; the header lists them.
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path

from .schema import Member, Record, Schema, TypeRef, load_schema
from .text import HEADER_BANNER, cxx_ident

# Sizes and alignments of the builtin scalars.
SCALAR_LAYOUT = {
    "u8": (1, 1), "s8": (1, 1), "u16": (2, 2), "s16": (2, 2), "u32": (4, 4), "s32": (4, 4),
    "u64": (8, 8), "s64": (8, 8), "f32": (4, 4), "f64": (8, 8), "bool": (1, 1),
}


class NotEncodable(Exception):
    pass


def member_is_networked(schema: Schema, m: Member) -> bool:
    for note in m.notes:
        if note == "NoNetworking":
            return False
        if note == "Networking":
            return True
    ref = m.type
    while ref.kind == "named":
        t = schema.types[ref.name]
        if t.kind == "record":
            return "NoNetworking" not in schema.records[ref.name].notes
        if t.kind == "alias":
            ref = t.target
            continue
        break
    return ref.kind != "pointer"


def class_map_of(schema: Schema, rec: Record, m: Member) -> str | None:
    if m.class_map:
        return m.class_map
    if rec.name == "Object" and m.name == "object_type":
        return schema.object_type_enum
    if rec.family and m.name == rec.family.field:
        return rec.family.enum
    return None


def map_function(schema: Schema, enum: str) -> str:
    if enum == schema.object_type_enum:
        return "object_type"
    for f in schema.families:
        if f.enum == enum:
            return f.field
    raise NotEncodable(f"no class map for {enum}")


@dataclass
class Layout:
    size: int
    align: int
    plain: bool  # in-memory bytes are the wire bytes


class WireModel:
    def __init__(self, schema: Schema):
        self.schema = schema
        self._layout: dict[str, Layout | None] = {}
        self._encodable: dict[str, str | None] = {}

    # ---- layout (for the whole-block test) ----
    def layout(self, ref: TypeRef) -> Layout | None:
        """Size, alignment and plainness of a type; None when it has no fixed layout."""
        s = self.schema
        if ref.kind == "fixed":
            e = self.layout(ref.element)
            if e is None:
                return None
            return Layout(e.size * ref.count, e.align, e.plain)
        if ref.kind != "named":
            return None
        t = s.types[ref.name]
        if t.kind == "builtin":
            if t.name not in SCALAR_LAYOUT:
                return None
            size, align = SCALAR_LAYOUT[t.name]
            return Layout(size, align, t.name != "bool")
        if t.kind == "id":
            return Layout(8, 8, True)
        if t.kind == "enum":
            return Layout(1, 1, True)
        if t.kind == "alias":
            return self.layout(t.target)
        if t.kind == "extern":
            return self._struct_layout(None, t.members)
        if t.kind == "record":
            if t.name not in self._layout:
                self._layout[t.name] = None  # guards recursion
                self._layout[t.name] = self._struct_layout(s.records[t.name], s.records[t.name].members)
            return self._layout[t.name]
        return None

    def _struct_layout(self, rec: Record | None, members: list[Member]) -> Layout | None:
        offset, align, plain = 0, 1, True
        for m in members:
            lay = self.layout(m.type)
            if lay is None:
                return None
            if offset % lay.align:
                plain = False
                offset += lay.align - offset % lay.align
            if rec is not None and not m.using and not member_is_networked(self.schema, m):
                plain = False
            plain = plain and lay.plain
            offset += lay.size
            align = max(align, lay.align)
        size = offset
        if size % align:
            plain = False
            size += align - size % align
        if size == 0:
            plain = False
        return Layout(size, align, plain)

    def is_plain_record(self, rec: Record) -> bool:
        lay = self.layout(TypeRef("named", name=rec.name))
        return bool(lay and lay.plain)

    # ---- encodability ----
    def check_type(self, ref: TypeRef, where: str):
        s = self.schema
        if ref.kind == "fixed" or ref.kind == "growable":
            self.check_type(ref.element, where)
            return
        if ref.kind != "named":
            raise NotEncodable(f"{where}: {ref.text()} has no encoding")
        t = s.types[ref.name]
        if t.kind == "builtin":
            if t.type_kind == "CLASS":
                raise NotEncodable(f"{where}: a Type member needs a class map")
            return
        if t.kind in ("id", "enum", "extern"):
            return
        if t.kind == "alias":
            self.check_type(t.target, where)
            return
        if t.kind == "record":
            why = self.encodable(s.records[ref.name])
            if why:
                raise NotEncodable(f"{where}: {why}")
            return
        raise NotEncodable(f"{where}: {t.kind} type {t.name} has no encoding")

    def encodable(self, rec: Record) -> str | None:
        """None when the record can be written; else the reason."""
        if rec.name in self._encodable:
            return self._encodable[rec.name]
        self._encodable[rec.name] = None  # recursion guard
        why = None
        try:
            for m in rec.members:
                if not m.using and not member_is_networked(self.schema, m):
                    continue
                if m.type.kind == "named" and m.type.name == "Type":
                    if not class_map_of(self.schema, rec, m):
                        raise NotEncodable(f"{rec.name}.{m.name}: a Type member needs a class map")
                    map_function(self.schema, class_map_of(self.schema, rec, m))
                    continue
                self.check_type(m.type, f"{rec.name}.{m.name}")
        except NotEncodable as e:
            why = str(e)
        self._encodable[rec.name] = why
        return why

    def wire_records(self) -> tuple[list[Record], list[tuple[str, str]]]:
        done, skipped = [], []
        for rec in self.schema.records.values():
            if not rec.members:
                continue
            if "NoNetworking" in rec.notes:
                skipped.append((rec.name, "the record is noted NoNetworking"))
                continue
            why = self.encodable(rec)
            if why:
                skipped.append((rec.name, why))
            else:
                done.append(rec)
        return done, skipped

    # ---- sizes ----
    def min_size(self, ref: TypeRef) -> int:
        s = self.schema
        if ref.kind == "growable":
            return 8
        if ref.kind == "fixed":
            return ref.count * self.min_size(ref.element)
        t = s.types[ref.name]
        if t.kind == "builtin":
            if t.type_kind == "STRING":
                return 8
            if t.type_kind == "CLASS":
                return 1
            return SCALAR_LAYOUT[t.name][0]
        if t.kind == "alias":
            return self.min_size(t.target)
        if t.kind == "record":
            return self.record_min_size(s.records[t.name])
        lay = self.layout(ref)
        return lay.size

    def record_min_size(self, rec: Record) -> int:
        total = 0
        for m in rec.members:
            if not m.using and not member_is_networked(self.schema, m):
                continue
            total += self.min_size(m.type)
        return total


def _value_lines(model: WireModel, ref: TypeRef, expr: str, write: bool, depth: int) -> list[str]:
    """Statements that write `expr` (a value) or read into it (an lvalue)."""
    if ref.kind == "fixed":
        i = f"i{depth}"
        inner = _value_lines(model, ref.element, f"{expr}[{i}]", write, depth + 1)
        out = [f"for (std::size_t {i} = 0; {i} < {ref.count}; ++{i}) {{"]
        out += ["    " + line for line in inner]
        out.append("}")
        return out
    if write:
        return [f"packet_write(packet, {expr});"]
    return [f"if (!packet_read(packet, &{expr})) return false;"]


def _member_lines(model: WireModel, rec: Record, m: Member, write: bool) -> list[str]:
    s = model.schema
    if m.using:
        base = m.type.name
        if write:
            return [f"packet_write(packet, static_cast<const {base}&>(value));"]
        return [f"if (!packet_read(packet, static_cast<{base}*>(out))) return false;"]
    name = cxx_ident(m.name)
    if m.type.kind == "named" and m.type.name == "Type":
        fn = map_function(s, class_map_of(s, rec, m))
        if write:
            return [f"packet_write(packet, static_cast<u8>({fn}_of(value.{name})));"]
        return ["{",
                "    u8 class_id = 0;",
                "    if (!packet_read(packet, &class_id)) return false;",
                f"    out->{name} = {fn}_from_id(class_id);",
                "}"]
    if m.type.kind == "fixed":
        # Fixed arrays of class references need the map per element.
        elem = m.type.element
        if elem.kind == "named" and elem.name == "Type":
            raise NotEncodable(f"{rec.name}.{m.name}: arrays of Type are not supported")
    return _value_lines(model, m.type, f"value.{name}" if write else f"out->{name}", write, 0)


def is_raw_leaf(model: WireModel, ref: TypeRef) -> bool:
    """A member whose in-memory bytes are its wire bytes (it can join a run)."""
    s = model.schema
    if ref.kind == "fixed":
        return is_raw_leaf(model, ref.element)
    if ref.kind != "named":
        return False
    t = s.types[ref.name]
    if t.kind == "builtin":
        return t.name in SCALAR_LAYOUT
    if t.kind in ("id", "enum", "extern"):
        return True
    if t.kind == "alias":
        return is_raw_leaf(model, t.target)
    if t.kind == "record":
        return model.is_plain_record(s.records[ref.name])
    return False


def _writer_lines(model: WireModel, rec: Record, members: list[Member]) -> list[str]:
    """The writer's statements; adjacent raw members are appended as runs."""
    out: list[str] = []
    group: list[Member] = []

    def flush():
        if len(group) == 1:
            out.extend(_member_lines(model, rec, group[0], True))
        elif group:
            out.append("{")
            out.append("    static constexpr Packet_Run leaves[] = {")
            for m in group:
                name = cxx_ident(m.name)
                out.append(f"        {{offsetof({rec.name}, {name}), sizeof({rec.name}::{name})}},")
            out.append("    };")
            out.append(f"    static constexpr Packet_Runs<{len(group)}> runs = packet_merge_runs(leaves);")
            out.append("    pw_runs(packet, &value, runs);")
            out.append("}")
        group.clear()

    for m in members:
        if not m.using and is_raw_leaf(model, m.type):
            group.append(m)
            continue
        flush()
        out.extend(_member_lines(model, rec, m, True))
    flush()
    return out


def emit_wire_header(schema: Schema) -> str:
    model = WireModel(schema)
    records, skipped = model.wire_records()
    out = [HEADER_BANNER,
           "//",
           "// Packet writers and readers of the game records. Writers append one record",
           "// and cannot fail; readers read one record into `out` and return false at the",
           "// first field that cannot be read (the packet's failure flag is then set):",
           "// fields before it hold what was read, the others keep what `out` held, and",
           "// members that are not on the wire are never touched. Class bytes that no map",
           "// lists read as Empty. Strings and arrays allocate as engine/protocol/packet.h",
           "// says. Main-thread or any thread: no state, no lock.",
           "#pragma once", "",
           "#include <cstddef>", "",
           '#include "game/protocol/packet_game.h"',
           '#include "generated/object_types.h"', "",
           "namespace tamrik {", ""]
    plain = [r for r in records if model.is_plain_record(r)]
    if plain:
        out.append("// ---- records that travel as one block of their bytes ----")
        for r in plain:
            lay = model.layout(TypeRef("named", name=r.name))
            out.append(f"template <> struct Packet_Plain_Record<{r.name}> : std::true_type {{}};")
            out.append(f"static_assert(sizeof({r.name}) == {lay.size}, \"{r.name} must have no padding\");")
            # Plain means back to back, so each member starts where the previous ended.
            offset = 0
            for m in r.members:
                out.append(f"static_assert(offsetof({r.name}, {cxx_ident(m.name)}) == {offset});")
                offset += model.layout(m.type).size
        out.append("")
    out.append("// ---- member-wise records ----")
    for r in records:
        if r in plain:
            continue
        out.append(f"void packet_write(Packet* packet, const {r.name}& value);")
        out.append(f"bool packet_read(Packet* packet, {r.name}* out);")
    out.append("")
    out.append("// Smallest wire size of each member-wise record (every string and array empty);")
    out.append("// the counted-array reader refuses counts the payload cannot hold.")
    for r in records:
        if r in plain:
            continue
        out.append(f"template <> struct Packet_Wire_Min_Size<{r.name}> {{ static constexpr s64 value = "
                   f"{model.record_min_size(r)}; }};")
    out.append("")
    out.append("// Every record with a writer and a reader: X(record type).")
    out.append("#define TAMRIK_WIRE_RECORDS(X) \\")
    for r in records:
        out.append(f"    X({r.name}) \\")
    out.append("")
    if skipped:
        out.append("// Records without a writer:")
        for name, why in skipped:
            out.append(f"//   {name}: {why}")
        out.append("")
    out += ["}  // namespace tamrik", ""]
    return "\n".join(out)


def emit_wire_source(schema: Schema) -> str:
    model = WireModel(schema)
    records, _ = model.wire_records()
    out = [HEADER_BANNER,
           '#include "generated/wire_records.h"', "",
           "#include <cstddef>", "",
           "// Run offsets of records with an embedded base: laid out without virtual",
           "// bases, so offsetof is well defined here.",
           '#pragma GCC diagnostic ignored "-Winvalid-offsetof"', "",
           "namespace tamrik {", ""]
    for r in records:
        if model.is_plain_record(r):
            continue
        wire_members = [m for m in r.members if m.using or member_is_networked(schema, m)]
        out.append(f"void packet_write(Packet* packet, const {r.name}& value) {{")
        body = _writer_lines(model, r, wire_members)
        if not body:
            out.append("    (void)packet;")
            out.append("    (void)value;")
        out += ["    " + line for line in body]
        out.append("}")
        out.append("")
        out.append(f"bool packet_read(Packet* packet, {r.name}* out) {{")
        body = []
        for m in wire_members:
            body += _member_lines(model, r, m, False)
        if not body:
            out.append("    (void)packet;")
            out.append("    (void)out;")
            out.append("    return true;")
        else:
            out += ["    " + line for line in body]
            out.append("    return true;")
        out.append("}")
        out.append("")
    out += ["}  // namespace tamrik", ""]
    return "\n".join(out)


def write_if_changed(path: Path, text: str):
    if path.exists() and path.read_text() == text:
        return
    path.write_text(text)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--schema", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path, help="the generated/ folder")
    args = parser.parse_args(argv)
    schema = load_schema(args.schema)
    args.out.mkdir(parents=True, exist_ok=True)
    write_if_changed(args.out / "wire_records.h", emit_wire_header(schema))
    write_if_changed(args.out / "wire_records.cpp", emit_wire_source(schema))
    return 0


if __name__ == "__main__":
    sys.exit(main())
