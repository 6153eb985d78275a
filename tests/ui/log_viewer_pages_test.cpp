// The LLM and speech log viewers in the harness app, over logs the app's own
// services wrote and sealed for the signed-in user.

#include "ui/pages/llm_logs_page.h"
#include "ui/pages/tts_logs_page.h"

#include "common/async.h"
#include "server/server.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "support/log_viewer_scenes.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_dialogs.h"

#include <QLabel>
#include <QListWidget>
#include <QProxyStyle>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace corvida {
namespace {

using test::PageHarness;

template <typename Page>
Page *open(PageHarness &harness)
{
    auto *page = new Page(harness.context());
    harness.navigator().push(page);
    test::waitUntil([&] { return !page->loading(); });
    PageHarness::settle();
    return page;
}

QString bodyMessage(QWidget *page)
{
    auto *message = page->findChild<QLabel *>(QStringLiteral("log_message"));
    return message && message->isVisible() ? message->text() : QString();
}

// The tree as "label{children}" lines, sections and rows alike.
QString outline(const QTreeWidgetItem *item)
{
    QString text = item->text(0);
    if (item->childCount() > 0) {
        QStringList children;
        for (int i = 0; i < item->childCount(); ++i) {
            children << outline(item->child(i));
        }
        text += u'{' + children.join(QStringLiteral(" | ")) + u'}';
    }
    return text;
}

QStringList dialogLines(PageHarness &harness)
{
    QStringList lines;
    for (QLabel *label : harness.dialog()->findChildren<QLabel *>()) {
        lines << label->text();
    }
    return lines;
}

// The platform's choice whether a single click activates an item.
class ActivationStyle : public QProxyStyle {
public:
    explicit ActivationStyle(bool singleClick)
        : m_singleClick(singleClick)
    {
    }
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *answer) const override
    {
        if (hint == QStyle::SH_ItemView_ActivateItemOnSingleClick) {
            return m_singleClick ? 1 : 0;
        }
        return QProxyStyle::styleHint(hint, option, widget, answer);
    }

private:
    bool m_singleClick;
};

int openDialogs(PageHarness &harness)
{
    PageHarness::settle();
    return static_cast<int>(PageDialog::openDialogs(harness.app().window()).size());
}

void closeDialogs(PageHarness &harness)
{
    while (harness.dialog()) {
        ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_close_button")));
        PageHarness::settle();
    }
}

TEST(LogViewers, OneClickOpensOneDialogOrTogglesASectionOnceWhetherOrNotASingleClickActivates)
{
    for (const bool singleClick : {false, true}) {
        SCOPED_TRACE(singleClick ? "single-click activation" : "double-click activation");
        ActivationStyle style(singleClick);
        {
            PageHarness harness;
            test::seedLlmLogScene(harness);
            QTreeWidget *tree = open<LlmLogsPage>(harness)->tree();
            tree->setStyle(&style);
            QTreeWidgetItem *teacher = tree->topLevelItem(0);
            auto clickItem = [&](QTreeWidgetItem *item) {
                QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
                PageHarness::settle();
            };
            clickItem(teacher);
            EXPECT_TRUE(teacher->isExpanded());
            // A double click: a click, then a second press that is the
            // double click.
            clickItem(teacher);
            QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(teacher).center());
            PageHarness::settle();
            EXPECT_FALSE(teacher->isExpanded()) << "a double click is one click";
            clickItem(teacher);
            QTreeWidgetItem *student = teacher->child(0);
            clickItem(student);
            QTreeWidgetItem *date = student->child(0);
            clickItem(date);
            ASSERT_TRUE(date->isExpanded());
            clickItem(date->child(0));
            EXPECT_EQ(openDialogs(harness), 1);
            closeDialogs(harness);
            // Enter on the current row opens it as well, once.
            tree->setFocus();
            tree->setCurrentItem(date->child(1));
            QTest::keyClick(tree, Qt::Key_Return);
            EXPECT_EQ(openDialogs(harness), 1);
            closeDialogs(harness);
            tree->setStyle(nullptr);
        }
        {
            PageHarness harness;
            test::seedTtsLogScene(harness);
            QListWidget *list = open<TtsLogsPage>(harness)->list();
            ASSERT_EQ(list->count(), 3);
            list->setStyle(&style);
            const QPoint row = list->visualItemRect(list->item(1)).center();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row);
            EXPECT_EQ(openDialogs(harness), 1);
            closeDialogs(harness);
            list->setStyle(nullptr);
        }
    }
}

