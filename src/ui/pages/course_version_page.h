#pragma once

// Loads a course folder as a new course version of the teacher, or reloads
// a folder into an existing one: a preview first, then, when the course
// version holds data, the teacher's choice of how its students' progress
// goes (override or delete) with the confirmations each needs.

#include "db/tables_accounts.h"
#include "services/course/course_service.h"

#include <QCoroTask>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace corvida {

class AppBar;
class AppContext;

class CourseVersionPage : public QWidget {
    Q_OBJECT

public:
    CourseVersionPage(AppContext &context, qint64 teacherId, std::optional<qint64> courseVersionId = std::nullopt,
                      QWidget *parent = nullptr);
    ~CourseVersionPage() override;

    bool isOpening() const { return m_opening; }
    bool isLoading() const { return m_loading; }
    const std::optional<CourseVersion> &courseVersion() const { return m_courseVersion; }
    QString folder() const;

    // The page's operations (public for its tests).
    QCoro::Task<void> browseFolder();
    QCoro::Task<void> loadCourse();
    // None: the load stops without a message.
    QCoro::Task<std::optional<CourseReloadMode>> resolveReloadMode(CourseLoadPreview preview);

    // The recorded folder, trimmed; empty for a folder synced from the
    // server (it holds only the outline).
    static QString initialReloadFolderPath(const CourseVersion &course);
    // The body of the deleted-nodes dialog after its lead line.
    static QString deletedNodesText(const QList<CourseReloadEntry> &entries);

protected:
    bool event(QEvent *event) override;

private:
    void initialise();
    void retranslate();
    void refresh();
    QCoro::Task<std::optional<CourseReloadMode>> showReloadChoiceDialog();
    QCoro::Task<bool> confirmDeleteDialog();
    QCoro::Task<bool> confirmDeletedNodesDialog(QList<CourseReloadEntry> entries);
    QCoro::Task<void> showLoadError(QString message);

    qint64 m_teacherId;
    std::optional<qint64> m_courseVersionId;
    AppContext *m_context;
    bool m_initialised = false;
    bool m_opening = true;
    bool m_loading = false;
    std::optional<CourseVersion> m_courseVersion;
    std::optional<QString> m_courseName;

    AppBar *m_bar;
    QProgressBar *m_openingIndicator;
    QWidget *m_formArea;
    QWidget *m_form;
    QLabel *m_folderLabel;
    QLabel *m_folderHint; // what a course folder holds
    QLineEdit *m_folder;
    QPushButton *m_browse;
    QLabel *m_courseLabel;
    QPushButton *m_load;
    QPushButton *m_viewTree;
};

} // namespace corvida
