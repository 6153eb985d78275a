#!/usr/bin/env python3
"""Lists co_await expressions of the forms g++ 12 miscompiles.

g++ 12 mishandles some temporaries that live in the same full-expression as a
co_await: it destroys them twice, or it skips or crashes the coroutine. The
forms below were each seen to go wrong with g++ 12.2 (with QCoro tasks,
QtConcurrent futures and QString); docs/ARCHITECTURE.md ("Asynchrony") has the
rule and tests/common/coroutine_temporaries_test.cpp holds the forms this
check lets through. A statement that holds a co_await must not contain, before
or after it, inside or outside the brackets around it:

  lambda     a lambda with a by-copy capture (its closure is destroyed twice);
             a lambda that captures nothing, or only `this` or by reference,
             has nothing to destroy and is allowed
  braced     a braced initializer: `Type{...}`, `f({...})`, designated
             initializers (an aggregate temporary is destroyed twice)
  aggregate  an aggregate initialized with parentheses, `Job(password)` or
             `Job job(co_await t)`, where Job is a struct without constructors
             defined in the scanned sources (destroyed twice, as braced)
  ternary    a `?:` (a task chosen by it crashes the coroutine)
  condition  in the condition of an if, while, switch or for: anything but
             `co_await name` or `co_await std::move(name)` with `name` a local
             variable the coroutine declared before (a temporary made there
             skips or crashes the coroutine; a member or a parameter awaited
             there crashes a coroutine that has no local variable)

The fix is the named form: bind the lambda, the aggregate, the string, the
task (or move the member or parameter) to a local on the line before and
await that local. A line may carry the comment `coroutine-temporaries: allow`
with a reason when a form is proven safe; the check then skips it.

Usage: check_coroutine_temporaries.py [--list] ROOT [DIR...]
       check_coroutine_temporaries.py --self-test
Scans src/, server/ and tests/ under ROOT unless DIRs are given. Exits 1 and
names each offending line unless --list is given. --self-test runs the check
over the forms below and fails unless it reports exactly the expected ones.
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


LITERAL_OR_COMMENT = re.compile(r"""//|/\*|R"|["']""")


def strip_code(text):
    """Blanks comments, string and character literals, keeping offsets and line breaks.

    A literal becomes a run of `_` so that `"a"` still reads as an operand.
    Allow marks are found before stripping (see allowed_lines)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        m = LITERAL_OR_COMMENT.search(text, i)
        if not m:
            out.append(text[i:])
            break
        out.append(text[i:m.start()])
        i = m.start()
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


def enclosing_opener(tokens, j):
    """The index of the innermost bracket that holds token j (-1: none)."""
    depth = 0
    for i in range(j - 1, -1, -1):
        t = tokens[i][0]
        if t in (")", "]", "}"):
            depth += 1
        elif t in ("(", "[", "{"):
            if depth == 0:
                return i
            depth -= 1
    return -1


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
            opener = enclosing_opener(tokens, j)
            if opener > 0 and tokens[opener][0] == "(" and tokens[opener - 1][0] == "for":
                j -= 1  # `for (init; condition; step)`: the parts are split below
                continue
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
    # To the end of the statement: past the closing bracket of `(co_await t)`
    # or `f(co_await t)`, whose opener lies inside it, up to the `;` or the
    # bracket that encloses the statement itself (a lambda's body, a block).
    depth = 0
    m = k
    while m < len(tokens):
        t = tokens[m][0]
        if t in ("(", "[", "{"):
            depth += 1
        elif t in (")", "]", "}"):
            if depth == 0:
                if PAIRS.get(m, -1) >= start:
                    m += 1
                    continue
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


# Words after which a name is used, not declared.
NOT_A_TYPE = {"return", "co_return", "co_await", "co_yield", "case", "goto", "else", "new", "delete", "throw",
              "sizeof", "typename", "operator", "do"}


def function_body(tokens, k):
    """The index of the `{` that opens the body of the function or lambda holding token k (-1: none)."""
    depth = 0
    j = k - 1
    while j >= 0:
        t = tokens[j][0]
        if t in (")", "]", "}"):
            depth += 1
        elif t in ("(", "[", "{"):
            if depth > 0:
                depth -= 1
            elif t == "{" and j > 0:
                prev = tokens[j - 1][0]
                if prev == ")":
                    opener = PAIRS.get(j - 1, 0)
                    before = tokens[opener - 1][0] if opener > 0 else ""
                    if before not in CONDITION_KEYWORDS and before not in ("catch", "constexpr"):
                        return j
                elif prev in ("]", "mutable", "noexcept", "const", "override", "final") or (
                        prev not in BLOCK_BEFORE and is_block_brace(tokens, j)):
                    return j
        j -= 1
    return -1


def declared_local(tokens, name, body, k):
    """Whether `name` is declared between the body's `{` and token k: `Type name =`, `Type name(...)`..."""
    for i in range(body + 1, k):
        if tokens[i][0] != name or i + 1 >= len(tokens):
            continue
        prev, after = tokens[i - 1][0], tokens[i + 1][0]
        if after not in ("=", "(", "{", ";", ":", ","):
            continue
        if prev in (">", "*", "&", "&&") or (NAME_TOKEN.match(prev) and prev not in NOT_A_TYPE):
            return True
    return False


