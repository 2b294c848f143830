#!/usr/bin/env python3
"""Runs scripts/check-coroutines over small coroutines, one form each."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-coroutines")

# (name, statement inside a coroutine, reported as a temporary inside co_await)
CASES = [
    ("lambda with parameters capturing a copy", "co_await run([x]() { return x; });", True),
    ("lambda without parameters capturing a copy", "co_await run([x] { return x; });", True),
    ("mutable lambda without parameters", "co_await run([x] mutable { return ++x; });", True),
    ("lambda with a trailing return type", "co_await run([x] -> int { return x; });", True),
    ("init capture", "co_await run([name = std::string(n)] { return name; });", True),
    ("copy-everything capture", "co_await run([=] { return x; });", True),
    ("a copy beside a reference", "co_await run([&a, b] { return a + b; });", True),
    ("lambda on the next line", "co_await run(\n    opts,\n    [x] {\n        return x;\n    });", True),
    ("brace-built temporary", "co_await run(Options{});", True),
    ("brace-built temporary on the next line", "co_await run(\n    a,\n    Options{.n = 1});", True),
    ("brace-built temporary of a qualified template", "co_await run(ns::Box<int>{1});", True),
    ("brace-built temporary of a lower-case type", "co_await run(std::string{\"a\"});", True),
    ("lambda capturing nothing", "co_await run([] { return 1; });", False),
    ("lambda capturing references", "co_await run([&] { return x; });", False),
    ("lambda capturing named references", "co_await run([&a, &b] { return a + b; });", False),
    ("lambda capturing this", "co_await run([this] { return x_; });", False),
    ("named lambda moved in", "auto f = [x] { return x; };\n    co_await run(std::move(f));", False),
    ("named value moved in", "Options o{};\n    co_await run(std::move(o));", False),
    ("subscript before a brace", "if (co_await ready(v[0])) {\n        ++n;\n    }", False),
    ("brace temporary built inside a lambda body", "co_await run([&] { return use(Options{}); });", False),
    ("brace temporary after the awaited expression", "co_await run(a); Options o{};", False),
    ("form inside a comment", "// co_await run([x] { return x; });\n    co_return;", False),
    ("form inside a string", "log(\"co_await run([x] { return x; })\");\n    co_return;", False),
]

# (name, statements inside a coroutine, listed as a conditional in a coroutine)
CONDITIONALS = [
    ("a name and a call", "const std::string b = c ? name : make();\n    co_return;", True),
    ("a call and a name", "const std::string b = c ? make() : name;\n    co_return;", True),
    ("a name and a string literal", "std::string b = c ? name : \"none\";\n    co_return;", True),
    ("a member and a brace-built value", "auto b = c ? this->name_ : Options{};\n    co_return;", True),
    ("arms over several lines", "std::string b = c\n        ? name\n        : make();\n    co_return;", True),
    ("inside the block of an if", "if (ready) {\n        std::string b = c ? name : make();\n        use(b);\n    }\n"
     "    co_return;", True),
    ("inside an awaited call", "co_await send(c ? name : make());", True),
    ("a name and a number", "co_return c ? n : -1;", False),
    ("a name and a negated name", "co_return c ? n : -m;", False),
    ("a number on either side of a call", "int b = c ? size() - 60 : 0;\n    co_return;", False),
    ("two enumerators", "auto s = c ? Status::Done : db::Status::Failed;\n    co_return;", False),
    ("a name and a truth value", "bool b = c ? flag : false;\n    co_return;", False),
    ("two calls", "auto s = c ? Status::approved() : Status::denied();\n    co_return;", False),
    ("two names", "const auto& s = c ? a : b;\n    co_return;", False),
    ("a qualified name and a call", "auto s = c ? ns::fallback : make();\n    co_return;", True),
    ("in a lambda that is not a coroutine",
     "auto f = [&](bool c) { return c ? name : make(); };\n    co_await run(std::move(f));", False),
    ("in a lambda without parameters that is not a coroutine",
     "auto f = [&] { return c ? name : make(); };\n    co_await run(std::move(f));", False),
]

def coroutine(statement):
    return f"asio::awaitable<void> work(int x) {{\n    {statement}\n}}\n"


class CheckCoroutines(unittest.TestCase):
    def run_check(self, text):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "form.cpp"), "w") as f:
                f.write(text)
            return subprocess.run([sys.executable, CHECK, folder], capture_output=True, text=True)

    def test_forms(self):
        for name, statement, reported in CASES:
            with self.subTest(name):
                r = self.run_check(coroutine(statement))
                self.assertEqual(r.returncode, 1 if reported else 0, r.stdout)
                self.assertEqual("temporary inside co_await" in r.stdout, reported, r.stdout)

    def test_report_names_the_line_of_the_temporary(self):
        r = self.run_check(coroutine("co_await run(\n        a,\n        [x] { return x; });"))
        self.assertIn("form.cpp:4:", r.stdout)

    def test_a_function_without_co_await_is_not_a_coroutine(self):
        r = self.run_check("int work(int x) {\n    return run([x] { return x; }, Options{});\n}\n")
        self.assertEqual((r.returncode, r.stdout), (0, ""))

    def test_conditionals(self):
        for name, statement, listed in CONDITIONALS:
            with self.subTest(name):
                r = self.run_check(coroutine(statement))
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual("conditional in a coroutine" in r.stdout, listed, r.stdout)

    def test_conditional_report_names_the_line_of_its_question_mark(self):
        r = self.run_check(coroutine("std::string b = c\n        ? name\n        : make();\n    co_return;"))
        self.assertIn("form.cpp:3:", r.stdout)

    def test_conditional_in_a_coroutine_is_listed_without_failing(self):
        r = self.run_check(coroutine("const std::string b = c ? name : make();\n    co_return;"))
        self.assertEqual(r.returncode, 0)
        self.assertIn("conditional in a coroutine", r.stdout)


if __name__ == "__main__":
    unittest.main()
