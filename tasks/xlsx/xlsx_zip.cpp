// The zip package of a workbook and the file behind it: reading the file,
// locating parts and inflating them.

#include "tasks/xlsx/xlsx_internal.h"

#include "common/app_error.h"
#include "common/app_info.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane::xlsx {

fs::path temporary_sibling(const fs::path& workbook) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string hex = fmt::format("{:016x}{:016x}", rng(), rng());
    std::string name = fmt::format(".{}.{}.{}.xlsx", path_text(workbook.stem()), ::getpid(), hex);
    return workbook.parent_path() / path_from_text(name);
}

namespace detail {

// ---- package

Package::Package(const fs::path& path) : path_(path) {
    const std::string name = path_text(path.filename());
    // The whole file is read at once: a workbook replaced by a rename while
    // we read it is then still seen whole, as the old or the new one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) throw AppError(fmt::format("任务表格不存在：{}", path_text(path)));
        if (err == EACCES || err == EPERM)
            throw AppError(fmt::format("无法读取任务表格“{}”：没有访问权限。如果它正在表格软件中打开，请保存并关闭后重试。", name));
        throw AppError(fmt::format("无法读取任务表格“{}”：{}", name, std::strerror(err)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail();
    }
    bytes_.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes_.size()) {
        ssize_t n = ::read(fd, bytes_.data() + got, bytes_.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    int err = errno;
    ::close(fd);
    if (got != bytes_.size()) throw AppError(fmt::format("无法读取任务表格“{}”：{}", name, std::strerror(err)));

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        fail();
    }
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive_) {
        zip_source_free(source);
        fail();
    }
}

Package::~Package() {
    if (archive_) zip_discard(archive_);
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

// ---- part buffers

PartBuffer::PartBuffer(size_t size) : size_(size) {
    if (size == 0) return;
#ifdef __linux__
    // Worksheets run to megabytes: mapped and backed by huge pages where the
    // system allows, the buffer costs a handful of page faults, not thousands,
    // and is never zero-filled first.
    if (size >= (2u << 20)) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            ::madvise(p, size, MADV_HUGEPAGE);
            data_ = static_cast<char*>(p);
            mapped_ = true;
            return;
        }
    }
#endif
    data_ = new char[size];
}

PartBuffer::~PartBuffer() { reset(); }

void PartBuffer::reset() {
    if (!data_) return;
#ifdef __linux__
    if (mapped_) ::munmap(data_, size_);
    else delete[] data_;
#else
    delete[] data_;
#endif
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

PartBuffer::PartBuffer(PartBuffer&& other) noexcept : data_(other.data_), size_(other.size_), mapped_(other.mapped_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapped_ = false;
}

PartBuffer& PartBuffer::operator=(PartBuffer&& other) noexcept {
    if (this != &other) {
        reset();
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(mapped_, other.mapped_);
    }
    return *this;
}

namespace {

// Inflates a deflated entry in one call (libdeflate) and checks its CRC.
// False when the entry is not deflated, so that libzip reads it instead.
bool inflate_entry(zip_t* archive, zip_uint64_t index, const zip_stat_t& st, char* out, bool& damaged) {
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || st.comp_method != ZIP_CM_DEFLATE || !(st.valid & ZIP_STAT_COMP_SIZE) ||
        !(st.valid & ZIP_STAT_CRC))
        return false;
    zip_file_t* file = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED);
    if (!file) {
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
    size_t actual = 0;
    libdeflate_result result = libdeflate_deflate_decompress(decompressor.get(), raw.get(), static_cast<size_t>(st.comp_size),
                                                             out, static_cast<size_t>(st.size), &actual);
    damaged = result != LIBDEFLATE_SUCCESS || actual != st.size || libdeflate_crc32(0, out, actual) != st.crc;
    return true;
}

}  // namespace

PartBuffer Package::read_part(const std::string& name) const {
    zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) fail();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) fail();
    // A worksheet of a task sheet is a few megabytes; refuse absurd sizes
    // rather than exhausting memory on a hostile file.
    if (st.size > (1ull << 31)) fail();
    PartBuffer data(static_cast<size_t>(st.size));
    bool damaged = false;
    if (inflate_entry(archive_, static_cast<zip_uint64_t>(index), st, data.data(), damaged)) {
        if (damaged) fail();
        return data;
    }
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (!file) fail();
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
