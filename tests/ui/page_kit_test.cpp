// The page kit: page tasks that outlive their page, failures at the task
// root, the error texts, snack bars, the message card, the dialogs and the
// file dialogs' starting folder.

#include "app/corvida_app.h"
#include "common/async.h"
#include "common/errors.h"
#include "platform/standard_folders.h"
#include "services/client/auth_api_service.h"
#include "services/client/marketplace_api_service.h"
#include "support/log_capture.h"
#include "support/page_harness.h"
#include "support/stand_in_page.h"
#include "support/test_env.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_environment.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/persistent_message_card.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace corvida {
namespace {

// A page that waits for a result and then writes into itself, as pages do.
class WaitingPage : public QWidget {
public:
    // The result is taken by value, so the coroutine keeps its own handle on the shared state
    // while it is suspended. The caller can set the value through its own copy at any later time.
    QCoro::Task<void> waitAndStore(SharedResult<int> result, std::shared_ptr<bool> sawPageGone)
    {
        // Made before the wait, while the page surely exists. It lives in the coroutine's frame
        // and not in the page, and Qt sets it to null when the page is deleted.
        QPointer<WaitingPage> self(this);
        const int value = co_await result;
        // From here on the page may be gone, so no member may be touched before this check.
        // `sawPageGone` is a parameter held by the frame and can be written either way.
        if (!self) {
            *sawPageGone = true;
            co_return;
        }
        stored.push_back(value);
    }
    std::vector<int> stored;

};

// The order is the point: the task starts and suspends, the page is deleted, and only then does
// the result arrive. The coroutine therefore resumes with a `this` that no longer exists and has
// to notice it.
TEST(PageKitTest, AnAwaitEndingAfterItsPageIsGoneChangesNothing)
{
    auto *page = new WaitingPage();
    SharedResult<int> result;
    // Shared between the test and the coroutine, because the flag is written after the page is
    // gone and so cannot be one of its members.
    auto sawPageGone = std::make_shared<bool>(false);
    startPageTask(page, page->waitAndStore(result, sawPageGone), QStringLiteral("Waiting"));
    delete page;
    result.setValue(7);
    // Waiting for the flag shows that the coroutine did resume and took its early exit, which
    // "nothing crashed" alone would not.
    ASSERT_TRUE(test::waitUntil([&] { return *sawPageGone; }));

    // The same wait with the page still there stores the value.
    WaitingPage kept;
    SharedResult<int> second;
    startPageTask(&kept, kept.waitAndStore(second, sawPageGone), QStringLiteral("Waiting"));
    second.setValue(9);
    ASSERT_TRUE(test::waitUntil([&] { return !kept.stored.empty(); }));
    EXPECT_EQ(kept.stored, std::vector<int>{9});
}

// pushFrom() is given any widget and has to find the stack it belongs to. It is tried with a label
// inside a page on the stack, then with a widget that is on none.
TEST(PageKitTest, APageOpensAnotherOnItsOwnStackAndAPageOffAnyStackOpensNothing)
{
    test::PageHarness harness;
    auto *first = new QWidget();
    auto *inner = new QLabel(first);
    harness.navigator().push(first);
    // Taken after the first push, so the later checks count from here and do not depend on how
    // many pages the harness already has below.
    const int depth = harness.navigator().depth();

    auto *second = new QWidget();
    EXPECT_TRUE(PageNavigator::pushFrom(inner, second));
    EXPECT_EQ(harness.navigator().depth(), depth + 1);
    EXPECT_EQ(harness.navigator().top(), second);

    QWidget loose;
    // A guarded pointer, because the test has to see whether the page was deleted by the call.
    QPointer<QWidget> dropped = new QWidget();
    EXPECT_FALSE(PageNavigator::pushFrom(&loose, dropped));
    // pushFrom() takes over the new page even when it returns false: it deletes the page before
    // returning, as no events run in between. A caller must not use or delete that page
    // afterwards.
    EXPECT_TRUE(dropped.isNull());
    EXPECT_EQ(harness.navigator().depth(), depth + 1);
}

// The gate lets the test choose the moment of the failure, before or after the page is deleted.
// The message is taken by value, so it lives in the coroutine's frame and outlasts the caller's
// temporary.
QCoro::Task<void> failAfter(SharedResult<void> gate, QString message)
{
    co_await gate;
    throw StateError(message);
}

// Two tasks fail on the same page, one while it exists and one after it is deleted. Both failures
// have to reach the log, but the second must not reach the callback, which in a real page would
// write into its widgets.
TEST(PageKitTest, AFailureLeftUncaughtIsLoggedAndShownOnlyWhileThePageExists)
{
    test::LogCapture log;
    QStringList shown;
    auto *page = new QWidget();
    SharedResult<void> gate;
    // The third argument names the task and becomes the start of the log line, as in "Loading
    // courses failed: ...". The callback gets the error text without that name.
    startPageTask(page, failAfter(gate, QStringLiteral("boom")), QStringLiteral("Loading courses"),
                  [&](const QString &text) { shown.append(text); });
    gate.setFinished();
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(QStringLiteral("Loading courses failed: Bad state: boom")); }));
    EXPECT_EQ(shown, QStringList{QStringLiteral("Bad state: boom")});

    // A new gate is needed, because the first is already finished and would let the task fail at
    // once, before the page is deleted.
    SharedResult<void> late;
    startPageTask(page, failAfter(late, QStringLiteral("late")), QStringLiteral("Refreshing"),
                  [&](const QString &text) { shown.append(text); });
    delete page;
    late.setFinished();
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(QStringLiteral("Refreshing failed: Bad state: late")); }));
    // Still the one text from the first task. The log line awaited above proves that the second
    // failure did happen, so the missing call is not just a late one.
    EXPECT_EQ(shown.size(), 1);
}

