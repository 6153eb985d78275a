#pragma once

// Shows the text of one spoken chunk word by word in step with its audio:
// the tokens are spread evenly over the clip's duration, the share of them
// that falls within the text lead shows at once, and a 40 ms tick reveals
// the rest as the clip plays. A late tick reveals everything due, so the
// text never falls behind the voice. Revealed text leaves through the sink
// given at construction, in order and never twice.

#include "services/speech/speech_timers.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvida {

class WordRevealer {
public:
    static constexpr std::chrono::milliseconds kTickInterval{40};
    static constexpr qint64 kMinimumEstimateMs = 400;
    static constexpr qint64 kEstimatePerTokenMs = 220;

    using RevealSink = std::function<void(const QString &text)>;

    WordRevealer(std::shared_ptr<const SpeechTimers> timers, RevealSink reveal);

    // Each whitespace character and each CJK ideograph is a token of its
    // own; every run of other characters is one token. Read by code points;
    // joining the tokens gives the text back.
    static QStringList tokenize(const QString &text);
    // The clip's whole milliseconds when known and above 0; else 220 per
    // speech token, at least 400; 0 with no speech token.
    static qint64 resolveDurationMs(std::optional<std::chrono::milliseconds> clip, qsizetype speechTokens);

    // How far ahead of the voice the text may run (0 or less: none).
    void setTextLead(std::chrono::milliseconds lead) { m_textLead = lead; }

    // Starts revealing a chunk whose playback has just begun. A chunk with
    // no display token is shown at once.
    void start(std::optional<std::chrono::milliseconds> clip, const QString &displayText, const QString &speechText);
    // Reveals whatever is left at once and stops.
    void finish();
    // Halts the tick, keeping the tokens and the place.
    void pause();
    // Moves the start later by the length of the pause and ticks again, so
    // the share already revealed stays the same.
    void resume();
    // Forgets the chunk (a new reply).
    void reset();

    bool isRevealing() const { return m_revealing; }
    bool isPaused() const { return m_pauseTime.has_value(); }
    // The current chunk's text has been shown in full.
    bool chunkShown() const { return m_chunkShown; }
    void setChunkShown(bool shown) { m_chunkShown = shown; }
    qsizetype tokenCount() const { return m_tokens.size(); }
    qsizetype revealedCount() const { return m_index; }
    qint64 durationMs() const { return m_durationMs; }

private:
    void tick();
    void startTimer();
    void appendTokens(qsizetype count);

    std::shared_ptr<const SpeechTimers> m_timers;
    RevealSink m_reveal;
    SpeechTimer m_timer;
    std::chrono::milliseconds m_textLead{1000};
    QStringList m_tokens;
    qsizetype m_index = 0;
    std::optional<std::chrono::milliseconds> m_startTime;
    std::optional<std::chrono::milliseconds> m_pauseTime;
    qint64 m_durationMs = 0;
    bool m_revealing = false;
    bool m_chunkShown = false;
};

} // namespace corvida
