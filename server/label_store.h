#pragma once

// The stored subject labels and their subject admins.

#include "server/account_tables.h"

#include <QString>

#include <optional>
#include <vector>

namespace corvida::server {

class ServerDatabase;

std::optional<SubjectLabel> findLabel(ServerDatabase &db, qint64 labelId);
// Every label by id, or the offered (active) ones by name.
std::vector<SubjectLabel> allLabels(ServerDatabase &db);
std::vector<SubjectLabel> activeLabelsByName(ServerDatabase &db);
// Whether a label other than `exceptId` has the slug.
bool labelSlugTaken(ServerDatabase &db, const QString &slug, qint64 exceptId = 0);
qint64 insertLabel(ServerDatabase &db, const QString &slug, const QString &name, bool isActive, qint64 now);
void updateLabelRow(ServerDatabase &db, qint64 labelId, const QString &slug, const QString &name, bool isActive);

// The label's subject admins by user name.
std::vector<ServerUser> subjectAdminsOf(ServerDatabase &db, qint64 labelId);
// Adds the assignment unless it exists.
void addSubjectAdmin(ServerDatabase &db, qint64 labelId, qint64 userId, qint64 now);
// False when the user was not a subject admin of the label.
bool dropSubjectAdmin(ServerDatabase &db, qint64 labelId, qint64 userId);

} // namespace corvida::server
