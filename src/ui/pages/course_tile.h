#pragma once

// One of the teacher's course versions on the teacher home: its name, the
// subject labels and approval status of the matching server course, and
// its actions. Keyed "course_tile_<course version id>".

#include "db/tables_accounts.h"
#include "services/client/teacher_course_records.h"

#include <QFrame>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace corvida {

class CourseTile : public QFrame {
    Q_OBJECT

public:
    struct Flags {
        // The server course of the same name, if the last refresh listed one.
        std::optional<TeacherCourseSummary> remoteCourse{};
        bool pulling = false;
        bool uploading = false;
        std::function<void()> onReload{};
        std::function<void()> onPull{};
        std::function<void()> onSubjectLabels{};
        std::function<void()> onBundleVersions{};
        std::function<void()> onDelete{};
        // None for a course version without a source folder.
        std::function<void()> onUpload{};
    };

    CourseTile(CourseVersion course, Flags flags, QWidget *parent = nullptr);

    void update(const CourseVersion &course, Flags flags);

    const CourseVersion &course() const { return m_course; }
    const Flags &flags() const { return m_flags; }
    // The row of action buttons; what goes at its right end follows its stretch.
    QHBoxLayout *actionRow() const { return m_actions; }

    // "Labels: a, b", or "No subject labels" without a server course or labels.
    static QString labelsLine(const std::optional<TeacherCourseSummary> &remoteCourse);
    // The pull needs a server course with a bundle version.
    static bool canPull(const Flags &flags);

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void elideName();

    CourseVersion m_course;
    Flags m_flags;
    QLabel *m_name;
    QLabel *m_labels;
    QLabel *m_approval;
    QHBoxLayout *m_actions;
    QPushButton *m_reload;
    QPushButton *m_pull;
    QPushButton *m_subjectLabels;
    QPushButton *m_bundleVersions;
    QToolButton *m_delete;
    QPushButton *m_upload;
};

} // namespace corvida
