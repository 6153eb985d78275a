#include "ui/pages/skill_tree_page.h"

namespace corvida {

SkillTreePage::SkillTreePage(qint64 courseVersionId, bool teacherView, std::optional<qint64> studentId,
                             QWidget *parent)
    : QWidget(parent)
    , m_courseVersionId(courseVersionId)
    , m_teacherView(teacherView)
    , m_studentId(studentId)
{
    setObjectName(QStringLiteral("skill_tree_page"));
}

} // namespace corvida
