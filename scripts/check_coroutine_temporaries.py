#!/usr/bin/env python3
"""Lists co_await expressions of the forms g++ 12 miscompiles.

g++ 12 mishandles some temporaries that live in the same full-expression as a
co_await: it destroys them twice, or it skips or crashes the coroutine. The
forms below were each seen to go wrong with g++ 12.2 (with QCoro tasks,
QtConcurrent futures and QString); docs/ARCHITECTURE.md ("Asynchrony") has the
rule and tests/common/coroutine_temporaries_test.cpp holds the forms this
check lets through. A full-expression that holds a co_await must not contain:

  lambda     a lambda with a by-copy capture (its closure is destroyed twice);
             a lambda that captures nothing, or only `this` or by reference,
             has nothing to destroy and is allowed
  braced     a braced initializer: `Type{...}`, `f({...})`, designated
             initializers (an aggregate temporary is destroyed twice)
  ternary    a `?:` (a task chosen by it crashes the coroutine)
  condition  in the condition of an if, while, switch or for: anything but
             names, member accesses, std::move(name) and calls whose arguments
             are such (a temporary made there skips or crashes the coroutine)

The fix is the named form: bind the lambda, the aggregate, the string or the
task to a local on the line before and await that local. A line may carry the
comment `coroutine-temporaries: allow` with a reason when a form is proven
safe; the check then skips it.

Usage: check_coroutine_temporaries.py [--list] ROOT [DIR...]
       check_coroutine_temporaries.py --self-test
Exits 1 and names each offending line unless --list is given. --self-test
runs the check over the forms below and fails unless it reports exactly the
expected ones.
"""

import os
import re
import sys

ALLOW_MARK = "coroutine-temporaries: allow"
SOURCE_SUFFIXES = (".cpp", ".h")
CONDITION_KEYWORDS = {"if", "while", "switch", "for"}
# Tokens after which `{` opens a block, not a braced initializer.
BLOCK_BEFORE = {")", "]", ";", "{", "}", "else", "do", "try", "mutable", "noexcept", "const", "override",
                "final", ":"}


