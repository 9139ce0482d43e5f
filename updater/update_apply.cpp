#include "updater/update_apply.h"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace updater {

namespace {

// What the main program keeps as data in an installation, from its layout:
// the configuration, the update settings, the run log, the instance lock, the
// publish records with SQLite's companions, and the folders of profiles, task
// sheets, the cloud cache, run journals, failure pictures and the rehearsal.
// A package replaces program files only; this table is the one place that
// says what is not one. Folders end with "/".
constexpr const char* INSTALLATION_DATA[] = {
    "assets/运行日志.txt",
    "assets/config.json",
    "assets/config.tmp",
    "assets/update_config.json",
    "assets/instance.lock",
    "assets/publish_records.db",
    "assets/violation_monitor.db",
    "账号文件夹/",
    "任务表格目录/",
    "云端素材缓存/",
    "assets/run_journal/",
    "assets/publish_failures/",
    "assets/rehearsal/",
};
// Endings of run data wherever it lies: SQLite keeps its write-ahead log,
// shared memory and rollback journal beside each database.
constexpr const char* RUN_DATA_ENDINGS[] = {".db", ".db-wal", ".db-shm", ".db-journal", ".log"};
// These are matched as prefixes. The closing slash keeps "assets/update_cache/a" refused while
// "assets/update_cache2/a" stays allowed.
constexpr const char* OWN_FOLDERS[] = {"assets/update_backup/", "assets/.update_work/", "assets/update_cache/"};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters stay intact and the result
// does not depend on the locale.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trimmed(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

// Neighbouring separators give empty parts and the text after the last one is added even when
// empty: "a//b/" gives "a", "", "b", "". safe_relative skips the empty ones.
std::vector<std::string> split_slashes(const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == '/' || c == '\\') {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(current);
    return parts;
}

bool has_drive(const std::string& text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// The relative path as the platform writes it, for progress messages.
std::string shown_path(const fs::path& relative) {
    fs::path p = relative;
    p.make_preferred();
    return path_text(p);
}

void copy_with_times(const fs::path& from, const fs::path& to) {
    if (to.has_parent_path()) fs::create_directories(to.parent_path());
    // Windows' C library gives files no identity, so the standard library's
    // copy takes any existing target for the source itself and refuses to
    // overwrite it ("File exists"): an existing file goes first.
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(to, ec))) fs::remove(to);
    fs::copy_file(from, to);
    fs::last_write_time(to, fs::last_write_time(from));
}

// Sixteen hexadecimal digits from one 64-bit value, lowest four bits first. Nothing here rules out
// a repeat; apply_update tries again when the folder name is taken.
std::string random_suffix() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    static const char* HEX = "0123456789abcdef";
    std::string text;
    std::uint64_t v = gen();
    for (int i = 0; i < 16; ++i, v >>= 4) text.push_back(HEX[v & 15]);
    return text;
}

std::string generic_text(const fs::path& p) {
    auto u8 = p.generic_u8string();
    return std::string(u8.begin(), u8.end());
}

// Brings a digest from the manifest into the form sha256_file returns, so that capitals or
// surrounding blanks don't count as a mismatch.
std::string normal_digest(const std::string& text) { return lower_ascii(trimmed(text)); }

std::string manifest_error(const std::string& detail) { return "更新清单格式错误：" + detail; }

// The manifest is read by the same rule as every JSON text the main program
// takes from outside: a size that fits a list of file entries, no NUL byte
// (the parser would stop there and ignore the rest) and at most 64 levels,
// because copying or destroying a value recurses once per level.
constexpr std::uintmax_t MAX_MANIFEST_BYTES = 4u * 1024 * 1024;
constexpr int MAX_MANIFEST_DEPTH = 64;

struct TooDeep {};

