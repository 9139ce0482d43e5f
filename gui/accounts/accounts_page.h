#pragma once

#include "accounts/account_actions.h"
#include "accounts/account_table_model.h"
#include "gui/widgets/prompt.h"
#include "store/records.h"

#include <QThread>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QGridLayout;
class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace orvane {

class JsonStore;
class PaginationBar;

// Re-reads one account's identity from its open creator-studio page.
class AccountInfoReadWorker : public QThread {
    Q_OBJECT
public:
    AccountInfoReadWorker(std::function<Account(const Account&)> reread, Account account, QObject* parent = nullptr);

signals:
    void succeeded(const QVariant& account);
    void failed(const QString& message);

protected:
    void run() override;

private:
    std::function<Account(const Account&)> reread_;
    Account account_;
};

// The "账号中心" page: the account table with its group filter, ticks that
// survive paging and filtering, and the account operations.
class AccountsPage : public QWidget {
    Q_OBJECT
public:
    AccountsPage(JsonStore& store, AccountActions actions, Prompt& prompt, std::filesystem::path app_dir,
                 QWidget* parent = nullptr);
    ~AccountsPage() override;

    void refresh_accounts();
    void account_filter_changed();
    void refresh_account_table();
    void account_check_changed(const std::string& profile_dir, bool checked);
    void toggle_all_account_checks();
    std::vector<Account> selected_accounts() const;
    void batch_set_account_group();
    void add_account();
    void import_legacy_accounts();
    void open_account_by_profile(const std::string& profile_dir);
    void delete_account_by_profile(const std::string& profile_dir);
    void reread_selected_account();
    void open_proxy_manager();
    void open_group_manager();

    // Where the older edition keeps its configuration, relative to ours.
    std::filesystem::path legacy_config_path() const;
    std::string filter_text() const;
    // The profile directory bound to a table row, empty when none.
    std::string row_profile(int row) const;
    bool row_checked(int row) const;
    void set_row_checked(int row, bool checked);
    // Made on demand when the row has not been in view yet.
    QPushButton* row_button(int row, int which);
    // Run-log lines for the operator's changes (add, delete, move).
    void set_log(std::function<void(const QString&)> log);
    // Lays the columns out again for the table's current width.
    void fit_columns();
    // Rehearsals never sign in: the page says that what it does concerns the
    // real platform.
    void set_rehearsal_note(bool on);
    QLabel* rehearsal_note = nullptr;

    QComboBox* account_group = nullptr;
    QTableWidget* account_table = nullptr;
    PaginationBar* account_pagination = nullptr;
    QPushButton* group_manager_button = nullptr;
    QPushButton* toggle_all_button = nullptr;
    QPushButton* batch_group_button = nullptr;
    QPushButton* proxy_manager_button = nullptr;
    QPushButton* add_account_button = nullptr;
    QPushButton* import_button = nullptr;
    QPushButton* reread_button = nullptr;
    AccountInfoReadWorker* account_info_worker = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

signals:
    // After every refresh_accounts (the window refreshes its dashboard).
    void refreshed();
    // After a re-read finished, successful or not.
    void reread_ended(bool succeeded);

private:
    void reread_succeeded(const QVariant& value);
    void reread_failed(const QString& message);
    void restore_reread_button();
    QWidget* make_button_cell();
    void bind_button_cell(QWidget* cell, int row);
    QWidget* ensure_button_cell(int row);
    void ensure_visible_button_cells();
    void fill_row(int row, const Account& account, const ProxyLookup& proxies);
    void item_changed(QTableWidgetItem* item);
    void press_row_button(int which);
    void arrange_toolbar();
    void log(const QString& line);

    JsonStore& store_;
    AccountActions actions_;
    Prompt& prompt_;
    std::filesystem::path app_dir_;
    AccountSelection selection_;
    std::function<void(const QString&)> log_;
    QWidget* toolbar_left_ = nullptr;
    QWidget* toolbar_right_ = nullptr;
    QGridLayout* toolbar_ = nullptr;
    DraggedWidths dragged_;
    bool fitting_columns_ = false;
    bool filling_ = false;
    bool built_ = false;
};

}  // namespace orvane