def condition_awaits_locals(tokens, a, b):
    """Whether every co_await in tokens[a:b] awaits a local of the coroutine: `name` or std::move(name)."""
    for k in range(a, b):
        if tokens[k][0] != "co_await":
            continue
        rest = [t for t, _ in tokens[k + 1:b]]
        closing = None
        if rest[:4] == ["std", "::", "move", "("]:
            rest = rest[4:]
            closing = ")"
        if not rest or not NAME_TOKEN.match(rest[0]) or rest[0] == "this":
            return False
        follows = rest[1] if len(rest) > 1 else None
        if (closing and follows != closing) or follows in ("(", ".", "->", "::", "[", "<"):
            return False
        # A member, a capture or a parameter awaited here crashes a coroutine
        # that has no local variable; a local of its own does not.
        body = function_body(tokens, k)
        if body < 0 or not declared_local(tokens, rest[0], body, k):
            return False
    return True


# Simple names of the aggregates (a struct with no constructor) that the scanned sources define;
# a name that also names a class with a constructor somewhere is left out.
AGGREGATES = set()


def struct_definitions(tokens, pairs):
    """(name, is_aggregate) for each `struct Name ... {` definition in the tokens."""
    for k, (t, _) in enumerate(tokens):
        if t not in ("struct", "class") or k + 2 >= len(tokens) or (k > 0 and tokens[k - 1][0] in ("enum", "friend")):
            continue
        name = tokens[k + 1][0]
        if not NAME_TOKEN.match(name):
            continue
        aggregate = t == "struct"
        j = k + 2
        if tokens[j][0] == "final":
            j += 1
        if tokens[j][0] == ":":
            while j < len(tokens) and tokens[j][0] not in ("{", ";", ")", "("):
                if tokens[j][0] in ("virtual", "private", "protected"):
                    aggregate = False
                j += 1
        if j >= len(tokens) or tokens[j][0] != "{" or j not in pairs:
            continue
        depth = 0
        for i in range(j + 1, pairs[j]):
            tt = tokens[i][0]
            if tt in ("(", "[", "{"):
                depth += 1
            elif tt in (")", "]", "}"):
                depth -= 1
            elif depth == 0:
                if tt == name and tokens[i + 1][0] == "(" and tokens[i - 1][0] != "~":
                    aggregate = False  # a constructor
                elif tt in ("virtual", "private", "protected"):
                    aggregate = False
                elif tt == "using" and [x for x, _ in tokens[i + 2:i + 4]] == ["::", tokens[i + 1][0]]:
                    aggregate = False  # inherited constructors
        yield name, aggregate


READ = {}


def read_source(path):
    """The file's text, its strip_code form, tokens and bracket pairs, worked out once per run."""
    if path not in READ:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if "co_await" in text or "struct" in text:
            code = strip_code(text)
            tokens = tokenize(code)
            READ[path] = (text, code, tokens, bracket_pairs(tokens))
        else:
            READ[path] = (text, None, [], {})
    return READ[path]


def collect_aggregates(paths):
    aggregates, others = set(), set()
    for path in paths:
        text, _, tokens, pairs = read_source(path)
        if "struct" not in text:
            continue
        for name, aggregate in struct_definitions(tokens, pairs):
            (aggregates if aggregate else others).add(name)
    AGGREGATES.clear()
    AGGREGATES.update(aggregates - others)
    return aggregates, others


