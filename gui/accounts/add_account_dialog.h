#pragma once

#include "accounts/account_actions.h"
#include "gui/widgets/prompt.h"
#include "store/records.h"

#include <QDialog>
#include <QElapsedTimer>

#include <memory>
#include <optional>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;

namespace orvane {

class UiSignals;

// Creates an account's Chrome profile, opens Chrome for the first sign-in
// and then reads the signed-in identity on a background thread.
class AddAccountDialog : public QDialog {
    Q_OBJECT
public:
    AddAccountDialog(AccountActions actions, const std::vector<std::string>& groups, Prompt& prompt,
                     QWidget* parent = nullptr);
    ~AddAccountDialog() override;

    // The create button: first creates the account, then reads it.
    void create_profile();
    void confirm_login();

    // The account once created (updated after a successful read).
    const std::optional<Account>& account() const { return account_; }
    bool read_running() const { return read_running_; }

    QLabel* heading = nullptr;
    QLabel* description = nullptr;
    QWidget* form = nullptr;
    QComboBox* group_combo = nullptr;
    QLineEdit* label_edit = nullptr;
    QLabel* status_box = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* create_button = nullptr;

signals:
    // After every read, successful or not (mainly for observers and tests).
    void read_ended(bool succeeded);

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void primary_clicked();
    void read_succeeded(const QVariant& value, int generation);
    void read_failed(const QString& message, int generation);
    void abandon_read();
    void set_buttons_enabled(bool enabled);
    void set_create_text(const QString& text);

    AccountActions actions_;
    Prompt& prompt_;
    std::optional<Account> account_;
    bool read_running_ = false;
    std::shared_ptr<UiSignals> signals_;
    std::thread read_thread_;
    // Whether the last read's thread still runs (also after it was given up).
    std::shared_ptr<std::atomic<bool>> read_thread_running_;
    int read_generation_ = 0;
    QTimer* read_clock_ = nullptr;
    QElapsedTimer read_started_;
};

}  // namespace orvane
