#!/usr/bin/env python3
"""The claims of ARCHITECTURE.md that a script can check.

- Includes point one way only: a file of a layer includes headers of its own layer
  or of the layers below it (utils <- db <- executors <- services <- deployment <-
  local_deployment <- server <- main.cpp), never of one above.
- Beast is included by the listener alone, OpenCode's loopback share bridge and the
  file that compiles it once.
- Every agent's JSON goes through the one bounded line reader (`parse_json_line`),
  and no agent reads a child's pipe itself: the line transport does.
"""
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.path.join(ROOT, "src")

LAYERS = ["utils", "db", "executors", "services", "deployment", "local_deployment", "server"]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)
BEAST_FILES = {"src/server/http/listener.cpp", "src/server/http/websocket_stream.hpp", "src/asio_impl/beast.cpp",
               "src/executors/agents/opencode/share_bridge.cpp"}
# The agents' files that parse JSON of their own: Orvanta's own configuration file.
OWN_JSON_READERS = {"src/executors/agents/kivcli/cloud_config.cpp"}
JSON_PARSE = re.compile(r"\b(?:Json|json)::parse\b|\bsax_parse\b")
# Folders of src/ that belong to no layer: the precompiled header and Asio/Beast compiled once.
OUTSIDE_LAYERS = {"asio_impl"}


def sources():
    for folder, _, files in os.walk(SRC):
        for name in files:
            if name.endswith((".cpp", ".hpp", ".inc")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    yield os.path.relpath(path, ROOT), f.read()


def layer_of(relative):
    """The layer of a path under src/, or None for main.cpp and the folders of no layer."""
    parts = relative.split("/")
    if len(parts) < 3 or parts[1] in OUTSIDE_LAYERS:
        return None
    return parts[1] if parts[1] in LAYERS else None


def upward_includes():
    """"<file> includes <header>" for every include of a layer above the file's own."""
    upward = []
    for relative, text in sources():
        own = layer_of(relative)
        if own is None:
            continue
        for included in INCLUDE.findall(text):
            target = included.split("/")[0]
            if target in LAYERS and LAYERS.index(target) > LAYERS.index(own):
                upward.append(f"{relative} includes {included}")
    return upward


class Layering(unittest.TestCase):
    def test_every_file_of_src_is_in_a_layer(self):
        for relative, _ in sources():
            parts = relative.split("/")
            if len(parts) == 2 or parts[1] in OUTSIDE_LAYERS:
                continue
            self.assertIn(parts[1], LAYERS, relative)

    def test_includes_never_point_up(self):
        self.assertEqual(upward_includes(), [])

    def test_beast_is_the_listeners_alone(self):
        users = sorted(relative for relative, text in sources()
                       if any(i.startswith("boost/beast") for i in INCLUDE.findall(text)))
        self.assertEqual([u for u in users if u not in BEAST_FILES], [])

    def test_agents_read_json_and_pipes_through_the_line_layer(self):
        agents = [(relative, text) for relative, text in sources() if relative.startswith("src/executors/agents/")]
        parsers = sorted(relative for relative, text in agents
                         if JSON_PARSE.search(text) and relative not in OWN_JSON_READERS)
        self.assertEqual(parsers, [])
        readers = sorted(relative for relative, text in agents if "async_read_some" in text)
        self.assertEqual(readers, [])


if __name__ == "__main__":
    unittest.main()
