#!/usr/bin/env python3
"""ARCHITECTURE.md names only what exists, where it says it is.

Every text the map cites in backticks is one of:
- a path (it has a "/" or a file's extension): it exists as written, from the root,
  from `src/` or `web/`, or from a folder or a file's folder cited before it in the
  same paragraph or list item (`runtime.hpp` after `src/utils/`); `*` is a pattern;
- a qualified name (`MsgStore::push`, `utils::spawn_blocking`, `Child::wait_for`):
  its last part is declared directly inside a class, struct, enum or namespace of
  `src/` whose name ends with the qualifiers, as code (not in a comment, a string
  or a function's body);
- another name, a route (`/api/...`) or any text without spaces: it stands in the
  code of the tree (comments left out);
- code written out (it has a space): each qualified name and each call in it is
  checked as above.
A name cited with a file, as "`name` (`file`)" or "`name` in `file`", or beside the
file inside the same parentheses, also occurs (as code) in one of the files cited
there. What is none of these, such as a placeholder, goes into NOT_IN_CODE, a list
kept short.

The sentences of the map that a search of the code can hold are held too (RULES):
each one still stands in the map, and the code has nothing against it.
"""
import fnmatch
import importlib.util
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAP = os.path.join(ROOT, "ARCHITECTURE.md")
CODE_FOLDERS = ["src", "tests", "web", "bench", "scripts", "cmake", "assets"]
PATH_BASES = ["", "src", "web"]
SKIPPED_FOLDERS = {"node_modules", "dist", "build", ".cache", "test-results", "__pycache__"}
CODE_EXTENSIONS = (".cpp", ".hpp", ".h", ".inc", ".py", ".ts", ".tsx", ".js", ".mjs", ".json", ".sql", ".cmake",
                   ".txt", ".sh", ".supp", ".css", ".html")
