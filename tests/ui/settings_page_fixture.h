#pragma once

// The settings page in the harness app: the providers the page offers are
// the usual presets behind an "env" endpoint at the fake LLM provider (as the
// harness's environment gave the settings row), unless a test replaces them.

#include "llm/llm_provider.h"
#include "state/settings_controller.h"
#include "support/page_harness.h"
#include "support/settings_values.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "ui/pages/settings_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"

#include "app/corvida_app.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace corvida::test {

class SettingsPageTest : public ::testing::Test {
protected:
    SettingsPageTest()
    {
        providers = LlmProviders::defaultProviders(fakeUrl(), QStringLiteral("test-model"));
    }

    QString fakeUrl() { return harness.llm().baseUrl(QStringLiteral("/v1")); }

    // Pushes a new page over the current one and lets it load.
    SettingsPage *open(SettingsPage::Options options = {})
    {
        if (!options.providers) {
            options.providers = [this] { return providers; };
        }
        page = new SettingsPage(harness.context(), std::move(options));
        harness.navigator().push(page);
        PageHarness::settle();
        return page;
    }
    void close()
    {
        harness.navigator().pop();
        PageHarness::settle();
    }

    template <typename T = QWidget>
    T *child(const QString &name)
    {
        T *found = nullptr;
        for (T *widget : page->findChildren<T *>(name)) {
            if (!found || (widget->isVisibleTo(page) && !found->isVisibleTo(page))) {
                found = widget;
            }
        }
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    QString text(const QString &name) { return child<QLineEdit>(name)->text(); }
    QString label(const QString &name) { return child<QLabel>(name)->text(); }
    void type(const QString &field, const QString &typed) { child<QLineEdit>(field)->setText(typed); }
    void click(const QString &button)
    {
        // Near the left edge, where a check box has its box.
        auto *target = child<QAbstractButton>(button);
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(6, target->height() / 2));
        PageHarness::settle();
    }
    // A user's choice in a drop-down: the entry holding that value.
    void choose(const QString &dropdown, const QString &value)
    {
        auto *combo = child<QComboBox>(dropdown);
        const int index = combo->findData(value);
        ASSERT_GE(index, 0) << value.toStdString();
        combo->setCurrentIndex(index);
        emit combo->activated(index);
        PageHarness::settle();
    }
    QString shown(const QString &dropdown) { return child<QComboBox>(dropdown)->currentData().toString(); }
    QStringList items(const QString &dropdown)
    {
        QStringList values;
        auto *combo = child<QComboBox>(dropdown);
        for (int index = 0; index < combo->count(); ++index) {
            values << combo->itemText(index);
        }
        return values;
    }
    void showTab(int index)
    {
        page->tabs()->setCurrentIndex(index);
        PageHarness::settle();
    }

    QString snack() { return harness.app().snackBars()->currentMessage(); }
    void clearSnack() { harness.app().snackBars()->showMessage(QString()); }

    const AppSetting &row() { return *harness.context().settings->settings(); }
    // Stores the current row with some values changed, as another writer would.
    void store(const std::function<void(SettingsUpdate &)> &edit)
    {
        SettingsUpdate values = settingsUpdateOf(row());
        edit(values);
        harness.context().settings->update(values);
        PageHarness::settle();
    }

    PageHarness harness;
    QList<LlmProvider> providers;
    QPointer<SettingsPage> page;
};

} // namespace corvida::test