Json read_manifest(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) throw UpdateApplyError("差分包缺少更新清单 manifest.json。");
    if (size > MAX_MANIFEST_BYTES)
        throw UpdateApplyError(manifest_error("清单有 " + std::to_string(size) + " 字节，超过上限 " +
                                              std::to_string(MAX_MANIFEST_BYTES / (1024 * 1024)) + " MB。"));
    std::ifstream in(file, std::ios::binary);
    if (!in) throw UpdateApplyError("差分包缺少更新清单 manifest.json。");
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos)
        throw UpdateApplyError(manifest_error("清单第 " + std::to_string(nul + 1) + " 个字节处含有 NUL 字节。"));
    // The depth given for a bracket is the number of levels around it; the
    // top-level value is level 0. Refusing at the bracket keeps the value
    // from ever being built deeper.
    auto refuse_deep = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= MAX_MANIFEST_DEPTH)
            throw TooDeep{};
        return true;
    };
    try {
        return Json::parse(text, refuse_deep);
    } catch (const TooDeep&) {
        throw UpdateApplyError(
            manifest_error("清单嵌套超过 " + std::to_string(MAX_MANIFEST_DEPTH) + " 层。"));
    } catch (const Json::parse_error& e) {
        // The library's own text is English: the place is what helps.
        throw UpdateApplyError(
            manifest_error("清单不是有效的 JSON，第 " + std::to_string(e.byte) + " 个字节处格式错误。"));
    } catch (const Json::exception&) {
        throw UpdateApplyError(manifest_error("清单不是有效的 JSON。"));
    }
}

// A key with an explicit null counts as missing. The pointer leads into the object itself, so the
// object must outlive it and stay unchanged while it is used.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// The fallback covers only a missing or null key; a value of another type is an error and is not
// silently replaced.
std::string text_field(const Json& object, const char* key, const std::string& fallback) {
    const Json* v = member(object, key);
    if (!v) return fallback;
    if (!v->is_string()) throw UpdateApplyError(manifest_error(std::string("“") + key + "”不是文本。"));
    return v->get<std::string>();
}

// The installation keeps folders it had; folders that an update creates are
// taken away again when it is rolled back, so that a failed update leaves the
// tree exactly as it was.
void create_folders_tracked(const fs::path& folder, std::vector<fs::path>& created) {
    // The missing folders must be noted before create_directories, as afterwards old and new can't
    // be told apart. With only "a" present, "a/b/c" is collected as c, b and recorded as b, c, so
    // the backward walk in roll_back removes c before b.
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !fs::exists(p); p = p.parent_path()) {
        missing.push_back(p);
        // A root is its own parent, so without this the loop would never end on a root that does
        // not exist.
        if (p == p.parent_path()) break;
    }
    fs::create_directories(folder);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) created.push_back(*it);
}

// One undo step. Without a backup there was no regular file at the target before the update, so
// undoing means removing what is there now.
struct RollbackEntry {
    fs::path target;
    std::optional<fs::path> backup;
};

// Files are undone before folders, because a created folder is removed only once it is empty.
// Errors are swallowed entry by entry, so one locked file does not keep the others from being
// restored.
void roll_back(const std::vector<RollbackEntry>& entries, const std::vector<fs::path>& created_folders) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        std::error_code ec;
        if (it->backup) {
            try {
                copy_with_times(*it->backup, it->target);
            } catch (const std::exception&) {
                // Nothing more can be done for this file; go on with the others.
            }
        } else if (fs::is_regular_file(it->target, ec)) {
            fs::remove(it->target, ec);
        }
    }
    for (auto it = created_folders.rbegin(); it != created_folders.rend(); ++it) {
        std::error_code ec;
        if (fs::is_directory(*it, ec) && fs::is_empty(*it, ec)) fs::remove(*it, ec);
    }
}

