#pragma once

// The devices registered to the signed-in account on the server, each of
// which the user may delete; deleting the device in use signs the
// application out. The server tells which row is the device in use. Every
// load's result is shown when it arrives, so the last one to end wins.
// Dragging the list down past its top, or F5, loads again.

#include "services/client/account_records.h"
#include "services/client/study_mode_rules.h"
#include "ui/widgets/pull_scroll_area.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QScrollArea;
class QVBoxLayout;

namespace corvida {

class AppBar;
class AppContext;
class MarketplaceApiService;

// The card's second line, parts joined by " • ": "Online" or "Offline";
// the last-seen text trimmed ("Never seen" when blank); the platform; the
// time-zone name trimmed, else "UTC" and the offset label; the app version
// trimmed, only when there is one.
QString deviceSubtitle(const AccountDeviceSummary &device);

class AccountDevicesPage : public QWidget {
    Q_OBJECT

public:
    explicit AccountDevicesPage(AppContext &context, QWidget *parent = nullptr);
    ~AccountDevicesPage() override;

    bool loading() const { return m_loading; }
    const std::optional<QString> &loadError() const { return m_loadError; }
    const std::vector<AccountDeviceSummary> &devices() const { return m_devices; }

    // The page's operations (public for its tests); both do nothing once
    // the page is no longer shown.
    QCoro::Task<void> load();
    QCoro::Task<void> deleteDevice(AccountDeviceSummary device);

    // Dragging the list down by at least this much past its top reloads it.
    static constexpr int kPullDistance = PullScrollArea::kPullDistance;

protected:
    bool event(QEvent *event) override;

private:
    void initialise();
    void render();
    bool shown() const;
    void startLoad(const QString &what);
    QWidget *buildCard(const AccountDeviceSummary &device, bool deletable);

    AppContext *m_context;
    std::shared_ptr<MarketplaceApiService> m_api;
    bool m_initialised = false;
    bool m_loading = true;
    std::optional<QString> m_loadError;
    std::vector<AccountDeviceSummary> m_devices;

    AppBar *m_bar;
    PullScrollArea *m_area;
    QProgressBar *m_progress;
    QWidget *m_progressHolder = nullptr;
    QWidget *m_filler = nullptr;
    QLabel *m_errorText;
    QLabel *m_guidance;
    QVBoxLayout *m_column;
    QWidget *m_cards = nullptr;
};

} // namespace corvida
