#pragma once

#include <QString>

#include <optional>

namespace corvida {

class AppDatabase;

// The local user row of a server teacher, made on first sight as a
// placeholder user without a local PIN. Stateless.
class RemoteTeacherIdentityService {
public:
    // The local id of the teacher with this server id, created when unknown
    // ("remote_teacher_<id>" or the hint trimmed and lower-cased, made unique
    // with "_1", "_2", ...). A known teacher still under a placeholder name
    // takes the hint as its name; a chosen name stays. Throws StateError for
    // a server id below 1 and for a server id held by a local user who is
    // not a teacher; nothing is written then.
    qint64 resolveOrCreateLocalTeacherId(AppDatabase &database, qint64 remoteTeacherId,
                                         const std::optional<QString> &usernameHint = std::nullopt) const;
};

} // namespace corvida