def strip_code(text):
    """Blanks comments, string and character literals, keeping offsets and line breaks.

    A literal becomes a run of `_` so that `"a"` still reads as an operand.
    Allow marks are found before stripping (see allowed_lines)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                        or text[i - 1] in "uUL8"):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", "_", text[i:end]))
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A ' between digits is a digit separator, not a character literal.
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(re.sub(r"[^\n]", "_", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


# The file being scanned: its bracket pairs (see bracket_pairs) and its last token's index.
PAIRS = {}
LAST = [0]
TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w.']*|->|::|&&|\|\||[^\s]")


def tokenize(code):
    return [(m.group(0), m.start()) for m in TOKEN.finditer(code)]


def bracket_pairs(tokens):
    """Maps each bracket's index to its partner's (an unbalanced one has none: see partner)."""
    pairs, stack = {}, []
    for k, (t, _) in enumerate(tokens):
        if t in ("(", "[", "{"):
            stack.append(k)
        elif t in (")", "]", "}") and stack:
            opener = stack.pop()
            pairs[opener], pairs[k] = k, opener
    return pairs


def partner(k):
    return PAIRS.get(k, LAST[0])


def is_block_brace(tokens, k):
    """Whether the `{` at k opens a block (function, lambda or statement body)."""
    if k == 0:
        return True
    prev = tokens[k - 1][0]
    if prev in BLOCK_BEFORE:
        # `: m_x{...}` in a constructor's initializer list is still an
        # initializer, but no co_await lives there.
        return True
    # A trailing return type: `) -> QCoro::Task<T> {`.
    j = k - 1
    depth = 0
    while j >= 0:
        t = tokens[j][0]
        if t == ">":
            depth += 1
        elif t == "<":
            depth -= 1
        elif t == "->" and depth == 0:
            return True
        elif not (re.match(r"[A-Za-z_]\w*$", t) or t in ("::", ",", "*", "&", "&&", "<", ">")):
            return False
        j -= 1
    return False


def statement_bounds(tokens, k):
    """The full-expression around the co_await at k: (start, end, condition keyword or None).

    Walks outwards over brackets; a block brace, a `;` or an if/while/switch/for
    parenthesis ends the walk."""
    depth = 0
    j = k - 1
    keyword = None
    start = 0
    while j >= 0:
        t = tokens[j][0]
        if t == "}" and depth == 0 and is_block_brace(tokens, PAIRS.get(j, 0)):
            start = j + 1
            break
        if t in (")", "]", "}"):
            depth += 1
        elif t in ("(", "[", "{"):
            if depth > 0:
                depth -= 1
            elif t == "{" and is_block_brace(tokens, j):
                start = j + 1
                break
            elif t == "(" and j > 0 and (tokens[j - 1][0] in CONDITION_KEYWORDS or
                                         (tokens[j - 1][0] == "constexpr" and j > 1 and tokens[j - 2][0] == "if")):
                keyword = tokens[j - 1][0] if tokens[j - 1][0] != "constexpr" else "if"
                start = j + 1
                break
        elif t == ";" and depth == 0:
            start = j + 1
            break
        j -= 1
    if keyword:
        end = partner(start - 1)
        # `if (init; condition)` and `for (init; condition; step)`: the
        # init-statement is a declaration, not a condition.
        parts, d, part_start = [], 0, start
        for m in range(start, end):
            tt = tokens[m][0]
            if tt in ("(", "[", "{"):
                d += 1
            elif tt in (")", "]", "}"):
                d -= 1
            elif tt == ";" and d == 0:
                parts.append((part_start, m))
                part_start = m + 1
        parts.append((part_start, end))
        for index, (a, b) in enumerate(parts):
            if a <= k < b:
                is_init = index == 0 and len(parts) > 1
                return a, b, None if is_init else keyword
        return start, end, keyword
    depth = 0
    m = k
    while m < len(tokens):
        t = tokens[m][0]
        if t in ("(", "[", "{"):
            depth += 1
        elif t in (")", "]", "}"):
            if depth == 0:
                break
            depth -= 1
        elif t == ";" and depth == 0:
            break
        m += 1
    return start, m, None


NAME_TOKEN = re.compile(r"[A-Za-z_]\w*$")


def lambda_at(tokens, j, end):
    """If tokens[j] is `[` opening a lambda, its capture items; otherwise None."""
    prev = tokens[j - 1][0] if j > 0 else ";"
    # A subscript follows a name, a closing bracket or a literal.
    if NAME_TOKEN.match(prev) and prev not in ("return", "co_return", "co_await", "co_yield") or prev in (")", "]"):
        return None
    if prev.startswith("_") and set(prev) == {"_"}:
        return None
    close = partner(j)
    if close + 1 > end or tokens[close + 1][0] not in ("(", "{", "mutable", "->", "<"):
        return None
    items, current, depth = [], [], 0
    for t, _ in tokens[j + 1:close]:
        if t in ("(", "[", "{"):
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
        if t == "," and depth == 0:
            items.append(" ".join(current))
            current = []
        else:
            current.append(t)
    if current:
        items.append(" ".join(current))
    return items


def named_awaits_only(tokens, a, b):
    """Whether every co_await in tokens[a:b] awaits a name or std::move(name)."""
    for k in range(a, b):
        if tokens[k][0] != "co_await":
            continue
        rest = [t for t, _ in tokens[k + 1:b]]
        if rest[:4] == ["std", "::", "move", "("]:
            rest = rest[4:]
            closing = ")"
        else:
            closing = None
        m = 0
        while m < len(rest) and (NAME_TOKEN.match(rest[m]) or rest[m] in (".", "->")):
            m += 1
        if m == 0 or (closing and (m >= len(rest) or rest[m] != closing)) or (m < len(rest) and rest[m] == "("):
            return False
    return True


def check_statement(tokens, k, start, end, keyword):
    problems = []
    j = start
    while j < end:
        t = tokens[j][0]
        if t == "[":
            items = lambda_at(tokens, j, end)
            if items is not None:
                if any(not (item.replace(" ", "") == "this" or item.startswith("&")) for item in items):
                    problems.append("lambda")
                # Skip the capture list; the lambda's body is still part of
                # the expression but its own statements are checked alone.
                close = partner(j)
                body = close + 1
                while body < end and tokens[body][0] != "{":
                    body += 1
                if body < end:
                    j = partner(body) + 1
                    continue
        elif t == "{" and not is_block_brace(tokens, j):
            problems.append("braced")
        elif t == "?":
            problems.append("ternary")
        j += 1
    if keyword and not named_awaits_only(tokens, start, end):
        problems.append("condition")
    return sorted(set(problems))


def allowed_lines(text):
    return {number for number, line in enumerate(text.splitlines(), 1) if ALLOW_MARK in line}


def scan_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if "co_await" not in text:
        return []
    code = strip_code(text)
    tokens = tokenize(code)
    PAIRS.clear()
    PAIRS.update(bracket_pairs(tokens))
    LAST[0] = max(len(tokens) - 1, 0)
    allowed = allowed_lines(text)
    findings = []
    seen = set()
    for k, (t, offset) in enumerate(tokens):
        if t != "co_await" or (k > 0 and tokens[k - 1][0] == "operator"):
            continue
        start, end, keyword = statement_bounds(tokens, k)
        if (start, end) in seen:
            continue
        seen.add((start, end))
        problems = check_statement(tokens, k, start, end, keyword)
        if not problems:
            continue
        first_line = code.count("\n", 0, tokens[start][1] if start < len(tokens) else offset) + 1
        line = code.count("\n", 0, offset) + 1
        if line in allowed or first_line in allowed:
            continue
        findings.append((line, problems))
    return findings


SELF_TEST = r"""
QCoro::Task<void> Forms::run(QString password, Tr named)
{
    QPointer<Forms> self(this);
    const QString hash = co_await QtConcurrent::run([password] { return hash(password); }); // expect: lambda
    const int a = co_await runner.send([&](const QString &token) { return send(token); }); // expect: -
    const int b = co_await runner.send([this, &named]() { return 1; }); // expect: -
    const int c = co_await runner.send([]() { return 1; }); // expect: -
    const int d = co_await runner.send([=]() { return named.id; }); // expect: lambda
    const int e = co_await runner.send([copy = named]() mutable { return copy.id; }); // expect: lambda
    const int f = co_await runner.send( // expect: lambda
        [named](int x) -> int {
            return named.id + x;
        });
    co_await leafAgg(Agg{named, 2}); // expect: braced
    co_await leafAgg(Agg{.a = named, .b = 2}); // expect: braced
    co_await leafAgg({named, 2}); // expect: braced
    co_await ResumeFromEventLoop{}; // expect: braced
    const int g = co_await (flag ? leaf(named) : leaf(named)); // expect: ternary
    co_await log(QStringLiteral("a") + (flag ? "b" : "c")); // expect: ternary
    if ((co_await leaf(named)) == 1) { // expect: condition
    }
    while (!co_await awaitOwned(self, stop())) { // expect: condition
    }
    if (flag && co_await check(named)) { // expect: condition
    }
    if (co_await std::move(checking)) { // expect: -
    }
    if (const std::optional<int> v = co_await std::move(reading); v && *v > 1) { // expect: -
    }
    if (const std::optional<int> v = co_await read(QString::number(1)); v) { // expect: -
    }
    switch (co_await m_pending) { // expect: -
    }
    co_await leaf(Tr(1), QString::number(2), QStringLiteral("x") + password); // expect: -
    const QString text = co_await QtConcurrent::run(&hashOf, password); // expect: -
    const bool alive = co_await awaitOwned(self, stop()); // expect: -
    const int h = (co_await std::move(reading)).value + leaf2(x)[0]; // expect: -
    const auto task = [named]() -> QCoro::Task<int> { co_return named.id; }; // expect: -
    auto other = [this]() -> QCoro::Task<void> {
        co_await runF([named] { return 1; }); // expect: lambda
        co_await std::move(waiting); // expect: -
    };
    co_await leaf(named); // coroutine-temporaries: allow (self-test) // expect: -
    co_await leafAgg(Agg{named, 2}); // coroutine-temporaries: allow (self-test) // expect: -
}
Awaiter operator co_await() const noexcept { return Awaiter{m_state}; } // expect: -
"""


def self_test():
    import tempfile
    expected = {}
    for number, line in enumerate(SELF_TEST.splitlines(), 1):
        m = re.search(r"// expect: (.*)$", line)
        if m and m.group(1) != "-":
            expected[number] = m.group(1).split(", ")
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as f:
        f.write(SELF_TEST)
    try:
        found = {line: problems for line, problems in scan_file(f.name)}
    finally:
        os.unlink(f.name)
    failed = False
    for line in sorted(set(expected) | set(found)):
        if expected.get(line) != found.get(line):
            failed = True
            print(f"self-test line {line}: expected {expected.get(line)}, found {found.get(line)}: "
                  f"{SELF_TEST.splitlines()[line - 1].strip()}")
    print("self-test failed" if failed else "self-test passed")
    return 1 if failed else 0


def main(argv):
    if argv == ["--self-test"]:
        return self_test()
    list_only = "--list" in argv
    args = [a for a in argv if a != "--list"]
    if not args:
        print(__doc__)
        return 2
    root = args[0]
    dirs = args[1:] or ["src", "server"]
    total = 0
    for d in dirs:
        for folder, _, files in sorted(os.walk(os.path.join(root, d))):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                for line, problems in scan_file(path):
                    total += 1
                    print(f"{os.path.relpath(path, root)}:{line}: {', '.join(problems)}")
    if total and not list_only:
        print(f"\n{total} co_await expression(s) hold a temporary that g++ 12 mishandles. "
              "Name the awaitable or its arguments on the line before; "
              "see docs/ARCHITECTURE.md, \"Asynchrony\".", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
