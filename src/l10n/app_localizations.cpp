/*
 * Switches the process between English and Chinese by swapping Qt translators and the default
 * locale, both of which are shared by the whole application. A new setting is first resolved to
 * one of the two languages. Only when that differs from the current one are the old translators
 * removed, the new ones installed and languageChanged sent. English needs no translator, so
 * switching to it only takes the Chinese ones out.
 */
#include "l10n/app_localizations.h"

#include "l10n/app_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace corvida {

AppLocalizations::AppLocalizations(SystemLanguages systemLanguages, QObject *parent)
    : QObject(parent)
    , m_systemLanguages(std::move(systemLanguages))
{
    if (!m_systemLanguages) {
        m_systemLanguages = [] { return QLocale::system().uiLanguages(); };
    }
}

AppLocalizations::~AppLocalizations()
{
    removeTranslators();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

UiLanguage AppLocalizations::resolve(const std::optional<QString> &setting, const QStringList &systemLanguages)
{
    // A setting that yields a locale decides alone. Without one, {"fr-FR", "zh-CN", "en-US"} skips
    // French and gives Chinese.
    if (const std::optional<QLocale> locale = appLocaleFromSetting(setting)) {
        return locale->language() == QLocale::Chinese ? UiLanguage::Chinese : UiLanguage::English;
    }
    for (const QString &name : systemLanguages) {
        const QLocale::Language language = QLocale(name).language();
        if (language == QLocale::Chinese) {
            return UiLanguage::Chinese;
        }
        if (language == QLocale::English) {
            return UiLanguage::English;
        }
    }
    return UiLanguage::English;
}

void AppLocalizations::applySetting(const std::optional<QString> &setting)
{
    const UiLanguage language = resolve(setting, m_systemLanguages());
    if (language == m_language) {
        return;
    }
    install(language);
    emit languageChanged();
}

AppLocalizations *AppLocalizations::of(const QObject *object)
{
    // The search starts with the object's own children and then climbs; a null object gives null.
    for (const QObject *at = object; at; at = at->parent()) {
        if (auto *found = at->findChild<AppLocalizations *>(QString(), Qt::FindDirectChildrenOnly)) {
            return found;
        }
    }
    return nullptr;
}

void AppLocalizations::install(UiLanguage language)
{
    removeTranslators();
    // Set before the new translators go in, so code that reacts to their installation reads the
    // new language.
    m_language = language;
    if (language == UiLanguage::English) {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        return;
    }
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    m_qtTranslator = std::make_unique<QTranslator>();
    if (m_qtTranslator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(m_qtTranslator.get());
    }
    // Qt asks the translator installed last first, so the application's texts win over Qt's for
    // the same key.
    m_appTranslator = std::make_unique<QTranslator>();
    if (m_appTranslator->load(QStringLiteral(":/i18n/corvida_zh_CN.qm"))) {
        QCoreApplication::installTranslator(m_appTranslator.get());
    } else {
        qWarning("The Chinese texts are missing from the build.");
    }
}

void AppLocalizations::removeTranslators()
{
    // Null pointers are skipped, so this can run repeatedly.
    if (m_appTranslator) {
        QCoreApplication::removeTranslator(m_appTranslator.get());
        m_appTranslator.reset();
    }
    if (m_qtTranslator) {
        QCoreApplication::removeTranslator(m_qtTranslator.get());
        m_qtTranslator.reset();
    }
}

} // namespace corvida
