#include "ui/widgets/markdown_math_view.h"

#include "ui/widgets/markdown_math_renderer.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHash>
#include <QMimeData>
#include <QPaintDevice>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvida {

namespace {

enum SizeProperty { widthProperty = MathTextObject::colourProperty + 1, ascentProperty, depthProperty };

} // namespace

MathTextObject::MathTextObject(MathRenderer &renderer, QObject *parent) : QObject(parent), m_renderer(renderer) {}

QFont MathTextObject::fontFor(const QTextDocument *document, const QTextFormat &format)
{
    return format.toCharFormat().font().resolve(document->defaultFont());
}

QSizeF MathTextObject::intrinsicSize(QTextDocument *, int, const QTextFormat &format)
{
    // Qt seats an inline object's bottom on the baseline, so the box is the
    // part above it; the depth is drawn below the box, in room the block
    // reserves (see MathMarkdownView::insertMath).
    return QSizeF(format.doubleProperty(widthProperty), qMax(0.0, format.doubleProperty(ascentProperty)));
}

void MathTextObject::drawObject(QPainter *painter, const QRectF &rect, QTextDocument *document, int,
                                const QTextFormat &format)
{
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const std::optional<RenderedMath> math =
        m_renderer.render(format.stringProperty(texProperty), format.boolProperty(displayProperty),
                          fontFor(document, format), format.colorProperty(colourProperty), dpr);
    if (!math) {
        return;
    }
    painter->drawImage(QPointF(rect.left(), rect.bottom() - math->ascent()), math->image);
}

MathMarkdownView::MathMarkdownView(QWidget *parent, MathRenderer *renderer)
    : QTextEdit(parent),
      m_renderer(renderer ? *renderer : MathJaxRenderer::shared()),
      m_object(new MathTextObject(m_renderer, this))
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    document()->setDocumentMargin(0);
    document()->setUndoRedoEnabled(false);
    followLayoutDirection();
    updateCodeStyle();
    document()->documentLayout()->registerHandler(MathTextObject::kObjectType, m_object);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &MathMarkdownView::updateHeight);
}

void MathMarkdownView::setText(const QString &text)
{
    if (text == m_text) {
        return;
    }
    const int from = restartPosition(text);
    m_text = text;
    rebuildFrom(from);
}

void MathMarkdownView::setTextStyle(const QTextCharFormat &style)
{
    m_style = style;
    updateCodeStyle();
    rebuildAll();
}

void MathMarkdownView::rebuildAll()
{
    rebuildFrom(0);
}

int MathMarkdownView::restartPosition(const QString &newText)
{
    // A streamed reply only grows; the general comparison is for edits.
    const qsizetype shared =
        newText.size() >= m_text.size() &&
                std::memcmp(newText.constData(), m_text.constData(), m_text.size() * sizeof(QChar)) == 0
            ? m_text.size()
            : std::mismatch(m_text.cbegin(), m_text.cend(), newText.cbegin(), newText.cend()).first - m_text.cbegin();
    const int limit = int(qMin<qsizetype>(shared, m_firstUnclosed));
    for (auto it = std::make_reverse_iterator(spansBefore(limit)); it != m_spans.rend(); ++it) {
        const InlineSpan &span = it->span;
        if (!span.plain) {
            continue;
        }
        const qsizetype usable = qMin<qsizetype>(span.text.size(), limit - span.sourceStart);
        for (qsizetype i = usable; i > 0; --i) {
            if (!canRestartInlineSpansAfter(span.text.at(i - 1))) {
                continue;
            }
            return span.sourceStart + int(i);
        }
    }
    return 0;
}

std::vector<MathMarkdownView::PlacedSpan>::iterator MathMarkdownView::spansBefore(int sourcePosition)
{
    return std::partition_point(m_spans.begin(), m_spans.end(),
                                [&](const PlacedSpan &placed) { return placed.span.sourceStart < sourcePosition; });
}