def aggregate_in_parentheses(tokens, j, end):
    """Whether tokens[j] starts `Aggregate(args)` or `Aggregate name(args)`: a parenthesised aggregate initialization."""
    if tokens[j][0] not in AGGREGATES or (j > 0 and tokens[j - 1][0] in (".", "->", "new", "struct", "class", "~")):
        return False
    m = j + 1
    if m < end and NAME_TOKEN.match(tokens[m][0]):
        m += 1  # a variable declared with parentheses
    # `Aggregate()` value-initializes: nothing is destroyed twice.
    return m + 1 < end and tokens[m][0] == "(" and tokens[m + 1][0] != ")"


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
        elif aggregate_in_parentheses(tokens, j, end):
            problems.append("aggregate")
        j += 1
    if keyword and not condition_awaits_locals(tokens, start, end):
        problems.append("condition")
    return sorted(set(problems))


def allowed_lines(text):
    return {number for number, line in enumerate(text.splitlines(), 1) if ALLOW_MARK in line}


def scan_file(path):
    text, code, tokens, pairs = read_source(path)
    if "co_await" not in text:
        return []
    PAIRS.clear()
    PAIRS.update(pairs)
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
struct Job {
    QString password;
};
struct Tr {
    explicit Tr(int id);
    int id;
};
class Forms : public QObject {
    struct Agg {
        Tr a;
        int b;
    };
};
QCoro::Task<void> Forms::run(QString password, Tr named)
{
    QPointer<Forms> self(this);
    QCoro::Task<bool> checking = check(named);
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
    switch (co_await m_pending) { // expect: condition
    }
    if (co_await std::move(m_checking)) { // expect: condition
    }
    while (!co_await std::move(this->m_checking)) { // expect: condition
    }
    for (; co_await named.more();) { // expect: condition
    }
    if (co_await std::move(named)) { // expect: condition
    }
    if (bool more = co_await std::move(checking)) { // expect: -
    }
    co_await signIn(Job(password)); // expect: aggregate
    co_await leafAgg(Agg(named, 2)); // expect: aggregate
    co_await leafAgg(Forms::Agg(named, 2)); // expect: aggregate
    Job job(co_await std::move(reading)); // expect: aggregate
    co_await leaf(Tr(1), Job(), task.Job(password)); // expect: -
    const int h2 = (co_await std::move(reading)).value + size(Agg{named, 2}); // expect: braced
    const int h3 = (co_await std::move(reading)).value + [named] { return named.id; }(); // expect: lambda
    const int h4 = (co_await std::move(reading)).value + size(Job(password)); // expect: aggregate
    const int h5 = size((co_await std::move(reading)).value, QStringLiteral("a") + (flag ? "b" : "c")); // expect: ternary
    const int h6 = (co_await std::move(reading)).value + (flag ? 1 : 2); // expect: ternary
    co_await leaf(Tr(1), QString::number(2), QStringLiteral("x") + password); // expect: -
    const QString text = co_await QtConcurrent::run(&hashOf, password); // expect: -
    const bool alive = co_await awaitOwned(self, stop()); // expect: -
    const int h = (co_await std::move(reading)).value + leaf2(x)[0]; // expect: -
    const auto task = [named]() -> QCoro::Task<int> { co_return named.id; }; // expect: -
    auto other = [this]() -> QCoro::Task<void> {
        co_await runF([named] { return 1; }); // expect: lambda
        co_await std::move(waiting); // expect: -
        QCoro::Task<bool> asking = ask();
        while (co_await std::move(asking)) { // expect: -
        }
        if (co_await std::move(checking)) { // expect: condition
        }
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
        collect_aggregates([f.name])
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


SCANNED = ["src", "server", "tests"]


def source_files(folder):
    for parent, _, files in sorted(os.walk(folder)):
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(parent, name)


def main(argv):
    if argv == ["--self-test"]:
        return self_test()
    list_only = "--list" in argv
    args = [a for a in argv if a != "--list"]
    if not args:
        print(__doc__)
        return 2
    root = args[0]
    dirs = args[1:] or SCANNED
    paths = [path for d in sorted(set(dirs) | set(SCANNED)) for path in source_files(os.path.join(root, d))]
    collect_aggregates(paths)
    total = 0
    for d in dirs:
        for path in source_files(os.path.join(root, d)):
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
