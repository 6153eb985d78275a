#pragma once

// A teacher's students with their registered devices and study-mode state
// as the server reports it: a manual override on or off (with the teacher's
// control PIN, typed for each change) and the way to each student's
// schedules. The list reloads in the background every 30 seconds, the first
// time 30 seconds after the first load has ended.

#include "services/client/study_mode_records.h"
#include "ui/pages/teacher_study_mode_schedules_page.h"

#include <QCoroTask>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppBar;
class AppContext;
class MarketplaceApiService;
class PageTimer;
class StudyModeListBody;

class TeacherStudyModePage : public QWidget {
    Q_OBJECT

public:
    TeacherStudyModePage(AppContext &context, std::shared_ptr<MarketplaceApiService> api, StudyModePageTools tools = {},
                         QWidget *parent = nullptr);
    ~TeacherStudyModePage() override;

    static constexpr std::chrono::seconds kReloadPeriod{30};

    bool loading() const { return m_loading; }
    const std::optional<QString> &loadError() const { return m_loadError; }
    const std::vector<TeacherStudentDeviceSummary> &students() const { return m_students; }
    // Whether the periodic reload has started.
    bool reloadArmed() const { return m_reloadTimer != nullptr; }

    // The page's operations (public for its tests); each does nothing once
    // the page is no longer shown. A background load keeps what is shown
    // until its answer comes.
    QCoro::Task<void> load(bool background = false);
    QCoro::Task<void> setManualOverride(bool enabled, TeacherStudentDeviceSummary student);
    // Pushes the student's schedules; their page's end reloads this one in
    // the background.
    void openSchedules(const TeacherStudentDeviceSummary &student);

protected:
    bool event(QEvent *event) override;

private:
    bool shown() const;
    void start(QCoro::Task<void> task, const QString &what);
    QCoro::Task<void> firstLoad();
    void render();
    QWidget *buildCard(const TeacherStudentDeviceSummary &student);
    QWidget *buildDeviceRow(const TeacherStudentDevice &device);

    AppContext &m_context;
    std::shared_ptr<MarketplaceApiService> m_api;
    StudyModePageTools m_tools;
    bool m_started = false;
    bool m_loading = true;
    // Which load the page shows: an earlier one answered later is dropped.
    quint64 m_loadNumber = 0;
    std::optional<QString> m_loadError;
    std::vector<TeacherStudentDeviceSummary> m_students;
    std::unique_ptr<PageTimer> m_reloadTimer;

    AppBar *m_bar;
    StudyModeListBody *m_body;
};

} // namespace corvida
