#include "gui/accounts/add_account_dialog.h"

#include "common/app_error.h"
#include "common/file_names.h"
#include "common/text.h"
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

#include <atomic>
#include <mutex>
#include <vector>

namespace orvane {

namespace {

const char* CREATE_TEXT = "创建账号环境并打开浏览器";
const char* CONFIRM_TEXT = "我已登录，确认读取";
const char* READING_TEXT = "正在进入创作者中心并读取…";
const char* CREATE_NOTE = "将创建：账号文件夹、独立 Chrome Profile、独立调试端口。";
const char* NOTE_STYLE =
    "background: #eef5ff; color: #2f4a6d; border: 1px solid #d6e6fb; border-radius: 8px; padding: 12px;";
const char* PROBLEM_STYLE =
    "background: #fff1f0; color: #b42318; border: 1px solid #f5c2c0; border-radius: 8px; padding: 12px;";

// Reads given up by the operator end by their own time-outs; they are
// joined when the program ends, so that no dialog waits for them.
void park_thread(std::thread thread) {
    static struct Parked {
        std::mutex mutex;
        std::vector<std::thread> threads;
        ~Parked() {
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } parked;
    std::lock_guard<std::mutex> lock(parked.mutex);
    parked.threads.push_back(std::move(thread));
}

}  // namespace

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

