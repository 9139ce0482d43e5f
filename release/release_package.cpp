/*
 * Builds update packages from two installation folders, writes the JSON feed that lists packages,
 * and checks a package by applying it to a copy of the old installation. make_package compares the
 * two file lists, encodes patches on several threads, then writes the manifest and payloads into a
 * zip. make_feed and verify_package read that manifest back through read_manifest, so its keys,
 * and the base code -1 for "any version", must keep their meaning on both sides. Paths inside a
 * package are UTF-8 with forward slashes, and failures reach the caller as exceptions.
 */
#include "release/release_package.h"

#include "release/bsdiff_encoder.h"
#include "release/release_error.h"
#include "updater/update_apply.h"

#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace release {

namespace {

// Gives the form used for map keys and manifest paths. Both installations must go through it, or
// the same file would look deleted on one side and new on the other.
std::string generic_text(const fs::path& p) {
    auto u8 = p.generic_u8string();
    return std::string(u8.begin(), u8.end());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ReleaseError("无法读取文件：" + path_text(path));
    std::ostringstream text;
    text << in.rdbuf();
    // bad() reports a real read error, not the end of the file, so an empty file passes and yields
    // an empty string.
    if (in.bad()) throw ReleaseError("读取文件失败：" + path_text(path));
    return text.str();
}

void write_file_atomically(const fs::path& path, const std::string& data) {
    // The temporary file is a sibling, which keeps the rename within one folder: a reader finds
    // either the old file or the complete new one.
    fs::path temporary = path;
    temporary += ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << data;
        // Closing flushes the last buffered bytes, so a full disk may show only now; the stream is
        // therefore tested after the close and before the rename.
        out.close();
        if (!out) throw ReleaseError("无法写入文件：" + path_text(temporary));
    }
    fs::rename(temporary, path);
}

bool executable(const fs::path& path) {
    return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Every regular file of an installation, by its path relative to the
// installation in forward-slash form. A package can express files only:
// a link would be installed as a copy of its target, so it is refused.
std::map<std::string, fs::path> list_files(const fs::path& root) {
    if (!fs::is_directory(root)) throw ReleaseError("安装目录不存在：" + path_text(root));
    // The map sorts by path, so the manifest order does not depend on the order in which the file
    // system lists the folder.
    std::map<std::string, fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = generic_text(it->path().lexically_relative(root));
        // Tested first because the two checks below follow links: a link to a file would otherwise
        // pass as a regular file.
        if (it->is_symlink()) throw ReleaseError("安装目录中不能有符号链接：" + relative);
        // Folders are walked but not recorded, so an empty folder is neither packaged nor compared
        // by verify_package.
        if (it->is_directory()) continue;
        if (!it->is_regular_file()) throw ReleaseError("安装目录中有无法打包的特殊文件：" + relative);
        files.emplace(relative, it->path());
    }
    return files;
}

// The updater's own rule, so that no package is made that it would refuse.
std::string checked(const std::string& path) {
    // Turns the updater's exception into a ReleaseError and hands the path back unchanged, so a
    // call can wrap the expression that builds a payload name.
    try {
        updater::checked_manifest_path(path);
    } catch (const updater::UpdateApplyError& e) {
        throw ReleaseError(std::string("拒绝生成更新包：") + e.what());
    }
    return path;
}

std::uint64_t deflated_size(const std::string& data) {
    // compressBound is the worst case, so the buffer is large enough. size goes into compress2 as
    // the capacity and comes back as the number of bytes written. The level matches the 9 that
    // ZipWriter uses, which makes the result a close estimate of the archive member.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK) {
        return data.size();
    }
    return size;
}

// The digest the updater compares, taken in memory: the files are read
// whole here anyway.
std::string updater_sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw ReleaseError("无法计算文件摘要（SHA-256 不可用）。");
    }
    static const char* HEX = "0123456789abcdef";
    std::string text;
    // Each byte becomes two lowercase digits, high half first: 0xA7 gives "a7", and the 32 bytes
    // of SHA-256 give 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 15]);
    }
    return text;
}

std::string lower_ascii(std::string text) {
    // Touches A to Z only, so the bytes of multi-byte UTF-8 characters pass unchanged and the
    // locale plays no part.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Takes a JSON integer or a string made of digits alone, so 42 and "42" are equal. 4.2, "" and
// "-1" are refused, while the integer -1, the mark of a universal package, is accepted.
long long whole_number(const Json& value, const std::string& what) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::stoll(text);
        }
    }
    throw ReleaseError(what + "不是整数。");
}

