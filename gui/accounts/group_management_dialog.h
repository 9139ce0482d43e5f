#pragma once

#include "gui/widgets/prompt.h"

#include <QDialog>

#include <functional>
#include <string>

class QLineEdit;
class QPushButton;
class QTableWidget;

namespace orvane {

class JsonStore;

// Creates, renames and deletes groups and binds, enables or disables the
// proxy of a group. Works on the store directly; closes a group's Chrome
// before any change of its proxy.
class GroupManagementDialog : public QDialog {
    Q_OBJECT
public:
    using CloseProfileChrome = std::function<void(const std::string& profile_dir)>;

    // Without `close_profile_chrome` proxy changes are not offered: a group's
    // running browsers would keep the old proxy.
    GroupManagementDialog(JsonStore& store, CloseProfileChrome close_profile_chrome, Prompt& prompt,
                          QWidget* parent = nullptr);

    void refresh_groups(const std::string& preferred = {});
    void refresh_group_table();
    void select_group_row(int row);
    void create_group();
    void rename_group(const std::string& group);
    void delete_group(const std::string& group);
    void bind_group_proxy(const std::string& group);
    void toggle_group_proxy(const std::string& group);
    void show_group_help();

    const std::string& current_group() const { return current_group_; }
    // The row button of a group: "修改", "设置代理", the toggle, "删除".
    QPushButton* row_button(const std::string& group, int which) const;
    // Run-log lines for the operator's changes.
    void set_log(std::function<void(const QString&)> log);

    QLineEdit* name_edit = nullptr;
    QPushButton* create_button = nullptr;
    QPushButton* done_button = nullptr;
    QTableWidget* group_table = nullptr;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Closes the group's browsers, then runs `then` (the store change), all
    // off the GUI thread.
    void close_group_browsers(const std::string& group, std::function<void()> then);
    void log(const QString& line);

    JsonStore& store_;
    CloseProfileChrome close_profile_chrome_;
    Prompt& prompt_;
    std::string current_group_;
    std::function<void(const QString&)> log_;
};

}  // namespace orvane
