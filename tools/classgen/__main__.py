"""python3 -m classgen --schema <folder> --out <generated folder>

Reads every schema file and writes the generated C++ files. A file is only
rewritten when its content changes, so unchanged outputs keep their time
stamps and dependent objects are not rebuilt."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from . import emit_storage, emit_types
from .schema import SchemaError, load_schema

OUTPUTS = {
    "object_types.h": emit_types.emit_header,
    "object_types.cpp": emit_types.emit_source,
    "object_storage.h": emit_storage.emit_header,
    "object_storage.cpp": emit_storage.emit_source,
    "world_block_lookups.h": emit_storage.emit_world_header,
    "world_block_lookups.cpp": emit_storage.emit_world_source,
}


def write_if_changed(path: Path, text: str):
    if path.exists() and path.read_text() == text:
        return
    path.write_text(text)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="classgen")
    parser.add_argument("--schema", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    args = parser.parse_args(argv)
    try:
        schema = load_schema(args.schema)
        texts = {name: emit(schema) for name, emit in OUTPUTS.items()}
    except (SchemaError, ValueError, KeyError) as error:
        print(f"classgen: {error}", file=sys.stderr)
        return 1
    args.out.mkdir(parents=True, exist_ok=True)
    for name, text in texts.items():
        write_if_changed(args.out / name, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
