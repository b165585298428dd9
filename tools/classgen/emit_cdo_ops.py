"""Emits generated/cdo_value_ops.cpp: the typed operations that the generic
class-default reader and writer (game/object/cdo_json.h) cannot derive from a
run-time description: creating and freeing a heap record of a described class
(registry slots, records read through pointers) and sizing, indexing and
copying growable arrays.

`cdo_value_ops(type)` looks a description up by its name, which is unique:
a class name for records, the type text ("[..]task_id") for growable arrays.

python3 -m classgen.emit_cdo_ops --schema <folder> --out <generated folder>
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .emit_types import TypeExprs
from .schema import Schema, SchemaError, TypeRef, load_schema
from .text import HEADER_BANNER, cpp_string


def _growable_refs(schema: Schema) -> dict[str, TypeRef]:
    found: dict[str, TypeRef] = {}

    def walk(ref: TypeRef | None):
        if ref is None:
            return
        if ref.kind == "growable":
            found.setdefault(ref.text(), ref)
        if ref.kind != "named":
            walk(ref.element)
            walk(ref.key)

    for t in schema.types.values():
        if t.kind in ("record", "extern"):
            rec = schema.records.get(t.name)
            for m in (rec.members if rec else t.members):
                walk(m.type)
        elif t.kind == "alias":
            walk(t.target)
    return found


def emit_source(schema: Schema) -> str:
    exprs = TypeExprs(schema)
    out = [HEADER_BANNER,
           '#include "game/object/cdo_json.h"',
           '#include "generated/object_types.h"',
           "",
           "#include <string_view>",
           "#include <unordered_map>",
           "",
           "namespace tamrik {",
           "",
           "namespace {",
           "",
           "template <typename V>",
           "const CdoValueOps* cdo_growable_ops() {",
           "    static const CdoValueOps ops{",
           "        [](const void* a) -> u64 { return static_cast<const V*>(a)->size(); },",
           "        [](void* a, u64 n) { static_cast<V*>(a)->resize(n); },",
           "        [](void* a, u64 i) -> void* { return &(*static_cast<V*>(a))[i]; },",
           "        [](void* d, const void* s) { *static_cast<V*>(d) = *static_cast<const V*>(s); },",
           "        nullptr,",
           "        nullptr,",
           "    };",
           "    return &ops;",
           "}",
           "",
           "template <typename R>",
           "const CdoValueOps* cdo_record_ops() {",
           "    static const CdoValueOps ops{",
           "        nullptr,",
           "        nullptr,",
           "        nullptr,",
           "        nullptr,",
           "        []() -> void* { return new R(); },",
           "        [](void* r) { delete static_cast<R*>(r); },",
           "    };",
           "    return &ops;",
           "}",
           "",
           "}  // namespace",
           "",
           "const CdoValueOps* cdo_value_ops(Type type) {",
           "    if (type == nullptr) return nullptr;",
           "    static const std::unordered_map<std::string_view, const CdoValueOps*> table = {"]
    for t in schema.types.values():
        if t.kind in ("record", "extern"):
            out.append(f"        {{{cpp_string(t.name)}, cdo_record_ops<::tamrik::{t.cpp}>()}},")
    for text, ref in sorted(_growable_refs(schema).items()):
        out.append(f"        {{{cpp_string(text)}, cdo_growable_ops<{exprs.qualified_cpp(ref)}>()}},")
    out += ["    };",
            "    auto found = table.find(type->name);",
            "    return found == table.end() ? nullptr : found->second;",
            "}",
            "",
            "}  // namespace tamrik",
            ""]
    return "\n".join(out)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="classgen.emit_cdo_ops")
    parser.add_argument("--schema", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path, help="the generated/ folder")
    args = parser.parse_args(argv)
    try:
        text = emit_source(load_schema(args.schema))
    except (SchemaError, ValueError, KeyError) as error:
        print(f"classgen.emit_cdo_ops: {error}", file=sys.stderr)
        return 1
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "cdo_value_ops.cpp"
    # Unchanged output keeps its time stamp, so nothing is rebuilt for nothing.
    if not path.exists() or path.read_text() != text:
        path.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
