#pragma once

// What every page reads from the app widget: the services, their database,
// the three app-wide controllers, the localisation and the navigator. It is a
// child object of the app widget; pages find it from any widget below it
// (dialogs included) with of(), which gives none on the start-up screen.

#include "state/app_services.h"

#include <QObject>

#include <memory>

namespace corvida {

class AppLocalizations;
class AuthController;
class PageNavigator;
class SettingsController;
class StudyModeController;

class AppContext : public QObject {
    Q_OBJECT

public:
    AppContext(std::shared_ptr<AppServices> services, QObject *parent = nullptr);

    const std::shared_ptr<AppServices> &services() const { return m_services; }
    AppDatabase &database() const { return *m_services->database; }

    StudyModeController *studyMode = nullptr;
    AuthController *auth = nullptr;
    SettingsController *settings = nullptr;
    AppLocalizations *localizations = nullptr;
    PageNavigator *navigator = nullptr;

    static AppContext *of(const QObject *object);

private:
    std::shared_ptr<AppServices> m_services;
};

} // namespace corvida
