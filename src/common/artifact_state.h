#pragma once

#include "common/hashing.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace corvida {

// One artifact as the state digest sees it.
struct ArtifactStateEntry {
    QString artifactId;
    QString sha256;
};

inline constexpr const char *kArtifactState2Prefix = "artifact_state2_v1:";

// The state digest of a set of artifacts, the same on the client and the
// server: "artifact_state2_v1:" and the lower-case hex SHA-256 of the lines
// "<artifact id>|<sha256>\n", sorted by artifact id (UTF-16 code units). The
// entries are taken as given; callers choose and trim them.
QString artifactState2Digest(std::vector<ArtifactStateEntry> entries);

// The same digest of a set that changes a few artifacts at a time, one hash
// per artifact id. The hash state is kept at points along the sorted lines,
// so a digest after a change hashes the lines from the first changed id on
// rather than all of them: a set that grows at its end, as an upload in id
// order does, costs what its new lines cost.
class ArtifactStateDigest {
public:
    ArtifactStateDigest() = default;
    explicit ArtifactStateDigest(const std::vector<ArtifactStateEntry> &entries);

    // Adds the artifact or replaces its hash.
    void set(const QString &artifactId, const QString &sha256);
    void remove(const QString &artifactId);
    bool contains(const QString &artifactId) const { return m_lines.contains(artifactId); }
    std::size_t size() const { return m_lines.size(); }

    QString digest();

private:
    // Everything after `artifactId` must be hashed again.
    void changedAt(const QString &artifactId);

    std::map<QString, QByteArray> m_lines; // by id: "<id>|<sha256>\n"
    // By id: the hash of every line before that id.
    std::map<QString, std::shared_ptr<const Sha256Stream>> m_checkpoints;
    std::optional<QString> m_digest;
};

} // namespace corvida
