// Sign-in and registration as a user does them: text typed key by key into
// the welcome page's fields (so each field holds its own heap buffer, shared
// with every copy the sign-in makes), the real server in-process, and the
// page deleted once the new home replaced it. A reference lost on the way
// frees a buffer the page's line edits still hold; the fault then shows when
// the page is deleted, under valgrind (scripts/memcheck.sh runs these tests
// in CI) or the AddressSanitizer build (scripts/sanitize.sh).

#include "ui/pages/welcome_page.h"

#include "server/server.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace corvida {
namespace {

using test::PageHarness;

// A string built at run time, on the heap, as typed text is; a literal's
// static buffer has no reference count to lose.
QString heapText(const char *text)
{
    return QString::fromUtf8(QByteArray(text));
}

struct TypedSignIn {
    const char *name;
    std::optional<server::Role> seeded; // the account exists on the server
    std::vector<std::pair<const char *, const char *>> fields;
    const char *button;
    const char *home;
    const char *role;
};

void PrintTo(const TypedSignIn &c, std::ostream *out)
{
    *out << c.name;
}

// Under valgrind (scripts/memcheck.sh) the sign-in's password hashing takes
// many seconds.
constexpr int kSignInTimeoutMs = 120'000;

class WelcomeTypedSignInTest : public ::testing::TestWithParam<TypedSignIn> {
protected:
    PageHarness harness;
};

TEST_P(WelcomeTypedSignInTest, TypedTextSignsInAndTheReplacedPageIsDeletedCleanly)
{
    const TypedSignIn &c = GetParam();
    if (c.seeded) {
        harness.server().seedAccount(QStringLiteral("typed.user"), *c.seeded, QStringLiteral("typed pass 1"));
    }
    QPointer<QWidget> welcome = harness.navigator().home();
    ASSERT_TRUE(qobject_cast<WelcomePage *>(welcome));
    for (const auto &[field, text] : c.fields) {
        auto *edit = welcome->findChild<QLineEdit *>(QString::fromLatin1(field));
        ASSERT_NE(edit, nullptr) << field;
        const QString typed = heapText(text);
        QTest::keyClicks(edit, typed);
        ASSERT_EQ(edit->text(), typed) << field;
    }
    QTest::mouseClick(welcome->findChild<QPushButton *>(QString::fromLatin1(c.button)), Qt::LeftButton);

    ASSERT_TRUE(test::waitUntil([&] { return harness.navigator().home()->objectName() == QLatin1String(c.home); },
                                kSignInTimeoutMs))
        << harness.navigator().home()->objectName().toStdString();
    // The routing deletes the welcome page later; its line edits then let
    // go of the typed text.
    ASSERT_TRUE(test::waitUntil([&] { return welcome.isNull(); }));
    PageHarness::settle();
    const std::optional<User> user = harness.context().auth->currentUser();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->username, QStringLiteral("typed.user"));
    EXPECT_EQ(user->role, QLatin1String(c.role));
}

INSTANTIATE_TEST_SUITE_P(
    EveryRole, WelcomeTypedSignInTest,
    ::testing::Values(
        TypedSignIn{"StudentSignsIn", server::Role::Student,
                    {{"login_username", "typed.user"}, {"login_password", "typed pass 1"}},
                    "login_button", "StudentHomePage", "student"},
        TypedSignIn{"TeacherSignsIn", server::Role::Teacher,
                    {{"login_username", "typed.user"}, {"login_password", "typed pass 1"}},
                    "login_button", "TeacherHomePage", "teacher"},
        TypedSignIn{"AdminSignsIn", server::Role::Admin,
                    {{"login_username", "typed.user"}, {"login_password", "typed pass 1"}},
                    "login_button", "AdminHomePage", "admin"},
        TypedSignIn{"StudentRegisters", std::nullopt,
                    {{"student_username", "typed.user"},
                     {"student_password", "typed pass 1"},
                     {"student_email", "typed@example.com"}},
                    "register_student_button", "StudentHomePage", "student"},
        TypedSignIn{"TeacherRegisters", std::nullopt,
                    {{"teacher_username", "typed.user"},
                     {"teacher_password", "typed pass 1"},
                     {"teacher_email", "typed@example.com"},
                     {"teacher_display_name", "Typed Teacher"}},
                    "register_teacher_button", "TeacherPendingPage", "teacher_pending"}),
    [](const ::testing::TestParamInfo<TypedSignIn> &info) { return std::string(info.param.name); });

} // namespace
} // namespace corvida