void MathMarkdownView::rebuildFrom(int sourcePosition)
{
    // Keep the spans before the restart; cut the plain run that holds it,
    // which is the last span that begins before it.
    int documentPosition = 0;
    auto cut = spansBefore(sourcePosition);
    if (cut != m_spans.begin()) {
        PlacedSpan &holder = *(cut - 1);
        holder.span.text.truncate(sourcePosition - holder.span.sourceStart);
        documentPosition = holder.documentStart + int(holder.span.text.size());
    }
    m_spans.erase(cut, m_spans.end());
    const InlineSpans built = buildInlineSpansFrom(m_style, m_codeStyle, m_text, sourcePosition);

    QTextCursor cursor(document());
    // Inside an edit block a cursor skips the layout look-ups it otherwise
    // makes on every move.
    cursor.beginEditBlock();
    cursor.setPosition(documentPosition);
    const int end = document()->characterCount() - 1;
    const bool removes = documentPosition < end;
    if (removes) {
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    const bool blockStart = cursor.atBlockStart();
    if (removes || blockStart) {
        // Spacing made for formulas that are gone now goes with them.
        // (Setting an equal format would still be reported as a change.)
        const QTextBlockFormat kept = blockFormatBefore(cursor);
        if (cursor.blockFormat() != kept) {
            cursor.setBlockFormat(kept);
        }
    }
    if (blockStart && cursor.blockCharFormat() != m_style) {
        cursor.setBlockCharFormat(m_style);
    }
    appendSpans(cursor, built);
    cursor.endEditBlock();
}

void MathMarkdownView::appendSpans(QTextCursor &cursor, const InlineSpans &built)
{
    m_firstUnclosed = built.firstUnclosed;
    for (const InlineSpan &span : built.spans) {
        // A run that continues the plain run before it joins it, as in a
        // full build, so a long stream does not leave a span per token.
        if (span.plain && !m_spans.empty()) {
            InlineSpan &last = m_spans.back().span;
            if (last.plain && last.sourceStart + last.text.size() == span.sourceStart && last.format == span.format) {
                last.text += span.text;
                insertText(cursor, span.text, span.format);
                continue;
            }
        }
        m_spans.push_back(PlacedSpan{span, cursor.position()});
        if (span.kind == InlineSpan::Kind::math) {
            insertMath(cursor, span);
        } else {
            insertText(cursor, span.text, span.format);
        }
    }
}

void MathMarkdownView::insertText(QTextCursor &cursor, const QString &text, const QTextCharFormat &format)
{
    // Every line break starts a block of its own, with none of the previous
    // block's spacing.
    qsizetype from = 0;
    while (from <= text.size()) {
        qsizetype lineEnd = text.indexOf(u'\n', from);
        const qsizetype end = lineEnd < 0 ? text.size() : lineEnd;
        if (end > from) {
            cursor.insertText(text.mid(from, end - from), withVisibleWeight(format));
        }
        if (lineEnd < 0) {
            break;
        }
        cursor.insertBlock(QTextBlockFormat(), m_style);
        from = lineEnd + 1;
    }
}

void MathMarkdownView::insertMath(QTextCursor &cursor, const InlineSpan &span)
{
    const QColor colour = textColour();
    QTextCharFormat format = span.format;
    const QFont font = MathTextObject::fontFor(document(), format);
    const std::optional<RenderedMath> math =
        m_renderer.render(span.text, span.displayMode, font, colour, devicePixelRatioF());
    if (!math) {
        insertText(cursor, span.raw, span.format);
        return;
    }
    format.setObjectType(MathTextObject::kObjectType);
    format.setProperty(MathTextObject::texProperty, span.text);
    format.setProperty(MathTextObject::rawProperty, span.raw);
    format.setProperty(MathTextObject::displayProperty, span.displayMode);
    format.setProperty(MathTextObject::colourProperty, colour);
    format.setProperty(widthProperty, math->width);
    format.setProperty(ascentProperty, math->ascent());
    format.setProperty(depthProperty, math->depth);
    cursor.insertText(QString(QChar::ObjectReplacementCharacter), format);
    const QTextBlockFormat block = withRoomFor(cursor.blockFormat(), format);
    if (block != cursor.blockFormat()) {
        cursor.setBlockFormat(block);
    }
}

QTextBlockFormat MathMarkdownView::withRoomFor(QTextBlockFormat block, const QTextCharFormat &formula) const
{
    // Room below the baseline for the formula's depth: a display formula has
    // its block to itself; an inline one shares lines with text whose font
    // already leaves its descent free. Like TeX's display and line skips, a
    // gap keeps the formula's ink off the lines around it.
    const qreal depth = formula.doubleProperty(depthProperty);
    const QFontMetricsF metrics(MathTextObject::fontFor(document(), formula));
    if (formula.boolProperty(MathTextObject::displayProperty)) {
        const qreal displaySkip = std::ceil(metrics.lineSpacing() / 3);
        block.setAlignment(Qt::AlignHCenter);
        block.setTopMargin(displaySkip);
        block.setBottomMargin(std::ceil(qMax(0.0, depth)) + displaySkip);
        return block;
    }
    const qreal lineSkip = std::ceil(metrics.lineSpacing() / 10);
    const qreal extra = std::ceil(depth + lineSkip - metrics.descent());
    const qreal current = block.lineHeightType() == QTextBlockFormat::LineDistanceHeight ? block.lineHeight() : 0;
    if (extra > current) {
        block.setLineHeight(extra, QTextBlockFormat::LineDistanceHeight);
    }
    return block;
}

QTextBlockFormat MathMarkdownView::blockFormatBefore(const QTextCursor &cursor) const
{
    QTextBlockFormat format;
    const QTextBlock block = cursor.block();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (fragment.position() >= cursor.position()) {
            break;
        }
        if (fragment.charFormat().objectType() == MathTextObject::kObjectType) {
            format = withRoomFor(format, fragment.charFormat());
        }
    }
    return format;
}

