/*
 * Walks the operator through adding an account in two steps that share one primary button. The
 * first click runs the create action in the background and stores its result in account_; once
 * that is set, the same button starts the sign-in read instead. The read runs on a separate
 * std::thread, which reports through a shared signal object, so its outcome is handled on the GUI
 * thread. While read_running_ is set the dialog refuses to close. A failed step returns the button
 * to its earlier text so that the step can be repeated, and a successful read accepts the dialog.
 */
#include "gui/accounts/add_account_dialog.h"

#include "common/app_error.h"
#include "gui/widgets/background_work.h"
#include "gui/widgets/text.h"
#include "gui/widgets/ui_signals.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace orvane {

namespace {

// Button texts for the phases. The first two are also put back after a failed create or read, so
// they live here rather than at each use.
const char* CREATE_TEXT = "创建账号环境并打开浏览器";
const char* CONFIRM_TEXT = "我已登录，确认读取";
const char* READING_TEXT = "正在进入创作者中心并读取…";

}  // namespace

// The create and confirm actions may each be empty; the button is then disabled with a tooltip,
// here or after creation, and the step itself returns early.
AddAccountDialog::AddAccountDialog(AccountActions actions, const std::vector<std::string>& groups, Prompt& prompt,
                                   QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)), prompt_(prompt), signals_(make_shared_ui_signals()) {
    setObjectName(QStringLiteral("root"));
    setWindowTitle(QStringLiteral("添加TikTok账号"));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Wider than the laid-out 520 so that the status sentence and the
    // description keep their last words on their line.
    setMinimumWidth(580);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->setSpacing(12);
    heading = new QLabel(QStringLiteral("创建独立 Chrome 账号环境"));
    heading->setObjectName(QStringLiteral("title"));
    layout->addWidget(heading);
    description = new QLabel(QStringLiteral("选择分组后，系统会新增等待登录记录并打开谷歌浏览器。"));
    description->setObjectName(QStringLiteral("muted"));
    description->setWordWrap(true);
    layout->addWidget(description);

    form = new QWidget;
    auto* form_layout = new QGridLayout(form);
    form_layout->setContentsMargins(0, 6, 0, 6);
    form_layout->setHorizontalSpacing(14);
    form_layout->setColumnStretch(1, 1);
    group_combo = new QComboBox;
    // The combo box gets at least one entry, so creation has a group to pass on even when none are
    // stored.
    if (groups.empty()) {
        group_combo->addItem(QString::fromUtf8(DEFAULT_GROUP));
    } else {
        for (const auto& group : groups) group_combo->addItem(qs(group));
    }
    label_edit = new QLineEdit;
    label_edit->setPlaceholderText(QStringLiteral("例如：餐饮一号、成都探店号"));
    auto* group_label = new QLabel(QStringLiteral("账号分组"));
    auto* name_label = new QLabel(QStringLiteral("账号备注名称"));
    group_label->setBuddy(group_combo);
    name_label->setBuddy(label_edit);
    group_combo->setAccessibleName(group_label->text());
    label_edit->setAccessibleName(name_label->text());
    form_layout->addWidget(group_label, 0, 0, Qt::AlignVCenter);
    form_layout->addWidget(group_combo, 0, 1);
    form_layout->addWidget(name_label, 1, 0, Qt::AlignVCenter);
    form_layout->addWidget(label_edit, 1, 1);
    layout->addWidget(form);

    status_box = new QLabel(QStringLiteral("将创建：账号文件夹、独立 Chrome Profile、独立调试端口。"));
    status_box->setWordWrap(true);
    status_box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_box->setAccessibleName(QStringLiteral("状态"));
    status_box->setStyleSheet(
        QStringLiteral("background: #eef5ff; color: #2f4a6d; border: 1px solid #d6e6fb; border-radius: 8px; "
                       "padding: 12px;"));
    layout->addWidget(status_box);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_button = new QPushButton(QStringLiteral("取消"));
    create_button = new QPushButton(QString::fromUtf8(CREATE_TEXT));
    create_button->setObjectName(QStringLiteral("primary"));
    // Enter creates (and later reads); it never cancels what was typed.
    cancel_button->setAutoDefault(false);
    create_button->setAutoDefault(true);
    create_button->setDefault(true);
    cancel_button->setAccessibleName(cancel_button->text());
    create_button->setAccessibleName(create_button->text());
    buttons->addWidget(cancel_button);
    buttons->addWidget(create_button);
    layout->addLayout(buttons);

    if (!actions_.create_and_launch) {
        create_button->setEnabled(false);
        create_button->setToolTip(QStringLiteral("当前版本尚不能创建账号环境"));
    }
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(create_button, &QPushButton::clicked, this, &AddAccountDialog::primary_clicked);
    // The worker emits from its own thread. Queued delivery makes both slots run in this dialog's
    // thread, where touching widgets and account_ is allowed.
    connect(signals_.get(), &UiSignals::finished, this, &AddAccountDialog::read_succeeded, Qt::QueuedConnection);
    connect(signals_.get(), &UiSignals::failed, this, &AddAccountDialog::read_failed, Qt::QueuedConnection);
    // The read waits up to 30 s for the creator studio: the button counts.
    read_clock_ = new QTimer(this);
    read_clock_->setInterval(1000);
    connect(read_clock_, &QTimer::timeout, this, [this] {
        // Only the visible text counts up; the accessible name keeps the plain reading text set
        // when the read began.
        if (read_running_) create_button->setText(with_elapsed_seconds(QString::fromUtf8(READING_TEXT), read_started_.elapsed()));
    });
}