// Owns the libzip handle and the bytes of each member. Use it as any number of add() calls
// followed by one close(); if an exception comes first, the destructor drops the archive without
// writing it.
class ZipWriter {
public:
    explicit ZipWriter(const fs::path& out) {
        int code = 0;
        // libzip writes to a temporary sibling and renames it at the close:
        // a package is never seen half-written.
        handle_ = zip_open(path_text(out).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (!handle_) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw ReleaseError("无法创建更新包：" + path_text(out) + "（" + text + "）");
        }
    }
    ~ZipWriter() {
        // A successful close() has set the handle to null, so nothing is discarded then. The body
        // runs before buffers_ is destroyed, so libzip's sources still have their bytes.
        if (handle_) zip_discard(handle_);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // The bytes must live until close(); the writer keeps them.
    void add(const std::string& name, std::string data, bool compress, bool is_executable) {
        // The deque matters: push_back leaves earlier strings where they are. A vector could move
        // them when it grows, and the pointers already given to libzip would dangle.
        buffers_.push_back(std::move(data));
        const std::string& kept = buffers_.back();
        // The last argument 0 tells libzip not to free the buffer, which stays with buffers_.
        zip_source_t* source = zip_source_buffer(handle_, kept.data(), kept.size(), 0);
        if (!source) fail(name);
        const zip_int64_t index = zip_file_add(handle_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // libzip takes over the source only when the add succeeds, so on failure it has to be
            // freed here.
            zip_source_free(source);
            fail(name);
        }
        const auto i = static_cast<zip_uint64_t>(index);
        // Patches are bzip2 streams already; deflating them again only costs time.
        if (zip_set_file_compression(handle_, i, compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, compress ? 9 : 0) != 0) {
            fail(name);
        }
        // The updater gives an extracted file the execute bits its member carries.
        const zip_uint32_t mode = 0100000u | (is_executable ? 0755u : 0644u);
        if (zip_file_set_external_attributes(handle_, i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) fail(name);
    }

    void close() {
        // libzip compresses and writes the members at this point, so most write errors surface
        // here. On failure the handle stays set, and the destructor discards it.
        if (zip_close(handle_) != 0) {
            std::string text = zip_strerror(handle_);
            throw ReleaseError("无法写入更新包（" + text + "）");
        }
        handle_ = nullptr;
    }

private:
    [[noreturn]] void fail(const std::string& name) {
        throw ReleaseError("无法把“" + name + "”写入更新包（" + std::string(zip_strerror(handle_)) + "）");
    }
    zip_t* handle_ = nullptr;
    std::deque<std::string> buffers_;
};

// Two 32-bit draws fill the 64-bit seed, and one 64-bit output gives 16 hex digits of four bits
// each. verify_package uses it to keep the scratch folders of parallel runs apart.
std::string random_suffix() {
    std::random_device device;
    std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
    static const char* HEX = "0123456789abcdef";
    std::string text;
    std::uint64_t v = generator();
    for (int i = 0; i < 16; ++i, v >>= 4) text.push_back(HEX[v & 15]);
    return text;
}

std::string percent_encoded(const std::string& text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    // Works on unsigned bytes, since a negative char would index HEX out of range. A space becomes
    // "%20" and the two bytes C3 A9 become "%C3%A9". A slash is encoded too, as the input is a
    // single file name.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

}  // namespace

// UTF-8 on every platform but with native separators, so it suits messages and libzip's file
// names, whereas manifest paths need generic_text.
std::string path_text(const fs::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// The inverse of path_text. Going through u8string makes the bytes count as UTF-8 even where plain
// narrow strings have another encoding, as on Windows.
fs::path path_from_text(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

Json read_release_record(const fs::path& install_dir) {
    const fs::path record = install_dir / RELEASE_RECORD;
    // An installation without a record is allowed and gives an empty object, so callers need only
    // contains(). A record that exists but cannot be parsed is an error.
    if (!fs::is_regular_file(record)) return Json::object();
    Json value;
    try {
        value = Json::parse(read_file(record));
    } catch (const Json::exception& e) {
        throw ReleaseError("版本记录无法读取：" + path_text(record) + "（" + e.what() + "）");
    }
    if (!value.is_object()) throw ReleaseError("版本记录不是 JSON 对象：" + path_text(record));
    return value;
}

// All checks and patches are done before the archive is opened, so a refusal leaves an existing
// package of the same name as it was. The contents of all changed files are held in memory until
// the end.
PackageReport make_package(const PackageOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    if (options.version_code <= 0) throw ReleaseError("--version-code 必须是正整数。");
    if (options.base_version_code && *options.base_version_code >= options.version_code) {
        throw ReleaseError("基础版本号必须小于目标版本号。");
    }
    const Json new_record = read_release_record(options.to);
    // Guards against pointing at the wrong folder: if the record names a version code, it must
    // equal the one the package will carry. A record without the key is not compared.
    if (new_record.contains("versionCode") &&
        whole_number(new_record["versionCode"], "新版本的 versionCode") != options.version_code) {
        throw ReleaseError("新安装目录的版本记录是 " + new_record["versionCode"].dump() + "，与 --version-code " +
                           std::to_string(options.version_code) + " 不一致。");
    }
    if (options.base_version_code) {
        const Json old_record = read_release_record(options.from);
        if (old_record.contains("versionCode") &&
            whole_number(old_record["versionCode"], "旧版本的 versionCode") != *options.base_version_code) {
            throw ReleaseError("旧安装目录的版本记录是 " + old_record["versionCode"].dump() +
                               "，与 --base-version-code " + std::to_string(*options.base_version_code) + " 不一致。");
        }
    }
    // An empty version falls back to the record, and if that has none the key is left out of the
    // manifest. Notes differ: given notes win even when empty, which is how the record's notes can
    // be suppressed.
    std::string version = options.version;
    if (version.empty() && new_record.contains("version") && new_record["version"].is_string()) {
        version = new_record["version"].get<std::string>();
    }
    std::string notes;
    if (options.notes) {
        notes = *options.notes;
    } else if (new_record.contains("notes") && new_record["notes"].is_string()) {
        notes = new_record["notes"].get<std::string>();
    }

    // The old installation is listed even without a base version, because files missing from the
    // new one still go into the delete list.
    const auto old_files = list_files(options.from);
    const auto new_files = list_files(options.to);

    std::string launch = options.launch_path;
    if (launch.empty()) {
        // The name with ".exe" is tried first, so it wins when a folder holds both.
        for (const std::string& candidate : {std::string(ORVANE_APP_NAME_UTF8) + ".exe", std::string(ORVANE_APP_NAME_UTF8)}) {
            if (new_files.count(candidate)) {
                launch = candidate;
                break;
            }
        }
        if (launch.empty()) throw ReleaseError(std::string("新安装目录中没有主程序“") + ORVANE_APP_NAME_UTF8 + "”。");
    }
    checked(launch);
    // The launch path is brought to the same forward-slash form as the map's keys before the
    // lookup, which is an exact match.
    if (!new_files.count(generic_text(updater::safe_relative(launch)))) {
        throw ReleaseError("启动程序不在新安装目录中：" + launch);
    }

    OrderedJson manifest;
    manifest["format"] = PACKAGE_FORMAT;
    // -1 stands for "any installed version"; make_feed sorts such a package under "universal"
    // instead of "deltas".
    manifest["baseVersionCode"] = options.base_version_code.value_or(-1);
    manifest["targetVersionCode"] = options.version_code;
    if (!version.empty()) manifest["targetVersion"] = version;
    if (!notes.empty()) manifest["notes"] = notes;
    manifest["launchPath"] = launch;
    OrderedJson files = OrderedJson::array();
    OrderedJson deletions = OrderedJson::array();

    struct Payload {
        std::string name;
        std::string data;
        bool compress;
        bool is_executable;
    };
    std::vector<Payload> payloads;
    PackageReport report;

    // Every path is checked before the first file is read for a patch, so a
    // refusal comes at once.
    for (const auto& [relative, path] : new_files) checked(relative);
    for (const auto& [relative, path] : old_files) {
        // Paths present on both sides were checked in the loop above, so only those to be deleted
        // remain.
        if (!new_files.count(relative)) checked(relative);
    }

    // What changed, with the bytes of both sides; patches are then made
    // several at a time, since each is independent and most of the time goes
    // into sorting the old file.
    struct Change {
        std::string relative;
        std::string data;
        std::string old_data;
        bool is_executable = false;
        bool patchable = false;
        std::string patch;
        std::uint64_t whole_size = 0;
    };
    std::vector<Change> changes;
    for (const auto& [relative, path] : new_files) {
        Change change;
        change.relative = relative;
        change.data = read_file(path);
        change.is_executable = executable(path);
        auto old = old_files.find(relative);
        // Without a base version the old bytes are not even read: each new file stays unpatchable
        // and travels whole, and unchanged stays 0.
        if (old != old_files.end() && options.base_version_code) {
            change.old_data = read_file(old->second);
            // Equal bytes are not enough. A file whose execute bit alone changed remains in the
            // list.
            if (change.old_data == change.data && executable(old->second) == change.is_executable) {
                ++report.unchanged;
                continue;
            }
            // A patch only where its base is known. A patched file keeps its
            // base's execute bits, so a file that gains them travels whole
            // (its archive member carries them); none can lose them, which
            // `verify` reports.
            change.patchable = change.data.size() < MAX_PATCH_INPUT && change.old_data.size() < MAX_PATCH_INPUT &&
                               (executable(old->second) || !change.is_executable);
        }
        // Counts the full new size of each changed file, before any patching: one altered byte in
        // a 10 MB file adds 10 MB.
        report.changed_bytes += change.data.size();
        changes.push_back(std::move(change));
    }
    {
        // The threads share this counter, and each index is handed out once, so a Change is
        // written by one thread without a lock. The vector must not grow while they run, since
        // they hold references into it.
        std::atomic<size_t> next{0};
        std::mutex failure_mutex;
        std::exception_ptr failure;
        auto work = [&] {
            for (size_t i = next++; i < changes.size(); i = next++) {
                Change& c = changes[i];
                if (!c.patchable) continue;
                try {
                    c.patch = encode_bsdiff(c.old_data, c.data);
                    // The size the patch has to beat. With 1200 here, a patch of 900 bytes is used
                    // and one of 1200 is not. An empty new file deflates to a few bytes, less than
                    // the patch header alone, so it travels whole.
                    c.whole_size = deflated_size(c.data);
                } catch (...) {
                    // An exception that left a thread's function would end the program, so the
                    // first one is kept for the calling thread and later ones are dropped. The
                    // worker goes on with the next file.
                    std::lock_guard<std::mutex> lock(failure_mutex);
                    if (!failure) failure = std::current_exception();
                }
            }
        };
        // hardware_concurrency may return 0 when the number is unknown, which the clamp raises to
        // 1; 16 cores give 4.
        const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        std::vector<std::thread> threads;
        // Starts at 1 because the calling thread is a worker too: for 4 workers, 3 threads are
        // created.
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
        work();
        // The joins must come before the rethrow, since destroying a running std::thread ends the
        // program. They also make the finished patches visible to this thread.
        for (auto& thread : threads) thread.join();
        if (failure) std::rethrow_exception(failure);
    }
    for (Change& c : changes) {
        // Taken before the data is moved into a payload further down. Going through the changes in
        // list order keeps the manifest independent of which thread finished first.
        const std::string digest = updater_sha256(c.data);
        // Only where the patch is smaller than the whole file would be in
        // the archive.
        if (c.patchable && c.patch.size() < c.whole_size) {
            const std::string payload = checked("patches/" + c.relative + ".bsdiff");
            // baseSha256 names the exact old bytes the patch was made from, and sha256 the bytes
            // it must produce.
            files.push_back({{"path", c.relative},
                             {"mode", "bsdiff"},
                             {"payload", payload},
                             {"baseSha256", updater_sha256(c.old_data)},
                             {"sha256", digest}});
            payloads.push_back({payload, std::move(c.patch), false, false});
            ++report.patched;
            continue;
        }
        const std::string payload = checked("files/" + c.relative);
        files.push_back({{"path", c.relative}, {"mode", "replace"}, {"payload", payload}, {"sha256", digest}});
        payloads.push_back({payload, std::move(c.data), true, c.is_executable});
        ++report.replaced;
    }
    for (const auto& [relative, path] : old_files) {
        if (new_files.count(relative)) continue;
        deletions.push_back(relative);
        ++report.deleted;
    }
    manifest["files"] = files;
    manifest["delete"] = deletions;

    if (options.out.has_parent_path()) fs::create_directories(options.out.parent_path());
    ZipWriter zip(options.out);
    // Indented by two spaces, with UTF-8 text left unescaped. read_manifest looks the member up by
    // this exact name.
    zip.add("manifest.json", manifest.dump(2, ' ', false) + "\n", true, false);
    for (Payload& p : payloads) zip.add(p.name, std::move(p.data), p.compress, p.is_executable);
    zip.close();

    // Read after close(), because until then the finished archive is not yet under its own name.
    report.package_bytes = fs::file_size(options.out);
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return report;
}

Json read_manifest(const fs::path& package) {
    int code = 0;
    zip_t* archive = zip_open(path_text(package).c_str(), ZIP_RDONLY, &code);
    if (!archive) throw ReleaseError("无法读取更新包：" + path_text(package));
    // Discarding suits an archive opened for reading, as there is nothing to write back. This
    // owner is declared before the member's, so the member is closed first.
    std::unique_ptr<zip_t, decltype(&zip_discard)> owned(archive, zip_discard);
    zip_stat_t stat;
    // libzip marks in valid which fields it filled in; the size is needed for the buffer below, so
    // an entry without it is refused.
    if (zip_stat(archive, "manifest.json", 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
        throw ReleaseError("更新包缺少 manifest.json：" + path_text(package));
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> member(zip_fopen(archive, "manifest.json", 0), zip_fclose);
    if (!member) throw ReleaseError("无法读取 manifest.json：" + path_text(package));
    std::string text(static_cast<size_t>(stat.size), '\0');
    // Both an error (-1) and a short read differ from the expected size and are caught by the one
    // comparison.
    if (zip_fread(member.get(), text.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
        throw ReleaseError("无法读取 manifest.json：" + path_text(package));
    }
    Json manifest;
    try {
        manifest = Json::parse(text);
    } catch (const Json::exception& e) {
        throw ReleaseError("manifest.json 格式错误：" + path_text(package) + "（" + e.what() + "）");
    }
    if (!manifest.is_object() || manifest.value("format", "") != PACKAGE_FORMAT) {
        throw ReleaseError(std::string("不是 ") + PACKAGE_FORMAT + " 更新包：" + path_text(package));
    }
    return manifest;
}

OrderedJson make_feed(const FeedOptions& options) {
    std::string base = options.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (lower_ascii(base.substr(0, 8)) != "https://") {
        throw ReleaseError("更新包的下载地址必须使用 HTTPS：" + options.base_url);
    }
    if (!fs::is_directory(options.packages_dir)) {
        throw ReleaseError("更新包目录不存在：" + path_text(options.packages_dir));
    }
    std::vector<fs::path> packages;
    for (const auto& entry : fs::directory_iterator(options.packages_dir)) {
        if (entry.is_regular_file() && lower_ascii(path_text(entry.path().extension())) == ".zip") {
            packages.push_back(entry.path());
        }
    }
    // Sorting settles ties: the comparisons below replace an entry only for a strictly higher
    // target, so of two equal packages the first by name wins on each run.
    std::sort(packages.begin(), packages.end());
    if (packages.empty()) throw ReleaseError("更新包目录中没有更新包：" + path_text(options.packages_dir));

    struct Entry {
        long long target = 0;
        std::string version;
        std::string notes;
        OrderedJson json;
    };
    std::map<long long, Entry> direct;
    std::optional<Entry> universal;
    std::optional<Entry> newest;
    for (const fs::path& package : packages) {
        const Json manifest = read_manifest(package);
        const std::string name = path_text(package.filename());
        if (!manifest.contains("targetVersionCode")) {
            throw ReleaseError("更新包没有注明目标版本（targetVersionCode）：" + name);
        }
        Entry entry;
        entry.target = whole_number(manifest["targetVersionCode"], name + " 的 targetVersionCode");
        // A manifest without a base code counts as universal, the same as one that says -1.
        const long long base_code =
            manifest.contains("baseVersionCode") ? whole_number(manifest["baseVersionCode"], name + " 的 baseVersionCode")
                                                 : -1;
        if (base_code != -1 && base_code >= entry.target) throw ReleaseError("更新包的基础版本不低于目标版本：" + name);
        entry.version = manifest.value("targetVersion", "");
        entry.notes = manifest.value("notes", "");
        entry.json["targetVersionCode"] = entry.target;
        if (!entry.version.empty()) entry.json["targetVersion"] = entry.version;
        entry.json["url"] = base + "/" + percent_encoded(name);
        // Digest and size describe the zip file itself, as downloaded; the digests in the manifest
        // describe the files inside it.
        entry.json["sha256"] = updater::sha256_file(package);
        entry.json["size"] = fs::file_size(package);
        if (!entry.notes.empty()) entry.json["notes"] = entry.notes;

        // Both kinds of package compete here, so the newest version may be reachable only from
        // certain bases. With packages 3 to 5, 4 to 5 and any to 4, latest is 5, the deltas are
        // for 3 and 4, and universal leads to 4.
        if (!newest || entry.target > newest->target) newest = entry;
        if (base_code == -1) {
            if (!universal || entry.target > universal->target) universal = entry;
        } else {
            auto it = direct.find(base_code);
            // One package is kept per base version, the one that leads furthest: of 3 to 4 and 3
            // to 5, only the second enters the feed.
            if (it == direct.end() || entry.target > it->second.target) direct[base_code] = entry;
        }
    }

    OrderedJson feed;
    feed["format"] = FEED_FORMAT;
    feed["product"] = options.product;
    OrderedJson latest;
    // newest is set by now: the folder held at least one package, and the first one read fills it.
    latest["versionCode"] = newest->target;
    latest["version"] = newest->version.empty() ? std::to_string(newest->target) : newest->version;
    const std::string notes = options.notes.value_or(newest->notes);
    if (!notes.empty()) latest["notes"] = notes;
    feed["latest"] = latest;
    OrderedJson deltas = OrderedJson::object();
    // JSON keys are strings, so base code 3 becomes "3". The map is sorted by number and the
    // ordered object keeps that order, which puts 9 before 10.
    for (const auto& [code, entry] : direct) deltas[std::to_string(code)] = entry.json;
    feed["deltas"] = deltas;
    if (universal) feed["universal"] = universal->json;

    // With an empty output path the feed is only built and returned.
    if (!options.out.empty()) {
        if (options.out.has_parent_path()) fs::create_directories(options.out.parent_path());
        write_file_atomically(options.out, feed.dump(2, ' ', false) + "\n");
    }
    return feed;
}

VerifyReport verify_package(const fs::path& package, const fs::path& from, const fs::path& to,
                            std::optional<long long> current_code) {
    const Json manifest = read_manifest(package);
    long long code = 0;
    if (current_code) {
        // A code given by the caller comes first, then the manifest's base. The -1 of a universal
        // package is raised to 0, which is also the value when the manifest has no base code.
        code = *current_code;
    } else if (manifest.contains("baseVersionCode")) {
        code = std::max(0LL, whole_number(manifest["baseVersionCode"], "baseVersionCode"));
    }
    const auto expected = list_files(to);
    // The result is not needed; the call refuses a missing folder, links and special files before
    // anything is copied.
    list_files(from);

    const fs::path scratch = fs::temp_directory_path() / path_from_text("orvane-verify-" + random_suffix());
    // Removes the scratch folder on each way out, including exceptions. It uses the error_code
    // overload because a throw from a destructor during unwinding would end the program.
    struct Scratch {
        fs::path path;
        ~Scratch() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } owned{scratch};
    const fs::path install = scratch / "installation";
    fs::create_directories(install);
    // The target folder already exists, so the contents of the old installation land directly in
    // it, and the update works on this copy rather than on the original.
    fs::copy(from, install, fs::copy_options::recursive);

    fs::path launch;
    try {
        launch = updater::apply_update(package, install, code);
    } catch (const std::exception& e) {
        throw ReleaseError(std::string("更新包无法应用：") + e.what());
    }
    // Has to run before the folder is listed, since anything the updater left behind would be
    // reported as an extra file.
    updater::cleanup_successful_update(package, install);

    const auto result = list_files(install);
    std::vector<std::string> differences;
    // This loop finds files that are missing or differ, the next one finds extras. The else-if
    // chain gives each file at most one entry, so different contents hide a difference in the
    // execute bit.
    for (const auto& [relative, path] : expected) {
        auto found = result.find(relative);
        if (found == result.end()) {
            differences.push_back("缺少 " + relative);
        } else if (read_file(found->second) != read_file(path)) {
            differences.push_back("内容不同 " + relative);
        } else if (executable(found->second) != executable(path)) {
            differences.push_back("执行权限不同 " + relative);
        }
    }
    for (const auto& [relative, path] : result) {
        if (!expected.count(relative)) differences.push_back("多出 " + relative);
    }
    if (!differences.empty()) {
        std::string text = "应用更新包后的安装目录与目标不一致（" + std::to_string(differences.size()) + " 处）：";
        // The message gives the full count but names at most 20 files: with 25 differences it says
        // 25 and lists the first 20.
        for (size_t i = 0; i < differences.size() && i < 20; ++i) text += "\n  " + differences[i];
        throw ReleaseError(text);
    }
    VerifyReport report;
    // lexically_relative compares path text without asking the file system, so the folder is
    // resolved first; the temporary folder may itself be reached through a link.
    report.launch_path = launch.lexically_relative(fs::canonical(install));
    report.files = static_cast<int>(result.size());
    return report;
}

}  // namespace release
