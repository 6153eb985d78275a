#include "services/speech/tts_chunker.h"

namespace corvida {

int countWordsUpTo(QStringView text, int limit)
{
    int words = 0;
    bool inWord = false;
    for (const QChar c : text) {
        if (c.isSpace()) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            if (++words > limit) {
                break;
            }
        }
    }
    return words;
}

namespace {

const QLatin1String kFence("```");

bool isBlank(QStringView text)
{
    return text.trimmed().isEmpty();
}

QStringList spokenOf(const QList<TtsChunkPiece> &pieces)
{
    QStringList chunks;
    for (const TtsChunkPiece &piece : pieces) {
        if (piece.spoken) {
            chunks.append(piece.text);
        }
    }
    return chunks;
}

// Passed-over text joins the passed-over piece right before it, if any.
void appendPassedOver(QList<TtsChunkPiece> &pieces, const QString &text)
{
    if (!pieces.isEmpty() && !pieces.last().spoken) {
        pieces.last().text += text;
    } else {
        pieces.append({text, false});
    }
}

} // namespace

TtsChunker::TtsChunker(qsizetype firstChunkMinChars, qsizetype nextChunkMinChars, int maxTailWords)
    : m_firstChunkMinChars(firstChunkMinChars)
    , m_nextChunkMinChars(nextChunkMinChars)
    , m_maxTailWords(maxTailWords)
{
}

QStringList TtsChunker::addText(const QString &text, bool allowCut)
{
    return spokenOf(addTextPieces(text, allowCut));
}

std::optional<QString> TtsChunker::prefetchChunk()
{
    const QStringList chunks = spokenOf(prefetchPieces());
    if (chunks.isEmpty()) {
        return std::nullopt;
    }
    return chunks.first();
}

QList<TtsChunkPiece> TtsChunker::addTextPieces(const QString &text, bool allowCut)
{
    if (text.isEmpty()) {
        return {};
    }
    m_buffer += text;
    if (!allowCut) {
        return {};
    }
    return drainChunks(false, std::nullopt);
}

QList<TtsChunkPiece> TtsChunker::prefetchPieces()
{
    return drainChunks(true, 1);
}

std::optional<QString> TtsChunker::flushComplete()
{
    if (m_buffer.isEmpty()) {
        return std::nullopt;
    }
    QString chunk = std::exchange(m_buffer, QString());
    m_emitted = true;
    m_inFence = false;
    return chunk;
}

void TtsChunker::reset()
{
    m_buffer.clear();
    m_emitted = false;
    m_inFence = false;
}

QList<TtsChunkPiece> TtsChunker::drainChunks(bool force, std::optional<int> maxChunks)
{
    QList<TtsChunkPiece> pieces;
    int chunks = 0;
    while (!m_buffer.isEmpty()) {
        if (m_inFence) {
            const qsizetype close = m_buffer.indexOf(kFence);
            if (close < 0) {
                break; // the code waits for its closing fence
            }
            appendPassedOver(pieces, m_buffer.left(close + kFence.size()));
            m_buffer.remove(0, close + kFence.size());
            m_inFence = false;
            continue;
        }
        const qsizetype fence = m_buffer.indexOf(kFence);
        if (fence == 0) {
            appendPassedOver(pieces, QString(kFence));
            m_buffer.remove(0, kFence.size());
            m_inFence = true;
            continue;
        }
        const QStringView candidate = fence < 0 ? QStringView(m_buffer) : QStringView(m_buffer).left(fence);
        const qsizetype minimum = m_emitted ? m_nextChunkMinChars : m_firstChunkMinChars;
        if (!force && candidate.size() < minimum) {
            break;
        }
        const std::optional<qsizetype> cut = findSentenceBoundaryNearEnd(candidate);
        if (!cut) {
            break;
        }
        const QString chunk = m_buffer.left(*cut);
        m_buffer.remove(0, *cut);
        if (isBlank(chunk)) {
            appendPassedOver(pieces, chunk);
            continue;
        }
        pieces.append({chunk, true});
        m_emitted = true;
        if (maxChunks && ++chunks >= *maxChunks) {
            break;
        }
    }
    return pieces;
}

std::optional<qsizetype> TtsChunker::findSentenceBoundaryNearEnd(QStringView candidate) const
{
    // The last boundary is the one whose cut lies furthest on; each kind
    // cuts right after its last character.
    for (qsizetype at = candidate.size() - 1; at >= 0; --at) {
        const QChar c = candidate[at];
        const bool boundary = c == QChar(0x3002) || c == QLatin1Char('\t')
            || (c == QLatin1Char(' ') && at >= 1
                && (candidate[at - 1] == QLatin1Char('.') || candidate[at - 1] == QLatin1Char(' ')));
        if (!boundary) {
            continue;
        }
        const qsizetype cut = at + 1;
        if (countWordsUpTo(candidate.mid(cut), m_maxTailWords) > m_maxTailWords) {
            return std::nullopt;
        }
        return cut;
    }
    return std::nullopt;
}

} // namespace corvida
