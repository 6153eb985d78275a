#pragma once

#include <QString>

#include <optional>

namespace corvida {

class AppDatabase;

// The local user row of a server student, made on first sight as a
// placeholder user without a local PIN. Stateless.
class RemoteStudentIdentityService {
public:
    // The local id of the student with this server id, created when unknown
    // ("remote_student_<id>" or the hint, made unique with "_1", "_2", ...).
    // A known student takes the hint (trimmed, capitals kept) as its name and
    // the given teacher. Throws StateError for a server id below 1 and for a
    // server id held by a local user who is not a student; nothing is
    // written then.
    qint64 resolveOrCreateLocalStudentId(AppDatabase &database, qint64 remoteStudentId, qint64 localTeacherId,
                                         const std::optional<QString> &usernameHint) const;
};

} // namespace corvida
