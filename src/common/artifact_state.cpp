#include "common/artifact_state.h"

#include <algorithm>

namespace corvida {

namespace {

QByteArray stateLine(const QString &artifactId, const QString &sha256)
{
    QByteArray line = artifactId.toUtf8();
    line += '|';
    line += sha256.toUtf8();
    line += '\n';
    return line;
}

QString prefixed(QString hex)
{
    return QLatin1String(kArtifactState2Prefix) + hex;
}

// Lines between two kept hash states: few enough that a change rehashes
// little, many enough that the states cost little memory.
constexpr int kLinesPerCheckpoint = 64;

} // namespace

QString artifactState2Digest(std::vector<ArtifactStateEntry> entries)
{
    std::sort(entries.begin(), entries.end(), [](const ArtifactStateEntry &a, const ArtifactStateEntry &b) {
        const int byId = QString::compare(a.artifactId, b.artifactId, Qt::CaseSensitive);
        return byId != 0 ? byId < 0 : QString::compare(a.sha256, b.sha256, Qt::CaseSensitive) < 0;
    });
    QByteArray lines;
    for (const ArtifactStateEntry &entry : entries) {
        lines += stateLine(entry.artifactId, entry.sha256);
    }
    return prefixed(sha256Hex(lines));
}

ArtifactStateDigest::ArtifactStateDigest(const std::vector<ArtifactStateEntry> &entries)
{
    for (const ArtifactStateEntry &entry : entries) {
        m_lines.insert_or_assign(entry.artifactId, stateLine(entry.artifactId, entry.sha256));
    }
}

void ArtifactStateDigest::set(const QString &artifactId, const QString &sha256)
{
    QByteArray line = stateLine(artifactId, sha256);
    const auto found = m_lines.find(artifactId);
    if (found != m_lines.end() && found->second == line) {
        return;
    }
    m_lines.insert_or_assign(found, artifactId, std::move(line));
    changedAt(artifactId);
}

void ArtifactStateDigest::remove(const QString &artifactId)
{
    if (m_lines.erase(artifactId) > 0) {
        changedAt(artifactId);
    }
}

void ArtifactStateDigest::changedAt(const QString &artifactId)
{
    // A state kept at the id itself covers only the lines before it.
    m_checkpoints.erase(m_checkpoints.upper_bound(artifactId), m_checkpoints.end());
    m_digest.reset();
}

QString ArtifactStateDigest::digest()
{
    if (m_digest) {
        return *m_digest;
    }
    auto line = m_lines.begin();
    std::unique_ptr<Sha256Stream> hash;
    if (m_checkpoints.empty()) {
        hash = std::make_unique<Sha256Stream>();
    } else {
        const auto last = std::prev(m_checkpoints.end());
        hash = std::make_unique<Sha256Stream>(*last->second);
        line = m_lines.lower_bound(last->first);
    }
    // The lines between two checkpoints are hashed in one piece: a call a
    // line cost more than the hashing itself.
    QByteArray lines;
    lines.reserve(kLinesPerCheckpoint * 128);
    int sinceCheckpoint = 0;
    for (; line != m_lines.end(); ++line) {
        if (sinceCheckpoint == kLinesPerCheckpoint) {
            hash->add(lines.constData(), lines.size());
            lines.resize(0);
            m_checkpoints.emplace(line->first, std::make_shared<const Sha256Stream>(*hash));
            sinceCheckpoint = 0;
        }
        lines += line->second;
        ++sinceCheckpoint;
    }
    hash->add(lines.constData(), lines.size());
    m_digest = prefixed(hash->finishHex());
    return *m_digest;
}

} // namespace corvida
