// The skill tree page: what it shows while loading and after, the saved
// view (debounced, on close, never while loading), search chips, raw lines
// and the colours from the viewed student's progress.

#include "skill_tree_fixture.h"

#include "app/corvida_app.h"
#include "ui/pages/skill_tree_graph_view.h"
#include "ui/widgets/pan_scroll_view.h"
#include "ui/progress_display.h"

#include <QApplication>
#include <QComboBox>
#include <QScreen>
#include <QScrollBar>
#include <QWindow>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace corvida {
namespace {

using namespace std::chrono_literals;

// Gives these tests their own suite name; the harness, the seeded courses and the count of
// view-state writes come from the base class.
class SkillTreePageTest : public test::SkillTreeFixture {};

TEST_F(SkillTreePageTest, TheBodyTellsWhyThereIsNoTree)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    struct Case {
        const char *name;
        qint64 courseVersionId;
        QString body;
    };
    // The courses are seeded while the list is built, before any page opens. The two without a
    // usable folder have a full outline, so the missing folder must be what decides their message.
    // An outline that has text but no nodes is shown as it stands, while an empty one gets a
    // message of its own.
    const std::vector<Case> cases = {
        {"unknown course", 999, QStringLiteral("Course not found.")},
        {"blank source folder", seedCourse(studentId, test::kSkillTreeOutline, QStringLiteral("  ")),
         QStringLiteral("Course not loaded. Load the folder first.")},
        {"no source folder", seedCourse(studentId, test::kSkillTreeOutline, std::nullopt),
         QStringLiteral("Course not loaded. Load the folder first.")},
        {"empty outline", seedCourse(studentId, QString()), QStringLiteral("No nodes yet.")},
        {"outline without nodes", seedCourse(studentId, QStringLiteral("just some words")),
         QStringLiteral("just some words")},
    };
    for (const Case &c : cases) {
        SkillTreePage *page = open(c.courseVersionId);
        EXPECT_FALSE(page->isLoading()) << c.name;
        EXPECT_EQ(page->bodyText(), c.body) << c.name;
        // Taken off again, so that each page opens on top of the home page and not on the page of
        // the case before.
        harness.navigator().pop();
    }
}

TEST_F(SkillTreePageTest, TheViewIsSavedOnceAfterAQuietSpellAndOnceMoreOnCloseButNeverWhileLoading)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    const qint64 course = seedCourse(studentId);
    // Saved before the triggers exist, so this write is not counted.
    db().upsertTreeViewState({.studentId = studentId, .courseVersionId = course},
                             QStringLiteral(R"({"levelLimit":3,"searchQuery":"Count","selectedId":"1.1"})"));
    countViewStateWrites();

    SkillTreePage *page = open(course);
    ASSERT_NE(page->model(), nullptr);
    EXPECT_EQ(page->model()->levelLimit(), 3);
    EXPECT_EQ(harness.find<QLineEdit>(QStringLiteral("search_field"))->text(), QStringLiteral("Count"));
    EXPECT_EQ(harness.find<QComboBox>(QStringLiteral("levels_field"))->currentText(), QStringLiteral("3"));
    // Filling the search and level fields from the saved view changes them just as a user would.
    // Two seconds is well beyond the save delay, so a save started by loading would show up in the
    // count.
    harness.timers().advance(2s);
    EXPECT_EQ(takeViewStateWrites(), 0);

    // Three changes within 400 ms: one write, 400 ms after the last.
    page->chooseLevel(1);
    harness.timers().advance(300ms);
    // Typed after the restored "Count", so the query becomes "Counting".
    QTest::keyClicks(harness.find<QLineEdit>(QStringLiteral("search_field")), QStringLiteral("ing"));
    harness.timers().advance(300ms);
    page->selectNode(QStringLiteral("2"));
    // By now 999 ms have passed since the level was chosen and 699 ms since the typing. A timer
    // that was not restarted by each change would have written already; the last one has 1 ms to
    // go.
    harness.timers().advance(399ms);
    EXPECT_EQ(takeViewStateWrites(), 0);
    harness.timers().advance(1ms);
    EXPECT_EQ(takeViewStateWrites(), 1);
    // Level 1 closed everything but the root, and selecting "2" then opened it, hence the two
    // expanded ids. The selection 1.1 from the saved view has been replaced.
    EXPECT_EQ(savedViewState(studentId, course),
              QStringLiteral(R"({"version":1,"levelLimit":1,"yearFilter":null,"expanded":["math","2"],)"
                             R"("selectedId":"2","searchQuery":"Counting","showRaw":false})"));

    // No time passes between this change and the pop, so the delayed save is still pending when
    // the page closes and closing has to write it.
    page->toggleShowRaw();
    harness.navigator().pop();
    test::PageHarness::settle();
    EXPECT_EQ(takeViewStateWrites(), 1);
    // Had the pending timer survived the page's own save, it would fire within these two seconds
    // and write a second time.
    harness.timers().advance(2s);
    EXPECT_EQ(takeViewStateWrites(), 0);
    EXPECT_TRUE(savedViewState(studentId, course)->endsWith(QStringLiteral(R"("showRaw":true})")));
}

