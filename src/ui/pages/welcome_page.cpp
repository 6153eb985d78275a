#include "ui/pages/welcome_page.h"

#include "common/async.h"
#include "common/errors.h"
#include "services/device/app_version_service.h"
#include "services/client/auth_api_service.h"
#include "services/client/marketplace_api_service.h"
#include "services/sync/sync_failure.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "ui/pages/password_recovery_dialogs.h"
#include "ui/pages/settings_page.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/language_selector.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_snack_bar.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

Q_LOGGING_CATEGORY(lcWelcome, "corvida.welcome")

namespace corvida {

namespace {

constexpr int kFormWidth = 560;
constexpr int kLanguageSelectorWidth = 220;

void setSmallType(QLabel *label)
{
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
}

} // namespace

WelcomePage::WelcomePage(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , m_context(&context)
    , m_bar(new AppBar(this))
    , m_tabs(new QTabWidget(this))
    , m_settingsButton(new QToolButton())
{
    setObjectName(QStringLiteral("WelcomePage"));
    m_settingsButton->setObjectName(QStringLiteral("settings_button"));
    m_settingsButton->setIcon(appIcon(AppIcon::Settings, themeColors().onSurface));
    m_settingsButton->setIconSize(QSize(24, 24));
    m_settingsButton->setAutoRaise(true);
    connect(m_settingsButton, &QToolButton::clicked, this,
            [this] { PageNavigator::pushFrom(this, new SettingsPage(*m_context)); });
    m_bar->setActions(buildAppBarActionsWithClose(this, m_context, {m_settingsButton}));
    m_tabs->setObjectName(QStringLiteral("welcome_tabs"));
    m_tabs->addTab(buildTab(buildLoginForm()), QString());
    m_tabs->addTab(buildTab(buildTeacherForm()), QString());
    m_tabs->addTab(buildTab(buildStudentForm()), QString());
    m_tabs->setCurrentIndex(0);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_bar);
    layout->addWidget(m_tabs, 1);
    retranslate();
}

WelcomePage::~WelcomePage() = default;

QWidget *WelcomePage::buildTab(QWidget *form)
{
    auto *scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 16, 24, 16);

    auto *languageRow = new QHBoxLayout();
    languageRow->addStretch(1);
    auto *selector = new LanguageSelector(
        std::nullopt, [this](const std::optional<QString> &code) { pickLanguage(code); }, kLanguageSelectorWidth,
        content);
    m_languageSelectors.push_back(selector);
    languageRow->addWidget(selector);
    column->addLayout(languageRow);

    auto *formRow = new QHBoxLayout();
    formRow->addStretch(1);
    form->setMaximumWidth(kFormWidth);
    form->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    formRow->addWidget(form, 100);
    formRow->addStretch(1);
    column->addLayout(formRow);
    column->addStretch(1);

    auto *version = new QLabel(content);
    version->setObjectName(QStringLiteral("version_line"));
    version->setTextFormat(Qt::PlainText);
    version->setWordWrap(true);
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSmallType(version);
    m_versionLines.push_back(version);
    column->addWidget(version);

    scroll->setWidget(content);
    return scroll;
}

QLineEdit *WelcomePage::addField(QVBoxLayout *column, const QString &objectName, const char *caption,
                                 bool obscured)
{
    auto *label = new QLabel(column->parentWidget());
    label->setTextFormat(Qt::PlainText);
    m_captions.push_back({label, caption});
    auto *edit = new QLineEdit(column->parentWidget());
    edit->setObjectName(objectName);
    if (obscured) {
        edit->setEchoMode(QLineEdit::Password);
    }
    label->setBuddy(edit);
    column->addWidget(label);
    column->addWidget(edit);
    column->addSpacing(6);
    return edit;
}