// Only the execute bits travel: a new main program must stay runnable, and no
// package decides who may write into the installation.
void carry_execute_bits(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::perms exec = fs::status(from, ec).permissions() &
                     (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    if (ec || exec == fs::perms::none) return;
    fs::permissions(to, exec, fs::perm_options::add, ec);
}

// Closes the archive on every way out of safe_extract, exceptions included. zip_discard drops the
// handle without writing anything back to the package.
struct ZipArchive {
    zip_t* handle = nullptr;
    ~ZipArchive() {
        if (handle) zip_discard(handle);
    }
};

// The operator reads Chinese only: the archive library's own texts are
// English, so its error codes are named here.
std::string zip_error_text(int code) {
    switch (code) {
    case ZIP_ER_NOENT: return "文件不存在";
    case ZIP_ER_OPEN: return "无法打开文件";
    case ZIP_ER_READ: return "读取文件失败";
    case ZIP_ER_SEEK: return "文件定位失败";
    case ZIP_ER_NOZIP: return "不是有效的 ZIP 文件";
    case ZIP_ER_INCONS: return "文件结构不一致，可能已损坏";
    case ZIP_ER_CRC: return "校验和不符，文件已损坏";
    case ZIP_ER_EOF: return "文件意外结束，可能没有下载完整";
    case ZIP_ER_ZLIB: return "解压失败，文件已损坏";
    case ZIP_ER_COMPNOTSUPP: return "不支持的压缩方式";
    case ZIP_ER_ENCRNOTSUPP: return "不支持加密的更新包";
    case ZIP_ER_MEMORY: return "内存不足";
    case ZIP_ER_INVAL: return "参数无效";
    default: return "错误代码 " + std::to_string(code);
    }
}

std::string zip_error_text(zip_t* archive) {
    const zip_error_t* error = zip_get_error(archive);
    return zip_error_text(error ? zip_error_code_zip(error) : ZIP_ER_INTERNAL);
}

std::string zip_error_text(zip_file_t* file) {
    const zip_error_t* error = zip_file_get_error(file);
    return zip_error_text(error ? zip_error_code_zip(error) : ZIP_ER_INTERNAL);
}

}  // namespace

void report_progress(const ProgressCallback& callback, int percent, const std::string& message) {
    if (callback) callback(std::clamp(percent, 0, 100), message);
}

fs::path safe_relative(const std::string& value) {
    const std::string unsafe = "更新清单包含不安全路径：" + value;
    std::string text = value;
    std::replace(text.begin(), text.end(), '\\', '/');
    size_t start = text.find_first_not_of('/');
    text = start == std::string::npos ? std::string() : text.substr(start);
    // The drive test comes after the leading slashes are gone, so "/C:/x" is refused just like
    // "C:/x".
    if (text.empty() || has_drive(text)) throw UpdateApplyError(unsafe);
    fs::path result;
    for (const std::string& part : split_slashes(text)) {
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find(':') != std::string::npos) throw UpdateApplyError(unsafe);
        result /= path_from_text(part);
    }
    // A value such as "./." gets past the earlier test but leaves no component; joined to a folder
    // it would name the folder itself.
    if (result.empty()) throw UpdateApplyError(unsafe);
    return result;
}

// A manifest path as Windows resolves it, for comparisons: every component
// loses its trailing dots and blanks ("config.json." opens config.json),
// letters compare without case, and the two letters whose upper case is an
// ASCII one ("ı" and "ſ") count as that letter, as NTFS's upper-case table
// has it. Linux keeps these names apart, but a package is for both.
static std::string windows_key(const fs::path& relative) {
    std::string key;
    for (const fs::path& part : relative) {
        std::string name = generic_text(part);
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
        name = replace_all(replace_all(name, "\xC4\xB1", "i"), "\xC5\xBF", "s");
        if (!key.empty()) key += '/';
        key += lower_ascii(name);
    }
    return key;
}

// "CONFIG~1.JSO": a short name Windows may give any long one, so it may
// stand for a protected file.
static bool looks_like_short_name(const fs::path& relative) {
    for (const fs::path& part : relative) {
        const std::string name = generic_text(part);
        const size_t tilde = name.find('~');
        if (tilde != std::string::npos && tilde + 1 < name.size() && name[tilde + 1] >= '0' && name[tilde + 1] <= '9')
            return true;
    }
    return false;
}

