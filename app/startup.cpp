#include "app/startup.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/text.h"
#include "platform/file_replace.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "store/json_store.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane {

namespace {

void copy_with_times(const fs::path& from, const fs::path& to) {
    // Windows' C library gives files no identity, so the standard library's
    // copy takes any existing target for the source itself and refuses to
    // overwrite it ("File exists"): an existing file goes first.
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(to, ec))) fs::remove(to);
    fs::copy_file(from, to);
    fs::last_write_time(to, fs::last_write_time(from));
}

bool read_carried(const std::string& source, QByteArray& bytes) {
    if (source.empty()) return false;
    // QFile opens disk paths and ":/" resource paths alike, so both kinds of carried source go
    // through here.
    QFile file(QString::fromStdString(source));
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return false;
    bytes = file.readAll();
    return true;
}

// Rewrites `target` from the carried copy when it is missing or differs,
// through a temporary sibling so the runtime file is never half-written. Any
// failure leaves the old file in place; the next start tries again.
void refresh_carried(const std::string& source, const fs::path& target, std::optional<fs::perms> mode) {
    QByteArray carried;
    if (!read_carried(source, carried)) return;
    std::error_code ec;
    if (fs::exists(target, ec)) {
        auto size = fs::file_size(target, ec);
        // The size is compared first, so the target is read in full only when the lengths match.
        // Equal contents return without a write; a failed size query falls through to the rewrite.
        if (!ec && size == static_cast<std::uintmax_t>(carried.size())) {
            QFile current(QString::fromStdString(path_text(target)));
            if (current.open(QIODevice::ReadOnly) && current.readAll() == carried) return;
        }
    }
    FileReplaceOptions options;
    options.mode = mode;
    try {
        replace_file(target, std::string_view(carried.constData(), static_cast<size_t>(carried.size())), options);
    } catch (const std::exception&) {
    }
}

// Whether a document section holds a value in protected form.
bool holds_protected_value(const Json& value) {
    if (value.is_string()) return starts_with(value.get_ref<const std::string&>(), "dpapi:");
    // Descends to any depth and stops at the first hit: for {"a": [{"k": "dpapi:x"}]} it goes
    // object, array, object, string and returns true. Object keys are not examined, and numbers,
    // booleans and null count as unprotected.
    if (value.is_array() || value.is_object())
        for (const auto& item : value)
            if (holds_protected_value(item)) return true;
    return false;
}

}  // namespace

CarriedAssets default_carried_assets(const fs::path& app_dir) {
    CarriedAssets carried;
    carried.updater = path_text(app_dir / "carried" / path_from_text(std::string("updater") + EXE_SUFFIX));
    carried.combo_arrow = ":/carried/combo_arrow.svg";
    return carried;
}

void repair_bridge_executable(const fs::path& executable, double timeout_seconds, double retry_seconds) {
    const fs::path dir = executable.parent_path();
    const std::string name = path_text(executable.filename());
    const fs::path canonical = dir / path_from_text(canonical_exe_name());
    const std::string bridge_folded = case_fold(bridge_exe_name());

    // Already running under the canonical name: the only work left is deleting a leftover bridge
    // file. A listing that fails yields no entries, and a file that cannot be removed stays until
    // a later start.
    if (equals_case_folded(name, canonical_exe_name())) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            if (case_fold(path_text(entry.path().filename())) != bridge_folded) continue;
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
        return;
    }
    // Under any other file name nothing is touched.
    if (case_fold(name) != bridge_folded) return;

    // The copy keeps the bridge's contents, file times and mode; a canonical
    // file still locked by an exiting program or a scanner is waited for.
    FileReplaceOptions options;
    // The cast to whole milliseconds truncates: the default 20.0 s becomes 20000 ms, and the 0.25
    // s retry becomes 250 ms.
    options.locked_wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout_seconds));
    options.locked_retry = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(retry_seconds));
    std::error_code ec;
    const fs::perms mode = fs::status(executable, ec).permissions();
    if (!ec) options.mode = mode;
    try {
        // This process goes on running from the bridge file; a later start under the canonical
        // name deletes it.
        replace_file_with(canonical, [&](const fs::path& temporary) { copy_with_times(executable, temporary); }, options);
    } catch (const FileReplaceError& e) {
        // A lock that outlasted the wait gets its own prefix, so the operator can tell it from
        // other replacement failures.
        if (e.locked()) throw AppError("桥接升级无法更新主程序：" + e.reason());
        throw AppError(e.reason());
    }
}

