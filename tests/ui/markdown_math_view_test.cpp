/*
 * Checks the message view from setText to the finished QTextDocument, in which a drawn formula is
 * a single object character. The tests read the document back through describe or as plain text,
 * or paint it to an image and look for ink. Tests named for MathMarkdownView use a renderer that
 * returns boxes of known size, so they need no TeX engine; those named for MathJaxRenderer run the
 * real one. The view updates its document in place when the text changes, so some tests watch the
 * contentsChange signal or compare a long-used view with a new one. A renderer passed to a view is
 * declared before it and so outlives it.
 */
#include "ui/widgets/markdown_math_renderer.h"
#include "ui/widgets/markdown_math_view.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMimeData>
#include <QPainter>
#include <QRandomGenerator>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <optional>

using namespace corvida;

namespace {

// Lays every formula out as a box of fixed size, failing those that hold
// "bad" and reaching far below the baseline with those that hold "deep",
// so the view can be checked without the engine.
class BoxRenderer : public MathRenderer {
public:
    // The display flag, font and colour are ignored, so a box depends only on the TeX and the
    // pixel ratio.
    std::optional<RenderedMath> render(const QString &tex, bool, const QFont &, const QColor &, qreal dpr) override
    {
        // Counted before the "bad" check, so refused formulas are included and a repeated attempt
        // at one would show up too.
        ++calls;
        if (tex.contains(QStringLiteral("bad"))) {
            return std::nullopt;
        }
        RenderedMath math;
        math.width = 10 + tex.size();
        const bool deep = tex.contains(QStringLiteral("deep"));
        // Height and depth both grow by 30, so a deep formula takes its extra room below the
        // baseline and not above it.
        math.height = deep ? 42 : 12;
        math.depth = deep ? 30 : 0;
        // The image is allocated in device pixels while width and height stay logical: "x" is 11
        // by 12, which at a ratio of 2 makes an image of 22 by 24 pixels.
        math.image = QImage(int(math.width * dpr), int(math.height * dpr), QImage::Format_ARGB32_Premultiplied);
        math.image.setDevicePixelRatio(dpr);
        math.image.fill(Qt::black);
        return math;
    }
    int calls = 0;
};

// The document as text, formulas as "<tex>", and each character's look.
QString describe(const QTextDocument &document)
{
    QString out;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block != document.begin()) {
            out += QStringLiteral("\n");
        }
        // The block's alignment, bottom margin and line height come before its fragments, so an
        // empty block still leaves a trace, "{1|0|0}".
        out += QStringLiteral("{%1|%2|%3}")
                   .arg(int(block.blockFormat().alignment()))
                   .arg(block.blockFormat().bottomMargin())
                   .arg(block.blockFormat().lineHeight());
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            // The property holds the source with its delimiters, as in "<$x^2$>". Neighbouring
            // characters of equal format share one fragment, so a fragment may stand for several
            // equal formulas; repeating by its length writes one entry per character.
            if (format.objectType() == MathTextObject::kObjectType) {
                out += QStringLiteral("<%1>").arg(format.stringProperty(MathTextObject::rawProperty))
                           .repeated(fragment.length());
            } else {
                // An unset weight prints as 0, which keeps it apart from an explicitly normal one.
                // An unset size prints as 0 as well.
                out += QStringLiteral("[%1:%2:%3]")
                           .arg(fragment.text())
                           .arg(format.hasProperty(QTextFormat::FontWeight) ? format.fontWeight() : 0)
                           .arg(format.fontPointSize());
            }
        }
    }
    return out;
}

// A drawn formula appears here as the object replacement character, U+FFFC, and a refused one as
// its source.
QString plainText(const MathMarkdownView &view)
{
    return view.document()->toPlainText();
}

// The weight the view gives "**b**" in its font: 600, or 700 in a font whose
// heaviest face is no heavier than medium.
int boldWeightShown(const MathMarkdownView &view)
{
    // QFontInfo names the family really in use, which can differ from the one the view's font asks
    // for when that is not installed.
    const QString family = QFontInfo(view.font()).family();
    for (const QString &style : QFontDatabase::styles(family)) {
        if (QFontDatabase::weight(family, style) > QFont::Medium) {
            return QFont::DemiBold;
        }
    }
    return QFont::Bold;
}

} // namespace

