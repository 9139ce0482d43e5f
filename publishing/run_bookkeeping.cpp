#include "publishing/run_bookkeeping.h"

#include "common/app_error.h"

#include <fmt/format.h>

namespace orvane {

RunBookkeeping::Batch::Batch(RunBookkeeping& books, JsonStore::Write write) : books_(books) {
    batch_.emplace(books.store_, write);
}

RunBookkeeping::Batch::~Batch() { finish(); }

std::string RunBookkeeping::Batch::finish() {
    if (!batch_) return {};
    try {
        batch_->finish();
    } catch (const std::exception& error) {
        if (books_.failure_.empty()) books_.failure_ = operator_message(error);
    }
    batch_.reset();
    std::string failure = std::move(books_.failure_);
    books_.failure_.clear();
    return failure;
}

template <class F>
auto RunBookkeeping::guarded(F&& change) -> decltype(change()) {
    try {
        return change();
    } catch (const std::exception& error) {
        // The change is in memory; the store writes it with its next save.
        if (failure_.empty()) failure_ = operator_message(error);
    }
    if constexpr (!std::is_void_v<decltype(change())>) return {};
}

TaskProgress RunBookkeeping::progress(const std::string& task_name, int total) const {
    return store_.task_progress(task_name, total);
}

int RunBookkeeping::daily_published(const std::string& task_name, int seed, const std::string& account) {
    return guarded([&] { return store_.task_daily_published(task_name, seed, account); });
}

void RunBookkeeping::merge_progress(const std::string& task_name, const std::set<int>& completed, int total) {
    guarded([&] {
        std::set<int> merged = completed;
        for (int index : store_.task_progress(task_name, total).completed) merged.insert(index);
        store_.set_task_progress(task_name, merged, total);
    });
}

int RunBookkeeping::add_daily(const std::string& task_name, int increment, const std::string& account) {
    return guarded([&] { return store_.add_task_daily_published(task_name, increment, account); });
}

void RunBookkeeping::set_error(const std::string& task_name, const Json& report) {
    guarded([&] { store_.set_task_error(task_name, report); });
}

void RunBookkeeping::update_account(const Json& fields, const std::string& previous_name) {
    if (accounts_ == AccountUpdates::ignored) return;
    if (!fields.is_object()) throw AppError("账号字段不是对象");
    store_.upsert_account(Account::from_json(fields), previous_name);
}

void RunBookkeeping::clear_error(const std::string& task_name) {
    guarded([&] { store_.clear_task_error(task_name); });
}

void RunBookkeeping::set_limit_reached(const std::string& task_name, bool reached) {
    guarded([&] { store_.set_task_limit_reached(task_name, reached); });
}

void RunBookkeeping::set_stopped(const std::string& task_name, bool stopped) {
    guarded([&] { store_.set_task_stopped(task_name, stopped); });
}

void RunBookkeeping::set_run_options(int max_workers, bool headless) {
    guarded([&] { store_.set_run_options(max_workers, headless); });
}

void RunBookkeeping::forget_earlier_failures() {
    store_.flush();
    try {
        JsonStore::SaveBatch batch(store_, JsonStore::Write::behind);
        batch.finish();
    } catch (const std::exception&) {
    }
}

std::string SaveFailureNotice::on_result(const std::string& failure) {
    if (failure.empty()) {
        if (!failing_) return {};
        failing_ = false;
        return "任务进度已重新写入配置文件。";
    }
    if (failing_) return {};
    failing_ = true;
    return fmt::format(
        "保存任务进度失败：{}；请检查磁盘剩余空间和程序目录的写入权限，恢复后会自动重新保存，运行中的任务不受影响。",
        failure);
}

}  // namespace orvane