// Each kind of error a page may meet is turned into the text for the user: most give their own
// message, a StateError gets "Bad state: " in front, and something that is no exception class
// gives a fixed text.
TEST(PageKitTest, PageErrorTextGivesOwnMessagesAndMarksStateErrors)
{
    struct Case {
        // An exception_ptr can hold any thrown type, so unrelated classes and even the plain int
        // 42, which has no message to read, fit into one table.
        std::exception_ptr error;
        QString text;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(StateError(QStringLiteral("Not ready."))), QStringLiteral("Bad state: Not ready.")},
        {std::make_exception_ptr(MarketplaceApiException(QStringLiteral("Course not found."), 404)),
         QStringLiteral("Course not found.")},
        {std::make_exception_ptr(AuthApiException(QStringLiteral("Invalid credentials."))),
         QStringLiteral("Invalid credentials.")},
        {std::make_exception_ptr(JsonReadError(QStringLiteral("\"id\" is not a number."))),
         QStringLiteral("\"id\" is not a number.")},
        {std::make_exception_ptr(std::runtime_error("disk full")), QStringLiteral("disk full")},
        {std::make_exception_ptr(42), QStringLiteral("Unknown error")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pageErrorText(c.error), c.text);
    }
}

// Shows an ordinary snack bar and then a persistent one in the same host. They differ in the
// display time and in the action button, which is hidden for the ordinary one.
TEST(PageKitTest, APersistentSnackBarStaysUntilItsCloseAction)
{
    test::PageHarness harness;
    auto *page = new test::StandInPage(QStringLiteral("Page"), &harness.context());
    harness.navigator().push(page);
    auto *host = harness.find<SnackBarHost>(QStringLiteral("snack_bar"));
    ASSERT_NE(host, nullptr);

    SnackBar::show(page, QStringLiteral("Saved."));
    EXPECT_EQ(host->currentMessage(), QStringLiteral("Saved."));
    EXPECT_EQ(host->displayMs(), SnackBarHost::kDisplayMs);
    EXPECT_FALSE(harness.find<QPushButton>(QStringLiteral("snack_bar_action"))->isVisible());

    SnackBar::showPersistent(page, QStringLiteral("Request failed: <b>x</b>"));
    EXPECT_EQ(host->currentMessage(), QStringLiteral("Request failed: <b>x</b>"));
    // 24 x 60 x 60 x 1000 ms is one day, so in practice the bar stays until its action is clicked.
    EXPECT_EQ(host->displayMs(), 86'400'000);
    ASSERT_TRUE(harness.click(QStringLiteral("snack_bar_action")));
    // The empty message shows that the click closed the bar, long before its display time is over.
    EXPECT_EQ(host->currentMessage(), QString());

    // Chinese UI: the action reads 关闭.
    harness.setLanguage(QStringLiteral("zh"));
    // A new bar is shown after the switch, so the action's text is checked for a bar made in the
    // new language.
    SnackBar::showPersistent(page, QStringLiteral("x"));
    EXPECT_EQ(harness.find<QPushButton>(QStringLiteral("snack_bar_action"))->text(), QStringLiteral("关闭"));
}

