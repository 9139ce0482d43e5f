// The zip package of a workbook and the file behind it: reading the file,
// locating parts and inflating them.

#include "tasks/xlsx/xlsx_internal.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/file_replace.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <random>


namespace fs = std::filesystem;

namespace orvane::xlsx {

namespace detail {

std::string zip_reason(const zip_error_t* error) {
    const int code = error ? zip_error_code_zip(error) : ZIP_ER_INTERNAL;
    std::string text;
    switch (code) {
    case ZIP_ER_NOENT: text = "文件不存在"; break;
    case ZIP_ER_OPEN: text = "无法打开文件"; break;
    case ZIP_ER_READ: text = "读取文件失败"; break;
    case ZIP_ER_WRITE: text = "写入文件失败"; break;
    case ZIP_ER_SEEK: text = "文件定位失败"; break;
    case ZIP_ER_CLOSE: text = "保存文件失败"; break;
    case ZIP_ER_RENAME: text = "无法用新内容替换原文件"; break;
    case ZIP_ER_TMPOPEN: text = "无法创建临时文件"; break;
    case ZIP_ER_REMOVE: text = "无法删除临时文件"; break;
    case ZIP_ER_NOZIP: text = "不是有效的 xlsx 表格文件"; break;
    case ZIP_ER_INCONS: text = "表格文件结构不一致，可能已损坏"; break;
    case ZIP_ER_CRC: text = "校验和不符，表格文件已损坏"; break;
    case ZIP_ER_EOF: text = "表格文件不完整"; break;
    case ZIP_ER_ZLIB: text = "解压失败，表格文件已损坏"; break;
    case ZIP_ER_COMPNOTSUPP: text = "表格使用了不支持的压缩方式"; break;
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: text = "表格文件已加密，无法读取"; break;
    case ZIP_ER_RDONLY: text = "表格文件为只读"; break;
    case ZIP_ER_MEMORY: text = "内存不足"; break;
    default: text = "表格压缩包错误（代码 " + std::to_string(code) + "）"; break;
    }
    if (error && zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
        text += "：" + system_reason(zip_error_code_system(error));
    return text;
}


// ---- package

namespace {

// Spreadsheet programs save a workbook with a password as an OLE compound
// file (its EncryptionInfo and EncryptedPackage streams hold the zip), and
// the old .xls format is a compound file too.
constexpr std::string_view COMPOUND_FILE_SIGNATURE = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

bool contains_utf16_name(std::string_view bytes, std::string_view ascii) {
    std::string wide;
    for (char c : ascii) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    return bytes.find(wide) != std::string_view::npos;
}

[[noreturn]] void refuse_compound_file(std::string_view bytes, const std::string& name) {
    if (!contains_utf16_name(bytes, "EncryptionInfo") && contains_utf16_name(bytes, "Workbook"))
        throw AppError(fmt::format(
            "“{}”是旧版 Excel 97-2003 工作簿（.xls），不是 xlsx 工作簿。请在表格软件中另存为“Excel 工作簿 (*.xlsx)”后重试。",
            name));
    throw AppError(fmt::format(
        "“{}”受密码保护（已加密），无法读取。请在表格软件中打开它，取消密码后保存为不带密码的 xlsx 工作簿再试。", name));
}

}  // namespace

Package::Package(const fs::path& path) : path_(path) {
    const std::string name = path_text(path.filename());
    // The whole file is read at once: a workbook replaced by a rename while
    // we read it is then still seen whole, as the old or the new one.
    if (const std::error_code code = read_whole_file(path, bytes_, MAX_WORKBOOK_FILE_BYTES)) {
        if (code == std::errc::file_too_large)
            fail(fmt::format("文件超过 {} MB。", MAX_WORKBOOK_FILE_BYTES >> 20));
        if (code == std::errc::no_such_file_or_directory) throw AppError(fmt::format("任务表格不存在：{}", path_text(path)));
        if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
            throw AppError(fmt::format("无法读取任务表格“{}”：没有访问权限。如果它正在表格软件中打开，请保存并关闭后重试。", name));
        if (code == std::errc::invalid_argument) fail();
        throw AppError(fmt::format("无法读取任务表格“{}”：{}", name, system_reason(code)));
    }
    if (std::string_view(bytes_).substr(0, COMPOUND_FILE_SIGNATURE.size()) == COMPOUND_FILE_SIGNATURE)
        refuse_compound_file(bytes_, name);

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    if (!source) {
        const bool memory = zip_error_code_zip(&error) == ZIP_ER_MEMORY;
        zip_error_fini(&error);
        if (memory) out_of_memory();
        fail();
    }
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    const bool memory = zip_error_code_zip(&error) == ZIP_ER_MEMORY;
    zip_error_fini(&error);
    if (!archive_) {
        zip_source_free(source);
        if (memory) out_of_memory();
        fail();
    }
}

Package::~Package() {
    if (archive_) zip_discard(archive_);
}

void out_of_memory(const fs::path& path) {
    throw AppError(fmt::format("内存不足，无法读取表格“{}”。请关闭其他程序后重试，或把表格拆分为较小的文件。",
                               path_text(path.filename())));
}

void Package::fail(const std::string& detail) const {
    std::string message = fmt::format("“{}”不是有效的 xlsx 工作簿（文件可能已损坏或不是 Excel 表格）。", path_text(path_.filename()));
    if (!detail.empty()) message += detail;
    throw AppError(message);
}

bool Package::has(const std::string& name) const { return zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE) >= 0; }

std::string Package::stored_name(const std::string& name) const {
    zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return {};
    const char* stored = zip_get_name(archive_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    return stored ? stored : std::string();
}

namespace {

// libzip reports a failed allocation as an error code like a damaged entry;
// it is raised as what it is, for the reader's entry point to name.
void raise_if_out_of_memory(zip_error_t* error) {
    if (zip_error_code_zip(error) == ZIP_ER_MEMORY) throw std::bad_alloc();
}

// Inflates a deflated entry in one call (libdeflate) and checks its CRC.
// False when the entry is not deflated, so that libzip reads it instead.
bool inflate_entry(zip_t* archive, zip_uint64_t index, const zip_stat_t& st, char* out, bool& damaged) {
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || st.comp_method != ZIP_CM_DEFLATE || !(st.valid & ZIP_STAT_COMP_SIZE) ||
        !(st.valid & ZIP_STAT_CRC))
        return false;
    zip_file_t* file = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED);
    if (!file) {
        raise_if_out_of_memory(zip_get_error(archive));
        damaged = true;
        return true;
    }
    std::unique_ptr<char[]> raw(new char[static_cast<size_t>(st.comp_size) + 1]);
    zip_int64_t n = zip_fread(file, raw.get(), st.comp_size);
    zip_fclose(file);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.comp_size) {
        damaged = true;
        return true;
    }
    static thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!decompressor) throw std::bad_alloc();
    size_t actual = 0;
    libdeflate_result result = libdeflate_deflate_decompress(decompressor.get(), raw.get(), static_cast<size_t>(st.comp_size),
                                                             out, static_cast<size_t>(st.size), &actual);
    damaged = result != LIBDEFLATE_SUCCESS || actual != st.size || libdeflate_crc32(0, out, actual) != st.crc;
    return true;
}

}  // namespace

