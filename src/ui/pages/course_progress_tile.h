#pragma once

// One assigned course on the student home: its display name, the progress
// percentage over its leaf knowledge points (watched live) and the quit
// request button. Keyed "course_item_<course version id>".

#include "db/tables_accounts.h"
#include "db/tables_tutoring.h"

#include <QFrame>
#include <QSet>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;

namespace corvida {

class AppDatabase;
template <typename T>
class QueryStream;

class CourseProgressTile : public QFrame {
    Q_OBJECT

public:
    struct Flags {
        bool hasSource = false;
        bool quitPending = false;
        bool sending = false;
        // Given only where a quit request can be made / the course opened.
        std::function<void()> onQuit{};
        std::function<void()> onOpen{};
    };

    CourseProgressTile(AppDatabase &database, CourseVersion course, qint64 studentId, Flags flags,
                       QWidget *parent = nullptr);
    ~CourseProgressTile() override;

    // The row rebuilt with a newer course version row and flags; the leaf
    // set is computed again only when the outline changed.
    void update(const CourseVersion &course, Flags flags);

    const CourseVersion &course() const { return m_course; }
    int percent() const { return m_percent; }
    int leafCount() const { return static_cast<int>(m_leafIds.size()); }
    bool isOpenable() const { return m_flags.hasSource; }

    // The ids of the outline's leaves: parsed nodes that are no
    // placeholders and have no children.
    static QSet<QString> computeLeafIds(const QString &textbookText);
    // Per leaf with an entry: 100 for a hard pass, else 66 medium, 33 easy,
    // else 100 when lit; the mean over all leaves, rounded half away from
    // zero. No leaves: 0.
    static int calculateProgressPercent(const std::vector<ProgressEntry> &entries, const QSet<QString> &leafIds);
    // The subject trimmed, without a trailing "_" and ten or more digits.
    static QString displayCourseName(const QString &subject);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void recompute();

    AppDatabase &m_database;
    CourseVersion m_course;
    qint64 m_studentId;
    Flags m_flags;
    QSet<QString> m_leafIds;
    std::vector<ProgressEntry> m_entries;
    int m_percent = 0;
    std::unique_ptr<QueryStream<std::vector<ProgressEntry>>> m_progress;
    QLabel *m_title;
    QLabel *m_subtitle;
    QPushButton *m_quit;
};

} // namespace corvida
