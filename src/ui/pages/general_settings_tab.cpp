#include "ui/pages/general_settings_tab.h"

#include "common/async.h"
#include "state/app_services.h"
#include "ui/pages/account_devices_page.h"
#include "ui/pages/account_section.h"
#include "ui/pages/backup_restore_section.h"
#include "ui/pages/llm_logs_page.h"
#include "ui/pages/tts_logs_page.h"
#include "state/settings_controller.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/settings_widgets.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/language_selector.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_environment.h"
#include "ui/widgets/page_task.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>

namespace corvida {

namespace {

// The LLM modes with their shown names.
struct ModeItem {
    const char *value;
    const char *label;
};
const ModeItem kModes[] = {
    {"LIVE_RECORD", QT_TRANSLATE_NOOP("corvida::GeneralSettingsTab", "Live (Record)")},
    {"REPLAY", QT_TRANSLATE_NOOP("corvida::GeneralSettingsTab", "Replay")},
    {"LIVE", QT_TRANSLATE_NOOP("corvida::GeneralSettingsTab", "Live")},
};

} // namespace

GeneralSettingsTab::GeneralSettingsTab(SettingsPage &page, QWidget *parent)
    : QWidget(parent)
    , m_page(page)
    , m_rows(new SettingsRows())
    , m_autoSend(new QCheckBox())
    , m_enterToSend(new QCheckBox())
    , m_llmLogPath(settingsReadOnlyText(QStringLiteral("llm_log_path")))
    , m_ttsLogPath(settingsReadOnlyText(QStringLiteral("tts_log_path")))
    , m_mode(new QComboBox())
    , m_devicesPlace(new QWidget())
    , m_accountPlace(new QWidget())
    , m_backupPlace(new QWidget())
    , m_account(new AccountSection(*page.context()))
    , m_backup(new BackupRestoreSection(*page.context()))
    , m_versionProgress(new QProgressBar())
    , m_version(settingsReadOnlyText(QStringLiteral("app_version")))
{
    setObjectName(QStringLiteral("general_settings_tab"));
    auto *content = new QWidget();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(12);

    QLabel *heading = settingsHeading(QStringLiteral("general_heading"));
    m_captions.emplace_back(heading, QT_TR_NOOP("General"));
    m_rows->addRow(heading);

    const AppSetting *row = m_page.row();
    m_language = new LanguageSelector(row ? row->locale : std::nullopt,
                                      [this](const std::optional<QString> &code) { pickLanguage(code); });
    m_rows->addRow(m_language);

    m_deviceName = addField(QStringLiteral("device_name_field"), "Device name", false, &SettingsFormFields::deviceName);
    // Filled by the registered-devices button while signed in.
    m_devicesPlace->setObjectName(QStringLiteral("devices_place"));
    new QVBoxLayout(m_devicesPlace);
    m_devicesPlace->layout()->setContentsMargins(0, 0, 0, 0);
    m_devicesPlace->hide();
    auto *devices = new QPushButton(QStringLiteral("Manage registered devices"));
    devices->setObjectName(QStringLiteral("manage_devices_button"));
    connect(devices, &QPushButton::clicked, this,
            [this] { PageNavigator::pushFrom(this, new AccountDevicesPage(*m_page.context())); });
    auto *devicesLine = new QHBoxLayout();
    devicesLine->addWidget(devices);
    devicesLine->addStretch(1);
    static_cast<QVBoxLayout *>(m_devicesPlace->layout())->addLayout(devicesLine);
    m_rows->addRow(m_devicesPlace);
    m_timeout = addField(QStringLiteral("timeout_field"), QT_TR_NOOP("Timeout (seconds)"), true,
                         &SettingsFormFields::timeoutSeconds);
    m_maxTokens = addField(QStringLiteral("max_tokens_field"), QT_TR_NOOP("Max tokens"), true,
                           &SettingsFormFields::maxTokens);
    m_initialDelay = addField(QStringLiteral("tts_initial_delay_field"), QT_TR_NOOP("TTS initial delay (seconds)"),
                              true, &SettingsFormFields::ttsInitialDelaySeconds);
    m_textLead = addField(QStringLiteral("tts_text_lead_field"), QT_TR_NOOP("TTS text lead (seconds)"), true,
                          &SettingsFormFields::ttsTextLeadSeconds);

    m_autoSend->setObjectName(QStringLiteral("stt_auto_send_switch"));
    m_enterToSend->setObjectName(QStringLiteral("enter_to_send_switch"));
    connect(m_autoSend, &QCheckBox::toggled, this, [this](bool on) { m_page.form().fields().sttAutoSend = on; });
    connect(m_enterToSend, &QCheckBox::toggled, this, [this](bool on) { m_page.form().fields().enterToSend = on; });
    m_rows->addRow(m_autoSend);
    m_rows->addRow(m_enterToSend);

    struct Folder {
        QString name;
        const char *caption;
        QString SettingsFormFields::*value;
        QLineEdit **field;
    };
    const Folder folders[] = {
        {QStringLiteral("tts_audio_path"), QT_TR_NOOP("TTS audio save folder"), &SettingsFormFields::ttsAudioPath,
         &m_audioPath},
        {QStringLiteral("log_directory"), QT_TR_NOOP("Log directory"), &SettingsFormFields::logDirectory,
         &m_logDirectory},
    };
    for (const Folder &folder : folders) {
        // The field shares its row with its "Browse" button.
        auto *caption = addCaption(folder.caption, true);
        auto *field = new QLineEdit();
        field->setObjectName(folder.name + QStringLiteral("_field"));
        auto *browse = new QPushButton();
        browse->setObjectName(folder.name + QStringLiteral("_browse_button"));
        m_buttons.emplace_back(browse, QT_TR_NOOP("Browse"));
        auto *line = new QHBoxLayout();
        line->addWidget(field, 1);
        line->addWidget(browse);
        m_rows->addRow(caption, line);
        caption->setBuddy(field);
        connect(field, &QLineEdit::textChanged, this,
                [this, value = folder.value](const QString &text) { m_page.form().fields().*value = text; });
        connect(browse, &QPushButton::clicked, this, [this, field, value = folder.value, title = folder.caption] {
            startPageTask(this, this->browse(field, value, title), QStringLiteral("Choosing a folder"),
                          [self = QPointer<GeneralSettingsTab>(this)](const QString &text) {
                              if (self) {
                                  self->m_page.showMessage(text);
                              }
                          });
        });
        *folder.field = field;
    }

    m_rows->addRow(addCaption(QT_TR_NOOP("LLM log file"), true), m_llmLogPath);
    m_rows->addRow(addCaption(QT_TR_NOOP("TTS log file"), true), m_ttsLogPath);

    m_mode->setObjectName(QStringLiteral("llm_mode_dropdown"));
    for (const ModeItem &mode : kModes) {
        m_mode->addItem(QString(), QString::fromLatin1(mode.value));
    }
    connect(m_mode, &QComboBox::activated, this,
            [this](int index) { m_page.form().fields().llmMode = m_mode->itemData(index).toString(); });
    m_rows->addRow(addCaption(QT_TR_NOOP("LLM Mode"), true), m_mode);

    auto *save = new QPushButton();
    save->setObjectName(QStringLiteral("save_general_button"));
    m_buttons.emplace_back(save, QT_TR_NOOP("Save General Settings"));
    connect(save, &QPushButton::clicked, this, &GeneralSettingsTab::save);
    auto *logs = new QHBoxLayout();
    logs->addWidget(save);
    struct Viewer {
        const char *name;
        const char *text;
        std::function<QWidget *(AppContext &)> page;
    };
    const Viewer viewers[] = {
        {"view_llm_logs_button", QT_TR_NOOP("View LLM Logs"),
         [](AppContext &context) -> QWidget * { return new LlmLogsPage(context); }},
        {"view_tts_logs_button", QT_TR_NOOP("View TTS Logs"),
         [](AppContext &context) -> QWidget * { return new TtsLogsPage(context); }},
    };
    for (const Viewer &viewer : viewers) {
        auto *button = new QPushButton();
        button->setObjectName(QString::fromLatin1(viewer.name));
        button->setFlat(true);
        m_buttons.emplace_back(button, viewer.text);
        logs->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, page = viewer.page] {
            if (AppContext *context = m_page.context()) {
                PageNavigator::pushFrom(this, page(*context));
            }
        });
    }
    logs->addStretch(1);
    m_rows->addRow(logs);

    // Filled by the account and the backup sections.
    for (QWidget *place : {m_accountPlace, m_backupPlace}) {
        new QVBoxLayout(place);
        place->layout()->setContentsMargins(0, 0, 0, 0);
        m_rows->addRow(place);
    }
    m_accountPlace->setObjectName(QStringLiteral("account_section_place"));
    // The section shows itself while somebody is signed in.
    // Not shown here: the rows have no widget yet, and showing a parentless
    // place would open it as a window of its own and take the activation
    // from the app's window. They show with the tab.
    m_accountPlace->layout()->addWidget(m_account);
    m_backupPlace->layout()->addWidget(m_backup);
    m_backupPlace->setObjectName(QStringLiteral("backup_restore_place"));

    m_rows->addRow(settingsDivider());
    QLabel *app = settingsHeading(QStringLiteral("app_heading"));
    m_captions.emplace_back(app, QT_TR_NOOP("App"));
    m_rows->addRow(app);
    auto *versionBox = new QWidget();
    auto *versionLine = new QVBoxLayout(versionBox);
    versionLine->setContentsMargins(0, 0, 0, 0);
    m_versionProgress->setObjectName(QStringLiteral("app_version_progress"));
    m_versionProgress->setRange(0, 0);
    m_versionProgress->setTextVisible(false);
    m_versionProgress->setFixedHeight(6);
    versionLine->addWidget(m_versionProgress);
    versionLine->addWidget(m_version);
    m_version->hide();
    m_rows->addRow(addCaption(QT_TR_NOOP("App version"), true), versionBox);

    auto *quit = new QPushButton();
    quit->setObjectName(QStringLiteral("quit_teacher_password_button"));
    m_buttons.emplace_back(quit, QT_TR_NOOP("Quit (Teacher Password)"));
    connect(quit, &QPushButton::clicked, this,
            [this] {
                runDetached(AppQuitFlow::quit(&m_page, m_page.context()), QStringLiteral("Quit from the settings page"));
            });
    auto *quitLine = new QHBoxLayout();
    quitLine->addWidget(quit);
    quitLine->addStretch(1);
    m_rows->addRow(quitLine);

    column->addLayout(m_rows);
    column->addStretch(1);
    auto *scroll = settingsScrollArea(content);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
    retranslate();
}