void Package::check_claimed_sizes(const zip_stat_t& st) const {
    // The zip directory's sizes are claims: checked against the file before
    // anything is allocated for them. The compressed bytes lie inside the
    // file; deflate expands at most about 1032 to 1, stored entries not at
    // all; and a worksheet of a task sheet is a few megabytes.
    constexpr zip_uint64_t DEFLATE_MAX_RATIO = 1032;
    const zip_uint64_t file_size = bytes_.size();
    if (st.comp_size > file_size || st.size > MAX_PART_BYTES) fail();
    if (expanded_.fetch_add(st.size) + st.size > MAX_EXPANDED_BYTES)
        fail(fmt::format("其内容展开后超过 {} MB。", MAX_EXPANDED_BYTES >> 20));
    const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
    const bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    if (stored && !encrypted && st.size != st.comp_size) fail();
    if (st.size > st.comp_size * DEFLATE_MAX_RATIO + 1024) fail();
}

PartBuffer Package::read_part(const std::string& name) const {
    zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) fail();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_SIZE))
        fail();
    check_claimed_sizes(st);
    PartBuffer data;
    try {
        data = PartBuffer(static_cast<size_t>(st.size));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
    bool damaged = false;
    if (inflate_entry(archive_, static_cast<zip_uint64_t>(index), st, data.data(), damaged)) {
        if (damaged) fail();
        return data;
    }
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (!file) {
        raise_if_out_of_memory(zip_get_error(archive_));
        fail();
    }
    zip_uint64_t got = 0;
    while (got < st.size) {
        zip_int64_t n = zip_fread(file, data.data() + got, st.size - got);
        if (n <= 0) break;
        got += static_cast<zip_uint64_t>(n);
    }
    // The CRC is checked once the entry has been read to its end.
    char extra;
    zip_int64_t tail = got == st.size ? zip_fread(file, &extra, 1) : -1;
    zip_fclose(file);
    if (got != st.size || tail != 0) fail();
    return data;
}

std::string Package::read_optional(const std::string& name) const {
    if (!has(name)) return {};
    PartBuffer part = read_part(name);
    return std::string(part.view());
}

std::string Package::read(const std::string& name) const {
    if (!has(name)) fail();
    return read_optional(name);
}

}  // namespace detail

}  // namespace orvane::xlsx
