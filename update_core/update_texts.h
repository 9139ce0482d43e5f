#pragma once

// What the main window shows about updates, kept here so that the rules
// are tested without a window; the settings page and the dialogs only
// display these texts.

#include "update_core/update_client.h"

#include <cstdint>
#include <string>

namespace orvane {

inline constexpr const char* UPDATE_STATUS_CHECKING = "正在检查腾讯云上的差分版本清单…";
inline constexpr const char* UPDATE_STATUS_VERIFIED = "差分包校验通过，正在启动独立更新程序…";
inline constexpr const char* UPDATE_CHECK_BUTTON = "检查更新";
inline constexpr const char* UPDATE_FOUND_TITLE = "发现新版本";

std::string update_status_initial(const std::string& version);
std::string update_status_check_failed(const std::string& version);
std::string update_status_up_to_date(const std::string& version);
std::string update_up_to_date_message(const std::string& version);
std::string update_status_found(const UpdateRelease& release);
std::string update_status_download_failed(const std::string& version);
// The run log line of an automatic check that failed.
std::string update_auto_check_failed_log(const std::string& message);

// "12.3 MB" for a known size, else the server decides.
std::string update_size_text(std::uint64_t size);
// The text of the Yes/No question that offers the release.
std::string update_question_text(const UpdateRelease& release);
// "正在下载差分更新：42%" with a known size, else the MB received so far.
std::string update_download_status(std::uint64_t received, std::uint64_t expected);

}  // namespace orvane