C_LIKE = (".cpp", ".hpp", ".h", ".inc", ".ts", ".tsx", ".js", ".mjs", ".css")
CPP = (".cpp", ".hpp", ".h", ".inc")
EXTENSION = re.compile(r"\.(cpp|hpp|h|md|py|ts|tsx|js|mjs|json|sql|cmake|txt|supp)$")
CODE_NAME = re.compile(r"^~?[A-Za-z_][A-Za-z0-9_]*(::~?[A-Za-z_][A-Za-z0-9_]*)*(\(\))?$")
QUALIFIED_IN_CODE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:::~?[A-Za-z_][A-Za-z0-9_]*)+")
CALL_IN_CODE = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(")
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
SPAN = re.compile(r"`([^`\n]+)`")
KEYWORDS = {"if", "for", "while", "switch", "return", "co_await", "co_return", "co_yield", "sizeof", "decltype",
            "static_cast", "const_cast", "reinterpret_cast", "dynamic_cast", "alignof", "noexcept", "catch",
            "requires", "new", "delete", "throw"}

# Cited in the map but, by their nature, in no file of the code.
NOT_IN_CODE = {
    "tests/<layer>/",  # one folder per layer
    "std::regex",  # the standard library's, used nowhere
}

THIS_FILE = os.path.abspath(__file__)


def without_comments(text, extension, strings_too=False):
    """`text` with its comments (and, with `strings_too`, its string and character
    literals) blanked out; line breaks are kept."""
    if extension == ".py":
        out = []
        for line in text.split("\n"):
            out.append(re.sub(r"(^|\s)#.*$", "", line))
        return "\n".join(out)
    if extension not in C_LIKE:
        return text
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
            continue
        if extension in CPP and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                end = n if end < 0 else end + len(m.group(1)) + 2
                out.append(" " if strings_too else text[i:end])
                i = end
                continue
        if c in "\"'`" and (c != "'" or extension not in CPP or not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and (text[j] != "\n" or c == "`"):
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + c if strings_too else text[i:j])
            i = j
            continue
        out.append(c)
        i += 1
    return "".join(out)


TEMPLATE_HEAD = re.compile(r"\btemplate\s*<")
CLASS_HEAD = re.compile(r"\b(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?"
                        r"(?:alignas\s*\([^)]*\)\s*)?([A-Za-z_][A-Za-z0-9_]*)")
NAMESPACE_HEAD = re.compile(r"\bnamespace\s+([A-Za-z_][A-Za-z0-9_:]*)?\s*$")


def without_template_heads(head):
    while True:
        m = TEMPLATE_HEAD.search(head)
        if not m:
            return head
        depth = 0
        j = m.end() - 1
        while j < len(head):
            if head[j] == "<":
                depth += 1
            elif head[j] == ">":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        head = head[:m.start()] + " " + head[j + 1:]


def declared_scopes(code, scopes):
    """Adds to `scopes` (qualified scope name -> words declared directly in it) what
    the C++ `code` (comments and strings blanked) declares. Function bodies,
    initialisers and lambdas are opaque: what they hold is not declared in a scope."""
    # A stack of (qualified name or None for an opaque brace, number of scopes pushed).
    stack = [("", 0)]
    current = ""
    start = 0  # where the text before the next brace begins
    for m in re.finditer(r"[{};]", code):
        ch = m.group()
        head = code[start:m.start()]
        start = m.end()
        opaque = stack[-1][0] is None
        if not opaque:
            scopes.setdefault(current, set()).update(WORD.findall(head) if ch != "{" else [])
        if ch == ";":
            continue
        if ch == "}":
            if len(stack) > 1:
                stack.pop()
            current = next((s for s, _ in reversed(stack) if s is not None), "")
            continue
        # An opening brace: a namespace, a class, or something opaque.
        if opaque:
            stack.append((None, 0))
            continue
        plain = without_template_heads(head)
        ns = NAMESPACE_HEAD.search(plain)
        if ns:
            name = ns.group(1)
            if name:
                parts = name.split("::")
                for part in parts:
                    scopes.setdefault(current, set()).add(part)
                    current = current + "::" + part if current else part
                    scopes.setdefault(current, set())
            stack.append((current, 0))
            continue
        if re.search(r"\bextern\s*$", plain) or re.search(r"\bextern\s*\"", head):
            stack.append((current, 0))
            continue
        cls = CLASS_HEAD.search(plain)
        if cls and "(" not in plain[cls.end():].split(":")[0] and "(" not in plain[:cls.start()] \
                and "=" not in plain[:cls.start()]:
            name = cls.group(1)
            scopes.setdefault(current, set()).update(WORD.findall(head))
            current = current + "::" + name if current else name
            scopes.setdefault(current, set())
            stack.append((current, 0))
            continue
        # A function, an initialiser or a lambda: what precedes it is declared here.
        scopes.setdefault(current, set()).update(WORD.findall(head))
        stack.append((None, 0))
    return scopes


def tree():
    """The tree: every file and folder (relative to the root), the words of the code
    without its comments, the text of each file without its comments, and the scopes
    of `src/`."""
    entries = set(os.listdir(ROOT))
    texts = []
    files = {}
    scopes = {}
    for top in CODE_FOLDERS:
        for folder, dirs, names in os.walk(os.path.join(ROOT, top)):
            dirs[:] = [d for d in dirs if d not in SKIPPED_FOLDERS]
            relative = os.path.relpath(folder, ROOT)
            entries.add(relative + "/")
            for name in names:
                path = os.path.join(folder, name)
                rel = os.path.join(relative, name)
                entries.add(rel)
                if path == THIS_FILE or not (name.endswith(CODE_EXTENSIONS) or "." not in name):
                    continue
                try:
                    with open(path, encoding="utf-8") as f:
                        raw = f.read()
                except (UnicodeDecodeError, OSError):
                    continue
                extension = os.path.splitext(name)[1]
                code = without_comments(raw, extension)
                files[rel] = code
                texts.append(code)
                if top == "src" and extension in CPP:
                    declared_scopes(without_comments(raw, extension, strings_too=True), scopes)
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        texts.append(f.read())
    return entries, "\n".join(texts), files, scopes


ENTRIES, CODE, FILES, SCOPES = tree()
WORDS = set(WORD.findall(CODE))


def resolve(path, bases):
    """The entries `path` names from one of `bases`, as written (patterns expanded)."""
    path = path.rstrip("/")
    found = []
    for base in bases:
        full = os.path.normpath(os.path.join(base, path)) if base else os.path.normpath(path)
        if any(c in full for c in "*?["):
            found += [e.rstrip("/") for e in ENTRIES if fnmatch.fnmatch(e.rstrip("/"), full)]
        elif full in ENTRIES or full + "/" in ENTRIES:
            found.append(full)
    return found


def declared_in(qualifiers, name):
    """Whether `name` is declared directly in a scope whose qualified name ends with `qualifiers`."""
    suffix = "::".join(qualifiers)
    for scope, words in SCOPES.items():
        if (scope == suffix or scope.endswith("::" + suffix)) and name in words:
            return True
    return False


def name_exists(span):
    parts = span.removesuffix("()").replace("~", "").split("::")
    if len(parts) == 1:
        return parts[0] in WORDS
    return declared_in(parts[:-1], parts[-1])


def occurs_in(name, paths):
    """Whether the last part of `name` stands as code in one of `paths` (files, or folders holding files)."""
    word = re.compile(r"\b" + re.escape(name.removesuffix("()").split("::")[-1]) + r"\b")
    for path in paths:
        for rel, code in FILES.items():
            if (rel == path or rel.startswith(path.rstrip("/") + "/")) and word.search(code):
                return True
    return False


def is_path(span):
    return not CODE_NAME.match(span) and not span.startswith("/") and ("/" in span or EXTENSION.search(span))


def blocks(text):
    """The paragraphs and list items of the map, each as one line."""
    out, current = [], []
    for line in text.split("\n"):
        stripped = line.strip()
        starts = not stripped or stripped.startswith("#") or re.match(r"^(- |\d+\. )", stripped)
        if starts and current:
            out.append(" ".join(current))
            current = []
        if stripped:
            current.append(stripped)
    if current:
        out.append(" ".join(current))
    return out


def missing(text):
    """What `text` cites that the tree does not have (as the module's text says)."""
    out = []
    for block in blocks(text):
        spans = [(m.group(1), m.start(), m.end()) for m in SPAN.finditer(block)]
        bases = list(PATH_BASES)
        resolved = {}
        for span, _, _ in spans:
            if span in NOT_IN_CODE:
                continue
            if " " in span:
                # Code written out: its qualified names and calls.
                pieces = QUALIFIED_IN_CODE.findall(span) + [c for c in CALL_IN_CODE.findall(span) if c not in KEYWORDS]
                out += [span for piece in pieces if not name_exists(piece)][:1]
            elif CODE_NAME.match(span):
                if not name_exists(span):
                    out.append(span)
            elif span.startswith("/"):
                if span not in CODE:
                    out.append(span)
            elif is_path(span):
                found = resolve(span, bases)
                if not found:
                    out.append(span)
                    continue
                resolved[span] = found
                for entry in found:
                    folder = entry if entry + "/" in ENTRIES else os.path.dirname(entry)
                    if folder not in bases:
                        bases.append(folder)
            elif span not in CODE:
                out.append(span)
        out += [f"{name} (not in {', '.join(paths)})" for name, paths in cited_with_files(block, spans)
                if all(p in resolved for p in paths)
                and not occurs_in(name, [e for p in paths for e in resolved[p]])]
    return out


def cited_with_files(block, spans):
    """(name, [paths]) for every name the block cites with files: "`name` (`file`)",
    "`name` in `file`", names beside a file in one pair of parentheses, and the run of
    names just before such parentheses."""
    out = []
    names = lambda group: [s for s, _, _ in group if CODE_NAME.match(s) and s not in NOT_IN_CODE]
    for i, (span, _, end) in enumerate(spans):
        if i + 1 < len(spans) and block[end:spans[i + 1][1]] == " in " and CODE_NAME.match(span) \
                and is_path(spans[i + 1][0]):
            out.append((span, [spans[i + 1][0]]))
    for m in re.finditer(r"\(([^()]*)\)", block):
        inside = [s for s in spans if m.start() < s[1] and s[2] <= m.end()]
        paths = [s for s, _, _ in inside if is_path(s) and s not in NOT_IN_CODE]
        if not paths:
            continue
        before = []
        j = max((k for k, s in enumerate(spans) if s[2] <= m.start()), default=-1)
        gap_end = m.start()
        while j >= 0 and re.fullmatch(r"\s*|,\s*|\s+and\s+|\s+or\s+|,\s+and\s+", block[spans[j][2]:gap_end]):
            before.append(spans[j])
            gap_end = spans[j][1]
            j -= 1
        out += [(name, paths) for name in names(before) + names(inside)]
    return out


_layering_spec = importlib.util.spec_from_file_location(
    "layering_test", os.path.join(os.path.dirname(os.path.abspath(__file__)), "layering_test.py"))
layering = importlib.util.module_from_spec(_layering_spec)
_layering_spec.loader.exec_module(layering)


def src_code():
    """(path from the root, code without comments) of every C++ file of src/."""
    for rel, code in sorted(FILES.items()):
        if rel.startswith("src/") and rel.endswith(CPP):
            yield rel, code


def matching(pattern, allowed=()):
    """"<file>:<line>" of every match of `pattern` in the code of src/, outside `allowed` files."""
    out = []
    for rel, code in src_code():
        if rel in allowed:
            continue
        for m in re.finditer(pattern, code):
            out.append(f"{rel}:{code.count(chr(10), 0, m.start()) + 1}")
    return out


# A folder made in the shared temporary directory is made by its one home, owner-only;
# elsewhere a file that names that directory makes none itself (mkdtemp's folders
# are owner-only by themselves).
TEMP_FOLDER_HOMES = {"src/utils/path.cpp"}
NAMES_TEMP_DIR = re.compile(r"\btemp_directory_path\b|\bsystem_temp_dir\s*\(|\bP_tmpdir\b")
MAKES_FOLDER = re.compile(r"\b(?:mkdir|mkdirat|create_directory|create_directories)\s*\(")


def folders_made_in_temp_dir():
    out = []
    for rel, code in src_code():
        if rel in TEMP_FOLDER_HOMES or not NAMES_TEMP_DIR.search(code):
            continue
        out += [f"{rel}:{code.count(chr(10), 0, m.start()) + 1}" for m in MAKES_FOLDER.finditer(code)]
    return out


# (what the map says, word for word, and what in the code would make it false)
RULES = [
    ("an open file descriptor is owned by `utils::UniqueFd`",
     lambda: matching(r"(?<![A-Za-z0-9_>])::close\s*\(", allowed={"src/utils/unique_fd.hpp"})),
    ("The time of day: `DateTime::now`", lambda: matching(r"\bsystem_clock::now\b")),
    ("those of the layers before it, never one after it", layering.upward_includes),
    ("never\n  `std::regex`", lambda: matching(r"\bstd::regex\b|#\s*include\s*<regex>")),
    ("Orvanta's folders in\n  the shared temporary directory are owner-only", folders_made_in_temp_dir),
]


def map_text():
    with open(MAP, encoding="utf-8") as f:
        return f.read()


class ArchitectureMap(unittest.TestCase):
    def test_the_rules_a_search_can_check_hold(self):
        text = " ".join(map_text().split())
        for sentence, offenders in RULES:
            with self.subTest(sentence=sentence):
                self.assertIn(" ".join(sentence.split()), text, "the map no longer says this")
                self.assertEqual(offenders(), [])

    def test_the_searches_find_what_breaks_a_rule(self):
        code = {
            "src/a/file.cpp": "int f(int fd) { return ::close(fd); }\n// ::close(fd) in a comment\n"
                              "void Transport::close() {}\n",
            "src/a/clock.cpp": "auto t = std::chrono::system_clock::now();\n",
            "src/a/temp.cpp": "auto d = fs::temp_directory_path() / \"x\";\nfs::create_directory(d);\n",
            "src/a/kept.cpp": "fs::create_directories(project_folder);\n",
        }
        saved = dict(FILES)
        try:
            FILES.clear()
            FILES.update({rel: without_comments(text, ".cpp") for rel, text in code.items()})
            self.assertEqual(matching(r"(?<![A-Za-z0-9_>])::close\s*\("), ["src/a/file.cpp:1"])
            self.assertEqual(matching(r"\bsystem_clock::now\b"), ["src/a/clock.cpp:1"])
            self.assertEqual(folders_made_in_temp_dir(), ["src/a/temp.cpp:2"])
        finally:
            FILES.clear()
            FILES.update(saved)

    def test_every_path_and_name_the_map_cites_exists(self):
        with open(MAP, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(missing(text), [], "ARCHITECTURE.md cites what the tree does not have")

    def test_what_is_gone_or_elsewhere_is_reported(self):
        cases = [
            # (what a map might say, what the check must report)
            ("`utils::spawn_blocking` `src/utils/blocking.hpp` `/api/health` `MsgStore`", []),
            ("`utils::NoLongerThere`", ["utils::NoLongerThere"]),
            ("`src/utils/no_longer_there.hpp`", ["src/utils/no_longer_there.hpp"]),
            ("`/api/no-longer-there`", ["/api/no-longer-there"]),
            ("`GoneAway()`", ["GoneAway()"]),
            # A member of another class, each part a word of the code.
            ("`MsgStore::end_for_process`", ["MsgStore::end_for_process"]),
            ("`Approvals::end_for_process`", []),
            # Declared nowhere but used inside a function body.
            ("`MsgStore::lock`", ["MsgStore::lock"]),
            # A name beside the wrong file, and beside the right one.
            ("`forward_log_stream` (`server/routes/chats.cpp`)", ["forward_log_stream (not in server/routes/chats.cpp)"]),
            ("`forward_log_stream` (`server/routes/events.cpp`)", []),
            ("`followUp` in `web/src/api/types.ts`", ["followUp (not in web/src/api/types.ts)"]),
            ("`wait_until` and `holds_for` (`tests/support/wait.hpp`)", []),
            # A path only some longer path ends with.
            ("`routes/chats.cpp`", ["routes/chats.cpp"]),
            ("`msg_store.cpp`", ["msg_store.cpp"]),
            ("- `src/utils/`: the hub (`msg_store.cpp`)", []),
            # Code written out.
            ("`co_await utils::spawn_blocking(f)`", []),
            ("`co_await MsgStore::end_for_process(f)`", ["co_await MsgStore::end_for_process(f)"]),
        ]
        for cited, expected in cases:
            with self.subTest(cited=cited):
                self.assertEqual(missing(cited), expected)

    def test_comments_and_strings_declare_nothing(self):
        scopes = declared_scopes(without_comments(
            "namespace a::b {\n// struct Fake { int gone; };\nclass Real final : public Base<int> {\n"
            "  int kept_ = 0;\n  void run() { int local = 1; }\n  template <class T> T take(T t);\n"
            "  const char* text = \"struct Quoted { int q; }\";\n};\n"
            "template <class F> auto made(F f) { struct Inner { int hidden; }; }\n"
            "enum class Kind { First, Second };\n}\n", ".cpp", strings_too=True), {})
        self.assertLessEqual({"kept_", "run", "take", "text"}, scopes["a::b::Real"])
        self.assertNotIn("local", scopes["a::b::Real"])
        self.assertEqual(scopes["a::b::Kind"], {"First", "Second"})
        self.assertIn("made", scopes["a::b"])
        self.assertFalse({"Fake", "gone", "Quoted", "q", "Inner", "hidden"} & set().union(*scopes.values()))

    def test_the_list_of_texts_not_in_code_is_all_used(self):
        with open(MAP, encoding="utf-8") as f:
            spans = set(SPAN.findall(f.read()))
        self.assertEqual(sorted(NOT_IN_CODE - spans), [])


if __name__ == "__main__":
    unittest.main()