TEST(LlmLogsPage, ATeachersCallsAreFiledByStudentAndLocalDate)
{
    PageHarness harness;
    const test::LlmLogScene scene = test::seedLlmLogScene(harness);
    LlmLogsPage *page = open<LlmLogsPage>(harness);
    ASSERT_FALSE(page->loadError()) << page->loadError()->toStdString();
    QTreeWidget *tree = page->tree();
    ASSERT_TRUE(tree->isVisible());
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    const QString blank = QStringLiteral("Student: #") + QString::number(scene.blankStudentId);
    EXPECT_EQ(outline(tree->topLevelItem(0)),
              QStringLiteral("Teacher: tia{"
                             "Student: mei{2026-03-02{00:00:26 • learn_explain | 00:00:25 • learn_explain}"
                             " | 2026-03-01{23:59:11 • learn_explain}}"
                             " | %1{2026-03-01{23:00:00 • learn_explain}}"
                             " | Student: None{2026-03-01{22:00:00 • learn_explain}}}")
                  .arg(blank));
    // Every section starts collapsed.
    EXPECT_FALSE(tree->topLevelItem(0)->isExpanded());

    // Subtitles: model, modes, status (none and a failed parse reads "ERROR").
    QTreeWidgetItem *none = tree->topLevelItem(0)->child(2)->child(0)->child(0);
    EXPECT_EQ(none->data(0, Qt::UserRole + 1).toString(), QStringLiteral("gpt-4.1 - LIVE_RECORD - ERROR"));
    QTreeWidgetItem *first = tree->topLevelItem(0)->child(0)->child(1)->child(0);
    EXPECT_EQ(first->data(0, Qt::UserRole + 1).toString(), QStringLiteral("gpt-4.1 - LIVE_RECORD - persist"));

    harness.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("教师：tia"));
    EXPECT_EQ(tree->topLevelItem(0)->child(2)->text(0), QStringLiteral("学生：无"));
    EXPECT_EQ(tree->topLevelItem(0)->child(2)->child(0)->child(0)->data(0, Qt::UserRole + 1).toString(),
              QStringLiteral("gpt-4.1 - LIVE_RECORD - 错误"));
}

TEST(LlmLogsPage, DetailsShowTheCallAndItsExchangeAndLeaveOutWhatItLacks)
{
    PageHarness harness;
    test::seedLlmLogScene(harness);
    LlmLogsPage *page = open<LlmLogsPage>(harness);
    ASSERT_EQ(page->entries().size(), 5u);

    // The retried call: error, re-ask, answer and stored reply in one entry.
    std::size_t retried = 0;
    while (page->entries()[retried].callHash() != QLatin1String("c0ffee01")) {
        ++retried;
    }
    runDetached(page->showDetails(retried), QStringLiteral("details"));
    ASSERT_TRUE(harness.waitForDialog());
    const QStringList lines = dialogLines(harness);
    for (const QString &expected :
         {QStringLiteral("LLM Call Details"), QStringLiteral("Time: 2026-03-01T23:59:11.000"),
          QStringLiteral("Prompt: learn_explain"), QStringLiteral("Mode: LIVE_RECORD"), QStringLiteral("Model: gpt-4.1"),
          QStringLiteral("Base URL: https://api.openai.com/v1"), QStringLiteral("Call hash: c0ffee01"),
          QStringLiteral("Teacher: tia"), QStringLiteral("Student: mei"), QStringLiteral("KP: 2.1"),
          QStringLiteral("Action: learn")}) {
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString() << "\n" << lines.join(u'\n').toStdString();
    }
    const QString exchange = harness.dialog()->findChild<QLabel *>(QStringLiteral("llm_exchange_text"))->text();
    const Json record = parseJson(exchange);
    ASSERT_EQ(record["attempts"].size(), 2u) << exchange.toStdString();
    EXPECT_EQ(record["attempts"][0]["request"], "Explain fractions to a Year 4 student in two sentences.");
    EXPECT_EQ(record["attempts"][0]["response"]["mastery"]["lit"], true); // nested, not escaped
    EXPECT_EQ(record["attempts"][1]["reasoning"], "The student is in Year 4: keep it concrete.");
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_close_button")));

    // The call without a student, knowledge point or action.
    std::size_t bare = 0;
    while (page->entries()[bare].callHash() != QLatin1String("c0ffee04")) {
        ++bare;
    }
    runDetached(page->showDetails(bare), QStringLiteral("details"));
    ASSERT_TRUE(harness.waitForDialog());
    const QStringList bareLines = dialogLines(harness);
    EXPECT_TRUE(bareLines.contains(QStringLiteral("Student: None")));
    for (const QString &missing : {QStringLiteral("KP: "), QStringLiteral("Action: ")}) {
        EXPECT_TRUE(bareLines.filter(missing).isEmpty()) << missing.toStdString();
    }
    // A reply that is not JSON stays text.
    EXPECT_EQ(parseJson(harness.dialog()->findChild<QLabel *>(QStringLiteral("llm_exchange_text"))->text())
                  ["attempts"][0]["response"],
              "{broken");
    harness.answerDialog(QStringLiteral("dialog_close_button"));
}

