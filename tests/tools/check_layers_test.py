"""Self-test of tools/check_layers.py: small source trees with their own layer
table, run through the script as the test run calls it.

    python3 tests/tools/check_layers_test.py
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tools" / "check_layers.py"
sys.path.insert(0, str(SCRIPT.parent))

import check_layers  # noqa: E402  (found through the path above)

TABLE = """\
# Architecture

Text before the table.

<!-- layers: begin -->
| layer | paths | holds |
|---|---|---|
| engine | `engine/` | logging |
| object model | `game/object/`, `generated/` | records |
| game values | `game/player`, `game/world_clock` | players, the clock |
| world map | `game/world/` | chunks |
| database | `server/database/` | records modules |
| server state | `server/runtime_state` | the state record |
| adapters | `server/adapters/` | login |
| runtime | `server/` | entry point |
<!-- layers: end -->

Text after the table: `server/database/` here is no row.
"""


class Tree:
    """A throw-away checkout: docs/ARCHITECTURE.md and the given files."""

    def __init__(self, files: dict[str, str], table: str = TABLE):
        self._folder = tempfile.TemporaryDirectory(prefix="check-layers-")
        self.root = Path(self._folder.name) / "src"
        self.build = Path(self._folder.name) / "build"
        self.write("docs/ARCHITECTURE.md", table)
        for name, text in files.items():
            self.write(name, text)

    def write(self, name: str, text: str) -> None:
        path = self.root / name if not name.startswith("build/") else self.build / name[len("build/") :]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")

    def run(self, *extra: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, str(SCRIPT), "--root", str(self.root), *extra],
                              capture_output=True, text=True, check=False)

    def close(self) -> None:
        self._folder.cleanup()


# A tree that keeps every rule: same-row includes, includes of lower rows,
# file-name rows, angle-bracket includes of anything.
ALLOWED = {
    "engine/types.h": "#pragma once\n#include <cstdint>\n",
    "engine/context.h": '#pragma once\n#include "engine/types.h"\n',
    "game/object/object.h": '#include "engine/context.h"\n#include "generated/object_types.h"\n',
    "game/player.h": '#include "game/object/object.h"\n',
    "game/world_clock.h": '#include "game/player.h"\n',
    "game/world/chunk.h": '#include "game/world_clock.h"\n#include <libpq-fe.h>\n',
    "server/database/block_records.h": '#include "game/world/chunk.h"\n',
    "server/database/block_records.cpp": '#include "server/database/block_records.h"\n',
    "server/runtime_state.h": '#include "server/database/block_records.h"\n',
    "server/adapters/persistence_state.h": '#include "server/runtime_state.h"\n',
    "server/runtime.cpp": '#include "server/adapters/persistence_state.h"\n#include "server/runtime_state.h"\n',
    "build/generated/object_types.h": '#include "engine/types.h"\n',
    "build/generated/object_storage.cpp": '// from game/object/classes/*.toml\n#include "game/object/object.h"\n',
}


class CheckLayersTest(unittest.TestCase):
    def tree(self, files: dict[str, str], table: str = TABLE) -> Tree:
        tree = Tree(files, table)
        self.addCleanup(tree.close)
        return tree

    def test_an_allowed_tree_passes_with_and_without_its_generated_sources(self):
        tree = self.tree(ALLOWED)
        for extra in ([], ["--build", str(tree.build)]):
            with self.subTest(extra=extra):
                result = tree.run(*extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
        self.assertIn("13 files follow the layer table", tree.run("--build", str(tree.build)).stdout)

    def test_a_database_file_including_an_adapter_header_fails_naming_file_line_and_rule(self):
        files = dict(ALLOWED)
        files["server/database/block_records.h"] = textwrap.dedent("""\
            // Block rows.
            #pragma once

            #include "game/world/chunk.h"
            #include "server/adapters/persistence_state.h"
            """)
        result = self.tree(files).run()
        self.assertEqual(result.returncode, 1)
        self.assertIn("server/database/block_records.h:5: database may not include "
                      "server/adapters/persistence_state.h (adapters, a higher layer)\n", result.stderr)
        self.assertIn("1 include(s) break the layer table", result.stderr)
        self.assertEqual(result.stdout, "")

    def test_each_forbidden_include_is_reported(self):
        cases = [
            # (file, text, expected line)
            ("engine/context.h", '#include "game/object/object.h"\n',
             "engine/context.h:1: engine may not include game/object/object.h (object model, a higher layer)"),
            # The state record is a row of its own below the adapters and above the database.
            ("server/database/block_records.cpp", '\n#include "server/runtime_state.h"\n',
             "server/database/block_records.cpp:2: database may not include server/runtime_state.h "
             "(server state, a higher layer)"),
            # game/world_clock is a file-name row; game/world/ a folder row above it.
            ("game/world_clock.h", '#include "game/world/chunk.h"\n',
             "game/world_clock.h:1: game values may not include game/world/chunk.h (world map, a higher layer)"),
            # server/runtime.h falls to the row of server/: no longer prefix claims it.
            ("server/adapters/persistence_state.h", '#include "server/runtime.h"\n',
             "server/adapters/persistence_state.h:1: adapters may not include server/runtime.h "
             "(runtime, a higher layer)"),
        ]
        for name, text, expected in cases:
            with self.subTest(name=name):
                files = dict(ALLOWED)
                files[name] = text
                result = self.tree(files).run()
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.splitlines()[0], expected)

    def test_generated_sources_are_checked_when_the_build_folder_is_given(self):
        files = dict(ALLOWED)
        files["build/generated/object_storage.cpp"] = (
            '// from game/object/classes/*.toml\n#include "game/object/object.h"\n#include "game/world/chunk.h"\n')
        tree = self.tree(files)
        self.assertEqual(tree.run().returncode, 0)
        result = tree.run("--build", str(tree.build))
        self.assertEqual(result.returncode, 1)
        self.assertIn("generated/object_storage.cpp:3: object model may not include game/world/chunk.h "
                      "(world map, a higher layer)", result.stderr)

    def test_files_and_includes_outside_every_row_fail(self):
        files = dict(ALLOWED)
        files["game/economy/order_book.h"] = "#pragma once\n"
        files["game/world/chunk.h"] = '#include "enet/enet.h"\n'
        result = self.tree(files).run()
        self.assertEqual(result.returncode, 1)
        self.assertIn("game/economy/order_book.h: matches no row of the layer table", result.stderr)
        self.assertIn("game/world/chunk.h:1: includes enet/enet.h, which matches no row of the layer table",
                      result.stderr)

    def test_commented_out_includes_do_not_count(self):
        files = dict(ALLOWED)
        files["engine/context.h"] = textwrap.dedent("""\
            // #include "server/runtime.h"
            /* #include "server/runtime.h"
               #include "server/runtime.h" */
            const char* text = "/* not a comment";
            // a path such as game/object/classes/*.toml opens no comment
            #include "game/world/chunk.h"
            """)
        result = self.tree(files).run()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines()[0],
                         "engine/context.h:6: engine may not include game/world/chunk.h (world map, a higher layer)")
        self.assertEqual(len(result.stderr.splitlines()), 2)

    def test_includes_are_read_as_the_compiler_reads_them(self):
        cases = [
            ('#include "a.h"\n  #  include "b.h" // why\n#include <c.h>\n', [(1, "a.h"), (2, "b.h")]),
            ('const char* s = R"sql(/* not a comment )sql";\n#include "a.h"\n', [(2, "a.h")]),
            ('auto s = u8R"(\n#include "in_a_raw_string.h"\n)";\n#include "a.h"\n', [(4, "a.h")]),
            ("int n = 1'000; // a digit separator opens no character literal\n#include \"a.h\"\n", [(2, "a.h")]),
            ("char q = '\"'; /*\n#include \"in_a_comment.h\" */\n#include \"a.h\"\n", [(3, "a.h")]),
            ('const char* p = "x/*y";\n#include "a.h"\n', [(2, "a.h")]),
        ]
        for text, includes in cases:
            with self.subTest(text=text):
                self.assertEqual(check_layers.quoted_includes(text), includes)

    def test_a_broken_table_stops_the_check(self):
        cases = [
            ("no table here\n", "no layer table between"),
            (TABLE.replace("| world map | `game/world/` |", "| world map | game/world/ |"),
             "layer 'world map' lists no path in backticks"),
            (TABLE.replace("| database | `server/database/` |", "| database | `server/database/`, `engine/` |"),
             "path 'engine/' is listed by 'engine' and 'database'"),
        ]
        for table, message in cases:
            with self.subTest(message=message):
                result = self.tree(ALLOWED, table).run()
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)

    def test_longest_prefix_picks_the_row(self):
        layers = check_layers.parse_layer_table(TABLE)
        cases = [
            ("server/runtime_state.cpp", "server state"),
            ("server/runtime.cpp", "runtime"),
            ("server/adapters/login.cpp", "adapters"),
            ("game/world_clock.h", "game values"),
            ("game/world/chunk.h", "world map"),
            ("game/players/x.h", "game values"),  # a file-name prefix matches whatever starts with it
            ("generated/object_types.h", "object model"),
            ("tools/classgen/x.h", None),
        ]
        for path, name in cases:
            with self.subTest(path=path):
                layer = check_layers.layer_of(path, layers)
                self.assertEqual(layer.name if layer else None, name)


if __name__ == "__main__":
    unittest.main()