// Destroying a std::thread that is still joinable ends the process, so the join is required. It
// blocks until the confirm action returns.
AddAccountDialog::~AddAccountDialog() {
    if (read_thread_.joinable()) read_thread_.join();
}

// Also overwrites both tooltips. A caller that wants a button disabled for its own reason must do
// that after this call.
void AddAccountDialog::set_buttons_enabled(bool enabled) {
    cancel_button->setEnabled(enabled);
    create_button->setEnabled(enabled);
    const QString why = enabled ? QString() : QStringLiteral("正在处理，请稍候");
    cancel_button->setToolTip(why);
    create_button->setToolTip(why);
}

void AddAccountDialog::set_create_text(const QString& text) {
    create_button->setText(text);
    create_button->setAccessibleName(text);
}

void AddAccountDialog::primary_clicked() {
    if (account_) {
        confirm_login();
    } else {
        create_profile();
    }
}

void AddAccountDialog::create_profile() {
    // A disabled button also marks a creation in progress, so a repeated call stops here, as does
    // one made after the account exists.
    if (!create_button->isEnabled() || account_ || !actions_.create_and_launch) return;
    set_buttons_enabled(false);
    set_create_text(QStringLiteral("正在创建账号环境…"));
    try {
        // Port probing and Chrome's start take seconds: off the GUI thread.
        const std::string group = group_combo->currentText().toStdString();
        const std::string label = label_edit->text().toStdString();
        Account created;
        // The lambda refers to locals of this function, so the call must not return before the
        // work has ended.
        run_in_background(this, [&] { created = actions_.create_and_launch(group, label); },
                          QStringLiteral("正在创建账号环境并打开浏览器…"));
        // Assigned only when creation did not throw. After a failure account_ stays empty, the
        // form keeps its input and the next click creates again.
        account_ = created;
    } catch (const std::exception& error) {
        set_buttons_enabled(true);
        set_create_text(QString::fromUtf8(CREATE_TEXT));
        prompt_.critical(this, QStringLiteral("创建失败"), QString::fromUtf8(error.what()));
        return;
    }
    form->hide();
    heading->setText(QStringLiteral("等待扫码登录"));
    status_box->setText(QStringLiteral("账号记录：%1（等待登录）\n账号目录：%2\n独立端口：%3")
                            .arg(qs(account_->name), qs(account_->profile_dir))
                            .arg(account_->port));
    // From here cancelling only postpones the sign-in: the dialog is rejected, yet account() still
    // returns the created record.
    cancel_button->setText(QStringLiteral("稍后处理"));
    cancel_button->setAccessibleName(cancel_button->text());
    set_buttons_enabled(true);
    set_create_text(QString::fromUtf8(CONFIRM_TEXT));
    description->setText(
        QStringLiteral("请先在打开的TikTok首页完成登录；确认登录成功后，再点击下方红色按钮读取账号信息。"));
    // Has to follow set_buttons_enabled(true), which would enable the button again and clear this
    // tooltip.
    if (!actions_.confirm_login) {
        create_button->setEnabled(false);
        create_button->setToolTip(QStringLiteral("当前版本尚不能读取账号信息"));
    }
    // The hidden form no longer needs its space.
    adjustSize();
    create_button->setFocus();
}

void AddAccountDialog::confirm_login() {
    if (!account_ || read_running_ || !actions_.confirm_login) return;
    // After a failed read the finished thread is still joinable, and assigning over it would end
    // the process. The wait is short, since that thread had already emitted its result.
    if (read_thread_.joinable()) read_thread_.join();
    read_running_ = true;
    set_buttons_enabled(false);
    set_create_text(QString::fromUtf8(READING_TEXT));
    read_started_.start();
    read_clock_->start();
    // The thread gets copies of the action and the account plus shared ownership of the relay. It
    // never touches the dialog's members, so the GUI thread can use them without a lock.
    read_thread_ = std::thread([confirm = actions_.confirm_login, account = *account_, relay = signals_] {
        try {
            Account updated = confirm(account);
            emit relay->finished(QVariant::fromValue(updated));
        } catch (const std::exception& error) {
            emit relay->failed(QString::fromUtf8(error.what()));
        } catch (...) {
            emit relay->failed(QString());
        }
    });
}

// account_ is kept, so the next click reads the same account again instead of creating another.
void AddAccountDialog::read_failed(const QString& message) {
    read_running_ = false;
    read_clock_->stop();
    set_buttons_enabled(true);
    set_create_text(QString::fromUtf8(CONFIRM_TEXT));
    prompt_.warning(this, QStringLiteral("尚未读取成功"), message.isEmpty() ? QStringLiteral("读取账号信息失败") : message);
    emit read_ended(false);
}

void AddAccountDialog::read_succeeded(const QVariant& value) {
    read_running_ = false;
    read_clock_->stop();
    account_ = value.value<Account>();
    // Both values go into one arg call, so a "%2" inside the nickname is not taken for a
    // placeholder.
    prompt_.information(this, QStringLiteral("添加成功"),
                        QStringLiteral("TikTok昵称：%1\nTikTok账号：%2\n浏览器已自动关闭。")
                            .arg(qs(account_->name), qs(account_->tiktok_id)));
    emit read_ended(true);
    accept();
}

// Escape arrives here even while the cancel button is disabled, so the check cannot rest on the
// button alone.
void AddAccountDialog::reject() {
    // The read thread reports back to this dialog; it is not left behind.
    if (read_running_) return;
    QDialog::reject();
}

// Closing the window through its frame comes in here and follows the same rule as reject.
void AddAccountDialog::closeEvent(QCloseEvent* event) {
    if (read_running_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace orvane
