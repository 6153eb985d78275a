#pragma once

// The blocking overlay of a sync with the server: a dark barrier over the
// whole page that swallows every pointer and key event, and a card at the
// bottom with the message, an optional detail and a progress bar
// (indeterminate without a fraction). No buttons, no timer: it goes when the
// page deletes or hides it.

#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;

namespace corvida {

class ServerSyncOverlay : public QWidget {
    Q_OBJECT

public:
    // Covers `page` (its parent) and follows its size.
    explicit ServerSyncOverlay(QWidget *page);

    // Texts are shown as plain text; a blank message reads
    // "Syncing from server...", a blank detail hides the detail line.
    void setState(const QString &message, std::optional<double> progress, const QString &detail = {});

    QString message() const;
    QString detail() const;
    QProgressBar *progressBar() const { return m_bar; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QLabel *m_message;
    QLabel *m_detail;
    QProgressBar *m_bar;
};

} // namespace corvida
