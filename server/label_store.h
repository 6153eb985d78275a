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
qint64 insertLabel(ServerDatabase &db, const QString &slug, const QString &name, bool isActive, qint64 now);
// A label's slug is made with it and never changes.
void updateLabelRow(ServerDatabase &db, qint64 labelId, const QString &name, bool isActive);

// The label's subject admins by user name.
std::vector<ServerUser> subjectAdminsOf(ServerDatabase &db, qint64 labelId);
// Adds the assignment unless it exists.
void addSubjectAdmin(ServerDatabase &db, qint64 labelId, qint64 userId, qint64 now);
// False when the user was not a subject admin of the label.
bool dropSubjectAdmin(ServerDatabase &db, qint64 labelId, qint64 userId);

} // namespace corvida::server
