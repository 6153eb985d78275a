#pragma once

// What pages take from the platform beyond their services: timers, the
// application's lifecycle and the folder and file dialogs. Tests install fakes on
// the app widget; everywhere else the real ones serve.

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace corvida {

// A started timer; destroying it cancels it.
class PageTimer {
public:
    virtual ~PageTimer() = default;
};

class PageTimers {
public:
    virtual ~PageTimers() = default;
    // Calls onTimeout after `interval`, once or (periodic) every interval,
    // until the returned timer is destroyed.
    virtual std::unique_ptr<PageTimer> start(std::chrono::milliseconds interval, bool periodic,
                                             std::function<void()> onTimeout) = 0;
    // The clock these timers run on (monotonic; only differences count).
    virtual std::chrono::milliseconds now() const;
};

// Active is the application in front and taking input ("resumed"); the
// others are the ways it leaves that state.
enum class AppLifecycleState { Active, Inactive, Hidden, Suspended };

class AppLifecycle : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual AppLifecycleState state() const = 0;

signals:
    void stateChanged(AppLifecycleState state);
};

class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    // The folder chosen in the folder dialog, none when it was cancelled.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QWidget *context, QString title, QString startFolder) = 0;
    // The file named in the save-file dialog, which suggests `suggestedName`;
    // none when it was cancelled.
    virtual QCoro::Task<std::optional<QString>> pickSaveFile(QWidget *context, QString title,
                                                             QString suggestedName) = 0;
    // One existing file of any type chosen in the open-file dialog; none
    // when it was cancelled.
    virtual QCoro::Task<std::optional<QString>> pickOpenFile(QWidget *context, QString title) = 0;
};

// Qt timers (precise), the QGuiApplication state and QFileDialog.
std::shared_ptr<PageTimers> qtPageTimers();
AppLifecycle *qtAppLifecycle();
std::shared_ptr<FolderPicker> qtFolderPicker();

class PageEnvironment : public QObject {
    Q_OBJECT

public:
    // Installed as a direct child of `owner` (the app widget in tests).
    PageEnvironment(std::shared_ptr<PageTimers> timers, AppLifecycle *lifecycle,
                    std::shared_ptr<FolderPicker> folderPicker, QObject *owner);

    PageTimers &timers() const { return *m_timers; }
    AppLifecycle &lifecycle() const { return *m_lifecycle; }
    FolderPicker &folderPicker() const { return *m_folderPicker; }

    // The environment installed on `object` or the nearest parent holding
    // one as a direct child; else the real one of the process.
    static PageEnvironment &of(const QObject *object);

private:
    std::shared_ptr<PageTimers> m_timers;
    AppLifecycle *m_lifecycle;
    std::shared_ptr<FolderPicker> m_folderPicker;
};

} // namespace corvida
