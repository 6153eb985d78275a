/*
 * Reads and writes prompt settings through a shared PromptSettingsService and shows them in three
 * cards built with the same small helpers. The two editable cards store a new scope or key before
 * loading it, and a save reads the widgets, calls the service and then updates the status line.
 * Their service calls go through runPromptSettingsAction, whose false result ends the caller
 * before it changes its own state. The preview card is read-only, resolves itself once during
 * construction and reports a failure in its heading. The profile and preview cards rebuild their
 * texts on a language change.
 */
#include "ui/pages/student_prompt_sections.h"

#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvida {

// Runs the work synchronously, so callers may capture their locals by reference and read the
// results as soon as this returns true. After false those locals were possibly never assigned,
// which is why the callers return at once.
bool runPromptSettingsAction(QWidget *from, const QString &what, const std::function<void()> &work)
{
    try {
        work();
        return true;
    } catch (...) {
        // std::current_exception() yields the exception only while it is being handled, so the
        // text has to be taken inside this catch block.
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << what << "failed:" << text;
        SnackBar::show(from, text);
        return false;
    }
}

namespace {

QFrame *prepareCard(QFrame *card, const QString &objectName)
{
    card->setObjectName(objectName);
    card->setFrameShape(QFrame::StyledPanel);
    return card;
}

QVBoxLayout *cardColumn(QFrame *card)
{
    // Constructing the layout with the card as its parent installs it as the card's layout. A
    // widget can hold only one, so this is called once per card.
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);
    return column;
}

QLabel *plainText(const QString &objectName, bool selectable = false)
{
    // The label starts without a parent and without text. Adding it to a card's layout gives it
    // its parent, and the caller or a retranslate() fills in the text.
    QLabel *label = dialogTextLabel(QString(), nullptr, selectable);
    label->setObjectName(objectName);
    return label;
}

QLabel *heading(const QString &objectName)
{
    QLabel *label = plainText(objectName);
    QFont font = label->font();
    font.setBold(true);
    // Scales the label's own font instead of setting a fixed size, so the heading follows the
    // application font: 10 pt becomes 11.5 pt.
    font.setPointSizeF(font.pointSizeF() * 1.15);
    label->setFont(font);
    return label;
}

QString timeText(const QString &prefix, const QDateTime &time)
{
    return prefix + promptsettings::formatTime(time);
}

// Wraps the text so that an empty field is still a present value holding an empty string, not a
// missing one.
std::optional<QString> typed(const QString &text)
{
    return text;
}

} // namespace

// --- Profile ---

