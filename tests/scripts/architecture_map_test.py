#!/usr/bin/env python3
"""ARCHITECTURE.md names only what exists.

Every text the map cites in backticks is one of:
- a path (it has a "/" or a file's extension): some file or folder of the tree ends
  with it (`db/migrations/*.sql` as a pattern);
- a code name (`MsgStore`, `utils::spawn_blocking`, `Child::wait_for`, `rt()`): each
  of its `::` parts is a word of the code in src/, tests/, web/, bench/ or scripts/;
- a route (`/api/...`) or any other text without spaces: it stands in the code as it is;
- code written out (it has a space): not checked.
What is none of these, such as a placeholder, goes into NOT_IN_CODE, a list kept short.
"""
import fnmatch
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAP = os.path.join(ROOT, "ARCHITECTURE.md")
CODE_FOLDERS = ["src", "tests", "web", "bench", "scripts", "cmake", "assets"]
SKIPPED_FOLDERS = {"node_modules", "dist", "build", ".cache", "test-results", "__pycache__"}
CODE_EXTENSIONS = (".cpp", ".hpp", ".h", ".inc", ".py", ".ts", ".tsx", ".js", ".mjs", ".json", ".sql", ".cmake",
                   ".txt", ".sh", ".supp", ".css", ".html")
EXTENSION = re.compile(r"\.(cpp|hpp|h|md|py|ts|tsx|js|mjs|json|sql|cmake|txt|supp)$")
CODE_NAME = re.compile(r"^~?[A-Za-z_][A-Za-z0-9_]*(::~?[A-Za-z_][A-Za-z0-9_]*)*(\(\))?$")
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
SPAN = re.compile(r"`([^`\n]+)`")

# Cited in the map but, by their nature, in no file of the code.
NOT_IN_CODE = {
    "tests/<layer>/",  # one folder per layer
}

THIS_FILE = os.path.abspath(__file__)


def tree():
    """Every file and folder under the code folders and the root, as paths relative to the root."""
    entries = set(os.listdir(ROOT))
    texts = []
    for top in CODE_FOLDERS:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = [d for d in dirs if d not in SKIPPED_FOLDERS]
            relative = os.path.relpath(folder, ROOT)
            entries.add(relative + "/")
            for name in files:
                path = os.path.join(folder, name)
                entries.add(os.path.join(relative, name))
                if path != THIS_FILE and (name.endswith(CODE_EXTENSIONS) or "." not in name):
                    try:
                        with open(path, encoding="utf-8") as f:
                            texts.append(f.read())
                    except (UnicodeDecodeError, OSError):
                        pass
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        texts.append(f.read())
    return entries, "\n".join(texts)


ENTRIES, CODE = tree()
WORDS = set(WORD.findall(CODE))


def path_exists(path):
    path = path.rstrip("/")
    if any(c in path for c in "*?["):
        return any(fnmatch.fnmatch(e, "*" + path) for e in ENTRIES)
    return any(e.rstrip("/") == path or e.rstrip("/").endswith("/" + path) for e in ENTRIES)


def missing(text):
    """The spans of `text` that name nothing in the tree."""
    out = []
    for span in SPAN.findall(text):
        if span in NOT_IN_CODE or " " in span:
            continue
        if CODE_NAME.match(span):
            parts = span.removesuffix("()").replace("~", "").split("::")
            found = all(p in WORDS for p in parts)
        elif span.startswith("/"):
            found = span in CODE
        elif "/" in span or EXTENSION.search(span):
            found = path_exists(span)
        else:
            found = span in CODE
        if not found:
            out.append(span)
    return out


class ArchitectureMap(unittest.TestCase):
    def test_every_path_and_name_the_map_cites_exists(self):
        with open(MAP, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(missing(text), [], "ARCHITECTURE.md cites what the tree no longer has")

    def test_a_name_path_or_route_that_is_gone_is_reported(self):
        cited = ("`utils::spawn_blocking` `src/utils/blocking.hpp` `/api/health` `MsgStore`\n"
                 "`utils::NoLongerThere` `src/utils/no_longer_there.hpp` `/api/no-longer-there` `GoneAway()`\n"
                 "`co_await f(S{...})`")
        self.assertEqual(missing(cited), ["utils::NoLongerThere", "src/utils/no_longer_there.hpp",
                                          "/api/no-longer-there", "GoneAway()"])

    def test_the_list_of_texts_not_in_code_is_all_used(self):
        with open(MAP, encoding="utf-8") as f:
            spans = set(SPAN.findall(f.read()))
        self.assertEqual(sorted(NOT_IN_CODE - spans), [])


if __name__ == "__main__":
    unittest.main()