QLabel *GeneralSettingsTab::addCaption(const char *caption, bool translated)
{
    auto *label = new QLabel();
    label->setTextFormat(Qt::PlainText);
    if (translated) {
        m_captions.emplace_back(label, caption);
    } else {
        label->setText(QString::fromUtf8(caption));
    }
    return label;
}

QLineEdit *GeneralSettingsTab::addField(const QString &objectName, const char *caption, bool translated,
                                        QString SettingsFormFields::*field)
{
    QLabel *label = addCaption(caption, translated);
    auto *edit = new QLineEdit();
    edit->setObjectName(objectName);
    label->setBuddy(edit);
    m_rows->addRow(label, edit);
    connect(edit, &QLineEdit::textChanged, this,
            [this, field](const QString &text) { m_page.form().fields().*field = text; });
    return edit;
}

void GeneralSettingsTab::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void GeneralSettingsTab::retranslate()
{
    for (const auto &[label, caption] : m_captions) {
        label->setText(tr(caption));
    }
    for (const auto &[button, text] : m_buttons) {
        button->setText(tr(text));
    }
    m_autoSend->setText(tr("Auto-send after STT"));
    m_enterToSend->setText(tr("Enter to send"));
    for (int index = 0; index < m_mode->count(); ++index) {
        m_mode->setItemText(index, tr(kModes[index].label));
    }
    showVersion();
}

