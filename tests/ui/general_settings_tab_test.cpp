#include "ui/settings_page_fixture.h"

#include "services/device/device_identity_service.h"
#include "services/device/settings_repository.h"
#include "state/app_services.h"

#include <QCheckBox>
#include <QDir>

namespace corvida {
namespace {

using test::PageHarness;

using GeneralSettingsTab = test::SettingsPageTest;

TEST_F(GeneralSettingsTab, SaveWritesTheTypedFieldsByTheseRules)
{
    const QString audioFolder = QDir(test::testRoot()).filePath(QStringLiteral("speech"));
    const QString logFolder = QDir(test::testRoot()).filePath(QStringLiteral("log dir"));
    store([&](SettingsUpdate &values) {
        values.ttsInitialDelayMs = 7000;
        values.ttsTextLeadMs = 2000;
        values.ttsAudioPath = audioFolder;
    });
    harness.setLanguage(QStringLiteral("fr"));
    open();
    struct Case {
        QString field;
        QString typed;
        std::function<qint64(const AppSetting &)> stored;
        qint64 expected;
    };
    const auto timeout = [](const AppSetting &r) { return r.timeoutSeconds; };
    const auto delay = [](const AppSetting &r) { return r.ttsInitialDelayMs; };
    const auto lead = [](const AppSetting &r) { return r.ttsTextLeadMs; };
    const std::vector<Case> cases{
        {QStringLiteral("timeout_field"), QStringLiteral("  "), timeout, 60},
        {QStringLiteral("timeout_field"), QStringLiteral("-7"), timeout, -7},
        {QStringLiteral("max_tokens_field"), QStringLiteral("4k"), [](const AppSetting &r) { return r.maxTokens; }, 8000},
        {QStringLiteral("tts_initial_delay_field"), QStringLiteral("1.5"), delay, 7000},
        {QStringLiteral("tts_initial_delay_field"), QStringLiteral("x1"), delay, 7000},
        {QStringLiteral("tts_initial_delay_field"), QStringLiteral("-3"), delay, 0},
        {QStringLiteral("tts_initial_delay_field"), QStringLiteral("4"), delay, 4000},
        {QStringLiteral("tts_text_lead_field"), QStringLiteral("-3"), lead, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.field + QStringLiteral(" = ") + c.typed).toStdString());
        type(c.field, c.typed);
        clearSnack();
        click(QStringLiteral("save_general_button"));
        EXPECT_EQ(snack(), QStringLiteral("Settings saved."));
        EXPECT_EQ(c.stored(row()), c.expected);
    }
    // The next load repairs a zero text lead.
    EXPECT_EQ(harness.services()->settingsRepository->load().ttsTextLeadMs, 1000);

    type(QStringLiteral("tts_audio_path_field"), QStringLiteral("   "));
    type(QStringLiteral("log_directory_field"), logFolder);
    click(QStringLiteral("stt_auto_send_switch"));
    choose(QStringLiteral("llm_mode_dropdown"), QStringLiteral("REPLAY"));
    click(QStringLiteral("save_general_button"));
    EXPECT_EQ(row().ttsAudioPath, audioFolder);
    EXPECT_EQ(row().logDirectory, logFolder);
    EXPECT_EQ(row().llmLogPath, QDir(logFolder).filePath(QStringLiteral("llm_logs.jsonl")));
    EXPECT_EQ(label(QStringLiteral("llm_log_path")), *row().llmLogPath);
    EXPECT_TRUE(row().sttAutoSend);
    EXPECT_EQ(row().llmMode, QStringLiteral("REPLAY"));
    EXPECT_EQ(row().locale, QStringLiteral("fr"));
}

TEST_F(GeneralSettingsTab, WithoutAModelAnywhereNothingIsWritten)
{
    LlmProvider bare;
    bare.id = QStringLiteral("bare");
    bare.label = QStringLiteral("Bare");
    bare.baseUrl = fakeUrl();
    providers = {bare};
    store([](SettingsUpdate &values) {
        values.model = QString();
        values.providerId = QStringLiteral("bare");
    });
    DeviceIdentityService &identity = *harness.services()->deviceIdentity;
    identity.writeDeviceName(QStringLiteral("Kept desk"));
    open();
    const AppSetting before = row();
    type(QStringLiteral("device_name_field"), QStringLiteral("New desk"));
    type(QStringLiteral("timeout_field"), QStringLiteral("31"));
    click(QStringLiteral("save_general_button"));
    EXPECT_EQ(snack(), QStringLiteral("Model is required."));
    EXPECT_EQ(row(), before);
    EXPECT_EQ(identity.readDeviceNameOrDefault(), QStringLiteral("Kept desk"));
    EXPECT_FALSE(child<QLabel>(QStringLiteral("text_model_empty"))->isHidden());
}

TEST_F(GeneralSettingsTab, FoldersComeFromTheFolderDialogAndACancelChangesNothing)
{
    open();
    const QString before = text(QStringLiteral("log_directory_field"));
    harness.folderPicker().enqueue(std::nullopt);
    click(QStringLiteral("log_directory_browse_button"));
    EXPECT_EQ(text(QStringLiteral("log_directory_field")), before);

    const QString chosen = QDir(test::testRoot()).filePath(QStringLiteral("chosen"));
    harness.folderPicker().enqueue(chosen);
    click(QStringLiteral("tts_audio_path_browse_button"));
    ASSERT_TRUE(test::waitUntil([&] { return text(QStringLiteral("tts_audio_path_field")) == chosen; }));
    EXPECT_EQ(harness.folderPicker().titles(),
              (std::vector<QString>{QStringLiteral("Log directory"), QStringLiteral("TTS audio save folder")}));
    click(QStringLiteral("save_general_button"));
    EXPECT_EQ(row().ttsAudioPath, chosen);
}

} // namespace
} // namespace corvida
