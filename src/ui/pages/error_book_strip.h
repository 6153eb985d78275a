#pragma once

// The mistakes the tutor recorded most often in a session's review replies,
// as a strip of up to three chips above the draft. It watches the session's
// messages and writes nothing; with no recorded mistake it stays hidden.

#include "db/tables_tutoring.h"

#include <QFrame>
#include <QString>

#include <memory>
#include <vector>

class QLabel;

namespace corvida {

class AppDatabase;
class FlowLayout;
template <typename T>
class QueryStream;

struct ErrorBookPreviewItem {
    QString mistakeTag;
    qint64 count = 1;
    QString mistakeNote;

    bool operator==(const ErrorBookPreviewItem &) const = default;
};

// The review replies' "error_book_update" tags in the order first seen, each
// with its count and latest non-empty note ("No note." without one), sorted
// by count, highest first (ties keep that order). A tag or note that is not
// a text counts as absent.
std::vector<ErrorBookPreviewItem> buildErrorBookPreview(const std::vector<ChatMessage> &messages);

class ErrorBookStrip : public QFrame {
    Q_OBJECT

public:
    static constexpr int kShownItems = 3;

    ErrorBookStrip(AppDatabase &database, qint64 sessionId, QWidget *parent = nullptr);
    ~ErrorBookStrip() override;

    // The chips' texts as shown, "<tag> x<count>".
    QStringList chipTexts() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void showItems(const std::vector<ErrorBookPreviewItem> &items);

    FlowLayout *m_chips;
    QLabel *m_heading;
    std::vector<QLabel *> m_chipLabels;
    std::unique_ptr<QueryStream<std::vector<ChatMessage>>> m_messages;
};

} // namespace corvida
