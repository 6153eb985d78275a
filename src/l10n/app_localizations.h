#pragma once

// The UI language of one app widget. Chinese installs the application's
// Chinese texts and Qt's own for its built-in controls; installing or removing
// a translator sends LanguageChange to every widget, which re-labels itself.
// Objects under the app widget find it with of(); the start-up screen, which
// lives outside the app widget, finds none and shows English.

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QTranslator;

namespace corvida {

enum class UiLanguage { English, Chinese };

class AppLocalizations : public QObject {
    Q_OBJECT

public:
    // The system's preferred UI languages, most preferred first.
    using SystemLanguages = std::function<QStringList()>;

    // Starts in English; none means QLocale::system().uiLanguages().
    explicit AppLocalizations(SystemLanguages systemLanguages = {}, QObject *parent = nullptr);
    ~AppLocalizations() override;

    // Takes the language of a settings row's language code (or none).
    void applySetting(const std::optional<QString> &setting);

    UiLanguage language() const { return m_language; }
    bool isChinese() const { return m_language == UiLanguage::Chinese; }

    // The setting's language, else the first system language that is English
    // or Chinese, else English.
    static UiLanguage resolve(const std::optional<QString> &setting, const QStringList &systemLanguages);

    // The localisation installed on `object` or the nearest of its parents
    // holding one as a direct child; none outside the app widget.
    static AppLocalizations *of(const QObject *object);

signals:
    void languageChanged();

private:
    void install(UiLanguage language);
    void removeTranslators();

    SystemLanguages m_systemLanguages;
    UiLanguage m_language = UiLanguage::English;
    std::unique_ptr<QTranslator> m_appTranslator;
    std::unique_ptr<QTranslator> m_qtTranslator;
};

} // namespace corvida
