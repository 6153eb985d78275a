#include "ui/widgets/page_parts.h"

#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QResizeEvent>
#include <QTextLayout>
#include <QToolButton>

namespace corvida {

namespace {

class ClampedLabel : public QLabel {
public:
    ClampedLabel(const QString &text, int maxLines)
        : m_full(text)
        , m_maxLines(maxLines)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(m_full);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        const QString shown = clamped(contentsRect().width());
        if (shown != text()) {
            setText(shown);
        }
    }

private:
    QString clamped(int width) const
    {
        if (width <= 0) {
            return m_full;
        }
        QTextLayout layout(m_full, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        int lines = 0;
        int lastStart = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            if (++lines == m_maxLines) {
                lastStart = line.textStart();
            } else if (lines > m_maxLines) {
                layout.endLayout();
                const QString last = m_full.mid(lastStart).simplified();
                return m_full.left(lastStart) + fontMetrics().elidedText(last + QStringLiteral("…"), Qt::ElideRight, width);
            }
        }
        layout.endLayout();
        return m_full;
    }

    QString m_full;
    int m_maxLines;
};

} // namespace

QLabel *clampedTextLabel(const QString &objectName, const QString &text, int maxLines)
{
    auto *label = new ClampedLabel(text, maxLines);
    label->setObjectName(objectName);
    return label;
}

QWidget *centredSpinner(const QString &objectName)
{
    auto *progress = new QProgressBar();
    progress->setObjectName(objectName);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(160, 8);
    return centredWidget(progress);
}

QFrame *listCard(const QString &objectName)
{
    auto *card = new QFrame();
    card->setObjectName(objectName);
    card->setFrameShape(QFrame::StyledPanel);
    card->setAutoFillBackground(true);
    card->setBackgroundRole(QPalette::Base);
    return card;
}

void startTaskShowingSnackBar(QWidget *page, QCoro::Task<void> task, const QString &what)
{
    startPageTask(page, std::move(task), what, [page = QPointer<QWidget>(page)](const QString &text) {
        if (page) {
            SnackBar::show(page, text);
        }
    });
}

QToolButton *deleteIconButton(const QString &objectName, AppIcon glyph)
{
    auto *button = new QToolButton();
    button->setObjectName(objectName);
    button->setIcon(appIcon(glyph, themeColors().onSurfaceVariant));
    button->setIconSize(QSize(22, 22));
    button->setAutoRaise(true);
    return button;
}

} // namespace corvida