QWidget *WelcomePage::buildLoginForm()
{
    auto *form = new QWidget();
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(0, 8, 0, 8);
    m_loginUsername = addField(column, QStringLiteral("login_username"), QT_TR_NOOP("Username"));
    m_loginPassword = addField(column, QStringLiteral("login_password"), QT_TR_NOOP("Password"), true);
    m_loginButton = new QPushButton(form);
    m_loginButton->setObjectName(QStringLiteral("login_button"));
    m_loginButton->setMinimumHeight(40);
    // The small spinner of a running sign-in sits inside the button.
    auto *buttonRow = new QHBoxLayout(m_loginButton);
    buttonRow->setContentsMargins(14, 0, 14, 0);
    m_loginSpinner = new QProgressBar(m_loginButton);
    m_loginSpinner->setRange(0, 0);
    m_loginSpinner->setTextVisible(false);
    m_loginSpinner->setFixedSize(36, 6);
    m_loginSpinner->hide();
    buttonRow->addWidget(m_loginSpinner, 0, Qt::AlignVCenter);
    buttonRow->addStretch(1);
    column->addWidget(m_loginButton);
    auto *forgotRow = new QHBoxLayout();
    forgotRow->addStretch(1);
    m_forgotButton = new QPushButton(form);
    m_forgotButton->setObjectName(QStringLiteral("forgot_password_button"));
    m_forgotButton->setFlat(true);
    forgotRow->addWidget(m_forgotButton);
    column->addLayout(forgotRow);

    connect(m_loginButton, &QPushButton::clicked, this, [this] { runDetached(signIn(), QStringLiteral("Sign-in")); });
    connect(m_loginPassword, &QLineEdit::returnPressed, this, [this] {
        if (!m_busy) {
            runDetached(signIn(), QStringLiteral("Sign-in"));
        }
    });
    connect(m_forgotButton, &QPushButton::clicked, this, [this] {
        if (AuthController *controller = auth()) {
            runDetached(runPasswordRecovery(this, controller), QStringLiteral("Password recovery"));
        }
    });
    return form;
}

QVBoxLayout *WelcomePage::registrationColumn(QWidget *form)
{
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(0, 8, 0, 8);
    auto *note = new QLabel(form);
    note->setWordWrap(true);
    note->setTextFormat(Qt::PlainText);
    setSmallType(note);
    m_notes.push_back(note);
    column->addWidget(note);
    column->addSpacing(8);
    return column;
}

QPushButton *WelcomePage::addSubmitButton(QVBoxLayout *column, const QString &objectName, QWidget *form)
{
    auto *button = new QPushButton(form);
    button->setObjectName(objectName);
    button->setMinimumHeight(40);
    column->addWidget(button);
    return button;
}

QWidget *WelcomePage::buildTeacherForm()
{
    auto *form = new QWidget();
    QVBoxLayout *column = registrationColumn(form);
    m_teacherUsername = addField(column, QStringLiteral("teacher_username"), QT_TR_NOOP("Username"));
    m_teacherPassword = addField(column, QStringLiteral("teacher_password"), QT_TR_NOOP("Password"), true);
    m_teacherEmail = addField(column, QStringLiteral("teacher_email"), QT_TR_NOOP("Recovery Email"));
    m_teacherEmail->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_teacherDisplayName = addField(column, QStringLiteral("teacher_display_name"), QT_TR_NOOP("Display Name"));
    m_teacherBio = addField(column, QStringLiteral("teacher_bio"), QT_TR_NOOP("Bio"));
    m_teacherAvatarUrl = addField(column, QStringLiteral("teacher_avatar_url"), QT_TR_NOOP("Avatar URL"));
    m_teacherAvatarUrl->setInputMethodHints(Qt::ImhUrlCharactersOnly);
    m_teacherContact = addField(column, QStringLiteral("teacher_contact"), QT_TR_NOOP("Contact"));

    // English in both languages: the label names come from the server.
    m_labelsHeading = new QLabel(QStringLiteral("Subject labels"), form);
    QFont heading = m_labelsHeading->font();
    heading.setWeight(QFont::Medium);
    m_labelsHeading->setFont(heading);
    column->addWidget(m_labelsHeading);
    m_labelsLoading = new QLabel(QStringLiteral("Loading subject labels..."), form);
    m_labelsLoading->setObjectName(QStringLiteral("subject_labels_loading"));
    column->addWidget(m_labelsLoading);
    m_labelChips = new QWidget(form);
    // As many chips on a line as fit, however long the label names.
    m_labelChipFlow = new FlowLayout(m_labelChips);
    m_labelChips->hide();
    column->addWidget(m_labelChips);
    column->addSpacing(6);

    m_contactPublic = new QCheckBox(form);
    m_contactPublic->setObjectName(QStringLiteral("contact_public_switch"));
    column->addWidget(m_contactPublic);
    column->addSpacing(6);
    m_registerTeacherButton = addSubmitButton(column, QStringLiteral("register_teacher_button"), form);
    connect(m_registerTeacherButton, &QPushButton::clicked, this,
            [this] { runDetached(registerTeacher(), QStringLiteral("Teacher registration")); });
    return form;
}

