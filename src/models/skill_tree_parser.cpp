/*
 * Turns outline text into linked nodes plus a list of the lines it could not read. A first pass
 * matches each trimmed line, derives title and years and stores the node by id; a second links
 * each stored node to its parent, making a placeholder where there is none. Linking waits for the
 * first pass because a child may come before its parent and a repeated id may replace a node.
 * Sorting runs last, on what hangs below the root.
 */
#include "models/skill_tree_parser.h"

#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace corvida {

SkillNodePtr SkillNodeMap::value(const QString &id) const
{
    const auto it = m_index.constFind(id);
    return it == m_index.cend() ? SkillNodePtr() : m_nodes.at(*it);
}

QStringList SkillNodeMap::keys() const
{
    QStringList ids;
    ids.reserve(m_nodes.size());
    for (const SkillNodePtr &node : m_nodes) {
        ids.append(node->id);
    }
    return ids;
}

// The index holds list positions, which stay valid because nodes are appended or replaced in
// place, never removed. The node must not be null, as its id is read at once.
bool SkillNodeMap::insert(SkillNodePtr node)
{
    const auto it = m_index.constFind(node->id);
    if (it != m_index.cend()) {
        m_nodes[*it] = std::move(node);
        return false;
    }
    // Must come before the append: the size is still the new node's position, and the id can be
    // read only until the pointer is moved away.
    m_index.insert(node->id, m_nodes.size());
    m_nodes.append(std::move(node));
    return true;
}

SkillTreeParseResult::SkillTreeParseResult(SkillNodePtr root, SkillNodeMap nodes, QStringList unparsedLines)
    : m_root(std::move(root)), m_nodes(std::move(nodes)), m_unparsedLines(std::move(unparsedLines))
{
}

