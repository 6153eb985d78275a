#pragma once

// The dialogs of a course tile's subject labels and deletion.

#include "services/client/marketplace_records.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <vector>

class QWidget;

namespace corvida {

// "Subject labels - <subject>": one checkbox per label, `selection` ticked;
// "Save" only while something is ticked. The ticked ids in the order they
// were ticked when saved, none when cancelled.
QCoro::Task<std::optional<std::vector<qint64>>> askSubjectLabels(QWidget *context, QString subject,
                                                                 std::vector<SubjectLabelSummary> labels,
                                                                 std::vector<qint64> selection);

// "Delete course <subject>?": "Delete" only while the field holds the
// confirmation sentence. True when it was pressed.
QCoro::Task<bool> confirmCourseDeletion(QWidget *context, QString subject);

} // namespace corvida
