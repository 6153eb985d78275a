/*
 * Lets the user choose a provider, key, models and thinking effort, test the key, and keep sets of
 * these as saved configs. The page's form holds the values: handlers write a choice into it and
 * ask the page to refresh, while refresh() copies the form's state into the widgets. The key field
 * stands apart and is rewritten only by showKey(), which must follow each change of the key made
 * outside the field. The saved configs are a separate list of entries, rebuilt whole by
 * showSavedConfigs(). Texts that can be translated are set in retranslate(), or when an entry is
 * built.
 */
#include "ui/pages/api_settings_tab.h"

#include "common/reasoning_effort.h"
#include "db/app_database.h"
#include "llm/model_list_service.h"
#include "state/app_services.h"
#include "state/settings_controller.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/settings_widgets.h"
#include "ui/shell/app_context.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_task.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

namespace {

// Only this many leading characters of a key hash are shown; a shorter hash appears whole.
constexpr int kShownHashLength = 8;

// Makes an absent model and a blank one look the same, so configSubtitle has a single test for
// leaving the line out.
QString audioModelText(const std::optional<QString> &model)
{
    return model.value_or(QString()).trimmed();
}

// Replaces a combo box's items only when they differ, so an open list or the
// keyboard focus survives a refresh that changes nothing.
void setItems(QComboBox *combo, const QList<std::pair<QString, QString>> &items, const QString &shown)
{
    // Both the text and the stored value are compared, position by position, so a changed order or
    // a renamed label also counts as a difference. The loop stops at the first mismatch.
    bool same = combo->count() == items.size();
    for (int index = 0; same && index < combo->count(); ++index) {
        same = combo->itemText(index) == items[index].first && combo->itemData(index).toString() == items[index].second;
    }
    // Clearing, filling and selecting would otherwise emit index changes that look like choices.
    // The blocker lasts to the end of the function and so covers the selection below too.
    const QSignalBlocker blocker(combo);
    if (!same) {
        combo->clear();
        for (const auto &[text, value] : items) {
            combo->addItem(text, value);
        }
    }
    // Done even when the items are unchanged, since the shown value may have moved. A value that
    // is not among the items gives index -1, which leaves the box without a selection.
    combo->setCurrentIndex(combo->findData(shown));
}

} // namespace