QWidget *WelcomePage::buildStudentForm()
{
    auto *form = new QWidget();
    QVBoxLayout *column = registrationColumn(form);
    m_studentUsername = addField(column, QStringLiteral("student_username"), QT_TR_NOOP("Username"));
    m_studentPassword = addField(column, QStringLiteral("student_password"), QT_TR_NOOP("Password"), true);
    m_studentEmail = addField(column, QStringLiteral("student_email"), QT_TR_NOOP("Recovery Email"));
    m_studentEmail->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_registerStudentButton = addSubmitButton(column, QStringLiteral("register_student_button"), form);
    const auto registerStudentNow = [this] { runDetached(registerStudent(), QStringLiteral("Student registration")); };
    connect(m_registerStudentButton, &QPushButton::clicked, this, registerStudentNow);
    connect(m_studentEmail, &QLineEdit::returnPressed, this, registerStudentNow);
    return form;
}

void WelcomePage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void WelcomePage::retranslate()
{
    m_bar->setTitle(tr("Corvida"));
    m_settingsButton->setToolTip(tr("Settings"));
    m_tabs->setTabText(0, tr("Login"));
    m_tabs->setTabText(1, tr("Register Teacher"));
    m_tabs->setTabText(2, tr("Register Student"));
    for (const Caption &caption : m_captions) {
        caption.label->setText(tr(caption.source));
    }
    for (QLabel *note : m_notes) {
        note->setText(tr("Recovery email is used for password recovery. It is not shown publicly."));
    }
    m_loginButton->setText(loginButtonText());
    m_forgotButton->setText(tr("Forgot password?"));
    m_contactPublic->setText(tr("Make contact public"));
    m_registerTeacherButton->setText(tr("Register Teacher"));
    m_registerStudentButton->setText(tr("Register Student"));
    showVersion();
}

void WelcomePage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_attached) {
        m_attached = true;
        attach();
    }
}

void WelcomePage::attach()
{
    if (m_context && m_context->settings) {
        connect(m_context->settings, &SettingsController::changed, this, &WelcomePage::followSettings);
        followSettings();
    }
    if (AuthController *controller = auth()) {
        connect(controller, &AuthController::waitingForServer, this, &WelcomePage::showServerWait);
    }
    if (!m_versionRequested) {
        m_versionRequested = true;
        runDetached(loadVersion(), QStringLiteral("Loading the app version"));
    }
    // After the first frame, so the page is drawn before the request goes out.
    QTimer::singleShot(0, this, [this] {
        if (!m_labelsRequested && m_context) {
            m_labelsRequested = true;
            runDetached(loadSubjectLabels(), QStringLiteral("Loading subject labels"));
        }
    });
}

void WelcomePage::followSettings()
{
    if (!m_context || !m_context->settings) {
        return;
    }
    const std::optional<AppSetting> &row = m_context->settings->settings();
    const std::optional<QString> locale = row ? row->locale : std::nullopt;
    for (LanguageSelector *selector : m_languageSelectors) {
        selector->setValue(locale);
    }
}

void WelcomePage::pickLanguage(const std::optional<QString> &code)
{
    if (!m_context || !m_context->settings) {
        return;
    }
    try {
        m_context->settings->updateLocale(code);
    } catch (const std::exception &) {
        showMessage(errorDescription(std::current_exception()));
        followSettings();
        return;
    }
    showMessage(tr("Language updated."));
}

AuthController *WelcomePage::auth() const
{
    return m_context ? m_context->auth : nullptr;
}

void WelcomePage::setBusy(bool busy)
{
    m_busy = busy;
    m_waitingForServer = false;
    for (QWidget *control : std::initializer_list<QWidget *>{m_loginUsername, m_loginPassword, m_loginButton,
                                                              m_forgotButton}) {
        control->setEnabled(!busy);
    }
    m_loginButton->setText(loginButtonText());
    m_loginSpinner->setVisible(busy);
}

QString WelcomePage::loginButtonText() const
{
    if (!m_busy) {
        return tr("Login");
    }
    return m_waitingForServer ? tr("Waiting for the server...") : tr("Loading...");
}

void WelcomePage::showServerWait(qint64 pauseMs)
{
    if (m_busy) {
        m_waitingForServer = true;
        m_loginButton->setText(loginButtonText());
    }
    showMessage(tr("The server is busy. Trying again in %1...").arg(waitInWords(std::chrono::milliseconds(pauseMs))));
}

void WelcomePage::showMessage(const QString &text)
{
    if (PageNavigator::isShown(this)) {
        SnackBarHost::show(this, text);
    }
}

void WelcomePage::showFailure(const QString &text)
{
    if (PageNavigator::isShown(this)) {
        SnackBar::showPersistent(this, text);
        m_failure = text;
    }
}

void WelcomePage::dropFailure()
{
    SnackBar::dismiss(this, m_failure);
    m_failure.clear();
}