fs::path checked_manifest_path(const std::string& value) {
    fs::path relative = safe_relative(value);
    if (looks_like_short_name(relative)) throw UpdateApplyError("更新清单包含不安全路径：" + value);
    const std::string normal = windows_key(relative);
    auto starts_with = [&](const std::string& prefix) {
        // A folder also matches itself, written without its "/".
        return normal.rfind(prefix, 0) == 0 || normal + "/" == prefix;
    };
    // The updater's own folders: a package that wrote into them could spoil
    // the copies a rollback restores from.
    for (const char* own : OWN_FOLDERS) {
        if (starts_with(own)) throw UpdateApplyError("更新清单包含不安全路径：" + value);
    }
    for (const char* data : INSTALLATION_DATA) {
        const std::string entry = data;
        const bool folder = entry.back() == '/';
        if (folder ? starts_with(entry) : normal == entry) throw UpdateApplyError("更新清单试图覆盖用户数据：" + value);
    }
    for (const char* ending : RUN_DATA_ENDINGS) {
        const std::string suffix = ending;
        if (normal.size() >= suffix.size() && normal.compare(normal.size() - suffix.size(), suffix.size(), suffix) == 0)
            throw UpdateApplyError("更新清单试图覆盖运行数据：" + value);
    }
    return relative;
}

void safe_extract(const fs::path& package, const fs::path& target) {
    const std::string outside = "差分包包含越界路径。";
    ZipArchive archive;
    int code = 0;
    archive.handle = zip_open(path_text(package).c_str(), ZIP_RDONLY, &code);
    if (!archive.handle) throw UpdateApplyError("无法读取差分更新包：" + zip_error_text(code));

    fs::create_directories(target);
    const fs::path root = fs::weakly_canonical(target);
    struct Member {
        zip_uint64_t index;
        fs::path destination;
        bool folder;
        bool executable;
    };
    std::vector<Member> members;
    const zip_int64_t count = zip_get_num_entries(archive.handle, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive.handle, static_cast<zip_uint64_t>(i), 0);
        if (!raw) throw UpdateApplyError("无法读取差分更新包：" + zip_error_text(archive.handle));
        std::string name = raw;
        // A backslash is a separator where the installation runs, whatever
        // the archive's own system said; a drive or a root is never inside.
        std::replace(name.begin(), name.end(), '\\', '/');
        if (name.empty() || name[0] == '/' || name.find(':') != std::string::npos) throw UpdateApplyError(outside);
        fs::path destination = (root / path_from_text(name)).lexically_normal();
        fs::path relative = destination.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") throw UpdateApplyError(outside);

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        bool executable = false;
        if (zip_file_get_external_attributes(archive.handle, static_cast<zip_uint64_t>(i), 0, &system, &attributes) ==
                0 &&
            system == ZIP_OPSYS_UNIX) {
            const std::uint32_t mode = attributes >> 16;
            // A link member could point anywhere; later members written
            // through it would land outside the work folder.
            if ((mode & 0170000u) == 0120000u) throw UpdateApplyError(outside);
            executable = (mode & 0111) != 0;
        }
        bool folder = name.back() == '/';
        members.push_back({static_cast<zip_uint64_t>(i), destination, folder, executable});
    }

    std::vector<char> buffer(1u << 20);
    for (const Member& m : members) {
        if (m.folder) {
            fs::create_directories(m.destination);
            continue;
        }
        fs::create_directories(m.destination.parent_path());
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(archive.handle, m.index, 0), zip_fclose);
        if (!in) throw UpdateApplyError("无法读取差分更新包：" + zip_error_text(archive.handle));
        std::ofstream out(m.destination, std::ios::binary | std::ios::trunc);
        if (!out) throw UpdateApplyError("无法写入文件：" + path_text(m.destination));
        for (;;) {
            zip_int64_t got = zip_fread(in.get(), buffer.data(), buffer.size());
            if (got < 0) {
                throw UpdateApplyError("无法读取差分更新包：" + zip_error_text(in.get()));
            }
            if (got == 0) break;
            out.write(buffer.data(), got);
            if (!out) throw UpdateApplyError("写入文件失败：" + path_text(m.destination));
        }
        out.close();
        if (!out) throw UpdateApplyError("写入文件失败：" + path_text(m.destination));
        if (m.executable) {
            std::error_code ec;
            fs::permissions(m.destination, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, ec);
        }
    }
}