TEST_F(SkillTreePageTest, WithNobodySignedInTheTreeShowsWithoutProgressAndNothingIsSaved)
{
    // Student id 0 means the course is assigned to nobody.
    const qint64 course = seedCourse(0);
    // Another student's lit row for 1.2 makes the colour check meaningful: a page that read
    // progress without asking whose it is would show that node lit.
    const qint64 someone = db().createUser({.username = QStringLiteral("kim"), .pinHash = QStringLiteral("0"),
                                            .role = QStringLiteral("student")});
    db().setProgressLit({.studentId = someone, .courseVersionId = course, .kpKey = QStringLiteral("1.2")},
                        {.lit = true, .litPercent = 100});
    countViewStateWrites();

    SkillTreePage *page = open(course);
    ASSERT_NE(page->model(), nullptr);
    const QColor empty = resolveProgressDisplayColor(false, 0);
    EXPECT_EQ(page->nodeColor(*page->model()->nodeById(QStringLiteral("1.2"))), empty);
    page->chooseLevel(1);
    // Waiting covers the delayed save and popping the page covers the save on close; neither may
    // write when there is no user to save for.
    harness.timers().advance(1s);
    harness.navigator().pop();
    test::PageHarness::settle();
    EXPECT_EQ(takeViewStateWrites(), 0);
}

TEST_F(SkillTreePageTest, ProgressRecoloursTheSameGraphAndAnInnerNodeLightsWithItsLastLeaf)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    const qint64 course = seedCourse(studentId);
    SkillTreePage *page = open(course);
    ASSERT_NE(page->model(), nullptr);
    SkillTreeGraphView *graph = page->graphView();
    const QString graphName = graph->objectName();
    // The name carries the revision of the graph it was built from, so together with the pointer
    // it reveals a rebuild.
    EXPECT_EQ(graphName, QStringLiteral("graph_%1").arg(page->model()->graphRevision()));
    const auto color = [&](const char *id) { return page->nodeColor(*page->model()->nodeById(QString::fromLatin1(id))); };
    // Written out rather than asked from resolveProgressDisplayColor, so a change to the lit
    // colour is noticed here.
    const QColor lit(QStringLiteral("#81C784"));

    db().setProgressLit({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("2.1")},
                        {.lit = true, .litPercent = 100});
    // The test writes to the database alone and never tells the page. The page has to notice by
    // itself, which may take a few turns of the event loop.
    ASSERT_TRUE(test::waitUntil([&] { return color("2.1") == lit; }));
    EXPECT_NE(color("2"), lit);
    // "2" has the leaves 2.1 and 2.2, and one of them is complete: (100 + 0) / 200 = 0.5, and not
    // lit.
    EXPECT_EQ(color("2"), resolveProgressDisplayColor(false, 0.5));

    db().setProgressLit({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("2.2")},
                        {.lit = true, .litPercent = 100});
    ASSERT_TRUE(test::waitUntil([&] { return color("2") == lit; }));
    // New progress repaints the existing widget. Building a new graph for it would change this
    // pointer.
    EXPECT_EQ(page->graphView(), graph);
    EXPECT_EQ(graph->objectName(), graphName);
}

