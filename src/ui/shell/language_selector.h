#pragma once

// The language drop-down of the welcome and settings pages: "System default"
// and the eight languages. The shown entry is the normalised setting, and the
// control's objectName is "language-selector-" followed by it.

#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;

namespace corvida {

class LanguageSelector : public QWidget {
    Q_OBJECT

public:
    // Receives the chosen code, or none for the system default.
    using OnChanged = std::function<void(const std::optional<QString> &code)>;

    LanguageSelector(const std::optional<QString> &value, OnChanged onChanged, std::optional<int> width = {},
                     QWidget *parent = nullptr);

    // Shows another setting (a changed setting replaces the selection).
    void setValue(const std::optional<QString> &value);
    QComboBox *comboBox() const { return m_combo; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();

    QLabel *m_label;
    QComboBox *m_combo;
    OnChanged m_onChanged;
};

} // namespace corvida
