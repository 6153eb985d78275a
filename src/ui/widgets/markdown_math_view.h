#pragma once

#include "ui/widgets/markdown_math.h"

#include <QTextEdit>
#include <QTextObjectInterface>

#include <vector>

namespace corvida {

class MathRenderer;

// Draws a formula as one character of a QTextDocument, seated on the text's
// baseline with its depth below it.
class MathTextObject : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    static constexpr int kObjectType = QTextFormat::UserObject + 36;
    enum Property { texProperty = QTextFormat::UserProperty + 1, rawProperty, displayProperty, colourProperty };

    explicit MathTextObject(MathRenderer &renderer, QObject *parent = nullptr);

    QSizeF intrinsicSize(QTextDocument *document, int position, const QTextFormat &format) override;
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *document, int position,
                    const QTextFormat &format) override;

    // The font a formula takes: its text style over the document's font.
    static QFont fontFor(const QTextDocument *document, const QTextFormat &format);

private:
    MathRenderer &m_renderer;
};

// A message shown as read-only, selectable rich text: bold and code runs and
// TeX math, everything else literally. Copying a selection gives formulas
// back as their source.
class MathMarkdownView : public QTextEdit {
    Q_OBJECT

public:
    // `renderer` defaults to the shared MathJax renderer and must outlive the view.
    explicit MathMarkdownView(QWidget *parent = nullptr, MathRenderer *renderer = nullptr);

    QString text() const { return m_text; }
    // An unchanged text rebuilds nothing; a text sharing a beginning with the
    // last one is rebuilt from the last line break they share.
    void setText(const QString &text);

    QTextCharFormat textStyle() const { return m_style; }
    void setTextStyle(const QTextCharFormat &style);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    QMimeData *createMimeDataFromSelection() const override;
    void changeEvent(QEvent *event) override;

private:
    struct PlacedSpan {
        InlineSpan span;
        int documentStart = 0;
    };

    void rebuildFrom(int sourcePosition);
    void rebuildAll();
    // Where the rebuild for a new text may start: a place inside a plain run
    // both texts share, before anything still open, where a fresh build
    // reads on as the whole text would. 0 when there is none.
    int restartPosition(const QString &newText);
    void appendSpans(QTextCursor &cursor, const InlineSpans &built);
    // The end of the spans whose source begins before `sourcePosition`.
    std::vector<PlacedSpan>::iterator spansBefore(int sourcePosition);
    void insertText(QTextCursor &cursor, const QString &text, const QTextCharFormat &format);
    void insertMath(QTextCursor &cursor, const InlineSpan &span);
    // `block` with the room a formula of format `formula` needs.
    QTextBlockFormat withRoomFor(QTextBlockFormat block, const QTextCharFormat &formula) const;
    // The format of the cursor's block as the formulas before the cursor make it.
    QTextBlockFormat blockFormatBefore(const QTextCursor &cursor) const;
    QColor textColour() const;
    void followLayoutDirection();
    void updateCodeStyle();
    // `format`, made bold where its weight would not show in its font.
    QTextCharFormat withVisibleWeight(const QTextCharFormat &format) const;
    void updateHeight();

    MathRenderer &m_renderer;
    MathTextObject *m_object;
    QString m_text;
    QTextCharFormat m_style;
    QTextCharFormat m_codeStyle;
    std::vector<PlacedSpan> m_spans;
    int m_firstUnclosed = 0;
};

} // namespace corvida
