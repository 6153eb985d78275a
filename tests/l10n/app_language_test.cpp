#include "l10n/app_language.h"
#include "l10n/app_localizations.h"

#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace corvida {
namespace {

TEST(AppLanguageTest, NormalisesEverySpellingToOneOfTheEightCodesOrNothing)
{
    const std::vector<std::pair<std::optional<QString>, QString>> cases{
        {QStringLiteral("en-GB"), QStringLiteral("en")},      {QStringLiteral("EN_us"), QStringLiteral("en")},
        {QStringLiteral("english"), QString()},               {QStringLiteral("ZH_mo"), QStringLiteral("zh-tw")},
        {QStringLiteral("zh_HK"), QStringLiteral("zh-tw")},   {QStringLiteral("zh-Hant"), QStringLiteral("zh-tw")},
        {QStringLiteral("zh-hant-hk"), QStringLiteral("zh")}, {QStringLiteral("ZH-Hans"), QStringLiteral("zh")},
        {QStringLiteral("zhx"), QString()},                   {QStringLiteral(" Ko_KR "), QStringLiteral("ko")},
        {QStringLiteral("de"), QStringLiteral("de")},         {QStringLiteral("jap"), QString()},
        {QStringLiteral("pt-BR"), QString()},                 {QStringLiteral("   "), QString()},
        {std::nullopt, QString()},
    };
    for (const auto &[value, expected] : cases) {
        EXPECT_EQ(normalizeAppLanguageCode(value), expected) << value.value_or(QStringLiteral("<none>")).toStdString();
    }
}

TEST(AppLanguageTest, ChoosesTheUiLanguageFromTheSettingElseTheSystemElseEnglish)
{
    struct Case {
        std::optional<QString> setting;
        QStringList system;
        UiLanguage expected;
    };
    const QStringList chineseSystem{QStringLiteral("zh-CN")};
    const std::vector<Case> cases{
        {QStringLiteral("zh-mo"), {}, UiLanguage::Chinese},
        {QStringLiteral("zh-tw"), {}, UiLanguage::Chinese},
        {QStringLiteral("ko"), chineseSystem, UiLanguage::English},
        {QStringLiteral("ja"), chineseSystem, UiLanguage::English},
        {QStringLiteral("pt_PT"), {QStringLiteral("it-IT"), QStringLiteral("zh-TW")}, UiLanguage::Chinese},
        {QStringLiteral("pt_PT"), {QStringLiteral("de-DE")}, UiLanguage::English},
        {std::nullopt, chineseSystem, UiLanguage::Chinese},
        {QString(), {QStringLiteral("en-GB"), QStringLiteral("zh-CN")}, UiLanguage::English},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AppLocalizations::resolve(c.setting, c.system), c.expected)
            << c.setting.value_or(QStringLiteral("<none>")).toStdString();
    }
    EXPECT_EQ(appLocaleFromSetting(QStringLiteral("zh-tw")), QLocale(QStringLiteral("zh")));
    EXPECT_EQ(appLocaleFromSetting(QStringLiteral("pt")), std::nullopt);
}

TEST(AppLanguageTest, ChineseInstallsTheAppsAndQtsOwnTextsAndEnglishRemovesThem)
{
    AppLocalizations localizations([] { return QStringList{QStringLiteral("en-US")}; });
    localizations.applySetting(QStringLiteral("zh"));
    EXPECT_TRUE(localizations.isChinese());
    EXPECT_EQ(QCoreApplication::translate("corvida::CloseButton", "Close"), QStringLiteral("关闭"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    localizations.applySetting(std::nullopt);
    EXPECT_FALSE(localizations.isChinese());
    EXPECT_EQ(QCoreApplication::translate("corvida::CloseButton", "Close"), QStringLiteral("Close"));
}

// Every text in tr() has a finished Chinese translation in the source the
// build compiles in.
TEST(AppLanguageTest, EveryTranslatableTextOfTheSourcesHasAFinishedChineseTranslation)
{
    const QString copy = QDir(test::testRoot()).filePath(QStringLiteral("check_zh_CN.ts"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(CORVIDA_SOURCE_DIR "/src/l10n/corvida_zh_CN.ts"), copy));
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);
    QProcess lupdate;
    lupdate.start(QStringLiteral(CORVIDA_LUPDATE),
                  {QStringLiteral("-no-obsolete"), QStringLiteral("-locations"), QStringLiteral("none"),
                   QStringLiteral(CORVIDA_SOURCE_DIR "/src"), QStringLiteral("-ts"), copy});
    ASSERT_TRUE(lupdate.waitForFinished(120000));
    ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAllStandardError().toStdString();
    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_FALSE(text.contains(QStringLiteral("type=\"unfinished\""))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("type=\"vanished\""))) << text.toStdString();
}

} // namespace
} // namespace corvida
