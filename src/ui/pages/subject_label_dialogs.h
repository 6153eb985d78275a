#pragma once

// The administrator's two dialogs over a subject label that the page kit
// has no ready form for: editing a label (name and "Active" switch) and
// choosing a teacher to make its subject admin. English only.

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace corvida {

struct SubjectLabelEdit {
    QString name;
    bool isActive = true;
};

// "Edit Subject Label" with the name field ("dialog_text_field") filled
// and the "Active" switch ("label_active_switch") set from `current`;
// what they hold when "Save" closed it, else none. The name comes back
// as typed.
QCoro::Task<std::optional<SubjectLabelEdit>> editSubjectLabelDialog(QWidget *context, SubjectLabelEdit current);

// "Assign Subject Admin - <label name>" with a drop-down
// ("candidate_field") of the candidates, the first chosen; the index of
// the one chosen when "Assign" closed it, else none. "Assign" is enabled
// only while a candidate is chosen.
QCoro::Task<std::optional<int>> assignSubjectAdminDialog(QWidget *context, QString labelName,
                                                         QStringList candidates);

} // namespace corvida