TEST_F(SkillTreePageTest, SearchShowsAtMostTwelveChipsAndAChipSelectsItsNode)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    QString outline = QStringLiteral("1 Fractions\n");
    // All 15 leaves contain "part" and their parent "Fractions" does not, so there are three more
    // matches than chips.
    for (int index = 1; index <= 15; ++index) {
        outline += QStringLiteral("1.%1 (Fraction part %1)\n").arg(index);
    }
    SkillTreePage *page = open(seedCourse(studentId, outline));
    auto *search = harness.find<QLineEdit>(QStringLiteral("search_field"));
    const int revision = page->model()->graphRevision();

    QTest::keyClicks(search, QStringLiteral("PART"));
    test::PageHarness::settle();
    // Direct children alone are counted, so that buttons nested deeper would not distort the
    // number.
    const QList<QPushButton *> chips = harness.find<QWidget>(QStringLiteral("search_chips"))
                                           ->findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly);
    EXPECT_EQ(chips.size(), 12);
    EXPECT_EQ(chips.first()->text(), QStringLiteral("1.1"));
    EXPECT_EQ(page->model()->graphRevision(), revision); // searching never filters the graph

    ASSERT_TRUE(harness.click(QStringLiteral("search_chip_1.10")));
    EXPECT_EQ(page->model()->selectedId(), QStringLiteral("1.10"));
    // The selection must also reach the details, where the node has a row of its own.
    EXPECT_NE(harness.find<QWidget>(QStringLiteral("detail_row_1.10")), nullptr);

    search->setText(QStringLiteral("zzz"));
    test::PageHarness::settle();
    ASSERT_NE(harness.find<QLabel>(QStringLiteral("search_no_matches")), nullptr);
    // Finding the label is not enough, as it could exist while hidden.
    EXPECT_TRUE(harness.find<QLabel>(QStringLiteral("search_no_matches"))->isVisible());
}

TEST_F(SkillTreePageTest, ARowShowsItsLineWithoutTheIdOrTheFullStopAllowedAfterIt)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    open(seedCourse(studentId, QStringLiteral("1 Geometry\n"
                                              "1.1. Triangles: Y7\n"
                                              "1.2. (Angles in a triangle)\n"
                                              "1.3 (Sides)\n")));
    const QString query = QStringLiteral("ang") + QStringLiteral("les");
    QTest::keyClicks(harness.find<QLineEdit>(QStringLiteral("search_field")), query);
    test::PageHarness::settle();
    // "angles" occurs in both 1.1 and 1.2. Selecting 1.2 lists its siblings as well, which is how
    // the rows for 1.1 and 1.3 come to exist.
    ASSERT_TRUE(harness.click(QStringLiteral("search_chip_1.2")));
    // A missing row or label gives a marker text, so the comparison fails with a readable message
    // instead of following a null pointer.
    const auto rowText = [&](const QString &id) {
        QWidget *row = harness.find<QWidget>(QStringLiteral("detail_row_") + id);
        QLabel *text = row ? row->findChild<QLabel *>(QStringLiteral("detail_text")) : nullptr;
        return text ? text->text() : QStringLiteral("<no row>");
    };
    // Just the id, the full stop after it and the space go: "1.1. Triangles: Y7" keeps its colon
    // and its year. The parentheses of the other two rows stay as well.
    EXPECT_EQ(rowText(QStringLiteral("1.1")), QStringLiteral("Triangles: Y7"));
    EXPECT_EQ(rowText(QStringLiteral("1.2")), QStringLiteral("(Angles in a triangle)"));
    EXPECT_EQ(rowText(QStringLiteral("1.3")), QStringLiteral("(Sides)"));
}

TEST_F(SkillTreePageTest, UnparsedLinesAreCountedAndShownRawOnDemand)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    open(seedCourse(studentId));
    // The one line is "a stray note" at the end of the default outline.
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("unparsed_lines"))->text(), QStringLiteral("Unparsed lines: 1"));
    auto *toggle = harness.find<QPushButton>(QStringLiteral("show_raw_button"));
    EXPECT_EQ(toggle->text(), QStringLiteral("Show raw"));
    ASSERT_TRUE(harness.click(QStringLiteral("show_raw_button")));
    // Looked up again by name rather than read through the earlier pointer, so the check does not
    // depend on the click having kept the same button.
    EXPECT_EQ(harness.find<QPushButton>(QStringLiteral("show_raw_button"))->text(), QStringLiteral("Hide raw"));
    ASSERT_NE(harness.find<QWidget>(QStringLiteral("raw_lines")), nullptr);
    EXPECT_TRUE(harness.find<QWidget>(QStringLiteral("raw_lines"))->isVisible());
}

