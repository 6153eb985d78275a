/*
 * Hands a chunk's display text to the sink token by token, in proportion to elapsed time. start()
 * sets the tokens, duration and start time; a repeating timer then calls tick(), which passes the
 * number of tokens newly due to appendTokens(), and finish() gives out the rest. m_index is the
 * shared place: the tokens before it have already been taken for the sink. A pause shifts the
 * start time, not the place.
 */
#include "services/speech/word_revealer.h"

#include <QStringView>

#include <algorithm>
#include <cmath>

namespace corvida {

namespace {

bool isIdeograph(char32_t code)
{
    return (code >= 0x3400 && code <= 0x4DBF) || (code >= 0x4E00 && code <= 0x9FFF) ||
           (code >= 0xF900 && code <= 0xFAFF);
}

} // namespace

// The pointer is copied first and moved last, which relies on m_timers being declared before
// m_timer in the class.
WordRevealer::WordRevealer(std::shared_ptr<const SpeechTimers> timers, RevealSink reveal)
    : m_timers(timers), m_reveal(std::move(reveal)), m_timer(std::move(timers))
{
}

QStringList WordRevealer::tokenize(const QString &text)
{
    QStringList tokens;
    QString run;
    const qsizetype length = text.size();
    for (qsizetype i = 0; i < length;) {
        char32_t code = text.at(i).unicode();
        qsizetype width = 1;
        if (text.at(i).isHighSurrogate() && i + 1 < length && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        const QString piece = text.mid(i, width);
        // QString::trimmed() removes exactly what QChar::isSpace() accepts.
        if ((width == 1 && text.at(i).isSpace()) || isIdeograph(code)) {
            if (!run.isEmpty()) {
                tokens.append(run);
                run.clear();
            }
            tokens.append(piece);
        } else {
            run += piece;
        }
        i += width;
    }
    if (!run.isEmpty()) {
        tokens.append(run);
    }
    return tokens;
}

// One speech token gives the floor of 400 ms, three give 660 ms.
qint64 WordRevealer::resolveDurationMs(std::optional<std::chrono::milliseconds> clip, qsizetype speechTokens)
{
    if (clip && clip->count() > 0) {
        return clip->count();
    }
    if (speechTokens > 0) {
        return std::max<qint64>(kMinimumEstimateMs, kEstimatePerTokenMs * speechTokens);
    }
    return 0;
}

void WordRevealer::start(std::optional<std::chrono::milliseconds> clip, const QString &displayText,
                         const QString &speechText)
{
    m_timer.cancel();
    m_tokens = tokenize(displayText);
    m_index = 0;
    m_durationMs = resolveDurationMs(clip, tokenize(speechText).size());
    if (m_tokens.isEmpty()) {
        m_revealing = false;
        if (!displayText.isEmpty()) {
            m_reveal(displayText);
        }
        m_chunkShown = true;
        return;
    }
    m_revealing = true;
    m_pauseTime.reset();
    // With a 4000 ms clip, a 1000 ms lead and 20 tokens, 5 show at once. A lead longer than the
    // clip is cut to its duration, which shows them all.
    const qint64 lead = m_textLead.count() > 0 ? std::min<qint64>(m_textLead.count(), m_durationMs) : 0;
    if (m_durationMs > 0 && lead > 0) {
        const auto atOnce =
            qsizetype(std::floor(double(lead) / double(m_durationMs) * double(m_tokens.size())));
        if (atOnce > 0) {
            appendTokens(atOnce);
        }
    }
    // Dating the start back by the lead lets the ticks count on from the tokens already shown;
    // otherwise the text would stand still until the voice caught up.
    m_startTime = m_timers->now() - std::chrono::milliseconds(lead);
    startTimer();
}

void WordRevealer::startTimer()
{
    m_timer.start(kTickInterval, true, [this] { tick(); });
}

void WordRevealer::tick()
{
    if (!m_revealing || m_tokens.isEmpty() || !m_startTime || m_pauseTime) {
        m_timer.cancel();
        return;
    }
    const qint64 elapsed = (m_timers->now() - *m_startTime).count();
    // A duration of 0 would divide by zero; taken as 1, it makes all tokens due once a millisecond
    // has passed.
    const qint64 duration = std::max<qint64>(m_durationMs, 1);
    const qsizetype count = m_tokens.size();
    const auto target = std::clamp<qsizetype>(
        qsizetype(std::floor(double(elapsed) / double(duration) * double(count))), 0, count);
    appendTokens(target - m_index);
    if (elapsed < duration && m_index < count) {
        return;
    }
    finish();
}

void WordRevealer::appendTokens(qsizetype count)
{
    if (count <= 0 || m_tokens.isEmpty()) {
        return;
    }
    const qsizetype end = std::clamp<qsizetype>(m_index + count, 0, m_tokens.size());
    QString joined;
    for (qsizetype i = m_index; i < end; ++i) {
        joined += m_tokens.at(i);
    }
    // The place moves before the sink runs, so a sink that calls back in finds these tokens
    // already counted.
    m_index = end;
    if (!joined.isEmpty()) {
        m_reveal(joined);
    }
}

void WordRevealer::finish()
{
    if (m_tokens.isEmpty()) {
        m_timer.cancel();
        m_revealing = false;
        return;
    }
    appendTokens(m_tokens.size() - m_index);
    m_timer.cancel();
    m_revealing = false;
    m_pauseTime.reset();
    m_chunkShown = true;
}

void WordRevealer::pause()
{
    // A second pause keeps the first moment; a later one would make resume() shift the start by
    // too little.
    if (!m_pauseTime) {
        m_pauseTime = m_timers->now();
    }
    m_timer.cancel();
}

void WordRevealer::resume()
{
    // Paused at 1500 ms and resumed at 4500 ms, the start moves 3000 ms later and the elapsed time
    // carries on unchanged.
    const std::optional<std::chrono::milliseconds> pausedAt = m_pauseTime;
    m_pauseTime.reset();
    if (m_revealing && m_startTime && pausedAt) {
        *m_startTime += m_timers->now() - *pausedAt;
        startTimer();
    }
}

void WordRevealer::reset()
{
    m_timer.cancel();
    m_tokens.clear();
    m_index = 0;
    m_startTime.reset();
    m_pauseTime.reset();
    m_durationMs = 0;
    m_revealing = false;
    m_chunkShown = false;
}

} // namespace corvida