StudentPromptProfileSection::StudentPromptProfileSection(std::shared_ptr<PromptSettingsService> service,
                                                         QWidget *parent)
    : QFrame(parent)
    , m_service(std::move(service))
    , m_heading(heading(QStringLiteral("student_prompts_heading")))
    , m_description(plainText(QStringLiteral("student_prompts_description")))
    , m_supportNotes(new QPlainTextEdit())
    , m_save(new QPushButton())
    , m_clear(new QPushButton())
    , m_status(plainText(QStringLiteral("student_prompts_status")))
{
    prepareCard(this, QStringLiteral("student_prompt_profile_section"));
    QVBoxLayout *column = cardColumn(this);
    column->addWidget(m_heading);
    column->addWidget(m_description);
    auto *grid = new QGridLayout();
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    // The position in this array is the field's index throughout the class: m_labels, the label
    // texts in retranslate(), the values in load() and the lines read by fields() follow the same
    // order. Index 7, the notes, has no entry in m_lines, which holds seven.
    static const char *const kNames[] = {"grade_level",    "reading_level",  "preferred_language", "interests",
                                         "preferred_tone", "preferred_pace", "preferred_format",   "support_notes"};
    for (int i = 0; i < 8; ++i) {
        m_labels[i] = plainText(QStringLiteral("profile_label_") + QLatin1String(kNames[i]));
        QWidget *field = nullptr;
        if (i < 7) {
            m_lines[i] = new QLineEdit();
            field = m_lines[i];
        } else {
            // Keeps the notes between two and four text lines high. With a line spacing of 16 and
            // a frame width of 1, the extra is 2 * 1 + 8 = 10, so the height ranges from 42 to 74
            // pixels.
            const int line = QFontMetrics(m_supportNotes->font()).lineSpacing();
            const int frame = 2 * m_supportNotes->frameWidth() + 8;
            m_supportNotes->setMinimumHeight(2 * line + frame);
            m_supportNotes->setMaximumHeight(4 * line + frame);
            field = m_supportNotes;
        }
        field->setObjectName(QStringLiteral("profile_") + QLatin1String(kNames[i]));
        // Two columns of label and one-line field; the notes below across both.
        const int row = i / 2;
        // Each pair takes two grid columns, the label first. Index 5 gives row 2 and column 2, so
        // its field lands in column 3; index 6 starts row 3 at column 0.
        const int col = (i % 2) * 2;
        const Qt::Alignment labelAlignment = Qt::AlignRight | (i < 7 ? Qt::AlignVCenter : Qt::AlignTop);
        if (i < 7) {
            grid->addWidget(m_labels[i], row, col, labelAlignment);
            grid->addWidget(field, row, col + 1);
        } else {
            // For index 7 the row is 7 / 2 = 3, which already holds index 6 on its left, so the
            // notes move down to row 4. Their field spans columns 1 to 3.
            grid->addWidget(m_labels[i], row + 1, 0, labelAlignment);
            grid->addWidget(field, row + 1, 1, 1, 3);
        }
    }
    // Only the field columns stretch, and equally, so the label columns stay as wide as their
    // texts need.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    // The grid has no parent until now; joining the card's layout makes the widgets in it children
    // of the card.
    column->addLayout(grid);
    auto *row = new QHBoxLayout();
    m_save->setObjectName(QStringLiteral("student_prompts_save"));
    m_clear->setObjectName(QStringLiteral("student_prompts_clear"));
    row->addWidget(m_save);
    row->addWidget(m_clear);
    row->addSpacing(8);
    row->addWidget(m_status, 1);
    column->addLayout(row);
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    connect(m_clear, &QPushButton::clicked, this, [this] { clear(); });
    // The labels and buttons have no text before this call. It also writes the first status, which
    // reads as not saved because m_lastSaved is still empty.
    retranslate();
}

void StudentPromptProfileSection::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QFrame::changeEvent(event);
}

void StudentPromptProfileSection::retranslate()
{
    m_heading->setText(tr("Student Prompts"));
    m_description->setText(tr("Structured profile and preferences used to personalize prompts for this scope."));
    // Must keep the order of kNames in the constructor, since the labels are matched by index
    // alone.
    const QString labels[] = {tr("Grade level"),     tr("Reading level"),  tr("Preferred language"),
                              tr("Interests"),       tr("Preferred tone"), tr("Preferred pace"),
                              tr("Preferred format"), tr("Support notes")};
    for (int i = 0; i < 8; ++i) {
        m_labels[i]->setText(labels[i]);
    }
    m_save->setText(tr("Save"));
    m_clear->setText(tr("Clear"));
    // The status line contains a translated prefix, so it is rebuilt from m_lastSaved. The text
    // typed into the fields is left alone.
    showStatus();
}

void StudentPromptProfileSection::setScope(qint64 teacherId, const PromptScope &scope)
{
    // Returning early for an unchanged scope also keeps unsaved typing, which a reload would
    // overwrite.
    if (m_scope && m_scope->first == teacherId && m_scope->second == scope) {
        return;
    }
    // load() dereferences m_scope, so it has to be set first.
    m_scope = std::make_pair(teacherId, scope);
    load();
}

void StudentPromptProfileSection::load()
{
    std::optional<StudentPromptProfile> profile;
    if (!runPromptSettingsAction(this, QStringLiteral("Loading the student prompts"),
                                [&] { profile = m_service->loadProfile(m_scope->first, m_scope->second); })) {
        return;
    }
    const StudentPromptProfile empty{};
    // A scope without a stored profile is shown through an empty row, so the fields of the
    // previous scope are blanked. The reference binds to one of two locals that both live to the
    // end of the function.
    const StudentPromptProfile &row = profile ? *profile : empty;
    const std::optional<QString> values[] = {row.gradeLevel,    row.readingLevel,  row.preferredLanguage,
                                             row.interests,     row.preferredTone, row.preferredPace,
                                             row.preferredFormat};
    for (int i = 0; i < 7; ++i) {
        m_lines[i]->setText(values[i].value_or(QString()));
    }
    m_supportNotes->setPlainText(row.supportNotes.value_or(QString()));
    // Decided by whether a profile exists, not by its contents: without one the status returns to
    // "Not saved yet."
    m_lastSaved = profile ? std::optional(PromptSettingsService::lastSaved(*profile)) : std::nullopt;
    showStatus();
}

