/*
 * Builds the texts of the removal notice and takes an open page back home once the notice is
 * dismissed. The dialog's message is courseRemovalText, a blank line and courseRemovalReturnText.
 * Each sentence is marked for translation where it stands and looked up by translated when it is
 * needed, in one shared context.
 */
#include "ui/pages/course_removal_notice.h"

#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_texts.h"

#include <QCoreApplication>
#include <QPointer>

namespace corvida {

namespace {

// The texts are marked where they stand, for the translation tools.
#define REMOVAL_TEXT(english) QT_TRANSLATE_NOOP("corvida::CourseRemovalNotice", english)

QString translated(const char *english)
{
    return QCoreApplication::translate("corvida::CourseRemovalNotice", english);
}

// Returns the untranslated sentence with its %1 still open, because the lookup needs the exact
// source text; the caller translates first and fills in the name afterwards. Leaving the switch by
// break gives a reason outside the listed cases the last sentence too.
const char *reasonText(CourseRemovalReason reason)
{
    switch (reason) {
    case CourseRemovalReason::quitApproved:
        return REMOVAL_TEXT("Course %1 was removed from this device because your quit request was approved.");
    case CourseRemovalReason::courseDeleted:
        return REMOVAL_TEXT("Course %1 was removed from this device because it was deleted on the server.");
    case CourseRemovalReason::noLongerAvailable:
        break;
    }
    return REMOVAL_TEXT("Course %1 was removed from this device because the server no longer lists it for you.");
}

} // namespace

QString courseRemovalText(const std::optional<StudentCourseRemoval> &removal)
{
    const QString first = removal ? translated(reasonText(removal->reason)).arg(quoted(removal->subject))
                                  : translated(REMOVAL_TEXT("This course was removed from this device."));
    const QString second = translated(REMOVAL_TEXT("Its sessions and progress on this device were removed with it."));
    //: Two sentences in a row: a space between them in English, none in Chinese.
    return translated(REMOVAL_TEXT("%1 %2")).arg(first, second);
}

QString courseRemovalTitle()
{
    return translated(REMOVAL_TEXT("Course removed"));
}

QString courseRemovalReturnText()
{
    return translated(REMOVAL_TEXT("You will return to the home page."));
}

QCoro::Task<void> leaveForRemovedCourse(QWidget *page, std::optional<StudentCourseRemoval> removal)
{
    // The page may be destroyed while the dialog is open, so it is held by a guarded pointer.
    QPointer<QWidget> self(page);
    PageNavigator *shownIn = PageNavigator::of(page);
    if (!shownIn || shownIn->top() != page) {
        co_return;
    }
    QCoro::Task<void> shown = showErrorDialog(
        page, {.name = "course_removed_dialog"_dialog,
               .title = courseRemovalTitle(),
               .message = courseRemovalText(removal) + QStringLiteral("\n\n") + courseRemovalReturnText(),
               .dismissOnBarrier = false});
    co_await std::move(shown);
    // Looked up again after the wait; if the page is gone or in no navigator, nothing is closed.
    PageNavigator *navigator = self ? PageNavigator::of(self) : nullptr;
    // Closes from the top down until home is reached: with home, A and B stacked, two pops. A pop
    // that returns false ends the loop, so it cannot spin on a page that stays.
    while (navigator && navigator->top() != navigator->home() && navigator->pop()) {
    }
}

} // namespace corvida
