#include "ui/pages/course_tile_dialogs.h"

#include "services/sync/teacher_course_admin.h"
#include "ui/widgets/page_choice_dialog.h"
#include "ui/widgets/page_dialogs.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace corvida {

namespace {

constexpr int kLabelListWidth = 420;

} // namespace

QCoro::Task<std::optional<std::vector<qint64>>> askSubjectLabels(QWidget *context, QString subject,
                                                                 std::vector<SubjectLabelSummary> labels,
                                                                 std::vector<qint64> selection)
{
    auto chosen = std::make_shared<std::vector<qint64>>(std::move(selection));
    auto confirmButton = std::make_shared<QPushButton *>(nullptr);
    auto *scroll = new QScrollArea();
    scroll->setObjectName(QStringLiteral("subject_label_list"));
    scroll->setFixedWidth(kLabelListWidth);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *list = new QWidget();
    auto *column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    for (const SubjectLabelSummary &label : labels) {
        // Label names come from the server: a checkbox shows its text as it is.
        auto *box = new QCheckBox(label.name);
        box->setObjectName(QStringLiteral("subject_label_%1").arg(label.subjectLabelId));
        box->setChecked(std::find(chosen->begin(), chosen->end(), label.subjectLabelId) != chosen->end());
        QObject::connect(box, &QCheckBox::toggled, box, [chosen, confirmButton, id = label.subjectLabelId](bool on) {
            std::erase(*chosen, id);
            if (on) {
                chosen->push_back(id);
            }
            if (*confirmButton) {
                (*confirmButton)->setEnabled(!chosen->empty());
            }
        });
        column->addWidget(box);
    }
    column->addStretch(1);
    scroll->setWidget(list);
    scroll->setMinimumHeight(std::min(360, list->sizeHint().height() + 4));
    QCoro::Task<bool> asking = choiceDialog(context, {.name = "course_subject_labels_dialog"_dialog,
                                                      .title = QStringLiteral("Subject labels - ") + subject,
                                                      .content = scroll,
                                                      .cancelText = QStringLiteral("Cancel"),
                                                      .confirmText = QStringLiteral("Save"),
                                                      .bindConfirm = [chosen, confirmButton](QPushButton *confirm) {
                                                          *confirmButton = confirm;
                                                          confirm->setEnabled(!chosen->empty());
                                                      }});
    const bool saved = co_await std::move(asking);
    if (!saved || chosen->empty()) {
        co_return std::nullopt;
    }
    co_return std::vector<qint64>(*chosen);
}

QCoro::Task<bool> confirmCourseDeletion(QWidget *context, QString subject)
{
    auto *content = new QWidget();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    QLabel *warning = dialogTextLabel(QStringLiteral("This deletes local and marketplace course data for this course. "
                                                     "Students may lose progress linked to this course."),
                                      content);
    warning->setObjectName(QStringLiteral("delete_course_warning"));
    warning->setMaximumWidth(520);
    column->addWidget(warning);
    QLabel *sentence = dialogTextLabel(courseDeletionSentence(subject), content, true);
    sentence->setObjectName(QStringLiteral("delete_course_sentence"));
    sentence->setMaximumWidth(520);
    QFont bold = sentence->font();
    bold.setBold(true);
    sentence->setFont(bold);
    column->addWidget(sentence);
    column->addWidget(dialogTextLabel(QStringLiteral("Type confirmation text"), content));
    auto *field = new QLineEdit(content);
    field->setObjectName(QStringLiteral("delete_course_confirmation"));
    field->setMinimumWidth(420);
    column->addWidget(field);
    QCoro::Task<bool> asking = choiceDialog(
        context, {.name = "delete_course_dialog"_dialog,
                  .title = QCoreApplication::translate("CourseTileDialogs", "Delete course %1?").arg(subject),
                  .content = content,
                  .cancelText = QCoreApplication::translate("CourseTileDialogs", "Cancel"),
                  .confirmText = QCoreApplication::translate("CourseTileDialogs", "Delete"),
                  .bindConfirm = [field, subject](QPushButton *confirm) {
                      confirm->setEnabled(false);
                      QObject::connect(field, &QLineEdit::textChanged, confirm, [confirm, subject](const QString &text) {
                          confirm->setEnabled(courseDeletionConfirmed(text, subject));
                      });
                  }});
    const bool confirmed = co_await std::move(asking);
    co_return confirmed;
}

} // namespace corvida