QColor MathMarkdownView::textColour() const
{
    if (m_style.hasProperty(QTextFormat::ForegroundBrush)) {
        return m_style.foreground().color();
    }
    return palette().color(QPalette::Text);
}

QMimeData *MathMarkdownView::createMimeDataFromSelection() const
{
    const QTextCursor selection = textCursor();
    const int start = selection.selectionStart();
    const int end = selection.selectionEnd();
    QString out;
    for (QTextBlock block = document()->findBlock(start); block.isValid() && block.position() < end;
         block = block.next()) {
        if (block.position() > start) {
            out += u'\n';
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int from = qMax(start, fragment.position());
            const int to = qMin(end, fragment.position() + fragment.length());
            if (from >= to) {
                continue;
            }
            const QTextCharFormat format = fragment.charFormat();
            if (format.objectType() == MathTextObject::kObjectType) {
                out += format.stringProperty(MathTextObject::rawProperty).repeated(to - from);
            } else {
                out += fragment.text().mid(from - fragment.position(), to - from);
            }
        }
    }
    auto *data = new QMimeData;
    data->setText(out);
    return data;
}

void MathMarkdownView::updateCodeStyle()
{
    // Code is one point smaller than the text around it. A style without a
    // size shows the text at the view's font size, so that is the size it
    // is one point below.
    QTextCharFormat base = m_style;
    if (!base.hasProperty(QTextFormat::FontPointSize)) {
        const QFont font = MathTextObject::fontFor(document(), base);
        const qreal points = font.pointSizeF() > 0 ? font.pointSizeF()
                                                   : font.pixelSize() * 72.0 / qMax(1, logicalDpiY());
        base.setFontPointSize(points);
    }
    m_codeStyle = codeTextStyle(base);
}

QTextCharFormat MathMarkdownView::withVisibleWeight(const QTextCharFormat &format) const
{
    // Weights between regular and bold are drawn with the nearest face the
    // font has; where it has none heavier than regular (common for Chinese
    // fonts) the run would look plain, while bold is drawn emboldened.
    if (!format.hasProperty(QTextFormat::FontWeight) || format.fontWeight() <= QFont::Normal ||
        format.fontWeight() >= QFont::Bold) {
        return format;
    }
    static QHash<QString, bool> hasHeavyFace;
    const QString family = QFontInfo(MathTextObject::fontFor(document(), format)).family();
    auto known = hasHeavyFace.constFind(family);
    if (known == hasHeavyFace.cend()) {
        bool heavy = false;
        for (const QString &style : QFontDatabase::styles(family)) {
            heavy = heavy || QFontDatabase::weight(family, style) > QFont::Medium;
        }
        known = hasHeavyFace.insert(family, heavy);
    }
    if (*known) {
        return format;
    }
    QTextCharFormat bold = format;
    bold.setFontWeight(QFont::Bold);
    return bold;
}

void MathMarkdownView::followLayoutDirection()
{
    // Paragraphs take the application's direction instead of each finding
    // its own from its first letters: the layout asks every paragraph it
    // passes for its direction, and a streamed reply passes many per token.
    QTextOption option = document()->defaultTextOption();
    if (option.textDirection() != layoutDirection()) {
        option.setTextDirection(layoutDirection());
        document()->setDefaultTextOption(option);
    }
}

void MathMarkdownView::changeEvent(QEvent *event)
{
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::LayoutDirectionChange) {
        followLayoutDirection();
    }
    if (event->type() == QEvent::FontChange) {
        updateCodeStyle();
    }
    // Formulas are drawn for one font and colour.
    if ((event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) && !m_text.isEmpty()) {
        rebuildAll();
    }
}

QSize MathMarkdownView::sizeHint() const
{
    const QSizeF size = document()->size();
    return QSize(int(std::ceil(document()->idealWidth())), int(std::ceil(size.height()))) +
           QSize(2 * frameWidth(), 2 * frameWidth());
}

QSize MathMarkdownView::minimumSizeHint() const
{
    return QSize(0, sizeHint().height());
}

void MathMarkdownView::updateHeight()
{
    const int height = int(std::ceil(document()->size().height())) + 2 * frameWidth();
    if (height != this->height() || minimumHeight() != height) {
        setFixedHeight(height);
    }
}

} // namespace corvida