bool WelcomePage::checkFilled(const QString &value, const QString &message)
{
    if (!value.trimmed().isEmpty()) {
        return true;
    }
    showMessage(message);
    return false;
}

QCoro::Task<void> WelcomePage::signIn()
{
    if (m_busy) {
        co_return;
    }
    const QString username = m_loginUsername->text();
    const QString password = m_loginPassword->text();
    if (!checkFilled(username, tr("Username is required.")) || !checkFilled(password, tr("Password is required."))) {
        co_return;
    }
    QPointer<AuthController> controller = auth();
    if (!controller) {
        co_return;
    }
    QPointer<WelcomePage> self(this);
    QPointer<AppContext> context = m_context;
    dropFailure();
    setBusy(true);
    bool signedIn = false;
    try {
        QCoro::Task<bool> login = controller->login(username, password);
        signedIn = co_await std::move(login);
    } catch (...) {
        if (self) {
            self->setBusy(false);
        }
        throw;
    }
    if (!signedIn) {
        if (self) {
            const std::optional<QString> reason = controller ? controller->lastError() : std::nullopt;
            self->showFailure(reason.value_or(tr("Invalid username or password.")));
            self->setBusy(false);
        }
        co_return;
    }
    if (controller && controller->currentUser()) {
        QCoro::Task<void> preparing = prepareForAutoSync(context);
        co_await std::move(preparing);
    }
    if (self) {
        self->setBusy(false);
    }
}

QCoro::Task<void> WelcomePage::registerTeacher()
{
    const QString username = m_teacherUsername->text();
    const QString password = m_teacherPassword->text();
    const QString email = m_teacherEmail->text();
    const QString displayName = m_teacherDisplayName->text().trimmed();
    if (!checkFilled(username, tr("Username is required.")) || !checkFilled(password, tr("Password is required.")) ||
        !checkFilled(email, tr("Recovery email is required.")) ||
        !checkFilled(displayName, tr("Display name is required."))) {
        co_return;
    }
    QPointer<AuthController> controller = auth();
    if (!controller) {
        co_return;
    }
    TeacherRegistration registration{
        .username = username,
        .email = email,
        .password = password,
        .displayName = displayName,
        .bio = m_teacherBio->text(),
        .avatarUrl = m_teacherAvatarUrl->text(),
        .contact = m_teacherContact->text(),
        .contactPublished = m_contactPublic->isChecked(),
        .subjectLabelIds = m_selectedLabelIds,
    };
    QPointer<WelcomePage> self(this);
    QPointer<AppContext> context = m_context;
    dropFailure();
    QCoro::Task<std::optional<User>> registering = controller->registerTeacher(std::move(registration));
    const std::optional<User> user = co_await std::move(registering);
    if (!user) {
        if (self) {
            const std::optional<QString> reason = controller ? controller->lastError() : std::nullopt;
            self->showFailure(reason.value_or(tr("Registration failed.")));
        }
        co_return;
    }
    QCoro::Task<void> preparing = prepareForAutoSync(context);
    co_await std::move(preparing);
}

QCoro::Task<void> WelcomePage::registerStudent()
{
    const QString username = m_studentUsername->text();
    const QString password = m_studentPassword->text();
    const QString email = m_studentEmail->text();
    if (!checkFilled(username, tr("Username is required.")) || !checkFilled(password, tr("Password is required.")) ||
        !checkFilled(email, tr("Recovery email is required."))) {
        co_return;
    }
    QPointer<AuthController> controller = auth();
    if (!controller) {
        co_return;
    }
    QPointer<WelcomePage> self(this);
    QPointer<AppContext> context = m_context;
    dropFailure();
    QCoro::Task<std::optional<User>> registering = controller->registerStudent(username, email, password);
    const std::optional<User> user = co_await std::move(registering);
    if (!user) {
        if (self) {
            const std::optional<QString> reason = controller ? controller->lastError() : std::nullopt;
            self->showFailure(reason.value_or(tr("Registration failed.")));
        }
        co_return;
    }
    QCoro::Task<void> preparing = prepareForAutoSync(context);
    co_await std::move(preparing);
}

QCoro::Task<void> WelcomePage::prepareForAutoSync(AppContext *context)
{
    // The sign-in routing has usually replaced the page by now; the
    // preparation belongs to the signed-in app, and so does its failure
    // message, which goes to the navigator that shows the new home page.
    QPointer<AppContext> guard(context);
    if (!guard) {
        co_return;
    }
    std::shared_ptr<AppServices> services = guard->services();
    QPointer<PageNavigator> navigator = guard->navigator;
    try {
        QCoro::Task<void> preparing = services->sessionSyncHooks.prepare();
        co_await std::move(preparing);
    } catch (...) {
        const SyncFailurePresentation failure =
            describeSyncFailure(std::current_exception(), QStringLiteral("Sync setup"));
        qCWarning(lcWelcome).noquote() << failure.logText;
        if (navigator) {
            SnackBarHost::show(navigator, failure.userText);
        }
    }
}

