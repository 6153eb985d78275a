/*
 * Flips the stored lit state of a single leaf or of all the leaves under a node. The model
 * supplies the targets and their present state, and the database takes the writes; the model
 * itself is not changed.
 */
#include "services/course/skill_tree_lit_toggle.h"

#include <algorithm>

namespace corvida {

bool toggleSkillTreeLit(AppDatabase &database, const SkillTreeModel &model, const StudentCourseKey &student,
                        const QString &nodeId, bool includeAllLeaves)
{
    const SkillNodePtr node = model.nodeById(nodeId);
    if (!node) {
        return false;
    }
    QList<SkillNodePtr> targets;
    if (includeAllLeaves) {
        targets = model.collectLeafNodes(*node);
    } else if (SkillTreeModel::isLeafNode(*node)) {
        targets = {node};
    }
    if (targets.isEmpty()) {
        return false;
    }
    // One unlit leaf decides for the whole set: with two of three lit, all three are written as
    // lit at 100.
    const bool allLit = std::all_of(targets.cbegin(), targets.cend(),
                                    [&model](const SkillNodePtr &target) { return model.isLit(target->id); });
    const ProgressLit state{.lit = !allLit, .litPercent = allLit ? 0 : 100};
    database.transaction([&] {
        for (const SkillNodePtr &target : targets) {
            database.setProgressLit(
                {.studentId = student.studentId, .courseVersionId = student.courseVersionId, .kpKey = target->id},
                state);
        }
    });
    return true;
}

} // namespace corvida
