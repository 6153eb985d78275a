#pragma once

// The course catalog of the first-party server. A signed-in student sees
// on every card their enrollment or request state with the matching action
// (request enrollment, request quit, download the course); everyone else
// sees the same catalog read-only. Search, grade and label filters and
// pages of ten; results and failures of actions stay on one message card.
// Everything is kept in memory only.

#include "db/tables_accounts.h"
#include "services/client/marketplace_records.h"
#include "ui/pages/marketplace_catalog.h"

#include <QCoroTask>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace corvida {

class AppBar;
class AppContext;
class FlowLayout;
class MarketplaceApiService;
class PersistentMessageCard;

class MarketplacePage : public QWidget {
    Q_OBJECT

public:
    explicit MarketplacePage(AppContext &context, QWidget *parent = nullptr);
    ~MarketplacePage() override;

    // The page's operations (public for its tests).
    QCoro::Task<void> load();
    QCoro::Task<void> requestEnrollment(CatalogCourse course);
    QCoro::Task<void> requestQuitCourse(EnrollmentSummary enrollment);
    QCoro::Task<void> downloadBundle(CatalogCourse course);
    void setPersistentMessage(const QString &text, bool isError = false);

    void updateSearchQuery(const QString &text);
    void updateGradeFilter(const QString &value);
    void clearSearchAndFilters();

    bool isLoading() const { return m_loading; }
    bool studentMode() const { return m_studentMode; }
    int currentPage() const { return m_currentPage; }
    const std::vector<CatalogCourse> &courses() const { return m_courses; }
    PersistentMessageCard *messageCard() const { return m_card; }

protected:
    bool event(QEvent *event) override;

private:
    void initialise();
    void retranslate();
    std::optional<User> currentUser() const;
    void startTask(QCoro::Task<void> task, const QString &what);
    void setCurrentPage(int page);
    void toggleLabel(qint64 labelId, bool on);
    void copyLoadError();
    // An information message about a request's state, on the card until a
    // load finds that state over (`holds` false).
    void showStatusNotice(const QString &text, std::function<bool(const marketplace::StudentCourseState &)> holds);
    void dropSettledStatusNotice();

    // Brings every part of the page in line with the state.
    void redraw();
    void rebuildLabelChips();
    void refreshGradeMenu();
    void refreshCards(const std::vector<CatalogCourse> &shown);
    QWidget *buildCourseTile(const CatalogCourse &course);
    void refreshPaginationBar(int count);

    AppContext *m_context;
    std::shared_ptr<MarketplaceApiService> m_api;
    bool m_initialised = false;

    bool m_studentMode = false;
    bool m_loading = true;
    std::optional<QString> m_loadError;
    std::vector<CatalogCourse> m_courses;
    std::vector<SubjectLabelSummary> m_labels;
    marketplace::CatalogFilters m_filters;
    int m_currentPage = 1;
    marketplace::StudentCourseState m_student;
    QSet<qint64> m_downloading;
    struct StatusNotice {
        QString text;
        std::function<bool(const marketplace::StudentCourseState &)> holds;
    };
    std::optional<StatusNotice> m_statusNotice;

    AppBar *m_bar;
    QToolButton *m_refreshButton;
    QLabel *m_searchLabel;
    QLineEdit *m_search;
    QLabel *m_gradeLabel;
    QComboBox *m_grade;
    QPushButton *m_clearButton;
    QWidget *m_chipRow;
    FlowLayout *m_chips;
    QLabel *m_resultCount;
    PersistentMessageCard *m_card;
    QProgressBar *m_loadingIndicator;
    QWidget *m_errorView;
    QLabel *m_errorText;
    QPushButton *m_copyErrorButton;
    QPushButton *m_retryButton;
    QLabel *m_emptyText;
    QScrollArea *m_list;
    QVBoxLayout *m_cards;
    QWidget *m_paginationBar;
    QLabel *m_pageRange;
    QToolButton *m_previousButton;
    QLabel *m_pageNumber;
    QToolButton *m_nextButton;
};

} // namespace corvida
