#include "gui/accounts/add_account_dialog.h"

#include "gui/widgets/ui_signals.h"
#include "common/app_error.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvane {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

const char* CREATE_TEXT = "创建账号环境并打开浏览器";
const char* CONFIRM_TEXT = "我已登录，确认读取";

}  // namespace

AddAccountDialog::AddAccountDialog(AccountActions actions, const std::vector<std::string>& groups, Prompt& prompt,
                                   QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)), prompt_(prompt), signals_(make_shared_ui_signals()) {
    setObjectName(QStringLiteral("root"));
    setWindowTitle(QStringLiteral("添加TikTok账号"));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setMinimumWidth(520);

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
    if (groups.empty()) {
        group_combo->addItem(QString::fromUtf8(DEFAULT_GROUP));
    } else {
        for (const auto& group : groups) group_combo->addItem(qs(group));
    }
    label_edit = new QLineEdit;
    label_edit->setPlaceholderText(QStringLiteral("例如：餐饮一号、成都探店号"));
    form_layout->addWidget(new QLabel(QStringLiteral("账号分组")), 0, 0, Qt::AlignVCenter);
    form_layout->addWidget(group_combo, 0, 1);
    form_layout->addWidget(new QLabel(QStringLiteral("账号备注名称")), 1, 0, Qt::AlignVCenter);
    form_layout->addWidget(label_edit, 1, 1);
    layout->addWidget(form);

    status_box = new QLabel(QStringLiteral("将创建：账号文件夹、独立 Chrome Profile、独立调试端口。"));
    status_box->setWordWrap(true);
    status_box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_box->setStyleSheet(
        QStringLiteral("background: #eef5ff; color: #2f4a6d; border: 1px solid #d6e6fb; border-radius: 8px; "
                       "padding: 12px;"));
    layout->addWidget(status_box);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_button = new QPushButton(QStringLiteral("取消"));
    create_button = new QPushButton(QString::fromUtf8(CREATE_TEXT));
    create_button->setObjectName(QStringLiteral("primary"));
    buttons->addWidget(cancel_button);
    buttons->addWidget(create_button);
    layout->addLayout(buttons);

    if (!actions_.create_and_launch) {
        create_button->setEnabled(false);
        create_button->setToolTip(QStringLiteral("当前版本尚不能创建账号环境"));
    }
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(create_button, &QPushButton::clicked, this, &AddAccountDialog::primary_clicked);
    connect(signals_.get(), &UiSignals::finished, this, &AddAccountDialog::read_succeeded, Qt::QueuedConnection);
    connect(signals_.get(), &UiSignals::failed, this, &AddAccountDialog::read_failed, Qt::QueuedConnection);
}

AddAccountDialog::~AddAccountDialog() {
    if (read_thread_.joinable()) read_thread_.join();
}

void AddAccountDialog::set_buttons_enabled(bool enabled) {
    cancel_button->setEnabled(enabled);
    create_button->setEnabled(enabled);
}

void AddAccountDialog::primary_clicked() {
    if (account_) {
        confirm_login();
    } else {
        create_profile();
    }
}

void AddAccountDialog::create_profile() {
    if (!create_button->isEnabled() || account_ || !actions_.create_and_launch) return;
    set_buttons_enabled(false);
    create_button->setText(QStringLiteral("正在创建账号环境…"));
    repaint();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    try {
        account_ = actions_.create_and_launch(group_combo->currentText().toStdString(),
                                              label_edit->text().toStdString());
    } catch (const std::exception& error) {
        set_buttons_enabled(true);
        create_button->setText(QString::fromUtf8(CREATE_TEXT));
        prompt_.critical(this, QStringLiteral("创建失败"), QString::fromUtf8(error.what()));
        return;
    }
    form->hide();
    heading->setText(QStringLiteral("等待扫码登录"));
    status_box->setText(QStringLiteral("账号记录：%1（等待登录）\n账号目录：%2\n独立端口：%3")
                            .arg(qs(account_->name), qs(account_->profile_dir))
                            .arg(account_->port));
    cancel_button->setText(QStringLiteral("稍后处理"));
    cancel_button->setEnabled(true);
    create_button->setText(QString::fromUtf8(CONFIRM_TEXT));
    create_button->setEnabled(true);
    description->setText(
        QStringLiteral("请先在打开的TikTok首页完成登录；确认登录成功后，再点击下方红色按钮读取账号信息。"));
    if (!actions_.confirm_login) {
        create_button->setEnabled(false);
        create_button->setToolTip(QStringLiteral("当前版本尚不能读取账号信息"));
    }
    adjustSize();
}

void AddAccountDialog::confirm_login() {
    if (!account_ || read_running_ || !actions_.confirm_login) return;
    if (read_thread_.joinable()) read_thread_.join();
    read_running_ = true;
    set_buttons_enabled(false);
    create_button->setText(QStringLiteral("正在进入创作者中心并读取…"));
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

void AddAccountDialog::read_failed(const QString& message) {
    read_running_ = false;
    set_buttons_enabled(true);
    create_button->setText(QString::fromUtf8(CONFIRM_TEXT));
    prompt_.warning(this, QStringLiteral("尚未读取成功"), message.isEmpty() ? QStringLiteral("读取账号信息失败") : message);
    emit read_ended(false);
}

void AddAccountDialog::read_succeeded(const QVariant& value) {
    read_running_ = false;
    account_ = value.value<Account>();
    prompt_.information(this, QStringLiteral("添加成功"),
                        QStringLiteral("TikTok昵称：%1\nTikTok账号：%2\n浏览器已自动关闭。")
                            .arg(qs(account_->name), qs(account_->tiktok_id)));
    emit read_ended(true);
    accept();
}

void AddAccountDialog::reject() {
    // The read thread reports back to this dialog; it is not left behind.
    if (read_running_) return;
    QDialog::reject();
}

void AddAccountDialog::closeEvent(QCloseEvent* event) {
    if (read_running_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace orvane
