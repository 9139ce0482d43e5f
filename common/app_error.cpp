/*
 * Turns failures into the Chinese text an operator reads. operator_message picks the wording by
 * exception type, going from specific to general, and passes system errors on to system_reason,
 * which maps an error code to its portable errno value and that value to a phrase. What has no
 * phrase of its own is named by number or replaced by a general sentence, so a library's plain
 * English text does not get through.
 */
#include "common/app_error.h"

#include "common/app_info.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>

namespace orvane {

namespace {

std::string reason_of(const std::error_code& code) { return system_reason(code); }

bool has_non_ascii(std::string_view text) {
    // The unsigned type matters: where char is signed, UTF-8 bytes above 0x7F would be negative
    // and never pass the test.
    for (unsigned char c : text)
        if (c >= 0x80) return true;
    return false;
}

}  // namespace

std::string system_reason(int errno_value) {
    // std::errc has int as its underlying type, so casting an unlisted number is well defined and
    // simply reaches default.
    switch (static_cast<std::errc>(errno_value)) {
    case std::errc::no_such_file_or_directory: return "文件或文件夹不存在";
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted: return "没有访问权限";
    case std::errc::filename_too_long: return "文件名过长";
    case std::errc::no_space_on_device: return "磁盘空间不足";
    case std::errc::file_exists: return "文件已存在";
    case std::errc::read_only_file_system: return "磁盘为只读";
    case std::errc::directory_not_empty: return "文件夹不为空";
    case std::errc::device_or_resource_busy:
    case std::errc::text_file_busy: return "文件正被其他程序占用";
    case std::errc::too_many_files_open:
    case std::errc::too_many_files_open_in_system: return "打开的文件过多";
    case std::errc::not_a_directory: return "路径不是文件夹";
    case std::errc::is_a_directory: return "路径是文件夹";
    case std::errc::invalid_argument: return "路径无效";
    case std::errc::io_error: return "读写磁盘失败";
    case std::errc::executable_format_error: return "不是可以运行的程序文件";
    case std::errc::argument_list_too_long: return "启动参数过长";
    case std::errc::not_enough_memory: return "内存不足";
    case std::errc::resource_unavailable_try_again: return "系统资源暂时不足（进程或线程过多）";
    case std::errc::too_many_symbolic_link_levels: return "路径中的链接层数过多";
    case std::errc::broken_pipe: return "对方已关闭连接";
    case std::errc::connection_refused: return "连接被拒绝";
    case std::errc::connection_reset: return "连接被对方重置";
    case std::errc::timed_out: return "操作超时";
    case std::errc::address_in_use: return "端口已被占用";
    case std::errc::interrupted: return "操作被中断";
    case std::errc::no_lock_available: return "文件已被其他程序锁定";
    case std::errc::resource_deadlock_would_occur: return "文件锁冲突";
    default: return "系统错误（代码 " + std::to_string(errno_value) + "）";
    }
}

std::string system_reason(const std::error_code& code) {
    // The portable condition of the code (a system's own number, such as a
    // Windows error, maps to the errno value it stands for where there is
    // one); a code without one is named by its number.
    const std::error_condition condition = code.default_error_condition();
    // Only a generic condition holds an errno value. For another category the same number means
    // something else, so it must not go through the table.
    if (condition.category() == std::generic_category()) return system_reason(condition.value());
    return "系统错误（代码 " + std::to_string(code.value()) + "）";
}

// The order of the casts carries meaning: filesystem_error derives from system_error, so testing
// system_error first would lose the path.
std::string operator_message(const std::exception& error) {
    if (dynamic_cast<const AppError*>(&error)) return error.what();
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        std::string text = "文件操作失败：" + reason_of(fs_error->code());
        // Only the first path is named, also for operations such as a rename that concern two.
        if (!fs_error->path1().empty()) text += "：" + path_text(fs_error->path1());
        return text;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return "系统操作失败：" + reason_of(system->code());
    if (dynamic_cast<const nlohmann::json::exception*>(&error)) return "数据格式无效，无法读取。";
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "内存不足，操作未完成。";
    // The program's own failures are Chinese; a library's English text is
    // not shown. An empty text stays empty: the caller has its own words.
    const std::string_view text = error.what();
    // \"connection reset\" is replaced by the general sentence below, while a text with even one
    // non-ASCII byte is returned whole.
    if (text.empty() || has_non_ascii(text)) return std::string(text);
    return "操作未完成：发生了未预期的内部错误。";
}

}  // namespace orvane