TEST(MathMarkdownView, MarkupOtherThanBoldAndCodeShowsCharacterForCharacter)
{
    BoxRenderer renderer;
    MathMarkdownView view(nullptr, &renderer);
    // "&amp;" must stay undecoded and the unclosed "\(" must stay visible.
    for (const QString &input : {QStringLiteral("<img src=x onerror=alert(1)>"), QStringLiteral("# H"),
                                 QStringLiteral("[t](http://example.com)"), QStringLiteral("<b>x</b> &amp; \\(")}) {
        view.setText(input);
        EXPECT_EQ(plainText(view), input);
        for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                // A link's label alone could still look right as plain text, so the formats are
                // checked as well.
                EXPECT_FALSE(it.fragment().charFormat().isAnchor()) << input.toStdString();
                EXPECT_FALSE(it.fragment().charFormat().isImageFormat()) << input.toStdString();
            }
        }
    }
    // The dash makes no list and the single line break starts a new block. In the expected string,
    // alignment 1 is Qt::AlignLeft.
    view.setText(QStringLiteral("- item $x^2$\nnext"));
    EXPECT_EQ(describe(*view.document()), QStringLiteral("{1|0|0}[- item :0:0]<$x^2$>\n{1|0|0}[next:0:0]"));
}

TEST(MathMarkdownView, AFormulaTheRendererRejectsShowsItsSourceInTheBaseStyle)
{
    BoxRenderer renderer;
    MathMarkdownView view(nullptr, &renderer);
    view.setText(QStringLiteral("a $bad$ **b** \\[bad\\]"));
    // The break before the display formula ends the first block, and the one after it opens an
    // empty last block, hence the trailing line break.
    EXPECT_EQ(plainText(view), QStringLiteral("a $bad$ b \n\\[bad\\]\n"));
    // Bold is 600, or 700 where the view's font (which an earlier test in
    // this process may have made the application's) has no face for 600.
    const QString bold = QString::number(boldWeightShown(view));
    // "a ", the refused source and the space after it come back as one fragment, which happens
    // only if their formats are equal.
    EXPECT_EQ(describe(*view.document()),
              QStringLiteral("{1|0|0}[a $bad$ :0:0][b:%1:0][ :0:0]\n{1|0|0}[\\[bad\\]:0:0]\n{1|0|0}").arg(bold));
}

namespace {

// The look of the first fragment showing `text`.
QTextCharFormat formatOf(const QTextDocument &document, const QString &text)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            // Compares with the whole fragment, so the text sought must differ in format from its
            // neighbours. Were "c" not styled as code, it would merge into "a c b" and not be
            // found.
            if (it.fragment().text() == text) {
                return it.fragment().charFormat();
            }
        }
    }
    // Marks the test as failed but lets it go on with an empty format.
    ADD_FAILURE() << "no fragment " << text.toStdString();
    return {};
}

// An installed family with no face heavier than medium, or none.
std::optional<QString> familyWithoutBoldFace()
{
    for (const QString &family : QFontDatabase::families()) {
        const QStringList styles = QFontDatabase::styles(family);
        // The empty check matters because all_of is true for an empty range, so a family that
        // lists no styles would be accepted.
        if (!styles.isEmpty() && std::all_of(styles.begin(), styles.end(), [&](const QString &style) {
                return QFontDatabase::weight(family, style) <= QFont::Medium;
            })) {
            return family;
        }
    }
    return std::nullopt;
}

} // namespace

TEST(MathMarkdownView, CodeIsOnePointBelowTheTextTheViewShows)
{
    BoxRenderer renderer;
    MathMarkdownView view(nullptr, &renderer);
    QFont font = view.font();
    // Neither the text style nor the message sets a size, so the code size must come from the
    // view's font: 10 gives 9, not the 13 that buildInlineSpans uses for a base without a size.
    font.setPointSize(10);
    view.setFont(font);
    view.setText(QStringLiteral("a `c` b"));
    EXPECT_EQ(formatOf(*view.document(), QStringLiteral("c")).fontPointSize(), 9);

    QTextCharFormat sized;
    sized.setFontPointSize(20);
    // No setText follows, so the new style has to reach text already shown. Its size of 20 wins
    // over the font's 10.
    view.setTextStyle(sized);
    EXPECT_EQ(formatOf(*view.document(), QStringLiteral("c")).fontPointSize(), 19);
}