TEST_F(SkillTreePageTest, ATapOnASquareSelectsItsNode)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    SkillTreePage *page = open(seedCourse(studentId));
    SkillTreeGraphView *graph = page->graphView();
    // The rectangle is in the graph widget's own coordinates, so its centre can be clicked without
    // mapping.
    const QRectF square = graph->nodeRect(QStringLiteral("2.1"));
    ASSERT_FALSE(square.isEmpty());
    QTest::mouseClick(graph, Qt::LeftButton, {}, square.center().toPoint());
    test::PageHarness::settle();
    EXPECT_EQ(page->model()->selectedId(), QStringLiteral("2.1"));
    // A selection changes the graph and the page puts a new view in place of the old one. The old
    // pointer is compared here but must not be used after a selection.
    EXPECT_NE(page->graphView(), graph);
}

TEST_F(SkillTreePageTest, ADragPansTheGraphFromAnywhereEvenFromASquareWhileAStillPressSelects)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    // Small enough that the graph has room to move both ways.
    harness.app().resize(640, 560);
    SkillTreePage *page = open(seedCourse(studentId));
    auto *view = harness.find<PanScrollView>(QStringLiteral("graph_view"));
    ASSERT_NE(view, nullptr);
    QScrollBar *sideways = view->horizontalScrollBar();
    QScrollBar *vertical = view->verticalScrollBar();
    // The platform's own limit between a click and a drag. The third case moves by half of it and
    // must still count as a click.
    const int slop = QApplication::startDragDistance();
    struct Case {
        const char *name;
        QString from; // a node's square, or empty for the padding beside the graph
        QPoint by;
        bool pans;
    };
    // The order matters: selecting "2" collapses it and hides 2.1, so the drag that starts on 2.1
    // has to come before.
    const std::vector<Case> cases{
        {"from a square", QStringLiteral("2.1"), QPoint(-60, -45), true},
        {"from beside the graph", QString(), QPoint(-50, -40), true},
        {"a wobble within the drag distance", QStringLiteral("2"), QPoint(slop / 2, 0), false},
        {"no movement", QStringLiteral("1"), QPoint(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fetched anew for each case, because a case that selects a node replaces the graph
        // widget.
        SkillTreeGraphView *graph = page->graphView();
        QWidget *target = c.from.isEmpty() ? view->widget() : graph;
        const QPoint start = c.from.isEmpty() ? QPoint(4, 4) : graph->nodeRect(c.from).center().toPoint();
        const QPoint inContent = target->mapTo(view->widget(), start);
        // Scrolls the starting point into view with 80 pixels around it where possible, since a
        // user could not press on a point outside the viewport.
        view->ensureVisible(inContent.x(), inContent.y(), 80, 80);
        test::PageHarness::settle();
        // Test events go straight to the widget they name. This makes sure that a real press at
        // that point would reach the same one.
        ASSERT_EQ(view->viewport()->childAt(target->mapTo(view->viewport(), start)), target);
        const std::optional<QString> selectedBefore = page->model()->selectedId();
        const int x = sideways->value();
        const int y = vertical->value();
        // The pressed widget gets the moves and the release; the pointer
        // moves over the screen, not with the content under it.
        QWidget *screen = view->viewport();
        const QPoint at = target->mapTo(screen, start);
        QTest::mousePress(target, Qt::LeftButton, {}, start);
        QTest::mouseMove(target, target->mapFrom(screen, at + c.by / 2));
        QTest::mouseMove(target, target->mapFrom(screen, at + c.by));
        QTest::mouseRelease(target, Qt::LeftButton, {}, target->mapFrom(screen, at + c.by));
        test::PageHarness::settle();
        if (c.pans) {
            // The content follows the pointer, so the scroll value moves the other way: a drag by
            // -60 adds 60, limited to the bar's range.
            const int expectedX = std::clamp(x - c.by.x(), sideways->minimum(), sideways->maximum());
            const int expectedY = std::clamp(y - c.by.y(), vertical->minimum(), vertical->maximum());
            // If both bars were already at their limit, the checks below would hold without any
            // panning.
            ASSERT_TRUE(expectedX != x || expectedY != y) << "no room to pan";
            EXPECT_EQ(sideways->value(), expectedX);
            EXPECT_EQ(vertical->value(), expectedY);
            // The release that ends a drag must not count as a tap, even when it began on a
            // square.
            EXPECT_EQ(page->model()->selectedId(), selectedBefore);
        } else {
            EXPECT_EQ(sideways->value(), x);
            EXPECT_EQ(vertical->value(), y);
            EXPECT_EQ(page->model()->selectedId(), c.from);
        }
    }
}

TEST_F(SkillTreePageTest, AfterTheWindowIsResizedTheGraphIsDrawnAtTheNewSize)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    // Wide enough that the graph runs past 16-bit coordinates.
    QString outline;
    // Level 2 shows all 1500 leaves. Each square is 25 wide with 30 between neighbours, so the row
    // takes about 1500 * 55 = 82500 pixels, beyond even the unsigned 16-bit limit of 65535.
    for (int chapter = 1; chapter <= 60; ++chapter) {
        outline += QStringLiteral("%1 Chapter\n").arg(chapter);
        for (int leaf = 1; leaf <= 25; ++leaf) {
            outline += QStringLiteral("%1.%2 (Leaf)\n").arg(chapter).arg(leaf);
        }
    }
    SkillTreePage *page = open(seedCourse(studentId, outline));
    QWidget *window = harness.app().window();
    auto *view = harness.find<PanScrollView>(QStringLiteral("graph_view"));
    // The sizes go up and down in turn, and the flag says whether another page covers the tree
    // during the change. Both larger sizes are reached while covered, so the tree must catch up
    // when it is shown again.
    const std::vector<std::pair<QSize, bool>> steps{
        {QSize(900, 600), false}, {QSize(1600, 1000), true}, {QSize(700, 480), false}, {QSize(1280, 800), true}};
    for (const auto &[size, covered] : steps) {
        SCOPED_TRACE(size.width());
        // Resized while the tree is shown, or while a page lies over it as
        // the chat screen does.
        if (covered) {
            harness.navigator().push(new QWidget());
            test::PageHarness::settle();
        }
        window->resize(size);
        test::PageHarness::settle();
        if (covered) {
            harness.navigator().pop();
            test::PageHarness::settle();
        }
        // Done once, at the second step, so the two later sizes start from a scrolled view.
        // Selecting "30" collapses it, which removes 25 leaves but leaves the graph wide enough.
        if (size.width() == 1600) {
            // The user selects a node and scrolls to the far end.
            page->selectNode(QStringLiteral("30"));
            test::PageHarness::settle();
            view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum());
            test::PageHarness::settle();
        }
        // Lets the event loop run for a moment in real time, so that the window can finish
        // painting before it is grabbed.
        QTest::qWait(50);
        // What the window shows, from its backing store.
        const QImage shown = window->screen()->grabWindow(window->winId()).toImage();
        // The grabbed image is in device pixels while widget sizes are logical, so at a ratio of 2
        // a window 900 wide gives an image 1800 wide. The same factor is applied to each point
        // read below.
        ASSERT_EQ(shown.size(), window->size() * window->devicePixelRatio());
        // Read in every step, as the selection in the second one replaces the widget.
        SkillTreeGraphView *graph = page->graphView();
        // The visible part of the graph in window coordinates. Most squares lie outside it and
        // have no pixel in the image.
        const QRect visible(view->viewport()->mapTo(window, QPoint(0, 0)), view->viewport()->size());
        int drawn = 0;
        for (const SkillNodePtr &node : page->model()->graph().vertices) {
            const QPoint centre = graph->mapTo(window, graph->nodeRect(node->id).center().toPoint());
            if (!visible.contains(centre)) {
                continue;
            }
            EXPECT_EQ(shown.pixelColor(centre * window->devicePixelRatio()), page->nodeColor(*node))
                << node->id.toStdString();
            ++drawn;
        }
        // Without this the test would pass when no square was in view and the loop compared
        // nothing.
        EXPECT_GT(drawn, 0);
    }
}