void GeneralSettingsTab::showFields()
{
    const SettingsFormFields &fields = m_page.form().fields();
    setTextKeepingCursor(m_deviceName, fields.deviceName);
    setTextKeepingCursor(m_timeout, fields.timeoutSeconds);
    setTextKeepingCursor(m_maxTokens, fields.maxTokens);
    setTextKeepingCursor(m_initialDelay, fields.ttsInitialDelaySeconds);
    setTextKeepingCursor(m_textLead, fields.ttsTextLeadSeconds);
    setTextKeepingCursor(m_audioPath, fields.ttsAudioPath);
    setTextKeepingCursor(m_logDirectory, fields.logDirectory);
    m_autoSend->setChecked(fields.sttAutoSend);
    m_enterToSend->setChecked(fields.enterToSend);
    const int mode = m_mode->findData(fields.llmMode);
    m_mode->setCurrentIndex(mode);
}

void GeneralSettingsTab::showSignedIn(bool signedIn)
{
    m_devicesPlace->setVisible(signedIn);
}

void GeneralSettingsTab::refresh(const AppSetting &row)
{
    m_llmLogPath->setText(row.llmLogPath.value_or(QString()));
    m_ttsLogPath->setText(row.ttsLogPath.value_or(QString()));
    m_language->setValue(row.locale);
}