// The spinner is created as a child of the test button, so m_testButton has to be declared before
// m_testSpinner in the class: members are initialised in that order, not in the order written
// here. The picker texts are only marked for translation at this point and are translated later by
// retranslate().
ApiSettingsTab::ApiSettingsTab(SettingsPage &page, QWidget *parent)
    : QWidget(parent)
    , m_page(page)
    , m_column(new QVBoxLayout())
    , m_provider(new QComboBox())
    , m_baseUrl(settingsReadOnlyText(QStringLiteral("base_url")))
    , m_key(new QLineEdit())
    , m_testButton(new QPushButton())
    , m_testSpinner(new QProgressBar(m_testButton))
    , m_clearButton(new QPushButton())
    , m_testError(settingsReadOnlyText(QStringLiteral("api_key_test_error")))
    , m_pickers{Picker{SettingsModelKind::text, QT_TR_NOOP("Text model"),
                       QT_TR_NOOP("Press \"Test API key\" to load models.")},
                Picker{SettingsModelKind::tts, QT_TR_NOOP("TTS model"), QT_TR_NOOP("No TTS models available.")},
                Picker{SettingsModelKind::stt, QT_TR_NOOP("STT model"), QT_TR_NOOP("No STT models available.")}}
    , m_effortLabel(new QLabel(QStringLiteral("Thinking effort")))
    , m_effort(new QComboBox())
    , m_saveButton(new QPushButton())
    , m_noConfigs(new QLabel())
    , m_configRows(new QVBoxLayout())
{
    setObjectName(QStringLiteral("api_settings_tab"));
    auto *content = new QWidget();
    content->setLayout(m_column);
    m_column->setContentsMargins(24, 16, 24, 24);
    m_column->setSpacing(12);
    auto *rows = new QFormLayout();
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    rows->setVerticalSpacing(10);
    rows->setHorizontalSpacing(16);
    // Creates an empty label and registers it with its untranslated text; retranslate() fills it
    // in. The pointer is stored, not the characters, so callers must pass string literals. Labels
    // made without this helper or m_captions, such as "Base URL", keep one text in every language.
    const auto caption = [this](const char *text) {
        auto *label = new QLabel();
        label->setTextFormat(Qt::PlainText);
        m_captions.emplace_back(label, text);
        return label;
    };

    QLabel *heading = settingsHeading(QStringLiteral("apis_heading"));
    m_captions.emplace_back(heading, QT_TR_NOOP("APIs"));
    rows->addRow(heading);

    m_provider->setObjectName(QStringLiteral("provider_dropdown"));
    // The activated signal comes only from a choice by the user, not from setCurrentIndex, so the
    // refresh that follows cannot set this handler off again.
    connect(m_provider, &QComboBox::activated, this, [this](int index) {
        m_page.form().changeProvider(m_provider->itemData(index).toString());
        m_page.refresh();
    });
    rows->addRow(caption(QT_TR_NOOP("Provider")), m_provider);
    rows->addRow(new QLabel(QStringLiteral("Base URL")), m_baseUrl);

    m_key->setObjectName(QStringLiteral("api_key_field"));
    m_key->setEchoMode(QLineEdit::Password);
    m_key->setStyleSheet(QStringLiteral("lineedit-password-character: 8226"));
    // Each keystroke goes straight into the form, without a page refresh, so the form's key is
    // current whenever a test or a save starts.
    connect(m_key, &QLineEdit::textChanged, this, [this](const QString &text) { m_page.form().fields().apiKey = text; });
    rows->addRow(new QLabel(QStringLiteral("API Key")), m_key);

    m_testButton->setObjectName(QStringLiteral("test_api_key_button"));
    // The button's text is emptied while a test runs; the minimum width keeps room for the spinner
    // then.
    m_testButton->setMinimumWidth(140);
    auto *spinnerRow = new QHBoxLayout(m_testButton);
    spinnerRow->setContentsMargins(14, 0, 14, 0);
    // Equal minimum and maximum turn the bar into a busy indicator, as a test has no measurable
    // progress.
    m_testSpinner->setRange(0, 0);
    m_testSpinner->setTextVisible(false);
    m_testSpinner->setFixedSize(36, 6);
    m_testSpinner->hide();
    spinnerRow->addStretch(1);
    spinnerRow->addWidget(m_testSpinner, 0, Qt::AlignVCenter);
    spinnerRow->addStretch(1);
    connect(m_testButton, &QPushButton::clicked, this, [this] {
        // The message callback holds a guarded pointer because the task may report after the tab
        // has been destroyed.
        startPageTask(this, testKey(), QStringLiteral("Testing the API key"),
                      [self = QPointer<ApiSettingsTab>(this)](const QString &text) {
                          if (self) {
                              self->m_page.showMessage(text);
                          }
                      });
    });
    m_clearButton->setObjectName(QStringLiteral("clear_key_button"));
    m_clearButton->setFlat(true);
    connect(m_clearButton, &QPushButton::clicked, this, &ApiSettingsTab::clearKey);
    auto *keyButtons = new QHBoxLayout();
    keyButtons->addWidget(m_testButton);
    keyButtons->addWidget(m_clearButton);
    keyButtons->addStretch(1);
    rows->addRow(QString(), keyButtons);
    setErrorColour(m_testError, true);
    m_testError->hide();
    rows->addRow(QString(), m_testError);

    // Matched to m_pickers by index, so the order has to stay text, TTS, STT in both places.
    const QString pickerNames[] = {QStringLiteral("text_model"), QStringLiteral("tts_model"),
                                   QStringLiteral("stt_model")};
    for (std::size_t index = 0; index < m_pickers.size(); ++index) {
        Picker &picker = m_pickers[index];
        buildPicker(picker, pickerNames[index]);
        auto *box = new QWidget();
        auto *stack = new QVBoxLayout(box);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->addWidget(picker.combo);
        stack->addWidget(picker.empty);
        rows->addRow(picker.label, box);
        // The effort row is added inside the loop so that it lands directly below the text model
        // and above the two audio models.
        if (picker.kind == SettingsModelKind::text) {
            m_effort->setObjectName(QStringLiteral("thinking_effort_dropdown"));
            connect(m_effort, &QComboBox::activated, this, [this](int index) {
                m_page.form().chooseReasoningEffort(m_effort->itemData(index).toString());
                m_page.refresh();
            });
            rows->addRow(m_effortLabel, m_effort);
        }
    }

    m_saveButton->setObjectName(QStringLiteral("save_api_config_button"));
    connect(m_saveButton, &QPushButton::clicked, this, &ApiSettingsTab::saveConfig);
    auto *saveRow = new QHBoxLayout();
    saveRow->addWidget(m_saveButton);
    saveRow->addStretch(1);
    rows->addRow(saveRow);
    m_column->addLayout(rows);

    m_column->addWidget(settingsDivider());
    QLabel *savedHeading = settingsHeading(QStringLiteral("saved_configs_heading"));
    m_captions.emplace_back(savedHeading, QT_TR_NOOP("Saved API Configs"));
    m_column->addWidget(savedHeading);
    m_noConfigs->setObjectName(QStringLiteral("no_saved_configs"));
    m_noConfigs->setTextFormat(Qt::PlainText);
    m_column->addWidget(m_noConfigs);
    m_configRows->setSpacing(8);
    m_column->addLayout(m_configRows);
    m_column->addStretch(1);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(settingsScrollArea(content));
    // Has to come last, when every caption is registered. It also asks the page for its settings
    // row, so the page must be able to answer row() while it is still building this tab.
    retranslate();
}