TEST_F(SkillTreePageTest, AStudentHomeRowOpensItsCoursesTree)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    const qint64 course = seedCourse(studentId);
    QWidget *row = nullptr;
    // The course is added after the home page's first sync run, so its row appears some time
    // later. The condition stores the row as it finds it, ready for the click.
    ASSERT_TRUE(test::waitUntil(
        [&] { return (row = harness.find<QWidget>(QStringLiteral("course_item_%1").arg(course))) != nullptr; }));
    test::PageHarness::settle();
    QTest::mouseClick(row, Qt::LeftButton);
    test::PageHarness::settle();
    // The cast gives null if the click opened nothing or a different kind of page.
    auto *page = qobject_cast<SkillTreePage *>(harness.navigator().top());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->courseVersionId(), course);
    EXPECT_FALSE(page->isTeacherView());
    EXPECT_NE(page->model(), nullptr);
}

TEST_F(SkillTreePageTest, TheYearFieldListsEveryYearUpToTheLastIntYear)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    open(seedCourse(studentId, QStringLiteral("1 (Far future Y2147483646-2147483647)\n")));
    auto *years = harness.find<QComboBox>(QStringLiteral("year_field"));
    ASSERT_NE(years, nullptr);
    // "All years" and the two years of the range. The last one is the largest int, so filling the
    // list must stop there without counting on.
    ASSERT_EQ(years->count(), 3);
    EXPECT_EQ(years->itemText(0), QStringLiteral("All years"));
    EXPECT_EQ(years->itemText(2), QStringLiteral("Y2147483647"));
}