// The card is taken through information and error messages. clearError() must remove an error and
// leave information, while the card's own clear button removes information too.
TEST(PageKitTest, TheMessageCardShowsOutsideTextAsTypedAndKeepsInformationOnClearError)
{
    test::PageHarness harness;
    auto *page = new test::StandInPage(QStringLiteral("Page"), &harness.context());
    auto *card = new PersistentMessageCard(PersistentMessageCard::Look::ErrorOutlineWithCopy,
                                           PersistentMessageCard::InfoColour::SecondaryContainer, page);
    page->layout()->addWidget(card);
    harness.navigator().push(page);
    // A card without a message takes no place on the page; setting a message is what makes it
    // visible.
    EXPECT_FALSE(card->isVisible());

    card->setMessage(QStringLiteral("<i>x</i>"), false);
    harness.settle();
    auto *text = card->findChild<QLabel *>(QStringLiteral("persistent_message_text"));
    EXPECT_TRUE(card->isVisible());
    // A QLabel left to detect the format itself would show <i>x</i> as an italic x. Plain text
    // keeps the tags visible, as the message may come from outside the app.
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text(), QStringLiteral("<i>x</i>"));
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);

    card->clearError();
    EXPECT_EQ(card->message(), QStringLiteral("<i>x</i>"));

    ASSERT_TRUE(harness.click(QStringLiteral("persistent_message_copy")));
    // The clipboard gets the text with its tags, the same characters the card shows.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("<i>x</i>"));
    EXPECT_EQ(harness.find<SnackBarHost>(QStringLiteral("snack_bar"))->currentMessage(),
              QStringLiteral("Copied to clipboard."));

    // Without the second argument the message counts as an error, so this call and the one with
    // `false` above differ in what clearError() does to them.
    card->setMessage(QStringLiteral("Sync failed: down"));
    EXPECT_TRUE(card->isError());
    card->clearError();
    EXPECT_FALSE(card->message().has_value());
    EXPECT_FALSE(card->isVisible());

    card->setMessage(QStringLiteral("Done."), false);
    ASSERT_TRUE(harness.click(QStringLiteral("persistent_message_clear")));
    EXPECT_FALSE(card->message().has_value());
}

// The dialogs are started from detached coroutines, since the test itself has to go on running to
// click them. Each coroutine writes its answer through a pointer to a local variable, which the
// test then waits for.
TEST(PageKitTest, DialogsOpenInTheWindowAndAnswerTheirAwaitingCaller)
{
    test::PageHarness harness;
    auto *page = new test::StandInPage(QStringLiteral("Page"), &harness.context());
    harness.navigator().push(page);

    // Confirm: yes, cancel, and a click on the barrier.
    for (const auto &[answer, expected] : std::vector<std::pair<QString, bool>>{
             {QStringLiteral("dialog_confirm_button"), true},
             {QStringLiteral("dialog_cancel_button"), false},
             {QStringLiteral("barrier"), false}}) {
        // Empty means that no answer has come yet, which a plain bool could not tell apart from
        // the `false` of a cancelled dialog.
        std::optional<bool> result;
        // The lambda captures nothing and gets its values as parameters. Parameters are copied
        // into the coroutine's frame, while captures stay in the lambda object, which is destroyed
        // at the end of this statement with the dialog still open.
        runDetached([](QWidget *context, std::optional<bool> *out) -> QCoro::Task<void> {
            ConfirmDialogOptions options{.name = "copy_dialog"_dialog,
                                         .title = QStringLiteral("Take server copy"),
                                         .text = QStringLiteral("<b>Continue?</b>"),
                                         .confirmText = QStringLiteral("Take server copy")};
            QCoro::Task<bool> asking = confirmDialog(context, std::move(options));
            *out = co_await std::move(asking);
        }(page, &result), QStringLiteral("Confirm"));
        ASSERT_TRUE(harness.waitForDialog());
        PageDialog *dialog = harness.dialog();
        EXPECT_EQ(dialog->window(), harness.app().window()) << "a dialog is no window of its own";
        EXPECT_EQ(dialog->objectName(), QStringLiteral("copy_dialog"));
        EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("dialog_message"))->textFormat(), Qt::PlainText);
        if (answer == QStringLiteral("barrier")) {
            // The dialog's parent is the barrier that covers the page. The point (2, 2) lies in
            // its corner, away from the dialog, and a click there has to answer like Cancel.
            QTest::mouseClick(dialog->parentWidget(), Qt::LeftButton, {}, QPoint(2, 2));
        } else {
            ASSERT_TRUE(harness.answerDialog(answer));
        }
        ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, expected) << answer.toStdString();
        EXPECT_EQ(harness.dialog(), nullptr);
    }

    // A text field whose check keeps the dialog open until the text passes.
    std::optional<std::optional<QString>> typed;
    // The outer optional tells whether the dialog has ended, the inner one is the dialog's own
    // answer. Without the outer one, an answer without text would look like no answer yet.
    runDetached([](QWidget *context, std::optional<std::optional<QString>> *out) -> QCoro::Task<void> {
        TextFieldDialogOptions options{.name = "rename_dialog"_dialog,
                                       .title = QStringLiteral("Rename"),
                                       .label = QStringLiteral("Title"),
                                       .confirmText = QStringLiteral("Save"),
                                       .validate = [](const QString &text) -> std::optional<QString> {
                                           // A returned text is shown as the field's error and
                                           // keeps the dialog open; nullopt lets it close. The
                                           // trimming is only for this check, so a field with
                                           // nothing but spaces is refused too.
                                           if (text.trimmed().isEmpty()) {
                                               return QStringLiteral("Enter a title.");
                                           }
                                           return std::nullopt;
                                       }};
        QCoro::Task<std::optional<QString>> asking = textFieldDialog(context, std::move(options));
        *out = co_await std::move(asking);
    }(page, &typed), QStringLiteral("Rename"));
    ASSERT_TRUE(harness.waitForDialog());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    // The field is still empty, so confirming must not close the dialog. The same dialog is then
    // used for the valid text.
    EXPECT_NE(harness.dialog(), nullptr);
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("dialog_field_error"))->text(), QStringLiteral("Enter a title."));
    ASSERT_TRUE(harness.typeInDialog(QStringLiteral("  Week 1 ")));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return typed.has_value(); }));
    // The spaces around "Week 1" are still there: the dialog returns the text as typed, and
    // trimming it is left to the caller.
    EXPECT_EQ(*typed, QStringLiteral("  Week 1 "));
}