// Creates the label, the combo box and the notice that takes the combo box's place when there are
// no models. The caller puts both into one box and showPicker() shows exactly one of them.
void ApiSettingsTab::buildPicker(Picker &picker, const QString &name)
{
    picker.label = new QLabel();
    picker.label->setTextFormat(Qt::PlainText);
    m_captions.emplace_back(picker.label, picker.caption);
    picker.combo = new QComboBox();
    picker.combo->setObjectName(name + QStringLiteral("_picker"));
    picker.empty = new QLabel();
    picker.empty->setObjectName(name + QStringLiteral("_empty"));
    picker.empty->setTextFormat(Qt::PlainText);
    picker.empty->setFrameShape(QFrame::StyledPanel);
    picker.empty->setContentsMargins(8, 4, 8, 4);
    picker.empty->hide();
    const SettingsModelKind kind = picker.kind;
    QComboBox *combo = picker.combo;
    connect(combo, &QComboBox::activated, this, [this, kind, combo](int index) {
        m_page.form().chooseModel(kind, combo->itemData(index).toString());
        m_page.refresh();
    });
}

void ApiSettingsTab::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

// Besides the fixed texts, this redraws what was composed from translated pieces: the test button
// and error in refresh(), and the saved entries, whose texts are set only when they are built.
// Without a settings row neither can run, so the test button is given its idle text directly.
void ApiSettingsTab::retranslate()
{
    for (const auto &[label, text] : m_captions) {
        label->setText(tr(text));
    }
    m_clearButton->setText(tr("Clear Key"));
    m_saveButton->setText(tr("Save API Config"));
    m_noConfigs->setText(tr("No saved configs yet."));
    for (Picker &picker : m_pickers) {
        picker.empty->setText(tr(picker.emptyText));
    }
    if (const AppSetting *row = m_page.row()) {
        refresh(*row);
        showSavedConfigs();
    } else {
        m_testButton->setText(tr("Test API key"));
    }
}

// Needed after clearing a key or loading a config, because refresh() leaves the key field alone.
void ApiSettingsTab::showKey()
{
    setTextKeepingCursor(m_key, m_page.form().fields().apiKey);
}

// Brings the widgets into line with the form and the given row; it changes no choice itself. Combo
// boxes go through setItems, so a refresh without changes does not disturb an open list.
void ApiSettingsTab::refresh(const AppSetting &row)
{
    SettingsForm &form = m_page.form();
    const LlmProvider current = form.currentProvider(row);
    QList<std::pair<QString, QString>> providers;
    for (const LlmProvider &provider : form.providers()) {
        providers.append({provider.label, provider.id});
    }
    setItems(m_provider, providers, current.id);
    m_baseUrl->setText(current.baseUrl);

    // While a test runs the button is disabled, blank and covered by the spinner, so a second test
    // cannot be started by clicking. The next refresh after the test ends restores it, which is
    // why testKey() refreshes on both sides of the request.
    const bool testing = form.isTestRunning();
    m_testButton->setEnabled(!testing);
    m_testButton->setText(testing ? QString() : tr("Test API key"));
    m_testSpinner->setVisible(testing);
    const std::optional<QString> &error = form.testError();
    m_testError->setVisible(error.has_value());
    m_testError->setText(error ? tr("API key test failed: %1").arg(*error) : QString());

    for (Picker &picker : m_pickers) {
        showPicker(picker, row);
    }
    const SettingsEffortPicker effort = form.effortPicker(row);
    QList<std::pair<QString, QString>> efforts;
    for (const QString &option : effort.options) {
        efforts.append({option, option});
    }
    setItems(m_effort, efforts, effort.shown);
}