void repair_bridge_executable() { repair_bridge_executable(current_executable_path()); }

fs::path prepare_runtime_assets(const fs::path& app_dir, const CarriedAssets& carried) {
    const fs::path assets = assets_dir(app_dir);
    fs::create_directories(assets);  // the only failure that ends start-up
    // Temporaries of writers that were killed mid-write: no listing shows
    // them, but they would pile up.
    remove_stale_temporaries(assets);
    remove_stale_temporaries(task_sheets_dir(app_dir));

    struct Legacy {
        const char* old_path;
        fs::path new_path;
    };
    const Legacy legacy[] = {
        {"数据/config.json", config_file(app_dir)},
        {"运行日志.txt", runtime_log_file(app_dir)},
        {"任务表格模板.xlsx", task_template_file(app_dir)},
    };
    for (const Legacy& row : legacy) {
        std::error_code ec;
        fs::path old_file = app_dir / path_from_text(row.old_path);
        // An existing new file wins, so a document is copied once and later edits to it survive.
        // The old file is left where it is.
        if (fs::exists(row.new_path, ec) || !fs::is_regular_file(old_file, ec)) continue;
        // A partial copy must never pass for the document, and a file that
        // appeared meanwhile is never overwritten.
        FileReplaceOptions options;
        // Covers the gap between the check above and the replacement, and also a check that failed
        // and so read as "does not exist".
        options.replace_existing = false;
        try {
            replace_file_with(row.new_path, [&](const fs::path& temporary) { copy_with_times(old_file, temporary); },
                              options);
        } catch (const std::exception&) {
        }
    }

    // These bits add up to 0755, which keeps the updater executable after a rewrite. The image
    // below passes no mode.
    refresh_carried(carried.updater, runtime_updater_file(app_dir),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec);
    refresh_carried(carried.combo_arrow, combo_arrow_image(app_dir), std::nullopt);
    return assets;
}

fs::path prepare_runtime_assets(const fs::path& app_dir) {
    return prepare_runtime_assets(app_dir, default_carried_assets(app_dir));
}

FileByteLock lock_installation(const fs::path& app_dir) {
    const fs::path assets = assets_dir(app_dir);
    // Needed here as well, since the lock file lies in this folder and the lock is taken before
    // prepare_runtime_assets runs.
    fs::create_directories(assets);
    std::optional<FileByteLock> lock = FileByteLock::try_acquire(instance_lock_file(app_dir));
    if (!lock) throw AppError(ALREADY_RUNNING);
    return std::move(*lock);
}

bool holds_stored_secrets(const JsonStore& store) {
    for (const Account& account : store.accounts())
        if (!account.cookie_secret.empty()) return true;
    for (const ProxyEndpoint& proxy : store.proxies())
        if (!proxy.password_secret.empty()) return true;
    // Settings have no dedicated secret field to test, so they are searched for the protected
    // prefix instead.
    return holds_protected_value(store.settings());
}

std::string secret_key_warning(bool stored_secrets) {
    const LocalSecretKeyCheck check = check_local_secret_key();
    switch (check.state) {
        case LocalSecretKeyState::present:
            return {};
        // A missing key matters only when something was protected with it: with stored secrets the
        // check's message is returned, otherwise an empty text.
        case LocalSecretKeyState::missing:
            // Without stored secrets the first protection simply creates it.
            return stored_secrets ? check.message : std::string();
        case LocalSecretKeyState::unusable:
            return check.message;
    }
    return {};
}

}  // namespace orvane
