#include "server/label_store.h"

#include "server/server_database.h"

namespace corvida::server {

std::optional<SubjectLabel> findLabel(ServerDatabase &db, qint64 labelId)
{
    auto labels = db.table<SubjectLabels>();
    return labels.selectFirst(labels.col.id == labelId);
}

std::vector<SubjectLabel> allLabels(ServerDatabase &db)
{
    auto labels = db.table<SubjectLabels>();
    return labels.select({}, {labels.col.id.asc()});
}

std::vector<SubjectLabel> activeLabelsByName(ServerDatabase &db)
{
    auto labels = db.table<SubjectLabels>();
    return labels.select(labels.col.isActive == true, {labels.col.name.asc(), labels.col.id.asc()});
}

qint64 insertLabel(ServerDatabase &db, const QString &slug, const QString &name, bool isActive, qint64 now)
{
    return db.table<SubjectLabels>().insert({.slug = slug, .name = name, .isActive = isActive, .createdAt = now});
}

void updateLabelRow(ServerDatabase &db, qint64 labelId, const QString &name, bool isActive)
{
    auto labels = db.table<SubjectLabels>();
    labels.update({.name = name, .isActive = isActive}, labels.col.id == labelId);
}

std::vector<ServerUser> subjectAdminsOf(ServerDatabase &db, qint64 labelId)
{
    auto assignments = db.table<SubjectAdminAssignments>();
    auto users = db.table<ServerUsers>();
    const SqlQuery query = SqlJoin(assignments)
                               .innerJoin(users, users.col.id == assignments.col.userId)
                               .where(assignments.col.subjectLabelId == labelId)
                               .orderBy({users.col.username.asc()})
                               .query();
    std::vector<ServerUser> admins;
    for (const SqlRow &row : db.select(query)) {
        admins.push_back(users.readRow(row, users.referencedName()));
    }
    return admins;
}

void addSubjectAdmin(ServerDatabase &db, qint64 labelId, qint64 userId, qint64 now)
{
    auto assignments = db.table<SubjectAdminAssignments>();
    if (!assignments.selectFirst(assignments.col.subjectLabelId == labelId && assignments.col.userId == userId)) {
        assignments.insert({.subjectLabelId = labelId, .userId = userId, .createdAt = now});
    }
}

bool dropSubjectAdmin(ServerDatabase &db, qint64 labelId, qint64 userId)
{
    auto assignments = db.table<SubjectAdminAssignments>();
    return assignments.deleteWhere(assignments.col.subjectLabelId == labelId && assignments.col.userId == userId) > 0;
}

} // namespace corvida::server