TEST(LlmLogsPage, AnAdministratorSeesNoLogsAndABrokenLogFailsUntilRefreshed)
{
    PageHarness harness;
    test::seedLlmLogScene(harness);
    const QString logFile = test::llmLogFile(harness);
    test::run(harness.context().auth->logout());
    harness.server().seedAccount(QStringLiteral("root"), server::Role::Admin);
    harness.signIn(QStringLiteral("root"));
    LlmLogsPage *page = open<LlmLogsPage>(harness);
    EXPECT_EQ(bodyMessage(page), QStringLiteral("No LLM logs yet."));
    harness.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(bodyMessage(page), QStringLiteral("暂无 LLM 日志。"));
    harness.setLanguage(QStringLiteral("en"));

    test::appendBrokenLine(logFile);
    ASSERT_TRUE(harness.click(QStringLiteral("refresh_button")));
    test::waitUntil([&] { return !page->loading(); });
    PageHarness::settle();
    EXPECT_EQ(bodyMessage(page), QStringLiteral("Failed to load logs: Bad state: LLM log row is not a JSON object."));
    harness.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(bodyMessage(page), QStringLiteral("加载日志失败：Bad state: LLM log row is not a JSON object."));
}

TEST(TtsLogsPage, RowsOfOneTextFoldIntoOneLineWithItsDetails)
{
    PageHarness harness;
    test::seedTtsLogScene(harness);
    TtsLogsPage *page = open<TtsLogsPage>(harness);
    ASSERT_FALSE(page->loadError()) << page->loadError()->toStdString();
    QListWidget *list = page->list();
    ASSERT_TRUE(list->isVisible());
    // Each line is titled by its kind.
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("STT error - 16:21:15"));
    EXPECT_EQ(list->item(0)->data(Qt::UserRole + 1).toString(), QStringLiteral("Status: Unknown"));
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("STT stt_response - 16:21:08"));
    EXPECT_EQ(list->item(2)->text(), QStringLiteral("TTS request -> response -> error - 16:20:08"));
    EXPECT_EQ(list->item(2)->data(Qt::UserRole + 1).toString(), QStringLiteral("Status: 500"));
    harness.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(list->item(0)->data(Qt::UserRole + 1).toString(), QStringLiteral("状态：未知"));
    harness.setLanguage(QStringLiteral("en"));

    runDetached(page->showDetails(1), QStringLiteral("details"));
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_TRUE(dialogLines(harness).contains(QStringLiteral("STT Log Details")));
    harness.answerDialog(QStringLiteral("dialog_close_button"));
    ASSERT_TRUE(test::waitUntil([&] { return PageDialog::openDialogs(harness.app().window()).isEmpty(); }));

    runDetached(page->showDetails(2), QStringLiteral("details"));
    ASSERT_TRUE(harness.waitForDialog());
    const QStringList lines = dialogLines(harness);
    QStringList messages;
    for (QLabel *label : harness.dialog()->findChildren<QLabel *>(QStringLiteral("tts_log_message"))) {
        messages << label->text();
    }
    EXPECT_EQ(messages, (QStringList{QStringLiteral("[16:20:05] request (Unknown) Speaking 64 characters."),
                                     QStringLiteral("[16:20:07] response (200) Audio received (48 KB)."),
                                     QStringLiteral("[16:20:08] error (500) Playback failed: the audio device is busy.")}));
    for (const QString &expected :
         {QStringLiteral("TTS Log Details"), QStringLiteral("Time: 2026-03-01T16:20:08.000"),
          QStringLiteral("Event: request -> response -> error"), QStringLiteral("Status: 500"),
          QStringLiteral("Model: tts-1"), QStringLiteral("Voice: alloy"), QStringLiteral("Base URL: https://api.openai.com/v1"),
          QStringLiteral("Session ID: 17"), QStringLiteral("Message"), QStringLiteral("Text snippet"),
          QStringLiteral("A fraction names part of a whole: 3/4 is three of four.")}) {
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString() << "\n" << lines.join(u'\n').toStdString();
    }
    harness.answerDialog(QStringLiteral("dialog_close_button"));
}

TEST(TtsLogsPage, NobodySignedInSeesNoLogsAndABrokenRowFailsTheLoad)
{
    PageHarness harness;
    TtsLogsPage *page = open<TtsLogsPage>(harness);
    EXPECT_EQ(bodyMessage(page), QStringLiteral("No TTS logs yet."));

    test::seedTtsLogScene(harness);
    test::appendBrokenLine(test::ttsLogFile(harness));
    ASSERT_TRUE(harness.click(QStringLiteral("refresh_button")));
    test::waitUntil([&] { return !page->loading(); });
    PageHarness::settle();
    EXPECT_EQ(bodyMessage(page), QStringLiteral("Failed to load logs: Bad state: TTS log row is not a JSON object."));
}

TEST(LogViewers, TheSettingsPageOpensBoth)
{
    PageHarness harness;
    ASSERT_TRUE(harness.click(QStringLiteral("settings_button")));
    PageHarness::settle();
    ASSERT_TRUE(harness.click(QStringLiteral("view_llm_logs_button")));
    PageHarness::settle();
    EXPECT_EQ(harness.navigator().top()->objectName(), QStringLiteral("LlmLogsPage"));
    harness.navigator().pop();
    PageHarness::settle();
    ASSERT_TRUE(harness.click(QStringLiteral("view_tts_logs_button")));
    PageHarness::settle();
    EXPECT_EQ(harness.navigator().top()->objectName(), QStringLiteral("TtsLogsPage"));
}

} // namespace
} // namespace corvida