// First a sheet whose item asks for confirmation, refused once and then accepted. After that a
// dialog whose page is removed, where the awaiting caller must still get to its end.
TEST(PageKitTest, ASheetItemWithAConfirmationIsTakenOnlyOnYesAndADialogEndsWithItsPage)
{
    test::PageHarness harness;
    auto *page = new test::StandInPage(QStringLiteral("Page"), &harness.context());
    harness.navigator().push(page);

    std::optional<std::optional<int>> picked;
    runDetached([](QWidget *context, std::optional<std::optional<int>> *out) -> QCoro::Task<void> {
        std::vector<SheetItem> items;
        // The confirm function returns confirmDialog()'s task and awaits nothing itself. It is
        // therefore no coroutine, and its captured context is needed just for the call.
        items.push_back({.text = QStringLiteral("Start new session"),
                         .dividerAfter = true,
                         .confirm = [context]() -> QCoro::Task<bool> {
                             return confirmDialog(context, {.name = "new_session_dialog"_dialog,
                                                            .title = QStringLiteral("Start another session?"),
                                                            .text = QStringLiteral("Start another one?"),
                                                            .confirmText = QStringLiteral("Start new session")});
                         }});
        items.push_back({.text = QStringLiteral("Session 4")});
        *out = co_await bottomSheetPicker(context, "picker_dialog"_dialog, std::move(items));
    }(page, &picked), QStringLiteral("Pick"));
    ASSERT_TRUE(harness.waitForDialog());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("sheet_item_0")));
    // The sheet stays open under its confirmation, so two dialogs are open at this point. Waiting
    // for both makes sure that the next answer is meant for the confirmation.
    ASSERT_TRUE(test::waitUntil([&] { return PageDialog::openDialogs(&harness.app()).size() == 2; }));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    EXPECT_EQ(PageDialog::openDialogs(&harness.app()).size(), 1) << "the sheet stays open";
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("sheet_item_0")));
    ASSERT_TRUE(test::waitUntil([&] { return PageDialog::openDialogs(&harness.app()).size() == 2; }));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return picked.has_value(); }));
    // The answer is the item's index in the list. An ended sheet without a choice would hold
    // nullopt here and fail the comparison as well.
    EXPECT_EQ(*picked, 0);

    // The page goes while its error dialog is open: the wait ends.
    bool closed = false;
    runDetached([](QWidget *context, bool *done) -> QCoro::Task<void> {
        ErrorDialogOptions options{.name = "error_dialog"_dialog,
                                   .title = QStringLiteral("Request failed"),
                                   .message = QStringLiteral("HTTP 500"),
                                   .withMessageLine = true};
        QCoro::Task<void> showing = showErrorDialog(context, std::move(options));
        co_await std::move(showing);
        *done = true;
    }(page, &closed), QStringLiteral("Error"));
    ASSERT_TRUE(harness.waitForDialog());
    // The dialog is not answered; its page is taken away instead. If that did not end the wait,
    // the coroutine would stay suspended and `closed` would remain false.
    harness.navigator().pop();
    // Events are processed on each try, as the removal of the page and the end of its dialog may
    // need several rounds.
    ASSERT_TRUE(test::waitUntil([&] {
        harness.settle();
        return closed;
    }));
    harness.settle();
    EXPECT_EQ(harness.dialog(), nullptr);
}