TEST(MathMarkdownView, BoldShowsInAFontWithoutABoldFace)
{
    const std::optional<QString> family = familyWithoutBoldFace();
    if (!family) {
        // Whether this test can run depends on the fonts of the machine, and a skip keeps that
        // visible in the results.
        GTEST_SKIP() << "every installed font has a bold face";
    }
    BoxRenderer renderer;
    MathMarkdownView view(nullptr, &renderer);
    QFont font = view.font();
    font.setFamily(*family);
    view.setFont(font);
    view.setText(QStringLiteral("a **b** c"));
    // Between regular and bold, such a font draws the regular face.
    EXPECT_GE(formatOf(*view.document(), QStringLiteral("b")).fontWeight(), QFont::Bold);
}

TEST(MathMarkdownView, CopyingASelectionGivesFormulasBackAsTheirSource)
{
    BoxRenderer renderer;
    MathMarkdownView view(nullptr, &renderer);
    view.setText(QStringLiteral("Area $\\pi r^2$ and\n$$x$$done"));
    view.selectAll();
    view.copy();
    // The break the view adds after the display formula is copied too, so "done" lands on its own
    // line. None is added before the formula, since "and" already ends its line.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Area $\\pi r^2$ and\n$$x$$\ndone"));
}

TEST(MathMarkdownView, AnUnchangedTextRebuildsNothing)
{
    BoxRenderer renderer;
    MathMarkdownView view(nullptr, &renderer);
    view.setText(QStringLiteral("$x$ and $y$"));
    // Taken after the first build, so only renders made by the second setText can change the
    // comparison. The signal is connected late for the same reason.
    const int calls = renderer.calls;
    int changes = 0;
    QObject::connect(view.document(), &QTextDocument::contentsChange, [&] { ++changes; });
    view.setText(QStringLiteral("$x$ and $y$"));
    EXPECT_EQ(renderer.calls, calls);
    EXPECT_EQ(changes, 0);
}

TEST(MathMarkdownView, AppendingRebuildsOnlyFromTheLastParagraph)
{
    BoxRenderer renderer;
    MathMarkdownView view(nullptr, &renderer);
    QString text;
    for (int i = 0; i < 40; ++i) {
        // arg fills both places with i, so each paragraph has a formula of its own.
        text += QStringLiteral("Paragraph %1 with $x_%1$ and **bold** text.\n\n").arg(i);
    }
    text += QStringLiteral("Last one");
    view.setText(text);
    // Where the last paragraph starts before the text grows; no later change may begin ahead of
    // it.
    const int lastParagraph = view.document()->lastBlock().position();
    int firstChange = -1;
    QObject::connect(view.document(), &QTextDocument::contentsChange, [&](int position, int, int) {
        // One update may emit several changes in any order, so the lowest position is kept. If
        // none arrives, firstChange stays -1 and the check below fails.
        if (firstChange < 0 || position < firstChange) {
            firstChange = position;
        }
    });
    view.setText(text + QStringLiteral(" grows"));
    EXPECT_GE(firstChange, lastParagraph);
    EXPECT_EQ(view.document()->lastBlock().text(), QStringLiteral("Last one grows"));
}

