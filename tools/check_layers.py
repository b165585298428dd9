#!/usr/bin/env python3
"""Checks every quoted #include of engine/, game/ and server/ against the layer
table of docs/ARCHITECTURE.md.

    tools/check_layers.py [--root SOURCE_DIR] [--build BUILD_DIR]

The table lies between the markers "<!-- layers: begin -->" and
"<!-- layers: end -->", rows lowest first. Its second column lists path
prefixes in backticks: a folder ("game/world/") or the start of a file name
("server/runtime_state" holds runtime_state.h and runtime_state.cpp). A file
belongs to the row whose prefix matches its path longest, and may include
files of its own row and of the rows above it in the table, never of a row
below. Include paths are read from the project root, as the compiler does.

With --build, the generated sources under BUILD_DIR/generated/ are checked as
"generated/<name>" too.

Exit status: 0 when every include is allowed, 1 with one line per fault on
standard error otherwise, 2 when the table cannot be read. Standard library
only: it runs wherever the build runs.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from dataclasses import dataclass
from pathlib import Path

TABLE_BEGIN = "<!-- layers: begin -->"
TABLE_END = "<!-- layers: end -->"
ARCHITECTURE_DOC = Path("docs") / "ARCHITECTURE.md"
SOURCE_FOLDERS = ("engine", "game", "server")
GENERATED_FOLDER = "generated"
SOURCE_SUFFIXES = (".h", ".cpp")

INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
BACKTICKED = re.compile(r"`([^`]+)`")


class TableError(Exception):
    """The layer table is missing or malformed."""


@dataclass(frozen=True)
class Layer:
    index: int  # 0 is the lowest row
    name: str
    prefixes: tuple[str, ...]


def parse_layer_table(text: str, where: str = str(ARCHITECTURE_DOC)) -> list[Layer]:
    begin = text.find(TABLE_BEGIN)
    end = text.find(TABLE_END)
    if begin < 0 or end < 0 or end < begin:
        raise TableError(f"{where}: no layer table between '{TABLE_BEGIN}' and '{TABLE_END}'")
    layers: list[Layer] = []
    seen: dict[str, str] = {}
    rows = [line.strip() for line in text[begin + len(TABLE_BEGIN) : end].splitlines()]
    rows = [row for row in rows if row.startswith("|")]
    # The first row names the columns and the second draws the rule under them.
    for row in rows[2:]:
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        if len(cells) < 2 or not cells[0]:
            raise TableError(f"{where}: layer row without a name or paths: {row}")
        name = cells[0]
        prefixes = tuple(BACKTICKED.findall(cells[1]))
        if not prefixes:
            raise TableError(f"{where}: layer '{name}' lists no path in backticks")
        for prefix in prefixes:
            if prefix in seen:
                raise TableError(f"{where}: path '{prefix}' is listed by '{seen[prefix]}' and '{name}'")
            seen[prefix] = name
        layers.append(Layer(len(layers), name, prefixes))
    if not layers:
        raise TableError(f"{where}: the layer table has no rows")
    return layers


def layer_of(path: str, layers: list[Layer]) -> Layer | None:
    """The row whose prefix matches the root-relative path longest."""
    best: Layer | None = None
    best_length = -1
    for layer in layers:
        for prefix in layer.prefixes:
            if path.startswith(prefix) and len(prefix) > best_length:
                best, best_length = layer, len(prefix)
    return best


RAW_STRING_START = re.compile(r'R"([^()\\\s]{0,16})\(')
STRING_PREFIXES = ("", "L", "u", "U", "u8")


def word_before(text: str, i: int) -> str:
    """The identifier or number that ends right before position i."""
    start = i
    while start > 0 and (text[start - 1].isalnum() or text[start - 1] == "_"):
        start -= 1
    return text[start:i]


def without_comments(text: str) -> str:
    """The text with every comment and raw string blanked out (line breaks
    kept, so line numbers stay), reading string, character and raw string
    literals as C++ does: "/*" inside a string or a line comment opens
    nothing. Ordinary literals stay: the path of an include is one."""
    out: list[str] = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c == "R" and word_before(text, i) in STRING_PREFIXES and (raw := RAW_STRING_START.match(text, i)):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, raw.end())
            end = n if end < 0 else end + len(close)
            # Blanked too: a raw string may hold whole lines that look like includes.
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c == "'" and word_before(text, i)[:1].isdigit():
            # A digit separator (1'000), not a character literal.
            out.append(c)
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            out.append(text[i:end])
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def quoted_includes(text: str) -> list[tuple[int, str]]:
    """(line number, included path) of every quoted include outside comments."""
    found: list[tuple[int, str]] = []
    for number, line in enumerate(without_comments(text).splitlines(), start=1):
        match = INCLUDE_LINE.match(line)
        if match:
            found.append((number, match.group(1)))
    return found


def source_files(root: Path, build: Path | None) -> list[tuple[str, Path]]:
    """(root-relative name, file) of every checked source, sorted by name."""
    files: list[tuple[str, Path]] = []
    for folder in SOURCE_FOLDERS:
        base = root / folder
        for directory, _, names in os.walk(base):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    path = Path(directory) / name
                    files.append((path.relative_to(root).as_posix(), path))
    if build is not None:
        generated = build / GENERATED_FOLDER
        if generated.is_dir():
            for path in generated.iterdir():
                if path.is_file() and path.name.endswith(SOURCE_SUFFIXES):
                    files.append((f"{GENERATED_FOLDER}/{path.name}", path))
    return sorted(files)


def resolve_include(included: str, includer: str, root: Path, build: Path | None) -> str:
    """The root-relative path of an include. Includes are written from the
    project root; one that only exists beside its includer is taken from there."""
    candidates = [root / included]
    if build is not None:
        candidates.append(build / included)
    if any(candidate.is_file() for candidate in candidates):
        return included
    beside = Path(os.path.normpath(Path(includer).parent / included)).as_posix()
    if not beside.startswith("..") and (root / beside).is_file():
        return beside
    return included


def check(root: Path, build: Path | None, layers: list[Layer]) -> list[str]:
    faults: list[str] = []
    for name, path in source_files(root, build):
        own = layer_of(name, layers)
        if own is None:
            faults.append(f"{name}: matches no row of the layer table; add its path to a row of {ARCHITECTURE_DOC}")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for line, included in quoted_includes(text):
            target = resolve_include(included, name, root, build)
            other = layer_of(target, layers)
            if other is None:
                faults.append(
                    f"{name}:{line}: includes {target}, which matches no row of the layer table "
                    f"(a header from outside the project is included with <...>)"
                )
            elif other.index > own.index:
                faults.append(f"{name}:{line}: {own.name} may not include {target} ({other.name}, a higher layer)")
    return faults


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Check #include lines against the layer table.")
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="source tree (default: the checkout holding this script)")
    parser.add_argument("--build", type=Path, default=None,
                        help="build folder whose generated/ sources are checked as well")
    args = parser.parse_args(argv)

    doc = args.root / ARCHITECTURE_DOC
    try:
        layers = parse_layer_table(doc.read_text(encoding="utf-8"), str(ARCHITECTURE_DOC))
    except OSError as error:
        print(f"check_layers: cannot read {doc}: {error.strerror}", file=sys.stderr)
        return 2
    except TableError as error:
        print(f"check_layers: {error}", file=sys.stderr)
        return 2
    if args.build is not None and not (args.build / GENERATED_FOLDER).is_dir():
        print(f"check_layers: {args.build / GENERATED_FOLDER} does not exist; build first", file=sys.stderr)
        return 2

    faults = check(args.root, args.build, layers)
    for fault in faults:
        print(fault, file=sys.stderr)
    checked = len(source_files(args.root, args.build))
    if faults:
        print(f"check_layers: {len(faults)} include(s) break the layer table ({checked} files checked)",
              file=sys.stderr)
        return 1
    print(f"check_layers: {checked} files follow the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
