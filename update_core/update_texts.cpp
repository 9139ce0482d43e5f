/*
 * Formats the update messages from plain values and an UpdateRelease, without keeping state. Sizes
 * pass through mib(), and a size of 0 means unknown in both the question and the download status.
 */
#include "update_core/update_texts.h"

#include <fmt/format.h>

#include <algorithm>

namespace orvane {

namespace {

// One decimal in units of 1048576 bytes: 1572864 gives "1.5". The callers label it MB.
std::string mib(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }

}  // namespace

std::string update_status_initial(const std::string& version) {
    return fmt::format("当前版本：{} · 腾讯云差分更新", version);
}
std::string update_status_check_failed(const std::string& version) {
    return fmt::format("当前版本：{} · 本次检查未完成", version);
}
std::string update_status_up_to_date(const std::string& version) {
    return fmt::format("当前版本：{} · 已是最新版本", version);
}
std::string update_up_to_date_message(const std::string& version) {
    return fmt::format("当前 {} 已是最新版本。", version);
}
std::string update_status_found(const UpdateRelease& release) {
    return fmt::format("发现新版本：{} · 已匹配当前版本差分包", release.version);
}
std::string update_status_download_failed(const std::string& version) {
    return fmt::format("当前版本：{} · 更新下载失败", version);
}
std::string update_auto_check_failed_log(const std::string& message) { return "自动更新检查未完成：" + message; }

std::string update_size_text(std::uint64_t size) {
    return size > 0 ? mib(size) + " MB" : std::string("以服务器实际差分包为准");
}

std::string update_question_text(const UpdateRelease& release) {
    // A release without notes still gets a line under the heading for changes.
    const std::string notes = release.notes.empty() ? std::string("本次为关键内容差分更新。") : release.notes;
    return fmt::format(
        "新版本：{}\n差分大小：{}\n\n更新内容：\n{}\n\n"
        "只会下载并替换本次变化的程序内容；账号、任务表格、配置、发布记录和违规记录不会被覆盖。\n\n现在下载并安装吗？",
        release.version, update_size_text(release.size), notes);
}

std::string update_download_status(std::uint64_t received, std::uint64_t expected) {
    if (expected > 0) {
        // Integer division rounds down, so 999 of 1000 bytes shows 99% and 100% waits for the last
        // byte. The cap covers a transfer that exceeds the expected size.
        std::uint64_t percent = std::min<std::uint64_t>(100, received * 100 / expected);
        return fmt::format("正在下载差分更新：{}%", percent);
    }
    return fmt::format("正在下载差分更新：{} MB", mib(received));
}

}  // namespace orvane