namespace {

// The outline's white space as a regular-expression class: Unicode White_Space
// plus U+FEFF, spelled out so that it does not depend on the engine's idea of \s.
#define OUTLINE_WS "[\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]"

// Finds the first year mark anywhere in a line: "Y3-4" captures 3 and 4, while "Y3" leaves the
// second group unset.
const QRegularExpression &gradePattern()
{
    static const QRegularExpression pattern(QStringLiteral("Y([0-9]+)(?:-([0-9]+))?"));
    return pattern;
}

const QRegularExpression &colonYearSuffix()
{
    static const QRegularExpression pattern(
        QStringLiteral("[:\\x{FF1A}]" OUTLINE_WS "*Y[0-9]+(?:-[0-9]+)?" OUTLINE_WS "*\\z"));
    return pattern;
}

const QRegularExpression &parenYearSuffix()
{
    static const QRegularExpression pattern(QStringLiteral(
        "[(\\x{FF08}]" OUTLINE_WS "*Y[0-9]+(?:-[0-9]+)?" OUTLINE_WS "*[)\\x{FF09}]" OUTLINE_WS "*\\z"));
    return pattern;
}

#undef OUTLINE_WS

bool isAsciiDigit(QChar c)
{
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

std::optional<int> toInt(const QString &digits)
{
    bool ok = false;
    const int value = digits.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

struct YearRange {
    std::optional<int> start;
    std::optional<int> end;
};

// A start too large for int drops the whole range; an end that is missing or too large falls back
// to the start, so "Y3" gives 3 to 3.
YearRange extractYearRange(const QRegularExpressionMatch &grade)
{
    if (!grade.hasMatch()) {
        return {};
    }
    const auto start = toInt(grade.captured(1));
    if (!start) {
        return {};
    }
    std::optional<int> end;
    if (grade.hasCaptured(2)) {
        end = toInt(grade.captured(2));
    }
    return {start, end ? end : start};
}

// Cutting at the match's start removes a suffix only because both patterns passed here are
// anchored at the end of the text.
QString removeSuffix(const QString &text, const QRegularExpression &pattern)
{
    const auto match = pattern.match(text);
    return match.hasMatch() ? text.left(match.capturedStart()) : text;
}

// The colon form goes first and the parenthesised form second, so "Fractions (Y3): Y3-4" loses
// both and leaves "Fractions".
QString extractBranchTitle(const QString &rest, const QString &gradeToken)
{
    const QString trimmed = SkillTreeParser::trimOutlineWhiteSpace(rest);
    QString title = removeSuffix(trimmed, colonYearSuffix());
    title = SkillTreeParser::trimOutlineWhiteSpace(removeSuffix(title, parenYearSuffix()));
    if (!title.isEmpty() || gradeToken.isEmpty()) {
        return title;
    }
    // The rest was nothing but year marks, so only the bare token is taken out, wherever it
    // occurs, and what surrounds it stays.
    QString withoutGrade = trimmed;
    withoutGrade.remove(gradeToken);
    return SkillTreeParser::trimOutlineWhiteSpace(withoutGrade);
}

// Takes the text up to the first ASCII or full-width comma, without the outer parentheses:
// "(Adding fractions, with pictures)" gives "Adding fractions". When nothing precedes the comma,
// the whole inner text is used.
QString extractLeafTitle(const QString &rest)
{
    QString inner = SkillTreeParser::trimOutlineWhiteSpace(rest);
    if (inner.startsWith(u'(') || inner.startsWith(u'\xFF08')) {
        inner.remove(0, 1);
    }
    if (inner.endsWith(u')') || inner.endsWith(u'\xFF09')) {
        inner.chop(1);
    }
    qsizetype comma = 0;
    while (comma < inner.size() && inner[comma] != u',' && inner[comma] != u'\xFF0C') {
        ++comma;
    }
    const QString first = SkillTreeParser::trimOutlineWhiteSpace(inner.left(comma));
    return first.isEmpty() ? SkillTreeParser::trimOutlineWhiteSpace(inner) : first;
}

// Cuts at the last dot: "3.1.2" gives "3.1", and "3" has no parent.
std::optional<QString> parentIdOf(const QString &id)
{
    const qsizetype dot = id.lastIndexOf(u'.');
    if (dot < 0) {
        return std::nullopt;
    }
    return id.left(dot);
}

} // namespace

bool SkillTreeParser::isOutlineWhiteSpace(QChar c)
{
    // QChar::isSpace is the Unicode White_Space set (separators, TAB..CR, NEL).
    return c.isSpace() || c.unicode() == 0xFEFF;
}

QString SkillTreeParser::trimOutlineWhiteSpace(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isOutlineWhiteSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isOutlineWhiteSpace(text[end - 1])) {
        --end;
    }
    if (begin == 0 && end == text.size()) {
        return text;
    }
    return text.mid(begin, end - begin);
}

QStringList SkillTreeParser::splitOutlineLines(const QString &text)
{
    QStringList lines;
    forEachOutlineLine(text, [&lines](const QString &line) { lines.append(line); });
    return lines;
}

void SkillTreeParser::forEachOutlineLine(const QString &text, const std::function<void(const QString &line)> &visit)
{
    qsizetype start = 0;
    const qsizetype size = text.size();
    const auto visitUpTo = [&](qsizetype end) {
        QString line = text.mid(start, end - start);
        // start is zero only for the first line, as each later one begins past a line break, so a
        // U+FEFF further down is left in place.
        if (start == 0 && line.startsWith(u'\xFEFF')) {
            line.remove(0, 1);
        }
        visit(line);
    };
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text[i];
        if (c == u'\n' || c == u'\r') {
            visitUpTo(i);
            // Skips the second half of CR LF, which would otherwise end an extra empty line.
            if (c == u'\r' && i + 1 < size && text[i + 1] == u'\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    // What follows the last break is a line too: a text ending in "\n" yields a final empty line,
    // and an empty text yields one empty line.
    visitUpTo(size);
}

std::optional<OutlineLine> SkillTreeParser::matchOutlineLine(const QString &trimmedLine)
{
    const QString &line = trimmedLine;
    const qsizetype size = line.size();
    if (size == 0 || !isAsciiDigit(line[0])) {
        return std::nullopt;
    }
    // The longest id-shaped start: digits, then groups of "." and digits.
    qsizetype end = 0;
    while (end < size) {
        if (isAsciiDigit(line[end])) {
            // Looking one character ahead keeps a dot without a digit after it out of the id: "3.
            // Numbers" stops at "3".
            ++end;
        } else if (line[end] == u'.' && end + 1 < size && isAsciiDigit(line[end + 1])) {
            end += 2;
        } else {
            break;
        }
    }
    if (end == size) {
        // The rest must keep at least one character: give back the last
        // digit, or the last "." and digit.
        if (size < 2) {
            return std::nullopt;
        }
        // For "1.2" the character before the last digit is the dot, so the id becomes "1" and the
        // rest ".2", whose dot is dropped below. For "12" the id is "1" and the rest "2".
        end = line[size - 2] == u'.' ? size - 2 : size - 1;
    }
    QString rest = trimOutlineWhiteSpace(line.mid(end));
    if (rest.startsWith(u'.')) {
        qsizetype skip = 1;
        while (skip < rest.size() && isOutlineWhiteSpace(rest[skip])) {
            ++skip;
        }
        rest.remove(0, skip);
    }
    return OutlineLine{line.left(end), rest};
}

SkillTreeParseResult SkillTreeParser::parse(const QString &text) const
{
    SkillNodeMap nodes;
    QStringList unparsed;

    forEachOutlineLine(text, [&](const QString &rawLine) {
        const QString line = trimOutlineWhiteSpace(rawLine);
        if (line.isEmpty()) {
            return;
        }
        const auto match = matchOutlineLine(line);
        if (!match) {
            unparsed.append(line);
            return;
        }
        const QRegularExpressionMatch grade = gradePattern().match(line);
        const QString gradeToken = grade.hasMatch() ? grade.captured(0) : QString();
        const YearRange years = extractYearRange(grade);
        QString title = match->isLeaf() ? extractLeafTitle(match->rest)
                                                     : extractBranchTitle(match->rest, gradeToken);
        // A leaf such as "()" has no inner text, so the rest itself serves as the title.
        if (title.isEmpty()) {
            title = match->rest;
        }
        // A repeated id replaces the earlier node but keeps its position.
        nodes.insert(SkillNode::create(match->id, title, line, years.start, years.end));
    });

    auto root = SkillNode::create(QStringLiteral("math"), QStringLiteral("math"), QString());
    // Placeholders are added while linking; only the nodes of lines are linked,
    // so a placeholder's own missing ancestors are not made up in turn.
    const QList<SkillNodePtr> lineNodes = nodes.values();
    // lineNodes is a list value of its own, so placeholders inserted into the map during the loop
    // do not disturb the iteration.
    for (const SkillNodePtr &node : lineNodes) {
        node->parentId = parentIdOf(node->id);
        if (!node->parentId) {
            root->children.append(node);
            continue;
        }
        SkillNodePtr parent = nodes.value(*node->parentId);
        if (!parent) {
            parent = SkillNode::create(*node->parentId, *node->parentId, QString(), std::nullopt, std::nullopt, true);
            // Once stored, the placeholder is found by later siblings: "5.1.1" and "5.1.2" without
            // a "5.1" line share a single one.
            nodes.insert(parent);
        }
        parent->children.append(node);
    }
    sortChildren(root);
    return SkillTreeParseResult(std::move(root), std::move(nodes), std::move(unparsed));
}

// Each child list is sorted on its own, so the visiting order does not matter. The raw pointers
// stay valid because sorting moves the shared pointers, not the nodes. A parent's id is shorter
// than its child's, so the links form no cycle and the loop ends.
void SkillTreeParser::sortChildren(const SkillNodePtr &node)
{
    // Iterative, so that a very deep outline cannot exhaust the stack.
    QList<SkillNode *> pending{node.get()};
    while (!pending.isEmpty()) {
        SkillNode *current = pending.takeLast();
        std::stable_sort(current->children.begin(), current->children.end(),
                         [](const SkillNodePtr &a, const SkillNodePtr &b) {
                             return compareSkillNodeIds(a->id, b->id) < 0;
                         });
        for (const SkillNodePtr &child : current->children) {
            pending.append(child.get());
        }
    }
}

} // namespace corvida
