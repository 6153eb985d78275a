#include "ui/shell/language_selector.h"

#include "l10n/app_language.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSignalBlocker>
#include <QStyle>

namespace corvida {

namespace {

// Drawn rather than taken from a font: an emoji globe shows as an empty box
// where no emoji font is installed.
QPixmap globePixmap(const QColor &colour, int size, qreal ratio)
{
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.4));
    const QRectF outline(1.5, 1.5, size - 3.0, size - 3.0);
    painter.drawEllipse(outline);
    painter.drawEllipse(outline.adjusted(outline.width() * 0.28, 0, -outline.width() * 0.28, 0));
    const qreal middle = outline.center().y();
    painter.drawLine(QPointF(outline.left(), middle), QPointF(outline.right(), middle));
    painter.drawLine(QPointF(outline.center().x(), outline.top()), QPointF(outline.center().x(), outline.bottom()));
    const qreal quarter = outline.height() * 0.22;
    const qreal inset = outline.width() * 0.08;
    painter.drawLine(QPointF(outline.left() + inset, middle - quarter), QPointF(outline.right() - inset, middle - quarter));
    painter.drawLine(QPointF(outline.left() + inset, middle + quarter), QPointF(outline.right() - inset, middle + quarter));
    return pixmap;
}

} // namespace

LanguageSelector::LanguageSelector(const std::optional<QString> &value, OnChanged onChanged,
                                   std::optional<int> width, QWidget *parent)
    : QWidget(parent)
    , m_label(new QLabel(this))
    , m_combo(new QComboBox(this))
    , m_onChanged(std::move(onChanged))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *globe = new QLabel(this);
    globe->setObjectName(QStringLiteral("language-selector-globe"));
    globe->setPixmap(globePixmap(palette().color(QPalette::WindowText), 18, devicePixelRatioF()));
    m_label->setTextFormat(Qt::PlainText);
    layout->addWidget(globe);
    layout->addWidget(m_label);
    layout->addWidget(m_combo, 1);
    m_combo->addItem(QString(), QString());
    for (const AppLanguage &language : appLanguages()) {
        m_combo->addItem(language.label, language.code);
    }
    retranslate();
    setValue(value);
    if (width) {
        setFixedWidth(*width);
    }
    connect(m_combo, &QComboBox::activated, this, [this](int index) {
        const QString code = m_combo->itemData(index).toString();
        if (m_onChanged) {
            m_onChanged(code.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(code));
        }
    });
}

void LanguageSelector::setValue(const std::optional<QString> &value)
{
    const QString code = normalizeAppLanguageCode(value);
    setObjectName(QStringLiteral("language-selector-") + code);
    const QSignalBlocker blocker(m_combo);
    m_combo->setCurrentIndex(std::max(0, m_combo->findData(code)));
}

void LanguageSelector::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void LanguageSelector::retranslate()
{
    m_label->setText(tr("Language"));
    m_combo->setItemText(0, tr("System default"));
}

} // namespace corvida
