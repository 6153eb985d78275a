#include "ui/progress_display.h"

#include "ui/shell/theme.h"


#include <algorithm>
#include <cmath>

namespace corvida {

namespace {

// Far beyond any shown percent, and inside the range llround can represent.
constexpr double kLargestPercent = 1e15;

int blendChannel(int from, int to, double t)
{
    return int(std::lround(from + (to - from) * t));
}

} // namespace

SessionProgressDisplayValue::SessionProgressDisplayValue(qint64 easyPassedCount, qint64 mediumPassedCount,
                                                         qint64 hardPassedCount, qint64 percent)
    : m_easyPassedCount(easyPassedCount)
    , m_mediumPassedCount(mediumPassedCount)
    , m_hardPassedCount(hardPassedCount)
    , m_percent(percent)
{
}

SessionProgressDisplayValue SessionProgressDisplayValue::fromProgress(const ResolvedStudentPassRule &rule,
                                                                      const std::optional<ProgressEntry> &progress)
{
    const qint64 easy = progress ? progress->easyPassedCount : 0;
    const qint64 medium = progress ? progress->mediumPassedCount : 0;
    const qint64 hard = progress ? progress->hardPassedCount : 0;
    return {easy, medium, hard, resolveSessionProgressPercent(easy, medium, hard, rule)};
}

QString SessionProgressDisplayValue::compactLabel() const
{
    return QStringLiteral("%1/%2/%3/%4%")
        .arg(m_easyPassedCount)
        .arg(m_mediumPassedCount)
        .arg(m_hardPassedCount)
        .arg(m_percent);
}

qint64 resolveSessionProgressPercent(qint64 easyPassedCount, qint64 mediumPassedCount, qint64 hardPassedCount,
                                     const ResolvedStudentPassRule &rule)
{
    // A NaN threshold is no threshold at or below 0: like the stored lit
    // percent it shows 0, not full progress.
    if (rule.passThreshold() <= 0) {
        return 100;
    }
    const double score = double(easyPassedCount) * rule.easyWeight() + double(mediumPassedCount) * rule.mediumWeight() +
                         double(hardPassedCount) * rule.hardWeight();
    const double percent = score / rule.passThreshold() * 100.0;
    if (!(percent > 0)) {
        return 0; // negative, or not a number
    }
    return qint64(std::llround(std::min(percent, kLargestPercent)));
}

QColor resolveProgressDisplayColor(bool lit, double fraction)
{
    if (lit) {
        return themeColors().progressLit;
    }
    const double t = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    const QColor &empty = themeColors().progressEmpty;
    const QColor &full = themeColors().progressFull;
    return QColor(blendChannel(empty.red(), full.red(), t), blendChannel(empty.green(), full.green(), t),
                  blendChannel(empty.blue(), full.blue(), t));
}

DraftEditingValue normalizeDraftForSttRecording(const DraftEditingValue &value)
{
    const qsizetype end = value.text.size();
    return {.text = value.text, .selectionBase = end, .selectionExtent = end, .composingStart = -1, .composingEnd = -1};
}

} // namespace corvida
