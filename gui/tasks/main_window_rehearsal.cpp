// Rehearsal mode of the window: the local creator studio is started in this

#include "common/app_error.h"
// process on loopback, the run queue points new pairs at it, and the pages
// say which world they show.
#include "gui/main_window.h"

#include "gui/accounts/accounts_page.h"

#include "gui/records/records_page.h"
#include "gui/settings/settings_page.h"
#include "gui/tasks/tasks_page.h"
#include "gui/widgets/text.h"
#include "common/app_info.h"
#include "publishing/publish_records.h"
#include "sandbox/studio_sandbox.h"
#include "store/json_store.h"
#include "store/store_settings.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalBlocker>

#include <fmt/format.h>

namespace orvane {

bool MainWindow::set_rehearsal_mode(bool on, bool remember) {
    if (on == rehearsal_mode()) {
        show_rehearsal_state();
        return true;
    }
    if (!run_queue) {
        show_rehearsal_state();
        return false;
    }
    if (run_queue->has_active_tasks()) {
        // Pairs already queued would run in the other world than the pages
        // claim; the switch waits for an idle queue.
        prompt_->warning(this, QStringLiteral("无法切换演练模式"),
                         QStringLiteral("当前有发布任务正在运行或排队。请先停止全部任务，再切换演练模式。"));
        show_rehearsal_state();
        return false;
    }
    if (on) {
        std::unique_ptr<StudioSandbox> sandbox;
        std::unique_ptr<PublishRecordStore> records;
        try {
            sandbox = std::make_unique<StudioSandbox>();
            run_queue->rehearsal_store();  // its folder exists before a worker writes there
            records = std::make_unique<PublishRecordStore>(publish_records_db(rehearsal_app_dir(app_dir_)));
        } catch (const std::exception& error) {
            prompt_->critical(this, QStringLiteral("演练模式未能开启"),
                              QStringLiteral("本地模拟创作者中心未能启动：") + qs(operator_message(error)));
            show_rehearsal_state();
            return false;
        }
        run_queue->set_rehearsal(RehearsalTarget{sandbox->base_url(), sandbox->host()});
        rehearsal_sandbox = std::move(sandbox);
        rehearsal_record_store = std::move(records);
        append_log(qs(fmt::format("演练模式已开启：任务将发布到本机模拟创作者中心 {}，不访问真实平台",
                                  rehearsal_sandbox->base_url())));
    } else {
        run_queue->set_rehearsal(std::nullopt);
        rehearsal_sandbox.reset();
        // The page may be reading the rehearsal's store on its own thread.
        if (records_page) records_page->set_publish_record_source(publish_record_store.get(), false);
        rehearsal_record_store.reset();
        append_log(QStringLiteral("演练模式已关闭：任务恢复真实发布"));
    }
    if (remember) store->set_setting(SETTING_REHEARSAL_MODE, on);
    show_rehearsal_state();
    return true;
}

void MainWindow::show_rehearsal_state() {
    const bool on = rehearsal_mode();
    if (settings_page && settings_page->rehearsal_check) {
        const QSignalBlocker quiet(settings_page->rehearsal_check);
        settings_page->rehearsal_check->setChecked(on);
    }
    if (tasks_page) tasks_page->set_rehearsal_banner(on);
    if (accounts_page) accounts_page->set_rehearsal_note(on);
    if (dashboard_rehearsal_banner) dashboard_rehearsal_banner->setVisible(on);
    // Every page shows the world just switched to, not the one before.
    refresh_dashboard();
    refresh_task_page();
    if (records_page)
        records_page->set_publish_record_source(on ? rehearsal_record_store.get() : publish_record_store.get(), on);
}

}  // namespace orvane
