#pragma once

// One student's study-mode schedules as the server keeps them: add weekly
// and one-time schedules that switch study mode on or off, or delete one.
// Times are picked in the student's local time (the zone of the student's
// preferred device); every change carries the teacher's control PIN.

#include "services/client/study_mode_records.h"

#include <QCoroTask>
#include <QDateTime>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppBar;
class DateTimePickers;
class MarketplaceApiService;
class StudyModeListBody;

// What the study-mode pages take besides their client: the pickers and
// the local clock (the real ones unless given).
struct StudyModePageTools {
    std::shared_ptr<DateTimePickers> pickers{};
    std::function<QDateTime()> now{};
};

class TeacherStudyModeSchedulesPage : public QWidget {
    Q_OBJECT

public:
    TeacherStudyModeSchedulesPage(std::shared_ptr<MarketplaceApiService> api, TeacherStudentDeviceSummary student,
                                  StudyModePageTools tools = {}, QWidget *parent = nullptr);
    ~TeacherStudyModeSchedulesPage() override;

    bool loading() const { return m_loading; }
    const std::optional<QString> &loadError() const { return m_loadError; }
    const std::vector<StudyModeScheduleSummary> &schedules() const { return m_schedules; }

    // The page's operations (public for its tests); each stops when the
    // page is no longer shown, and a cancelled dialog ends it silently.
    QCoro::Task<void> load();
    QCoro::Task<void> createWeeklySchedule(bool enabled);
    QCoro::Task<void> createOneTimeSchedule(bool enabled);
    QCoro::Task<void> deleteSchedule(StudyModeScheduleSummary schedule);

protected:
    bool event(QEvent *event) override;

private:
    bool shown() const;
    void start(QCoro::Task<void> task, const QString &what);
    void render();
    QWidget *buildCard(const StudyModeScheduleSummary &schedule);
    QCoro::Task<std::optional<int>> askWeekday(int today);
    QCoro::Task<void> send(QString pin, StudyModeScheduleRequest request);

    std::shared_ptr<MarketplaceApiService> m_api;
    TeacherStudentDeviceSummary m_student;
    StudyModePageTools m_tools;
    bool m_started = false;
    bool m_loading = true;
    // Which load the page shows: an earlier one answered later is dropped.
    quint64 m_loadNumber = 0;
    std::optional<QString> m_loadError;
    std::vector<StudyModeScheduleSummary> m_schedules;

    AppBar *m_bar;
    StudyModeListBody *m_body;
};

} // namespace corvida