TEST(MathMarkdownView, EveryChangeOfTextEndsAsAFullRebuildWould)
{
    // A streamed reply grows token by token, with openings that close later,
    // or is replaced by another text; the document must always be the one a
    // fresh view builds from the whole text.
    BoxRenderer renderer;
    // Openings and closings are separate pieces, so a delimiter can stay open for many steps.
    // Pieces also combine across steps: two single "*" make a bold marker, and a lone backslash
    // before "\(" makes the opening an escape. "bad" and "deep" bring in refused formulas and
    // boxes with depth.
    const QStringList pieces = {QStringLiteral("a"),   QStringLiteral("\n"),  QStringLiteral("\n\n"),
                                QStringLiteral("$"),   QStringLiteral("$$"),  QStringLiteral("**"),
                                QStringLiteral("`"),   QStringLiteral("\\("), QStringLiteral("\\)"),
                                QStringLiteral("\\["), QStringLiteral("\\]"), QStringLiteral("x "),
                                QStringLiteral("bad"), QStringLiteral("\\"),  QStringLiteral("*"),
                                QStringLiteral("deep")};
    // The fixed seed repeats the same 200 rounds of 25 steps on every run, so a failure can be
    // reproduced.
    QRandomGenerator random(36);
    for (int round = 0; round < 200; ++round) {
        MathMarkdownView streamed(nullptr, &renderer);
        QString text;
        for (int step = 0; step < 25; ++step) {
            // About one step in ten first cuts the text to a random shorter length, possibly 0, so
            // the new text need not extend the old one. The empty check keeps bounded from being
            // given 0.
            if (random.bounded(10) == 0 && !text.isEmpty()) {
                text.truncate(random.bounded(int(text.size())));
            }
            text += pieces.at(random.bounded(int(pieces.size())));
            streamed.setText(text);
            // Built anew at each step, while streamed carries its state through the round;
            // leftovers from an earlier text would show as a difference.
            MathMarkdownView fresh(nullptr, &renderer);
            fresh.setText(text);
            ASSERT_EQ(describe(*streamed.document()), describe(*fresh.document())) << text.toStdString();
        }
    }
}

namespace {

// The lowest row, in device pixels, holding ink between two x positions
// (logical pixels); -1 when there is none.
int lowestInkRow(const QImage &image, qreal fromX, qreal toX)
{
    const qreal dpr = image.devicePixelRatio();
    // Searches upward from the last row, so the first hit is the lowest ink.
    for (int y = image.height() - 1; y >= 0; --y) {
        for (int x = int(fromX * dpr); x < int(toX * dpr) && x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // Ink must be both dark and at least half opaque, so the same test works on a
            // transparent background and on a white page, and faint edge pixels do not count.
            if (qAlpha(pixel) >= 128 && qGray(pixel) < 128) {
                return y;
            }
        }
    }
    return -1;
}

QImage paint(const QTextDocument &document, qreal dpr)
{
    const QSizeF size = document.size();
    // int drops fractions, so the extra pixel makes room for a partly covered last row or column.
    // With a height of 30 at ratio 1 there are 31 rows, and row 30 lies outside the document.
    QImage image(int(size.width() * dpr) + 1, int(size.height() * dpr) + 1, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::white);
    QPainter painter(&image);
    QAbstractTextDocumentLayout::PaintContext context;
    // Black on the white fill, so that lowestInkRow can find the text.
    context.palette.setColor(QPalette::Text, Qt::black);
    document.documentLayout()->draw(&painter, context);
    return image;
}

} // namespace