// Asks the form what to offer for this kind of model, given the row and the saved configs, and
// passes on to the page any report that comes with the answer. Options a and b with offersNone set
// give three items: None, a, b. None carries an empty value, which is what chooseModel receives
// when it is picked.
void ApiSettingsTab::showPicker(Picker &picker, const AppSetting &row)
{
    const SettingsModelPicker shown = m_page.form().modelPicker(picker.kind, row, m_page.savedConfigs());
    if (shown.report) {
        m_page.reportCoercion(picker.kind, *shown.report);
    }
    const bool empty = shown.options.isEmpty();
    picker.empty->setVisible(empty);
    picker.combo->setVisible(!empty);
    QList<std::pair<QString, QString>> items;
    if (shown.offersNone) {
        items.append({QStringLiteral("None"), QString()});
    }
    for (const QString &option : shown.options) {
        items.append({option, option});
    }
    // With no options the list is emptied even if None is offered, since the notice is shown and
    // the combo box is hidden.
    setItems(picker.combo, empty ? QList<std::pair<QString, QString>>{} : items, shown.shown);
}

// Runs in three steps: the form prepares the test, the models are fetched, and the form takes in
// the result. Preparation can end it early, either with a problem to show or silently when there
// is nothing to request. The settings row is used only before the await, so no pointer to it is
// held while the request is under way.
QCoro::Task<void> ApiSettingsTab::testKey()
{
    QPointer<ApiSettingsTab> self(this);
    const AppSetting *row = m_page.row();
    if (!row) {
        co_return;
    }
    SettingsForm &form = m_page.form();
    const KeyTestStart start = form.startKeyTest(*row);
    if (start.problem) {
        m_page.showMessage(*start.problem);
        co_return;
    }
    if (!start.request) {
        co_return;
    }
    // Refreshed before waiting so that the running state becomes visible at once.
    m_page.refresh();
    QCoro::Task<ModelListResult> listing = ModelListService::fetchModels(*start.request);
    const ModelListResult result = co_await std::move(listing);
    // The tab may have been destroyed during the request; form and m_page are reached through it
    // and must not be used before this check.
    if (!self) {
        co_return;
    }
    // The ticket from startKeyTest goes back with the result, so the form can tell which test the
    // result belongs to.
    form.finishKeyTest(start.ticket, result);
    m_page.refresh();
}

// The field is emptied and success announced only after the form has cleared the key without an
// exception. On failure the field keeps its text and the message explains why.
void ApiSettingsTab::clearKey()
{
    AppContext *context = m_page.context();
    const AppSetting *row = m_page.row();
    if (!context || !row) {
        return;
    }
    try {
        m_page.form().clearApiKey(*context->services()->secureStorage, *row);
    } catch (...) {
        m_page.showFailure(QStringLiteral("Clearing the API key"), std::current_exception());
        return;
    }
    showKey();
    m_page.showMessage(tr("API key cleared."));
}

void ApiSettingsTab::saveConfig()
{
    AppContext *context = m_page.context();
    if (!context || !context->settings || !m_page.row()) {
        return;
    }
    const QString saved = tr("Config saved.");
    try {
        // There are three outcomes: a returned text is a problem the user can correct, an
        // exception is a failure of the save, and no value means that the config was saved.
        if (const std::optional<QString> problem = m_page.form().saveApiConfig(
                *context->settings, *context->services()->secureStorage, context->database())) {
            m_page.showMessage(*problem);
            return;
        }
    } catch (...) {
        m_page.showFailure(QStringLiteral("Saving the API config"), std::current_exception());
        return;
    }
    m_page.showMessage(saved);
}

// An exception is kept instead of being reported at once, because the key field and the widgets
// have to be brought into line with the form whatever the outcome. Messages come last, and a key
// that was merely not found is reported only when reading did not fail.
void ApiSettingsTab::loadConfig(const ApiConfig &config)
{
    AppContext *context = m_page.context();
    if (!context) {
        return;
    }
    bool found = false;
    std::exception_ptr failure;
    try {
        found = m_page.form().loadConfig(config, *context->services()->secureStorage);
    } catch (...) {
        failure = std::current_exception();
    }
    showKey();
    m_page.refresh();
    if (failure) {
        // The store could not be read: that is the news, not a missing key.
        m_page.showFailure(QStringLiteral("Loading the API config"), failure);
    } else if (!found) {
        m_page.showMessage(tr("API key not found for this config."));
    }
}

