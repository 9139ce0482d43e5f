#include "tasks/xlsx_writer_reason.h"

#include <xlsxwriter.h>

namespace orvane {

std::string xlsx_writer_reason(int error) {
    switch (static_cast<lxw_error>(error)) {
    case LXW_ERROR_MEMORY_MALLOC_FAILED: return "内存不足";
    case LXW_ERROR_CREATING_XLSX_FILE: return "无法创建表格文件，请检查文件夹是否存在、是否有写入权限";
    case LXW_ERROR_CREATING_TMPFILE: return "无法创建临时文件，请检查磁盘空间和临时文件夹的权限";
    case LXW_ERROR_READING_TMPFILE: return "读取临时文件失败";
    case LXW_ERROR_ZIP_FILE_OPERATION: return "写入表格文件失败，请检查磁盘空间";
    case LXW_ERROR_ZIP_BAD_ZIP_FILE:
    case LXW_ERROR_ZIP_INTERNAL_ERROR:
    case LXW_ERROR_ZIP_PARAMETER_ERROR: return "表格文件压缩失败";
    case LXW_ERROR_ZIP_FILE_ADD: return "写入表格内容失败";
    case LXW_ERROR_ZIP_CLOSE: return "保存表格文件失败，请检查磁盘空间";
    case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED: return "单元格文字过长（最多 32767 个字符）";
    case LXW_ERROR_32_STRING_LENGTH_EXCEEDED:
    case LXW_ERROR_128_STRING_LENGTH_EXCEEDED:
    case LXW_ERROR_255_STRING_LENGTH_EXCEEDED: return "表格中的文字超过允许的长度";
    case LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED:
    case LXW_ERROR_INVALID_SHEETNAME_CHARACTER:
    case LXW_ERROR_SHEETNAME_START_END_APOSTROPHE:
    case LXW_ERROR_SHEETNAME_ALREADY_USED: return "工作表名称无效";
    default: return "表格写入出错（代码 " + std::to_string(error) + "）";
    }
}

}  // namespace orvane