// Comparing with std::errc goes through the portable error conditions, so a system's own codes
// match wherever the library maps them to one of these four.
bool is_lock_error(const std::error_code& code) {
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
           code == std::errc::device_or_resource_busy || code == std::errc::text_file_busy;
}

void replace_with_retry(const fs::path& source, const fs::path& target, std::chrono::duration<double> timeout) {
    using Clock = std::chrono::steady_clock;
    if (timeout < std::chrono::seconds(1)) timeout = std::chrono::seconds(1);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    std::error_code last;
    while (true) {
        std::error_code ec;
        fs::rename(source, target, ec);
        if (!ec) return;
        if (!is_lock_error(ec)) {
            throw UpdateApplyError("无法替换文件：" + path_text(target) + "（" + system_reason(ec) + "）");
        }
        last = ec;
        const auto now = Clock::now();
        if (now >= deadline) break;
        // The last try falls on the deadline itself.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(250), deadline - now));
    }
    throw UpdateApplyError("文件被占用，无法替换：" + path_text(target) + "（" + system_reason(last) + "）");
}

bool process_running(long long pid) {
    if (pid <= 0) return false;
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // A refused open still proves that the process exists; other errors count as ended.
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD state = WaitForSingleObject(process, 0);
    CloseHandle(process);
    // A process handle becomes signalled when the process ends, so a zero-length wait that times
    // out means it is still running.
    return state == WAIT_TIMEOUT;
#else
    // Signal 0 delivers nothing and only tests for the process. A permission error means it
    // exists, so only ESRCH counts as ended.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    // An ended child that nobody reaped yet still answers kill(); its state
    // in /proc tells.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // Without a readable /proc entry the answer is "running", the cautious choice: wait_for_parent
    // goes on waiting and no file is replaced too early.
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain ")" or blanks, hence the
    // search from the end. In "42 (a) b) Z 1" the last ")" is followed by a blank and then the
    // state, Z.
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
#endif
}

