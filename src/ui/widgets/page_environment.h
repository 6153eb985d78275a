#pragma once

// What pages take from the platform beyond their services: timers, the
// application's lifecycle and the folder and file dialogs. The app widget is
// given them (tests give fakes) and hands them to its pages through AppContext.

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

// Each dialog opens in StandardFolders::fileDialogStart() unless the
// folder dialog is given an existing folder of its own.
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

// What a page takes from the platform, handed to it with its AppContext.
struct PageEnvironment {
    std::shared_ptr<PageTimers> timers;
    AppLifecycle *lifecycle = nullptr;
    std::shared_ptr<FolderPicker> folderPicker;

    // The Qt timers, the QGuiApplication state and QFileDialog.
    static PageEnvironment real();
};

} // namespace corvida