// Finds the file dialog among the application's windows, since the picker does not hand it out.
// Hidden ones are passed over, so a dialog that was rejected but not yet deleted is not returned.
// Null when none is open.
QFileDialog *openFileDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

// Each way of asking for a file or folder is run twice, with the documents folder present and
// after its removal. The starting folder must then be documents or home, and not the working
// folder.
TEST(PageKitTest, EveryDialogOpensInDocumentsOrElseHomeWhateverTheWorkingFolder)
{
    const QString root = test::testRoot();
    const QString documents = StandardFolders::documents();
    const QString home = QDir::homePath();
    // If both were the same folder, the two rounds could not be told apart and the test would
    // prove nothing.
    ASSERT_NE(documents, home);
    // Started from a desktop, the working folder is "/".
    struct WorkingFolder {
        // Read when `restore` is created, before the working folder is changed below. The
        // destructor puts it back even when an ASSERT ends the test early, so later tests in the
        // same process are not affected.
        QString before = QDir::currentPath();
        ~WorkingFolder() { QDir::setCurrent(before); }
    } restore;
    ASSERT_TRUE(QDir::setCurrent(QStringLiteral("/")));

    struct Case {
        const char *name;
        // A function and not a ready task, because calling it opens the dialog, and each case has
        // to be opened once per round.
        std::function<QCoro::Task<std::optional<QString>>(FolderPicker &)> open;
        QString suggestedName; // the save dialog's file, "" for the others
    };
    const std::vector<Case> cases = {
        {"folder without a start", [](FolderPicker &p) { return p.pickFolder(nullptr, QStringLiteral("Course"), {}); }, {}},
        {"folder that is gone",
         [&](FolderPicker &p) { return p.pickFolder(nullptr, QStringLiteral("Course"), root + QStringLiteral("/gone")); }, {}},
        {"save", [](FolderPicker &p) { return p.pickSaveFile(nullptr, QStringLiteral("Export"), QStringLiteral("corvida_backup.db")); },
         QStringLiteral("corvida_backup.db")},
        {"open", [](FolderPicker &p) { return p.pickOpenFile(nullptr, QStringLiteral("Restore")); }, {}},
    };
    const std::shared_ptr<FolderPicker> picker = qtFolderPicker();
    // The round with documents has to come first: the other one deletes the folder and nothing in
    // the test creates it again.
    for (const bool withDocuments : {true, false}) {
        if (!withDocuments) {
            ASSERT_TRUE(QDir(documents).removeRecursively());
        }
        const QString expected = withDocuments ? documents : home;
        for (const Case &c : cases) {
            const std::string name = std::string(c.name) + (withDocuments ? "" : " without documents");
            QCoro::Task<std::optional<QString>> picking = c.open(*picker);
            // The call above has run up to its first wait, so the dialog is already open here
            // without any events being processed.
            QFileDialog *dialog = openFileDialog();
            ASSERT_NE(dialog, nullptr) << name;
            EXPECT_EQ(dialog->directory().absolutePath(), expected) << name;
            if (!c.suggestedName.isEmpty()) {
                // The save dialog must offer the suggested name inside the expected folder, for
                // example <documents>/corvida_backup.db in the first round and the same name under
                // home in the second.
                EXPECT_EQ(dialog->selectedFiles(), QStringList{QDir(expected).filePath(c.suggestedName)}) << name;
            }
            dialog->reject();
            test::PageHarness::settle(); // the closed dialog deletes itself, which ends the wait
            // The task was started before and is only brought to its end here. A rejected dialog
            // gives no path, which the caller sees as nullopt.
            EXPECT_EQ(test::run(std::move(picking)), std::nullopt) << name;
        }
    }
    // A folder that is there is where the folder dialog opens.
    QCoro::Task<std::optional<QString>> picking = picker->pickFolder(nullptr, QStringLiteral("Course"), root);
    ASSERT_NE(openFileDialog(), nullptr);
    // The documents folder has been removed by now, so the dialog cannot have reached this folder
    // by falling back to documents. Together with the "gone" case it shows that a given start is
    // used when it exists.
    EXPECT_EQ(openFileDialog()->directory().absolutePath(), root);
    openFileDialog()->reject();
    test::PageHarness::settle();
    EXPECT_EQ(test::run(std::move(picking)), std::nullopt);
}

} // namespace
} // namespace corvida