QCoro::Task<void> WelcomePage::loadSubjectLabels()
{
    QPointer<WelcomePage> self(this);
    std::shared_ptr<AppServices> services = m_context->services();
    MarketplaceApiService api(services->secureStorage);
    std::vector<SubjectLabelSummary> labels;
    try {
        QCoro::Task<std::vector<SubjectLabelSummary>> listing = api.listSubjectLabels();
        labels = co_await std::move(listing);
    } catch (...) {
        // The form keeps its "Loading subject labels..." line and registers
        // without labels.
        qCWarning(lcWelcome).noquote() << "Loading subject labels failed:"
                                       << errorDescription(std::current_exception());
        co_return;
    }
    if (self) {
        self->setSubjectLabels(std::move(labels));
    }
}

void WelcomePage::setSubjectLabels(std::vector<SubjectLabelSummary> labels)
{
    m_labels = std::move(labels);
    if (m_selectedLabelIds.empty()) {
        const auto others = std::find_if(m_labels.begin(), m_labels.end(),
                                         [](const SubjectLabelSummary &label) { return label.slug == QLatin1String("others"); });
        if (others != m_labels.end()) {
            m_selectedLabelIds.push_back(others->subjectLabelId);
        }
    }
    for (const SubjectLabelSummary &label : m_labels) {
        auto *chip = new QPushButton(label.name, m_labelChips);
        chip->setObjectName(QStringLiteral("subject_label_%1").arg(label.subjectLabelId));
        chip->setCheckable(true);
        // A chosen chip must read as chosen at a glance.
        chip->setStyleSheet(QStringLiteral(
            "QPushButton { border: 1px solid palette(mid); border-radius: 14px; padding: 4px 14px; }"
            "QPushButton:checked { background: palette(highlight); color: palette(highlighted-text);"
            " border-color: palette(highlight); }"));
        chip->setChecked(std::find(m_selectedLabelIds.begin(), m_selectedLabelIds.end(), label.subjectLabelId) !=
                         m_selectedLabelIds.end());
        const qint64 id = label.subjectLabelId;
        connect(chip, &QPushButton::toggled, this, [this, id](bool selected) { toggleSubjectLabel(id, selected); });
        m_labelChipFlow->addWidget(chip);
    }
    m_labelsLoading->setVisible(m_labels.empty());
    m_labelChips->setVisible(!m_labels.empty());
}

void WelcomePage::toggleSubjectLabel(qint64 id, bool selected)
{
    const auto found = std::find(m_selectedLabelIds.begin(), m_selectedLabelIds.end(), id);
    if (selected && found == m_selectedLabelIds.end()) {
        m_selectedLabelIds.push_back(id);
    } else if (!selected && found != m_selectedLabelIds.end()) {
        m_selectedLabelIds.erase(found);
    }
}

QCoro::Task<void> WelcomePage::loadVersion()
{
    QPointer<WelcomePage> self(this);
    VersionState state = VersionState::Loaded;
    QString text;
    try {
        QCoro::Task<AppVersionInfo> loading = AppVersionService::load();
        const AppVersionInfo info = co_await std::move(loading);
        text = info.version;
        if (text.trimmed().isEmpty()) {
            state = VersionState::Missing;
        }
    } catch (...) {
        state = VersionState::Failed;
        text = errorDescription(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    self->m_versionState = state;
    self->m_versionText = text;
    self->showVersion();
}

void WelcomePage::showVersion()
{
    QString text;
    bool failed = true;
    switch (m_versionState) {
    case VersionState::Loading:
        text = tr("Loading...");
        failed = false;
        break;
    case VersionState::Loaded:
        text = tr("App version: %1").arg(m_versionText);
        failed = false;
        break;
    case VersionState::Failed:
        text = tr("Failed to load app version: %1").arg(m_versionText);
        break;
    case VersionState::Missing:
        text = tr("Failed to load app version: %1").arg(QStringLiteral("Version payload missing."));
        break;
    }
    for (QLabel *line : m_versionLines) {
        line->setText(text);
        QPalette palette = line->palette();
        palette.setColor(QPalette::WindowText, failed ? themeColors().errorText : this->palette().color(QPalette::WindowText));
        line->setPalette(palette);
    }
}

} // namespace corvida
