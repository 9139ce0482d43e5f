#include "updater/update_apply.h"

namespace updater {

// The updater's own table (it shares no code with the main program); the
// causes a file replacement or a program start meets.
std::string system_reason(int errno_value) {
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
    case std::errc::not_enough_memory: return "内存不足";
    case std::errc::resource_unavailable_try_again: return "系统资源暂时不足（进程或线程过多）";
    default: return "系统错误（代码 " + std::to_string(errno_value) + "）";
    }
}

std::string system_reason(const std::error_code& code) {
    // A system's own number (a Windows error) maps to the errno value it
    // stands for where there is one.
    const std::error_condition condition = code.default_error_condition();
    if (condition.category() == std::generic_category()) return system_reason(condition.value());
    return "系统错误（代码 " + std::to_string(code.value()) + "）";
}

}  // namespace updater
