#pragma once

// Semantic hashes of a cached session and of a chapter of cached sessions:
// the content that matters to a learner (knowledge point, title, summary,
// control and evidence state, each message's role, text and parsed reply) in
// a normalised form, so that white space, key order, absent versus empty
// values and times leave the hash unchanged.

#include <QString>

#include <optional>
#include <vector>

namespace corvida {

struct SessionSemanticMessageInput {
    QString role{};
    QString content{};
    std::optional<QString> rawContent{};
    std::optional<QString> parsedJson{};
    std::optional<QString> action{};
};

struct SessionChapterSemanticMemberInput {
    QString syncId{};
    QString contentHash{};
};

struct SessionSemanticContent {
    QString kpKey{};
    std::optional<QString> sessionTitle{};
    std::optional<QString> summaryText{};
    std::optional<QString> controlStateJson{};
    std::optional<QString> evidenceStateJson{};
    std::vector<SessionSemanticMessageInput> messages{};
};

// 64 lower-case hex digits.
QString hashSessionSemanticContent(const SessionSemanticContent &content);
QString hashSessionChapterSemanticContent(const std::vector<SessionChapterSemanticMemberInput> &members);

// The compact text a session's semantic hash is taken over.
QString sessionSemanticText(const SessionSemanticContent &content);

} // namespace corvida
