#include "common/artifact_state.h"

#include "common/hashing.h"

#include <algorithm>

namespace corvida {

QString artifactState2Digest(std::vector<ArtifactStateEntry> entries)
{
    std::sort(entries.begin(), entries.end(), [](const ArtifactStateEntry &a, const ArtifactStateEntry &b) {
        const int byId = QString::compare(a.artifactId, b.artifactId, Qt::CaseSensitive);
        return byId != 0 ? byId < 0 : QString::compare(a.sha256, b.sha256, Qt::CaseSensitive) < 0;
    });
    QByteArray lines;
    for (const ArtifactStateEntry &entry : entries) {
        lines += entry.artifactId.toUtf8();
        lines += '|';
        lines += entry.sha256.toUtf8();
        lines += '\n';
    }
    return QLatin1String(kArtifactState2Prefix) + sha256Hex(lines);
}

} // namespace corvida
