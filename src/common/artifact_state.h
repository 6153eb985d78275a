#pragma once

#include <QString>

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

} // namespace corvida
