#pragma once

// A course's knowledge-point outline as a graph: levels, years, search,
// details, and sessions opened from its nodes. In the teacher's view it
// shows one student's progress.

#include <QWidget>

#include <optional>

namespace corvida {

class SkillTreePage : public QWidget {
    Q_OBJECT

public:
    SkillTreePage(qint64 courseVersionId, bool teacherView, std::optional<qint64> studentId = std::nullopt,
                  QWidget *parent = nullptr);

    qint64 courseVersionId() const { return m_courseVersionId; }
    bool isTeacherView() const { return m_teacherView; }

private:
    qint64 m_courseVersionId;
    bool m_teacherView;
    std::optional<qint64> m_studentId;
};

} // namespace corvida
