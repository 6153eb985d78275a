#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvida {

// Runs of non-white-space characters in the text, counted up to one past `limit`.
int countWordsUpTo(QStringView text, int limit);

// One piece of a reply as it leaves the chunker. Joined in the order given,
// the pieces are exactly the text that went in.
struct TtsChunkPiece {
    QString text;
    // False for what is passed over instead of spoken: fenced code with its
    // fences, and cuts holding only white space. It is still shown.
    bool spoken = true;

    bool operator==(const TtsChunkPiece &) const = default;
};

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
    // The same two, with what they pass over between the chunks in its place.
    QList<TtsChunkPiece> addTextPieces(const QString &text, bool allowCut = true);
    QList<TtsChunkPiece> prefetchPieces();
    // The whole buffer as one chunk, code included; none when it is empty.
    std::optional<QString> flushComplete();
    void reset();

private:
    QList<TtsChunkPiece> drainChunks(bool force, std::optional<int> maxChunks);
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
