/*
 * Builds shared outline nodes and orders their dotted ids. Two ids are split at the dots and
 * compared pair by pair, by value where both segments read as integers and as text otherwise;
 * segment count and then the whole text settle ties. Nodes start without parent or children, which
 * the code that creates them links afterwards.
 */
#include "models/skill_node.h"

#include <QStringView>

#include <limits>
#include <utility>

namespace corvida {

SkillNode::SkillNode(QString id, QString title, QString rawLine, std::optional<int> yearStart,
                     std::optional<int> yearEnd, bool isPlaceholder)
    : id(std::move(id)),
      title(std::move(title)),
      rawLine(std::move(rawLine)),
      yearStart(yearStart),
      yearEnd(yearEnd),
      isPlaceholder(isPlaceholder)
{
}

SkillNodePtr SkillNode::create(QString id, QString title, QString rawLine, std::optional<int> yearStart,
                               std::optional<int> yearEnd, bool isPlaceholder)
{
    return std::make_shared<SkillNode>(std::move(id), std::move(title), std::move(rawLine), yearStart, yearEnd,
                                       isPlaceholder);
}

namespace {

// A segment reads as an integer when it is an optional sign followed by ASCII
// digits and fits in 64 bits; anything else compares as text.
std::optional<qint64> segmentAsInteger(QStringView segment)
{
    qsizetype pos = 0;
    bool negative = false;
    if (pos < segment.size() && (segment[pos] == u'+' || segment[pos] == u'-')) {
        negative = segment[pos] == u'-';
        ++pos;
    }
    // An empty segment, as in "1..2", or a lone sign has no digits and so counts as text.
    if (pos == segment.size()) {
        return std::nullopt;
    }
    // Accumulate negatively so that the most negative value fits too.
    qint64 value = 0;
    const qint64 lowest = std::numeric_limits<qint64>::min();
    for (; pos < segment.size(); ++pos) {
        const char16_t c = segment[pos].unicode();
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        const int digit = c - u'0';
        // Tested before the multiplication, since signed overflow is undefined. With value at
        // -922337203685477580, digit 8 gives a bound of that same number and passes, landing
        // exactly on the minimum; digit 9 gives -922337203685477579 and is refused.
        if (value < (lowest + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign
        // compares as text.
        if (value == lowest) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

int compareText(QStringView a, QStringView b)
{
    const int result = a.compare(b, Qt::CaseSensitive);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

} // namespace

int compareSkillNodeIds(const QString &a, const QString &b)
{
    const auto segmentsA = QStringView(a).split(u'.');
    const auto segmentsB = QStringView(b).split(u'.');
    const qsizetype common = std::min(segmentsA.size(), segmentsB.size());
    for (qsizetype i = 0; i < common; ++i) {
        const auto numberA = segmentAsInteger(segmentsA[i]);
        const auto numberB = segmentAsInteger(segmentsB[i]);
        int result = 0;
        if (numberA && numberB) {
            result = *numberA < *numberB ? -1 : (*numberA > *numberB ? 1 : 0);
        } else {
            result = compareText(segmentsA[i], segmentsB[i]);
        }
        if (result != 0) {
            return result;
        }
    }
    if (segmentsA.size() != segmentsB.size()) {
        return segmentsA.size() < segmentsB.size() ? -1 : 1;
    }
    // Reached when all segments tie, as "1.01" and "1.1" do by value; comparing the texts keeps
    // them distinct and puts "1.01" first.
    return compareText(a, b);
}

} // namespace corvida
