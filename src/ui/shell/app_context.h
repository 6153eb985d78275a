#pragma once

// What the app widget gives every page it builds: the services, their
// database, the three app-wide controllers, the localisation, the navigator,
// what pages take from the platform (timers, lifecycle, file dialogs) and the
// application's restart. The app layer makes one per app widget and hands it
// to each page's constructor; a page that opens another passes it on.

#include "state/app_services.h"
#include "ui/widgets/page_environment.h"

#include <QObject>

#include <functional>
#include <memory>

class QWidget;

namespace corvida {

class AppLocalizations;
class AuthController;
class PageNavigator;
class SettingsController;
class StudyModeController;

class AppContext : public QObject {
    Q_OBJECT

public:
    AppContext(std::shared_ptr<AppServices> services, PageEnvironment environment, QObject *parent = nullptr);

    const std::shared_ptr<AppServices> &services() const { return m_services; }
    AppDatabase &database() const { return *m_services->database; }

    PageTimers &timers() const { return *m_environment.timers; }
    AppLifecycle &lifecycle() const { return *m_environment.lifecycle; }
    FolderPicker &folderPicker() const { return *m_environment.folderPicker; }

    StudyModeController *studyMode = nullptr;
    AuthController *auth = nullptr;
    SettingsController *settings = nullptr;
    AppLocalizations *localizations = nullptr;
    PageNavigator *navigator = nullptr;
    // Throws the whole tree of widgets and services away and starts again
    // (a restored backup); `from` is a widget of this app. None: nothing
    // restarts.
    std::function<void(QWidget *from)> restartApp;

signals:
    // Quitting or logging out is about to run its last sync: pages write
    // what they still hold back into the database now, so the sync takes it.
    // The turns under way are cancelled right after (a page's turn then
    // fails with the cancel, which is no failure to show).
    void finalSyncStarting();

private:
    std::shared_ptr<AppServices> m_services;
    PageEnvironment m_environment;
};

} // namespace corvida