TEST(MathJaxRenderer, AnInlineFormulaSitsOnTheTextBaselineWithItsDepthBelow)
{
    MathMarkdownView view;
    QFont font = view.font();
    // A size in pixels keeps the layout independent of the screen's resolution in dots per inch.
    font.setPixelSize(20);
    view.setFont(font);
    view.resize(600, 100);
    view.setText(QStringLiteral("ab $y_1$ ab"));
    QTextDocument *document = view.document();
    document->setTextWidth(600);
    const QTextBlock block = document->begin();
    ASSERT_EQ(block.layout()->lineCount(), 1);
    const QTextLine line = block.layout()->lineAt(0);
    // "ab " takes positions 0 to 2 and the formula is the single character at 3, so cursor
    // positions 3 and 4 are its left and right edges.
    const qreal formulaLeft = line.cursorToX(3);
    const qreal formulaRight = line.cursorToX(4);
    ASSERT_GT(formulaRight - formulaLeft, 5);

    for (const qreal dpr : {1.0, 2.0}) {
        // The same formula, font and colour as in the view, drawn alone, so that its image shows
        // how far the ink reaches below its own baseline.
        const auto math = MathJaxRenderer::shared().render(QStringLiteral("y_1"), false,
                                                           MathTextObject::fontFor(document, block.charFormat()),
                                                           view.palette().color(QPalette::Text), dpr);
        ASSERT_TRUE(math.has_value());
        // Without real depth, a formula wrongly placed with its bottom edge on the baseline would
        // pass too.
        ASSERT_GT(math->depth, 2);
        // Where the formula's ink ends below its own baseline, read from the
        // formula drawn alone.
        const int inkBelowBaseline =
            lowestInkRow(math->image, 0, math->width) - int(std::lround(math->ascent() * dpr));
        const QImage image = paint(*document, dpr);
        // "a" and "b" have no descenders, so their lowest ink marks the baseline. The range stops
        // a pixel short of the formula to keep its ink out.
        const int textBaseline = lowestInkRow(image, 0, formulaLeft - 1);
        const int formulaBottom = lowestInkRow(image, formulaLeft, formulaRight);
        ASSERT_GT(textBaseline, 0);
        // Taking the ink's reach below the baseline from the lowest row on the page gives the row
        // of the formula's baseline. If the ink reaches 5 rows below and ends at row 30, the
        // baseline is at 25. One row either way allows for rounding.
        EXPECT_NEAR(formulaBottom - inkBelowBaseline, textBaseline, 1) << "device pixel ratio " << dpr;
        // The depth has room: nothing of the formula is cut off below the document.
        EXPECT_LT(formulaBottom, image.height() - 1);
    }
}

TEST(MathJaxRenderer, TexThatFailsOrRunsAwayShowsItsWholeSource)
{
    MathMarkdownView view;
    // 4002 characters of otherwise ordinary TeX, so length is what sets this input apart.
    const QString longSource = QStringLiteral("x+").repeated(2001);
    // In order: an unclosed brace, an unknown command, a macro that expands to itself without end,
    // a link, a box of enormous width, and the long source.
    for (const QString &input :
         {QStringLiteral("$\\frac{1}{$"), QStringLiteral("$\\notacommand$"), QStringLiteral("$\\def\\r{\\r}\\r$"),
          QStringLiteral("\\[\\href{http://example.com}{x}\\]"), QStringLiteral("$\\rule{5000em}{1em}$"),
          QStringLiteral("$") + longSource + u'$'}) {
        view.setText(QStringLiteral("see ") + input + QStringLiteral(" here"));
        const QString shown = view.document()->toPlainText();
        EXPECT_TRUE(shown.contains(input)) << input.left(40).toStdString();
        // A drawn formula would leave this character, so its absence shows that nothing was drawn
        // beside the source.
        EXPECT_FALSE(shown.contains(QChar::ObjectReplacementCharacter)) << input.left(40).toStdString();
    }
    // A definition made by one formula does not reach the next one.
    view.setText(QStringLiteral("$\\def\\q{1}\\q$ and $\\q$"));
    EXPECT_EQ(view.document()->toPlainText(), QStringLiteral("\uFFFC and $\\q$"));
}

TEST(MathJaxRenderer, AnEngineThatCannotLoadShowsEveryFormulaAsSourceWithOneWarning)
{
    // The message handler is a plain function pointer, so the lambda cannot capture and the
    // counter has to be static. It is reset below in case the test is run more than once in a
    // process.
    static int warnings = 0;
    warnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &) {
        if (type == QtWarningMsg) {
            ++warnings;
        }
    });
    // Created after the handler is installed, so a warning is counted whether loading is tried
    // here or at the first formula.
    MathJaxRenderer broken(QStringLiteral(":/no/such/script.js"));
    MathMarkdownView view(nullptr, &broken);
    view.setText(QStringLiteral("$x$ and \\[y\\] and $z$"));
    // Restored before the checks, so that later messages are no longer swallowed.
    qInstallMessageHandler(previous);
    // The display formula keeps its line breaks even when shown as source. Three formulas but one
    // warning mean the failed load is not reported again for each.
    EXPECT_EQ(view.document()->toPlainText(), QStringLiteral("$x$ and \n\\[y\\]\n and $z$"));
    EXPECT_EQ(warnings, 1);
}