    status_box = new QLabel(QString::fromUtf8(CREATE_NOTE));
    status_box->setWordWrap(true);
    status_box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_box->setAccessibleName(QStringLiteral("状态"));
    status_box->setStyleSheet(QString::fromUtf8(NOTE_STYLE));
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
    // Said while typing: a name the file system cannot take as a folder.
    connect(label_edit, &QLineEdit::textChanged, this, [this] {
        if (account_) return;
        const std::string problem = name_length_problem("账号备注名称", trim(label_edit->text().toStdString()));
        status_box->setText(problem.empty() ? QString::fromUtf8(CREATE_NOTE) : qs(problem));
        status_box->setStyleSheet(problem.empty() ? QString::fromUtf8(NOTE_STYLE) : QString::fromUtf8(PROBLEM_STYLE));
        if (actions_.create_and_launch) create_button->setEnabled(problem.empty());
    });
    connect(cancel_button, &QPushButton::clicked, this, [this] {
        if (read_running_) {
            abandon_read();
        } else {
            reject();
        }
    });
    connect(create_button, &QPushButton::clicked, this, &AddAccountDialog::primary_clicked);
    // Each read reports under its number, so that a given-up read's late
    // result is told apart.
    connect(signals_.get(), &UiSignals::task_finished, this,
            [this](const QString& read, const QVariant& value) { read_succeeded(value, read.toInt()); },
            Qt::QueuedConnection);
    connect(signals_.get(), &UiSignals::task_failed, this,
            [this](const QString& read, const QString& message) { read_failed(message, read.toInt()); },
            Qt::QueuedConnection);
    // The read waits up to 30 s for the creator studio: the button counts.
    read_clock_ = new QTimer(this);
    read_clock_->setInterval(1000);
    connect(read_clock_, &QTimer::timeout, this, [this] {
        if (read_running_) create_button->setText(with_elapsed_seconds(QString::fromUtf8(READING_TEXT), read_started_.elapsed()));
    });
}

AddAccountDialog::~AddAccountDialog() {
    // A read the operator gave up may still wait for the creator studio: it
    // is joined where the program ends, not here, so closing never waits.
    if (read_thread_.joinable()) {
        if (read_thread_running_ && *read_thread_running_) {
            park_thread(std::move(read_thread_));
        } else {
            read_thread_.join();
        }
    }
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
    if (!create_button->isEnabled() || account_ || !actions_.create_and_launch) return;
    set_buttons_enabled(false);
    set_create_text(QStringLiteral("正在创建账号环境…"));
    try {
        // Port probing and Chrome's start take seconds: off the GUI thread.
        const std::string group = group_combo->currentText().toStdString();
        const std::string label = label_edit->text().toStdString();
        Account created;
        run_in_background(this, [&] { created = actions_.create_and_launch(group, label); },
                          QStringLiteral("正在创建账号环境并打开浏览器…"));
        account_ = created;
    } catch (const std::exception& error) {
        set_buttons_enabled(true);
        set_create_text(QString::fromUtf8(CREATE_TEXT));
        prompt_.critical(this, QStringLiteral("创建失败"), qs(operator_message(error)));
        return;
    }
    form->hide();
    heading->setText(QStringLiteral("等待扫码登录"));
    status_box->setText(QStringLiteral("账号记录：%1（等待登录）\n账号目录：%2\n独立端口：%3")
                            .arg(qs(account_->name), qs(account_->profile_dir))
                            .arg(account_->port));
    cancel_button->setText(QStringLiteral("稍后处理"));
    cancel_button->setAccessibleName(cancel_button->text());
    set_buttons_enabled(true);
    set_create_text(QString::fromUtf8(CONFIRM_TEXT));
    description->setText(
        QStringLiteral("请先在打开的TikTok首页完成登录；确认登录成功后，再点击下方红色按钮读取账号信息。"));
    if (!actions_.confirm_login) {
        create_button->setEnabled(false);
        create_button->setToolTip(QStringLiteral("当前版本尚不能读取账号信息"));
    }
    adjustSize();
    create_button->setFocus();
}

void AddAccountDialog::confirm_login() {
    if (!account_ || read_running_ || !actions_.confirm_login) return;
    if (read_thread_running_ && *read_thread_running_) {
        prompt_.information(this, QStringLiteral("正在结束上次读取"),
                            QStringLiteral("上一次读取尚未结束，请稍候几秒再点击“我已登录，确认读取”。"));
        return;
    }
    if (read_thread_.joinable()) read_thread_.join();
    read_running_ = true;
    set_buttons_enabled(false);
    set_create_text(QString::fromUtf8(READING_TEXT));
    read_started_.start();
    read_clock_->start();
    // The read can be given up: its result is then dropped.
    cancel_button->setEnabled(true);
    cancel_button->setToolTip(QString());
    cancel_button->setText(QStringLiteral("取消读取"));
    cancel_button->setAccessibleName(cancel_button->text());
    const int generation = ++read_generation_;
    auto running = std::make_shared<std::atomic<bool>>(true);
    read_thread_running_ = running;
    read_thread_ = std::thread([confirm = actions_.confirm_login, account = *account_, relay = signals_, generation,
                                running] {
        try {
            Account updated = confirm(account);
            emit relay->task_finished(QString::number(generation), QVariant::fromValue(updated));
        } catch (const std::exception& error) {
            emit relay->task_failed(QString::number(generation), qs(operator_message(error)));
        } catch (...) {
            emit relay->task_failed(QString::number(generation), QString());
        }
        *running = false;
    });
}

void AddAccountDialog::abandon_read() {
    if (!read_running_) return;
    // The read itself ends by its own time-outs; its result is dropped and
    // the dialog is the operator's again at once.
    ++read_generation_;
    read_running_ = false;
    read_clock_->stop();
    set_buttons_enabled(true);
    set_create_text(QString::fromUtf8(CONFIRM_TEXT));
    cancel_button->setText(QStringLiteral("稍后处理"));
    cancel_button->setAccessibleName(cancel_button->text());
    status_box->setText(status_box->text().section(QLatin1Char('\n'), 0, 2) +
                        QStringLiteral("\n已取消读取。完成登录后可再次点击“我已登录，确认读取”。"));
}

void AddAccountDialog::read_failed(const QString& message, int generation) {
    if (generation != read_generation_) return;  // a read the operator gave up
    read_running_ = false;
    read_clock_->stop();
    set_buttons_enabled(true);
    set_create_text(QString::fromUtf8(CONFIRM_TEXT));
    cancel_button->setText(QStringLiteral("稍后处理"));
    cancel_button->setAccessibleName(cancel_button->text());
    prompt_.warning(this, QStringLiteral("尚未读取成功"), message.isEmpty() ? QStringLiteral("读取账号信息失败") : message);
    emit read_ended(false);
}

void AddAccountDialog::read_succeeded(const QVariant& value, int generation) {
    if (generation != read_generation_) return;
    read_running_ = false;
    read_clock_->stop();
    account_ = value.value<Account>();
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
