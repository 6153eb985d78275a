#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvida {

// Cuts a streamed reply into chunks to be spoken one after another. A chunk
// is cut only once the text before any fenced code is long enough (a smaller
// minimum for a reply's first chunk), at the last sentence boundary of that
// text, which must lie within its last words; fenced code never leaves
// through addText or prefetchChunk, only with the rest of the reply in
// flushComplete. Lengths are UTF-16 code units.
class TtsChunker {
public:
    TtsChunker(qsizetype firstChunkMinChars, qsizetype nextChunkMinChars, int maxTailWords);

    // Appends a non-empty text; with allowCut, gives the chunks ready now.
    QStringList addText(const QString &text, bool allowCut = true);
    // At most one chunk, whatever its length; none without a boundary.
    std::optional<QString> prefetchChunk();
    // The whole buffer as one chunk, code included; none when it is empty.
    std::optional<QString> flushComplete();
    void reset();

private:
    QStringList drainChunks(bool force, std::optional<int> maxChunks);
    std::optional<qsizetype> findSentenceBoundaryNearEnd(QStringView candidate) const;

    qsizetype m_firstChunkMinChars;
    qsizetype m_nextChunkMinChars;
    int m_maxTailWords;
    QString m_buffer;
    bool m_emitted = false;
    // The buffer starts inside fenced code whose opening fence was dropped.
    bool m_inFence = false;
};

} // namespace corvida