// Returns the entries in the order shown, so one comparison also catches duplicates and entries
// out of place.
QStringList itemTexts(const QComboBox &field)
{
    QStringList texts;
    for (int index = 0; index < field.count(); ++index) {
        texts.append(field.itemText(index));
    }
    return texts;
}

TEST_F(SkillTreePageTest, AYearRangeAcrossBillionsOfYearsListsItsEndYearsAndASavedYearNotListedShowsAllYears)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    const qint64 course = seedCourse(studentId, QStringLiteral("3 Number: Y1-2000000000\n3.1 (Sums Y3-4)\n"));
    // Stored before the page opens, because the page reads the saved view while loading. Year 2
    // lies inside Y1-2000000000 but is not among the listed end years.
    db().upsertTreeViewState({.studentId = studentId, .courseVersionId = course}, QStringLiteral(R"({"yearFilter":2})"));
    SkillTreePage *page = open(course);
    ASSERT_NE(page->model(), nullptr);
    auto *years = harness.find<QComboBox>(QStringLiteral("year_field"));
    const QStringList texts = itemTexts(*years);
    EXPECT_EQ(texts, (QStringList{"All years", "Y1", "Y3", "Y4", "Y2000000000"}));
    // The field and the model must agree: entry 0 is "All years", and the model holds no filter
    // that the user could not see.
    EXPECT_EQ(years->currentIndex(), 0);
    EXPECT_FALSE(page->model()->yearFilter());
}

TEST_F(SkillTreePageTest, OverlappingRangesListEveryYearFromTheFirstToTheLast)
{
    const qint64 studentId = signIn(QStringLiteral("sam"), server::Role::Student);
    const qint64 course = seedCourse(studentId, QStringLiteral("3 Number: Y1-6\n3.1 (Sums Y3-4)\n"));
    // Year 5 is not an end of either range. It survives because the span from 1 to 6 is short
    // enough to be listed in full, unlike year 2 in the test above.
    db().upsertTreeViewState({.studentId = studentId, .courseVersionId = course}, QStringLiteral(R"({"yearFilter":5})"));
    open(course);
    auto *years = harness.find<QComboBox>(QStringLiteral("year_field"));
    const QStringList texts = itemTexts(*years);
    EXPECT_EQ(texts, (QStringList{"All years", "Y1", "Y2", "Y3", "Y4", "Y5", "Y6"}));
    EXPECT_EQ(years->currentText(), QStringLiteral("Y5"));
}

} // namespace
} // namespace corvida
