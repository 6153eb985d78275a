#pragma once

// The bundle versions uploaded for one server course, newest as the server
// lists them, each of which the teacher may delete. The page talks to the
// server through the client it is given (the teacher home's).

#include "services/client/teacher_course_records.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace corvida {

class AppContext;

class AppBar;
class MarketplaceApiService;

class BundleVersionsPage : public QWidget {
    Q_OBJECT

public:
    BundleVersionsPage(AppContext &context, std::shared_ptr<MarketplaceApiService> api, qint64 serverCourseId,
                       QString courseName, QWidget *parent = nullptr);
    ~BundleVersionsPage() override;

    bool loading() const { return m_loading; }
    const std::optional<QString> &errorText() const { return m_error; }
    const std::vector<TeacherBundleVersionSummary> &versions() const { return m_versions; }
    std::optional<qint64> deleting() const { return m_deleting; }

    // The page's operations (public for its tests).
    QCoro::Task<void> load();
    QCoro::Task<void> deleteVersion(TeacherBundleVersionSummary version);

protected:
    void changeEvent(QEvent *event) override;

private:
    bool shown() const;
    void start(QCoro::Task<void> task, const QString &what);
    void render();
    QWidget *buildRow(const TeacherBundleVersionSummary &version);

    std::shared_ptr<MarketplaceApiService> m_api;
    qint64 m_serverCourseId;
    QString m_courseName;
    bool m_loading = true;
    std::optional<QString> m_error;
    std::optional<qint64> m_deleting;
    std::vector<TeacherBundleVersionSummary> m_versions;

    AppBar *m_bar;
    QToolButton *m_refresh;
    QLabel *m_errorText;
    QWidget *m_errorCard;
    QWidget *m_spinner;
    QLabel *m_empty;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_rowsColumn;
    QWidget *m_rows = nullptr;
};

} // namespace corvida