// Removes the database record only. The entry on screen stays until showSavedConfigs() next runs.
void ApiSettingsTab::deleteConfig(qint64 id)
{
    AppContext *context = m_page.context();
    if (!context) {
        return;
    }
    try {
        context->database().deleteApiConfigById(id);
    } catch (...) {
        m_page.showFailure(QStringLiteral("Deleting the API config"), std::current_exception());
        return;
    }
    m_page.showMessage(tr("Config deleted."));
}

// A config is matched to a provider by its base URL alone; with no match, the URL itself serves as
// the title.
QString ApiSettingsTab::configTitle(const ApiConfig &config) const
{
    const std::optional<LlmProvider> provider = LlmProviders::findByBaseUrl(m_page.form().providers(), config.baseUrl);
    return provider ? provider->label : config.baseUrl;
}

// Gives four lines, plus one for each audio model that is set, so at most six. A hash of
// 0123456789ab is shown as 01234567.
QString ApiSettingsTab::configSubtitle(const ApiConfig &config) const
{
    QStringList lines{
        QStringLiteral("Base URL: ") + config.baseUrl,
        tr("Key hash: %1").arg(config.apiKeyHash.left(kShownHashLength)),
        tr("Text model") + QStringLiteral(": ") + config.model,
        QStringLiteral("Thinking effort: ") + ReasoningEffort::normalize(config.reasoningEffort),
    };
    if (const QString tts = audioModelText(config.ttsModel); !tts.isEmpty()) {
        lines << tr("TTS model") + QStringLiteral(": ") + tts;
    }
    if (const QString stt = audioModelText(config.sttModel); !stt.isEmpty()) {
        lines << tr("STT model") + QStringLiteral(": ") + stt;
    }
    return lines.join(QLatin1Char('\n'));
}

void ApiSettingsTab::showSavedConfigs()
{
    // A Load or Delete button may be the one whose click runs this.
    for (QWidget *entry : m_configEntries) {
        // Deletion waits for the event loop, so the old entry is hidden and taken out of the
        // layout now; otherwise it could still be seen beside its replacement.
        entry->hide();
        m_configRows->removeWidget(entry);
        entry->deleteLater();
    }
    // Forgets the entries already queued for deletion, so the next rebuild does not touch widgets
    // that are gone by then.
    m_configEntries.clear();
    const std::vector<ApiConfig> &configs = m_page.savedConfigs();
    m_noConfigs->setVisible(configs.empty());
    for (const ApiConfig &config : configs) {
        auto *entry = new QFrame();
        entry->setObjectName(QStringLiteral("saved_config_%1").arg(config.id));
        entry->setFrameShape(QFrame::StyledPanel);
        auto *line = new QHBoxLayout(entry);
        line->setContentsMargins(12, 8, 8, 8);
        auto *texts = new QVBoxLayout();
        QLabel *title = settingsReadOnlyText(QStringLiteral("saved_config_title"));
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        title->setText(configTitle(config));
        QLabel *subtitle = settingsReadOnlyText(QStringLiteral("saved_config_subtitle"));
        subtitle->setText(configSubtitle(config));
        texts->addWidget(title);
        texts->addWidget(subtitle);
        line->addLayout(texts, 1);
        auto *load = new QPushButton(tr("Load"));
        load->setObjectName(QStringLiteral("saved_config_load_button"));
        load->setFlat(true);
        auto *remove = new QToolButton();
        remove->setObjectName(QStringLiteral("saved_config_delete_button"));
        remove->setIcon(appIcon(AppIcon::Delete, themeColors().onSurfaceVariant));
        remove->setAutoRaise(true);
        remove->setToolTip(tr("Delete"));
        remove->setAccessibleName(tr("Delete"));
        line->addWidget(load, 0, Qt::AlignVCenter);
        line->addWidget(remove, 0, Qt::AlignVCenter);
        // The config is copied into the handler because the page's list can change while the
        // button exists. loadConfig receives a reference to that copy, which lives as long as the
        // button's connection; as entries are deleted later and not at once, it survives a rebuild
        // made during the click.
        connect(load, &QPushButton::clicked, this, [this, config] { loadConfig(config); });
        connect(remove, &QToolButton::clicked, this, [this, id = config.id] { deleteConfig(id); });
        m_configRows->addWidget(entry);
        m_configEntries.push_back(entry);
    }
}

} // namespace corvida