StudentPromptProfileFields StudentPromptProfileSection::fields() const
{
    // As typed: the database trims each and stores a blank one as none.
    return {.gradeLevel = typed(m_lines[0]->text()),
            .readingLevel = typed(m_lines[1]->text()),
            .preferredLanguage = typed(m_lines[2]->text()),
            .interests = typed(m_lines[3]->text()),
            .preferredTone = typed(m_lines[4]->text()),
            .preferredPace = typed(m_lines[5]->text()),
            .preferredFormat = typed(m_lines[6]->text()),
            .supportNotes = typed(m_supportNotes->toPlainText())};
}

// Sends all eight fields together. An empty result from the service means that no profile remains
// stored, which selects the "cleared" message and resets the status. The fields are not reloaded,
// so they keep the text as typed.
void StudentPromptProfileSection::save()
{
    if (!m_scope) {
        return;
    }
    const StudentPromptProfileFields values = fields();
    std::optional<QDateTime> saved;
    if (!runPromptSettingsAction(this, QStringLiteral("Saving the student prompts"),
                                [&] { saved = m_service->saveProfile(m_scope->first, m_scope->second, values); })) {
        return;
    }
    m_lastSaved = saved;
    showStatus();
    SnackBar::show(this, saved ? tr("Student prompts saved.") : tr("Student prompts cleared."));
    // Emitted last, so a connected slot already finds the new status here. Loading a scope does
    // not emit it.
    emit changed();
}

// Takes the same path as a save with blank fields, including its message and signal. Without a
// scope the fields are still emptied, but save() returns before it reaches the service.
void StudentPromptProfileSection::clear()
{
    for (QLineEdit *line : m_lines) {
        line->clear();
    }
    m_supportNotes->clear();
    save();
}

void StudentPromptProfileSection::showStatus()
{
    m_status->setText(m_lastSaved ? timeText(tr("Last saved: "), *m_lastSaved) : tr("Not saved yet."));
}

QString StudentPromptProfileSection::statusText() const
{
    return m_status->text();
}

// --- Pass rule ---

StudentPassRuleSection::StudentPassRuleSection(std::shared_ptr<PromptSettingsService> service, QWidget *parent)
    : QFrame(parent), m_service(std::move(service)), m_status(plainText(QStringLiteral("pass_rule_status")))
{
    prepareCard(this, QStringLiteral("student_pass_rule_section"));
    QVBoxLayout *column = cardColumn(this);
    QLabel *title = heading(QStringLiteral("pass_rule_heading"));
    // The texts of this card are set once here without tr(), and the class has no language change
    // handler.
    title->setText(QStringLiteral("KP Pass Rule"));
    column->addWidget(title);
    QLabel *rule = plainText(QStringLiteral("pass_rule_description"));
    rule->setText(QStringLiteral("Score = easy_correct * easy weight + medium_correct * medium weight + hard_correct * "
                                 "hard weight. The KP passes when score >= threshold."));
    column->addWidget(rule);
    auto *grid = new QHBoxLayout();
    grid->setSpacing(12);
    static const char *const kNames[] = {"easy_weight", "medium_weight", "hard_weight", "pass_threshold"};
    static const char *const kLabels[] = {"Easy weight", "Medium weight", "Hard weight", "Pass threshold"};
    // The index order of easy, medium, hard and threshold is shared with load() and save(), which
    // address m_fields by position.
    for (int i = 0; i < 4; ++i) {
        auto *cell = new QVBoxLayout();
        cell->setSpacing(4);
        QLabel *label = plainText(QStringLiteral("pass_rule_label_") + QLatin1String(kNames[i]));
        label->setText(QString::fromLatin1(kLabels[i]));
        m_fields[i] = new QLineEdit();
        m_fields[i]->setObjectName(QStringLiteral("pass_rule_") + QLatin1String(kNames[i]));
        // This only advises input methods such as on-screen keyboards and rejects nothing. Whether
        // the numbers are acceptable is decided when savePassRule reports on the texts.
        m_fields[i]->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        cell->addWidget(label);
        cell->addWidget(m_fields[i]);
        grid->addLayout(cell, 1);
    }
    column->addLayout(grid);
    auto *row = new QHBoxLayout();
    auto *save = new QPushButton(QStringLiteral("Save"));
    save->setObjectName(QStringLiteral("pass_rule_save"));
    auto *defaults = new QPushButton(QStringLiteral("Use defaults"));
    defaults->setObjectName(QStringLiteral("pass_rule_defaults"));
    row->addWidget(save);
    row->addWidget(defaults);
    row->addSpacing(8);
    row->addWidget(m_status, 1);
    column->addLayout(row);
    // The local button named save hides the method inside this lambda, so the call needs the
    // explicit this->.
    connect(save, &QPushButton::clicked, this, [this] { this->save(); });
    connect(defaults, &QPushButton::clicked, this, [this] { resetToDefaults(); });
}

