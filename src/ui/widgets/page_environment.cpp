#include "ui/widgets/page_environment.h"

#include "common/async.h"
#include "common/precise_timer.h"
#include "platform/standard_folders.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

namespace corvida {

namespace {

// Dropped from the event loop, so a page may drop a timer from inside its
// own callback.
class QtPageTimer final : public PageTimer {
public:
    QtPageTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout)
        : m_timer(preciseTimer(interval, periodic, std::move(onTimeout)))
    {
    }

private:
    TimerPtr m_timer;
};

class QtPageTimers final : public PageTimers {
public:
    std::unique_ptr<PageTimer> start(std::chrono::milliseconds interval, bool periodic,
                                     std::function<void()> onTimeout) override
    {
        return std::make_unique<QtPageTimer>(interval, periodic, std::move(onTimeout));
    }
};

} // namespace

std::chrono::milliseconds PageTimers::now() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

namespace {

AppLifecycleState fromQt(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return AppLifecycleState::Active;
    case Qt::ApplicationInactive:
        return AppLifecycleState::Inactive;
    case Qt::ApplicationHidden:
        return AppLifecycleState::Hidden;
    case Qt::ApplicationSuspended:
        return AppLifecycleState::Suspended;
    }
    return AppLifecycleState::Inactive;
}

class QtAppLifecycle final : public AppLifecycle {
public:
    QtAppLifecycle()
    {
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { emit stateChanged(fromQt(state)); });
    }
    AppLifecycleState state() const override { return fromQt(QGuiApplication::applicationState()); }
};

class QtFolderPicker final : public FolderPicker {
public:
    QCoro::Task<std::optional<QString>> pickFolder(QWidget *context, QString title, QString startFolder) override
    {
        auto *dialog = new QFileDialog(parentOf(context), title, startIn(startFolder));
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
        return choose(dialog);
    }

    QCoro::Task<std::optional<QString>> pickSaveFile(QWidget *context, QString title, QString suggestedName) override
    {
        const QString folder = startIn(QString());
        auto *dialog = new QFileDialog(parentOf(context), title, folder);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->selectFile(QDir(folder).filePath(suggestedName));
        return choose(dialog);
    }

    QCoro::Task<std::optional<QString>> pickOpenFile(QWidget *context, QString title) override
    {
        auto *dialog = new QFileDialog(parentOf(context), title, startIn(QString()));
        dialog->setFileMode(QFileDialog::ExistingFile);
        return choose(dialog);
    }

private:
    static QWidget *parentOf(QWidget *context) { return context ? context->window() : nullptr; }

    // A dialog given no folder, or one that is not there, would open in the
    // process's working folder.
    static QString startIn(const QString &folder)
    {
        const QFileInfo given(folder);
        return !folder.isEmpty() && given.isAbsolute() && given.isDir() ? folder : StandardFolders::fileDialogStart();
    }

    // Opens the dialog without a nested event loop; it deletes itself.
    static QCoro::Task<std::optional<QString>> choose(QFileDialog *dialog)
    {
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        SharedResult<std::optional<QString>> result;
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                         [result](const QString &path) mutable { result.setValue(path); });
        QObject::connect(dialog, &QObject::destroyed, [result]() mutable { result.setValue(std::nullopt); });
        dialog->open();
        std::optional<QString> path = co_await result;
        co_return path;
    }
};

} // namespace

std::shared_ptr<PageTimers> qtPageTimers()
{
    return std::make_shared<QtPageTimers>();
}

AppLifecycle *qtAppLifecycle()
{
    static QPointer<QtAppLifecycle> lifecycle;
    if (!lifecycle) {
        lifecycle = new QtAppLifecycle();
        lifecycle->setParent(qGuiApp);
    }
    return lifecycle;
}

std::shared_ptr<FolderPicker> qtFolderPicker()
{
    return std::make_shared<QtFolderPicker>();
}

PageEnvironment PageEnvironment::real()
{
    return {.timers = qtPageTimers(), .lifecycle = qtAppLifecycle(), .folderPicker = qtFolderPicker()};
}

} // namespace corvida
