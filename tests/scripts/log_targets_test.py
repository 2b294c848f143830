#!/usr/bin/env python3
"""Every log target of src/ is its module path: the namespace below `orvanta` that
holds the call, then the file's name, which is left out when the namespace already
ends in it (`utils::shell` in utils/shell.cpp, `executors::acp::peer` in
executors/agents/acp/peer.cpp). Files move and namespaces change; the targets follow, except the few that users
already filter their logs by (`KEPT_TARGETS`)."""
import importlib.machinery
import importlib.util
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Comments and strings are blanked by the coroutine check's reader, so that a brace
# or a namespace inside them counts for nothing.
_loader = importlib.machinery.SourceFileLoader("check_coroutines", os.path.join(ROOT, "scripts", "check-coroutines"))
_spec = importlib.util.spec_from_loader("check_coroutines", _loader)
check_coroutines = importlib.util.module_from_spec(_spec)
_loader.exec_module(check_coroutines)

# Targets that keep the names users already filter their logs by, whatever file
# writes them now: the only targets such a file may use.
KEPT_TARGETS = {
    "src/db/custom_migrations.cpp": {"services::services::migrations"},
    "src/services/task/task_status_calculator.cpp": {"services::services::task_status_calculator"},
    "src/services/task/workflow_task.cpp": {"services::services::workflow_task"},
    "src/services/task/archiving.cpp": {"services::services::task"},
    "src/services/rules/rules_service.cpp": {"services::services::rules"},
    "src/utils/rules_matcher.cpp": {"utils::rules_parser"},
    "src/services/config/versions/v14.cpp": {"services::services::config::versions::v14"},
    "src/services/config/versions/v15.cpp": {"services::services::config::versions::v15"},
    "src/services/config/versions/v16.cpp": {"services::services::config::versions::v16"},
    # The worktree clean-up of the container beside the manager's own lines.
    "src/services/worktree_manager.cpp": {"services::worktree_manager", "services::services::container"},
    "src/executors/agents/cursor/mcp.cpp": {"executors::executors::cursor::mcp"},
    "src/server/routes/follow_ups.cpp": {"server::routes::chats"},
}

LOGGER = re.compile(r'\blogger\("([^"]*)"\)')
SCOPE = re.compile(r"\bnamespace\s+([\w:]+)\s*\{|\bnamespace\s*\{|[{}]")


def namespace_at(src, pos):
    """The names of the namespaces open at `pos`, outermost first."""
    open_scopes, depth = [], 0
    for m in SCOPE.finditer(src, 0, pos):
        if m.group() == "}":
            depth -= 1
            while open_scopes and open_scopes[-1][0] > depth:
                open_scopes.pop()
            continue
        depth += 1
        if m.group(1):
            open_scopes.append((depth, m.group(1).split("::")))
    return [name for _, names in open_scopes for name in names]


def module_path(namespace, file_name):
    parts = [n for n in namespace if n != "orvanta"]
    stem = os.path.splitext(file_name)[0]
    return "::".join(parts if parts and parts[-1] == stem else parts + [stem])


def targets(folder):
    """(file, line, target, the targets allowed there) of every literal logger target below `folder`."""
    for here, _, files in sorted(os.walk(folder)):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(here, name)
            with open(path, encoding="utf-8") as f:
                raw = f.read()
            src = check_coroutines.blank_comments_and_strings(raw)
            for m in LOGGER.finditer(raw):
                line = raw.count("\n", 0, m.start()) + 1
                kept = KEPT_TARGETS.get(os.path.relpath(path, ROOT))
                yield path, line, m.group(1), kept or {module_path(namespace_at(src, m.start()), name)}


class LogTargets(unittest.TestCase):
    def test_module_paths(self):
        cases = [
            (["orvanta", "utils", "shell"], "shell.cpp", "utils::shell"),
            (["orvanta", "executors", "cursor"], "mcp.cpp", "executors::cursor::mcp"),
            (["orvanta", "local_deployment"], "local_deployment.cpp", "local_deployment"),
            (["orvanta", "server", "routes"], "follow_ups.cpp", "server::routes::follow_ups"),
        ]
        for namespace, file_name, expected in cases:
            with self.subTest(file_name):
                self.assertEqual(module_path(namespace, file_name), expected)

    def test_namespace_closed_before_the_call_does_not_count(self):
        src = "namespace orvanta::a {\nnamespace {\n}\n}\nnamespace orvanta::b {\nnamespace c {\nX"
        self.assertEqual(namespace_at(src, len(src) - 1), ["orvanta", "b", "c"])

    def test_every_target_is_its_module_path(self):
        found = list(targets(os.path.join(ROOT, "src")))
        self.assertTrue(found)
        wrong = [f"{os.path.relpath(p, ROOT)}:{n}: \"{t}\", expected one of {sorted(want)}"
                 for p, n, t, want in found if t not in want]
        self.assertEqual(wrong, [])

    def test_kept_targets_name_existing_files(self):
        for path in KEPT_TARGETS:
            with self.subTest(path):
                self.assertTrue(os.path.isfile(os.path.join(ROOT, path)))


if __name__ == "__main__":
    unittest.main()