void StudentPassRuleSection::setKey(const StudentCourseKey &key)
{
    // An empty m_key never equals a key, so the first call always goes on to load.
    if (m_key == key) {
        return;
    }
    m_key = key;
    load();
}

// Needs m_key to be set: setKey() assigns it just before the call and resetToDefaults() checks it.
void StudentPassRuleSection::load()
{
    std::optional<StudentPassConfig> config;
    if (!runPromptSettingsAction(this, QStringLiteral("Loading the pass rule"),
                                [&] { config = m_service->loadPassRule(*m_key); })) {
        return;
    }
    // Without a stored rule the four fields show the values of a default-constructed PassWeights,
    // and m_lastSaved becomes empty so that the status says defaults are in use.
    const PassWeights defaults;
    const double values[] = {config ? config->easyWeight : defaults.easyWeight,
                             config ? config->mediumWeight : defaults.mediumWeight,
                             config ? config->hardWeight : defaults.hardWeight,
                             config ? config->passThreshold : defaults.passThreshold};
    for (int i = 0; i < 4; ++i) {
        m_fields[i]->setText(promptsettings::formatDouble(values[i]));
    }
    m_lastSaved = config ? std::optional(PromptSettingsService::lastSaved(*config)) : std::nullopt;
    showStatus();
}

void StudentPassRuleSection::save()
{
    if (!m_key) {
        return;
    }
    // The texts go to the service unparsed, so this card holds no number rules of its own beyond
    // the wording of its message.
    const PassRuleTexts texts{.easyWeight = m_fields[0]->text(),
                              .mediumWeight = m_fields[1]->text(),
                              .hardWeight = m_fields[2]->text(),
                              .passThreshold = m_fields[3]->text()};
    PromptSettingsService::PassRuleSave saved;
    if (!runPromptSettingsAction(this, QStringLiteral("Saving the pass rule"),
                                [&] { saved = m_service->savePassRule(*m_key, texts); })) {
        return;
    }
    // Rejected input is a normal result, not an exception, so it is handled apart from a failed
    // action. The fields keep what was typed for correction, and the status keeps the last saved
    // time.
    if (!saved.valid) {
        SnackBar::show(this,
                           QStringLiteral("Enter valid numbers. Weights must be >= 0 and threshold must be > 0."));
        return;
    }
    m_lastSaved = saved.savedAt;
    showStatus();
    SnackBar::show(this, QStringLiteral("Pass rule saved."));
}

void StudentPassRuleSection::resetToDefaults()
{
    if (!m_key) {
        return;
    }
    if (!runPromptSettingsAction(this, QStringLiteral("Resetting the pass rule"),
                                [&] { m_service->resetPassRule(*m_key); })) {
        return;
    }
    SnackBar::show(this, QStringLiteral("Pass rule reset to defaults."));
    // Reading the rule again refreshes both the fields and the status through the same path as a
    // new key. It follows the success message, so an error from this read is reported after it.
    load();
}

