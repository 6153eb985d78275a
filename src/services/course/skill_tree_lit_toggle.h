#pragma once

#include "db/app_database.h"
#include "db/query_params.h"
#include "services/course/skill_tree_model.h"

#include <QString>

namespace corvida {

// A teacher's "lit" toggle on a node of a student's skill tree: the node's
// leaves (every leaf below it with `includeAllLeaves`, else the node itself
// when it is a leaf) are lit at 100% unless every one of them is lit
// already; then they are all unlit at 0%. One transaction: a failure writes
// nothing and throws. False when there is nothing to toggle (no such node,
// or no leaf).
bool toggleSkillTreeLit(AppDatabase &database, const SkillTreeModel &model, const StudentCourseKey &student,
                        const QString &nodeId, bool includeAllLeaves);

} // namespace corvida