void GeneralSettingsTab::save()
{
    AppContext *context = m_page.context();
    if (!context || !context->settings || !m_page.row()) {
        return;
    }
    const QString saved = tr("Settings saved.");
    try {
        if (const std::optional<QString> problem =
                m_page.form().saveGeneral(*context->settings, *context->services()->deviceIdentity)) {
            m_page.showMessage(*problem);
            return;
        }
    } catch (...) {
        m_page.showFailure(QStringLiteral("Saving the general settings"), std::current_exception());
        return;
    }
    m_page.showMessage(saved);
}

void GeneralSettingsTab::pickLanguage(const std::optional<QString> &code)
{
    AppContext *context = m_page.context();
    if (!context || !context->settings) {
        return;
    }
    // Confirmed in the language the tab was shown in.
    const QString updated = tr("Language updated.");
    try {
        context->settings->updateLocale(code);
    } catch (...) {
        m_page.showFailure(QStringLiteral("Changing the language"), std::current_exception());
        if (const AppSetting *row = m_page.row()) {
            m_language->setValue(row->locale);
        }
        return;
    }
    m_page.showMessage(updated);
}

QCoro::Task<void> GeneralSettingsTab::browse(QLineEdit *field, QString SettingsFormFields::*value, const char *title)
{
    QPointer<GeneralSettingsTab> self(this);
    QPointer<QLineEdit> target(field);
    QCoro::Task<std::optional<QString>> picking =
        m_page.context()->folderPicker().pickFolder(this, tr(title), m_page.form().fields().*value);
    const std::optional<QString> folder = co_await std::move(picking);
    if (!self || !target || !folder) {
        co_return;
    }
    target->setText(*folder);
}

void GeneralSettingsTab::loadVersionOnce()
{
    if (m_versionRequested) {
        return;
    }
    m_versionRequested = true;
    runDetached(loadVersion(), QStringLiteral("Loading the app version"));
}

QCoro::Task<void> GeneralSettingsTab::loadVersion()
{
    QPointer<GeneralSettingsTab> self(this);
    const SettingsPage::VersionSource source = m_page.versionSource();
    VersionState state = VersionState::Loaded;
    QString text;
    try {
        QCoro::Task<AppVersionInfo> loading = source();
        text = (co_await std::move(loading)).version;
    } catch (...) {
        state = VersionState::Failed;
        text = pageErrorText(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    self->m_versionState = state;
    self->m_versionText = text;
    self->showVersion();
}

void GeneralSettingsTab::showVersion()
{
    m_versionProgress->setVisible(m_versionState == VersionState::Loading);
    m_version->setVisible(m_versionState != VersionState::Loading);
    if (m_versionState == VersionState::Failed) {
        m_version->setText(tr("Failed to load app version: %1").arg(m_versionText));
        setErrorColour(m_version, true);
    } else {
        m_version->setText(m_versionText);
        setErrorColour(m_version, false);
    }
}

} // namespace corvida
