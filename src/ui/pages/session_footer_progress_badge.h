#pragma once

// The student's passes on the session's knowledge point, "<easy>/<medium>/
// <hard>/<percent>%", following the pass rule and the progress row as they
// change. Reads only.

#include "db/resolved_student_pass_rule.h"
#include "db/tables_tutoring.h"

#include <QFrame>
#include <QString>

#include <memory>
#include <optional>

class QLabel;

namespace corvida {

class AppDatabase;
template <typename T>
class QueryStream;

class SessionFooterProgressBadge : public QFrame {
    Q_OBJECT

public:
    SessionFooterProgressBadge(AppDatabase &database, qint64 studentId, qint64 courseVersionId, const QString &kpKey,
                               QWidget *parent = nullptr);
    ~SessionFooterProgressBadge() override;

    QString text() const;

private:
    void refresh();
    void showFailure(const std::exception_ptr &error);

    QLabel *m_label;
    std::unique_ptr<QueryStream<ResolvedStudentPassRule>> m_rule;
    std::unique_ptr<QueryStream<std::optional<ProgressEntry>>> m_progress;
};

} // namespace corvida