void StudentPassRuleSection::showStatus()
{
    // These numbers are written out in the text, while load() takes the field values from
    // PassWeights. A change to those defaults has to be made here as well.
    m_status->setText(m_lastSaved ? timeText(QStringLiteral("Last saved: "), *m_lastSaved)
                                  : QStringLiteral("Using defaults: easy 0.25, medium 0.5, hard 1, threshold 1."));
}

QString StudentPassRuleSection::statusText() const
{
    return m_status->text();
}

// --- Preview ---

StudentPromptPreviewSection::StudentPromptPreviewSection(std::shared_ptr<PromptSettingsService> service,
                                                         qint64 teacherId, const PromptScope &scope, QWidget *parent)
    : QFrame(parent)
    , m_service(std::move(service))
    , m_teacherId(teacherId)
    , m_scope(scope)
    , m_heading(heading(QStringLiteral("profile_preview_heading")))
    , m_profileLabel(plainText(QStringLiteral("profile_preview_profile_label")))
    , m_profile(plainText(QStringLiteral("profile_preview_profile"), true))
    , m_preferencesLabel(plainText(QStringLiteral("profile_preview_preferences_label")))
    , m_preferences(plainText(QStringLiteral("profile_preview_preferences"), true))
{
    prepareCard(this, QStringLiteral("student_prompt_preview_section"));
    QVBoxLayout *column = cardColumn(this);
    column->addWidget(m_heading);
    // Only the two captions are emphasised; the value labels below them keep the normal weight and
    // were created as selectable.
    for (QLabel *label : {m_profileLabel, m_preferencesLabel}) {
        QFont font = label->font();
        font.setWeight(QFont::DemiBold);
        label->setFont(font);
    }
    column->addWidget(m_profileLabel);
    column->addWidget(m_profile);
    column->addWidget(m_preferencesLabel);
    column->addWidget(m_preferences);
    // Has to follow the addWidget calls: retranslate() calls setVisible(true) on the labels, and a
    // label still without a parent would open as a window of its own.
    refresh();
}

// Stores either a context or an error text, never both, so that retranslate() can rebuild the card
// later without asking the service again. The exception is caught here and not in
// runPromptSettingsAction because it belongs in the heading, not in a snack bar.
void StudentPromptPreviewSection::refresh()
{
    try {
        m_context = m_service->preview(m_teacherId, m_scope);
        m_error.clear();
    } catch (...) {
        m_context.reset();
        m_error = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Resolving the profile preview failed:" << m_error;
    }
    retranslate();
}

void StudentPromptPreviewSection::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QFrame::changeEvent(event);
}

// Draws both states from m_context and m_error. On failure the heading carries the error and the
// four labels below it are hidden.
void StudentPromptPreviewSection::retranslate()
{
    const bool ok = m_context.has_value();
    m_heading->setText(ok ? tr("Effective Profile Preview") : tr("Failed to load preview: ") + m_error);
    m_profileLabel->setText(tr("Profile"));
    m_preferencesLabel->setText(tr("Preferences"));
    // Text of nothing but white space counts as empty: "  " trims to "" and shows "No profile
    // data.", while " Grade 5 " shows as "Grade 5".
    const auto shown = [this](const QString &text) {
        const QString trimmed = text.trimmed();
        return trimmed.isEmpty() ? tr("No profile data.") : trimmed;
    };
    // m_context may be dereferenced only when it holds a value.
    if (ok) {
        m_profile->setText(shown(m_context->studentProfile));
        m_preferences->setText(shown(m_context->studentPreferences));
    }
    for (QWidget *part : {static_cast<QWidget *>(m_profileLabel), static_cast<QWidget *>(m_profile),
                          static_cast<QWidget *>(m_preferencesLabel), static_cast<QWidget *>(m_preferences)}) {
        part->setVisible(ok);
    }
}

QString StudentPromptPreviewSection::profileText() const
{
    return m_profile->text();
}

QString StudentPromptPreviewSection::preferencesText() const
{
    return m_preferences->text();
}

} // namespace corvida