void wait_for_parent(long long pid, std::chrono::duration<double> timeout, const ProgressCallback& progress) {
    if (pid <= 0) return;
    report_progress(progress, 5, "正在等待主程序安全退出…");
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    while (Clock::now() < deadline) {
        if (!process_running(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The process may have ended during the last sleep, so it is asked once more before giving up.
    // This also gives a timeout of zero one real check.
    if (!process_running(pid)) return;
    throw UpdateApplyError("等待主程序退出超时。");
}

fs::path apply_update(const fs::path& package, const fs::path& install_dir, long long current_code,
                      const ProgressCallback& progress) {
    std::error_code resolve_error;
    const fs::path install = fs::canonical(install_dir, resolve_error);
    if (resolve_error || !fs::is_directory(install)) throw UpdateApplyError("安装目录不存在：" + path_text(install_dir));
    const fs::path work_root = install / "assets" / ".update_work";
    const bool work_root_existed = fs::exists(work_root);
    std::vector<fs::path> created_folders;
    if (!work_root_existed) create_folders_tracked(work_root, created_folders);
    fs::path work;
    for (int attempt = 0;; ++attempt) {
        work = work_root / path_from_text("orvane_update_" + random_suffix());
        if (fs::create_directory(work)) break;
        if (attempt > 100) throw UpdateApplyError("无法创建更新工作目录：" + path_text(work_root));
    }
    const fs::path backup_root = install / "assets" / "update_backup";
    const fs::path backup = backup_root / path_from_text(std::to_string(static_cast<long long>(std::time(nullptr))));
    std::vector<RollbackEntry> rollback;

    auto remove_work = [&] {
        std::error_code ec;
        fs::remove_all(work, ec);
        if (fs::is_directory(work_root, ec) && fs::is_empty(work_root, ec)) fs::remove(work_root, ec);
    };

    try {
        report_progress(progress, 12, "正在读取差分更新包…");
        safe_extract(package, work);

        report_progress(progress, 20, "正在校验更新清单…");
        const Json manifest = read_manifest(work / "manifest.json");
        if (!manifest.is_object()) throw UpdateApplyError(manifest_error("清单不是 JSON 对象。"));
        const Json* format = member(manifest, "format");
        if (!format || !format->is_string() || format->get<std::string>() != PACKAGE_FORMAT) {
            throw UpdateApplyError("不是受支持的Orvane差分包。");
        }
        long long base_code = -1;
        if (const Json* v = member(manifest, "baseVersionCode")) {
            if (!v->is_number_integer()) throw UpdateApplyError(manifest_error("“baseVersionCode”不是整数。"));
            base_code = v->get<long long>();
        }
        if (base_code != -1 && base_code != current_code) throw UpdateApplyError("差分包基础版本与当前软件不一致。");

        const Json empty_list = Json::array();
        const Json* files = member(manifest, "files");
        if (!files) files = &empty_list;
        if (!files->is_array()) throw UpdateApplyError(manifest_error("“files”不是列表。"));
        const Json* deletions = member(manifest, "delete");
        if (!deletions) deletions = &empty_list;
        if (!deletions->is_array()) throw UpdateApplyError(manifest_error("“delete”不是列表。"));

        // Every path of the manifest is checked before the installation is
        // touched, also those used only after the files are in place.
        std::vector<fs::path> delete_paths;
        for (const Json& entry : *deletions) {
            if (!entry.is_string()) throw UpdateApplyError(manifest_error("“delete”的条目不是文本。"));
            delete_paths.push_back(checked_manifest_path(entry.get<std::string>()));
        }
        const fs::path launch_relative = checked_manifest_path(text_field(manifest, "launchPath", DEFAULT_LAUNCH_PATH));

        const fs::path staged_root = work / "staged";
        struct Staged {
            fs::path relative;
            fs::path staged;
        };
        std::vector<Staged> staged;
        const int n = std::max<int>(1, static_cast<int>(files->size()));
        int i = 0;
        for (const Json& entry : *files) {
            ++i;
            if (!entry.is_object()) throw UpdateApplyError(manifest_error("“files”的条目不是对象。"));
            const std::string path_value = text_field(entry, "path", "");
            const fs::path relative = checked_manifest_path(path_value);
            report_progress(progress, 25 + 45 * i / n, "正在生成更新文件：" + shown_path(relative));
            const fs::path staged_file = staged_root / relative;
            fs::create_directories(staged_file.parent_path());
            const std::string mode = text_field(entry, "mode", "replace");
            if (mode == "replace") {
                const std::string payload_value =
                    text_field(entry, "payload", "files/" + generic_text(relative));
                const fs::path payload = work / checked_manifest_path(payload_value);
                if (!fs::is_regular_file(payload)) throw UpdateApplyError("差分包缺少文件：" + payload_value);
                copy_with_times(payload, staged_file);
                carry_execute_bits(install / relative, staged_file);
            } else if (mode == "bsdiff") {
                const std::string base_value = text_field(entry, "basePath", path_value);
                const fs::path base_file = install / checked_manifest_path(base_value);
                if (!fs::is_regular_file(base_file)) throw UpdateApplyError("缺少二进制差分基础文件：" + base_value);
                const std::string base_digest = normal_digest(text_field(entry, "baseSha256", ""));
                if (!base_digest.empty() && sha256_file(base_file) != base_digest) {
                    throw UpdateApplyError("基础文件校验失败：" + base_value);
                }
                const Json* payload_field = member(entry, "payload");
                if (!payload_field) throw UpdateApplyError(manifest_error("二进制差分条目缺少“payload”：" + path_value));
                const std::string payload_value = text_field(entry, "payload", "");
                const fs::path payload = work / checked_manifest_path(payload_value);
                if (!fs::is_regular_file(payload)) throw UpdateApplyError("差分包缺少文件：" + payload_value);
                apply_bsdiff(base_file, payload, staged_file);
                carry_execute_bits(base_file, staged_file);
            } else {
                throw UpdateApplyError("不支持的差分操作：" + mode);
            }
            if (sha256_file(staged_file) != normal_digest(text_field(entry, "sha256", ""))) {
                throw UpdateApplyError("更新后文件校验失败：" + path_value);
            }
            staged.push_back({relative, staged_file});
        }

        // The program to start must be there once the files are in: either
        // the package brings it or the installation has it and keeps it.
        {
            bool brought = std::any_of(staged.begin(), staged.end(),
                                       [&](const Staged& s) { return s.relative == launch_relative; });
            bool deleted = std::find(delete_paths.begin(), delete_paths.end(), launch_relative) != delete_paths.end();
            if (!brought && (deleted || !fs::is_regular_file(install / launch_relative))) {
                throw UpdateApplyError("更新完成后未找到主程序。");
            }
        }
        // Nothing in the installation has been changed up to here.

        if (!fs::exists(backup)) create_folders_tracked(backup, created_folders);
        i = 0;
        for (const Staged& s : staged) {
            ++i;
            report_progress(progress, 72 + 18 * i / n, "正在备份并替换：" + shown_path(s.relative));
            const fs::path target = install / s.relative;
            std::optional<fs::path> saved;
            if (fs::is_regular_file(target)) {
                saved = backup / s.relative;
                copy_with_times(target, *saved);
            }
            rollback.push_back({target, saved});
            create_folders_tracked(target.parent_path(), created_folders);
            replace_with_retry(s.staged, target);
        }

        for (const fs::path& relative : delete_paths) {
            const fs::path target = install / relative;
            if (!fs::is_regular_file(fs::symlink_status(target))) continue;
            const fs::path saved = backup / relative;
            copy_with_times(target, saved);
            rollback.push_back({target, saved});
            fs::remove(target);
        }

        const fs::path launch = install / launch_relative;
        if (!fs::is_regular_file(launch)) throw UpdateApplyError("更新完成后未找到主程序。");
        report_progress(progress, 96, "更新文件校验完成…");
        remove_work();
        return launch;
    } catch (const fs::filesystem_error& e) {
        roll_back(rollback, created_folders);
        remove_work();
        std::string where = e.path1().empty() ? std::string() : "：" + path_text(e.path1());
        throw UpdateApplyError("文件操作失败（" + system_reason(e.code()) + "）" + where);
    } catch (...) {
        roll_back(rollback, created_folders);
        remove_work();
        throw;
    }
}

// Once this has run, the update can no longer be undone from the backups, so it must wait until
// apply_update has returned.
void cleanup_successful_update(const fs::path& package, const fs::path& install_dir) {
    std::error_code ec;
    const fs::path install = fs::weakly_canonical(install_dir, ec);
    if (ec) return;
    const fs::path assets = install / "assets";
    const fs::path cache = fs::weakly_canonical(assets / "update_cache", ec);
    const fs::path resolved = fs::weakly_canonical(package, ec);
    // Only a package lying directly in the cache folder is removed by itself; one stored outside
    // the cache is left where it is.
    if (!ec && resolved.parent_path() == cache && fs::exists(resolved, ec)) fs::remove(resolved, ec);
    // Each removal reports into ec without throwing, and the next one runs whatever the result
    // was.
    fs::remove_all(assets / "update_cache", ec);
    fs::remove_all(assets / "update_backup", ec);
    fs::remove_all(assets / ".update_work", ec);
}

}  // namespace updater
