#include "ui/shell/language_selector.h"

#include "l10n/app_language.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>

namespace corvida {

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
    globe->setPixmap(appIcon(AppIcon::Language, themeColors().onSurface).pixmap(QSize(18, 18), devicePixelRatioF()));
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
        // The fixed width decides the drop-down's width, so its size need
        // not be measured over every language's name: that would load a
        // fallback font for each script before the page is first drawn,
        // where only the chosen entry shows.
        m_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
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
