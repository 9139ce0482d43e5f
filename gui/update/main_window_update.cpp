// The main window's side of updates: the automatic and the manual check,

#include "common/app_error.h"
// the offer, the download with its progress and the hand-over to the
// updater. Checks and downloads run on their own threads; everything here
// runs on the GUI thread when their queued signals arrive.
#include "gui/main_window.h"

#include "common/app_info.h"
#include "gui/update/update_workers.h"
#include "gui/widgets/text.h"
#include "platform/process.h"
#include "update_core/update_helper.h"
#include "update_core/update_texts.h"

#include <QLabel>
#include <QPushButton>

namespace orvane {

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

}  // namespace

void MainWindow::refresh_update_button() {
    if (!check_update_button || !update_client) return;
    check_update_button->setEnabled(!update_check_worker && !update_download_worker);
}

void MainWindow::start_update_check(bool manual) {
    if (!update_client) {
        if (manual) prompt_->warning(this, QStringLiteral("检查更新失败"), qs(update_client_error_));
        return;
    }
    if (update_check_worker || update_offer_open_) {
        if (manual) prompt_->information(this, u8(UPDATE_CHECK_BUTTON), QStringLiteral("正在检查，请稍候。"));
        return;
    }
    update_manual_check = manual;
    update_status_label->setText(u8(UPDATE_STATUS_CHECKING));
    auto* worker = new UpdateCheckWorker(*update_client, this);
    connect(worker, &UpdateCheckWorker::succeeded, this, [this](const QVariant& value) {
        std::optional<UpdateRelease> release;
        if (value.isValid()) release = value.value<UpdateRelease>();
        update_check_finished(release);
    });
    connect(worker, &UpdateCheckWorker::failed, this, &MainWindow::update_check_failed);
    connect(worker, &QThread::finished, this, [this, worker] {
        if (update_check_worker == worker) update_check_worker = nullptr;
        worker->deleteLater();
        refresh_update_button();
    });
    update_check_worker = worker;
    refresh_update_button();
    worker->start();
}

void MainWindow::update_check_failed(const QString& message) {
    if (closed_) return;
    update_status_label->setText(qs(update_status_check_failed(APP_VERSION)));
    if (update_manual_check) {
        prompt_->warning(this, QStringLiteral("检查更新失败"), message);
    } else {
        append_log(qs(update_auto_check_failed_log(message.toStdString())));
    }
}

void MainWindow::update_check_finished(const std::optional<UpdateRelease>& release) {
    // A result that arrives after the shut-down has no window to offer it in.
    if (closed_) return;
    if (!release) {
        update_status_label->setText(qs(update_status_up_to_date(APP_VERSION)));
        if (update_manual_check) {
            prompt_->information(this, u8(UPDATE_CHECK_BUTTON), qs(update_up_to_date_message(APP_VERSION)));
        }
        return;
    }
    update_status_label->setText(qs(update_status_found(*release)));
    // An offer the operator asked for takes Enter as Yes; one that appears
    // by itself after the start does not, so that a key meant for another
    // field never downloads and restarts the program.
    update_offer_open_ = true;
    const bool yes = prompt_->question(this, u8(UPDATE_FOUND_TITLE), qs(update_question_text(*release)),
                                       update_manual_check ? DefaultAnswer::Yes : DefaultAnswer::No);
    update_offer_open_ = false;
    if (!yes || closed_) return;
    if (has_active_account_tasks()) {
        prompt_->warning(this, QStringLiteral("请先停止任务"),
                         QStringLiteral("安装更新前请先停止正在运行和排队中的发布、巡检任务。"));
        return;
    }
    download_update_release(*release);
}

void MainWindow::download_update_release(const UpdateRelease& release) {
    if (update_download_worker || !update_client) return;
    auto* worker = new UpdateDownloadThread(*update_client, release, update_cache_dir(app_dir_), this);
    connect(worker, &UpdateDownloadThread::progress, this, &MainWindow::update_download_progress);
    connect(worker, &UpdateDownloadThread::succeeded, this, &MainWindow::update_download_finished);
    connect(worker, &UpdateDownloadThread::failed, this, &MainWindow::update_download_failed);
    connect(worker, &QThread::finished, this, [this, worker] {
        if (update_download_worker == worker) update_download_worker = nullptr;
        worker->deleteLater();
        refresh_update_button();
    });
    update_download_worker = worker;
    refresh_update_button();
    worker->start();
}

void MainWindow::update_download_progress(qint64 received, qint64 total) {
    update_status_label->setText(qs(update_download_status(static_cast<std::uint64_t>(std::max<qint64>(0, received)),
                                                           static_cast<std::uint64_t>(std::max<qint64>(0, total)))));
}

void MainWindow::update_download_failed(const QString& message) {
    // A download stopped by the window's own shut-down is no failure to show.
    if (closed_) return;
    update_status_label->setText(qs(update_status_download_failed(APP_VERSION)));
    prompt_->critical(this, QStringLiteral("更新下载失败"), message);
}

void MainWindow::update_download_finished(const QString& package_path) {
    if (closed_) return;
    update_status_label->setText(u8(UPDATE_STATUS_VERIFIED));
    try {
        launch_update_helper(package_path);
    } catch (const std::exception& error) {
        prompt_->critical(this, QStringLiteral("无法安装更新"), qs(operator_message(error)));
    }
}

void MainWindow::launch_update_helper(const QString& package_path) {
    const UpdateHelperLaunch launch = update_helper_launch(app_dir_, path_from_text(package_path.toStdString()),
                                                           current_process_id(), APP_VERSION_CODE);
    start_detached_process(launch.argv(), launch.working_dir);
    // The updater waits for this process to end before it touches a file:
    // the window's shut-down runs and the event loop ends.
    close();
}

}  // namespace orvane
