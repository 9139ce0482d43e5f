/*
 * Lists a user's cloud editing tasks and their videos over an https JSON API, turns a selection
 * into snapshot items, and later fetches an item into a local cache folder. Both listings run
 * through page_through, which gets pages from _get_json and hands rows to a callback that drops
 * repeats. snapshot records addresses and cache paths without downloading; ensure_cached returns
 * the cached file or calls _download, where a ChunkWriter fills a partial file that is promoted
 * after its checks pass. A failed download is tried once more with a fresh address found by list
 * position. mutex_ lets one request run at a time.
 */
#include "cloud/cloud_video_client.h"

#include "common/app_error.h"
#include "tasks/task_sheet_format.h"

#include "common/app_info.h"
#include "common/digest.h"
#include "common/text.h"
#include "common/url_parts.h"
#include "net/http_client.h"
#include "platform/file_replace.h"
#include "platform/paths.h"
#include "store/store_settings.h"
#include "tasks/task_generation.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace orvane {

namespace {

constexpr const char* USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
// Bounds page_through when full pages with new rows keep coming. At the default 100 rows a page
// this allows 100,000 rows; the listing then ends without an error.
constexpr int MAX_PAGES = 1000;
constexpr const char* STOPPED_TEXT = "已停止云端素材下载。";
constexpr const char* UNKNOWN_TASK_FOLDER = "unknown";


// An address the client may call: https with a host (and a valid port).
bool is_https_with_host(std::string_view url) {
    // Blanks are refused before parsing, so an address with a space or line break inside never
    // reaches a request or a listing.
    if (url.find_first_of(" \t\r\n") != std::string_view::npos) return false;
    try {
        UrlParts parts = split_url(url);
        if (parts.scheme != "https" || !parts.has_netloc || parts.host.empty()) return false;
        // The port value is not needed here; the call is made because it throws AppError for a bad
        // port, which the handler below turns into false.
        url_port(parts);
        return true;
    } catch (const AppError&) {
        return false;
    }
}

// A whole number from the service: integers, integral decimals and digit
// texts. Anything else fails the listing, as a wrong count would page wrongly.
long long whole_number(const Json& object, const char* key) {
    static constexpr WholeNumberForm SERVICE_NUMBER{.signed_text = true, .empty_text_is_zero = false, .decimal_limit = 9e15};
    if (std::optional<long long> n = json_whole_number(object, key, SERVICE_NUMBER)) return *n;
    // Only a flat excerpt: the value may be nested arbitrarily deep.
    throw AppError(fmt::format("云端剪辑服务返回的数值无效：{} = {}", key, json_excerpt(object.at(key), 60)));
}

// Rows of one page: absent or null is an empty page, anything but a list is
// a malformed answer.
const Json& page_rows(const Json& answer, const char* malformed) {
    // The result is a reference, either to this static array or into the caller's answer, so the
    // answer must outlive it.
    static const Json empty = Json::array();
    auto it = answer.find("rows");
    if (it == answer.end() || it->is_null()) return empty;
    if (!it->is_array()) throw AppError(malformed);
    return *it;
}

// A reply can carry its own failure code under HTTP 200. A missing or null code counts as success,
// as do 0 and 200 as a number or as exact text; \"500\", true or an object count as failure.
bool code_is_success(const Json& answer) {
    auto it = answer.find("code");
    if (it == answer.end() || it->is_null()) return true;
    const Json& code = *it;
    // Comparing as double lets 200 and 200.0 pass alike.
    if (code.is_number() && !code.is_boolean()) {
        double d = code.get<double>();
        return d == 0 || d == 200;
    }
    if (code.is_string()) {
        const std::string& s = code.get_ref<const std::string&>();
        return s == "0" || s == "200";
    }
    return false;
}

// Takes the first of the two keys that holds non-blank text, so a blank \"msg\" still lets
// \"message\" through. The fixed sentence keeps the error from being empty.
std::string service_failure_text(const Json& answer) {
    for (const char* key : {"msg", "message"}) {
        auto it = answer.find(key);
        if (it != answer.end() && it->is_string() && !trim(it->get<std::string>()).empty()) return it->get<std::string>();
    }
    return "云端剪辑服务返回失败。";
}

// Keeps fractions down to a millisecond and cuts the rest: 10.5 becomes 10500 ms.
std::chrono::milliseconds seconds(double s) { return std::chrono::milliseconds(static_cast<long long>(s * 1000)); }

// Only called with indices item_index or a listing checked.
std::string four_digits(long long detail_index) { return fmt::format("{:04d}", detail_index + 1); }

// Looks only at the last path segment, so a dot in a folder name is not taken for an extension. An
// ending outside VIDEO_EXTENSIONS, or none at all, gives .mp4, so the cache file always has a
// video ending.
std::string video_extension_of(const std::string& url) {
    std::string path;
    try {
        path = split_url(url).path;
    } catch (const AppError&) {
        // An unreadable address keeps the default extension.
    }
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string::npos) {
        std::string ext = to_lower_ascii(name.substr(dot));
        if (std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), ext) != VIDEO_EXTENSIONS.end()) return ext;
    }
    return ".mp4";
}

// The id becomes one folder below the cache root, so separators and the two dot names, which would
// lead to another folder, are refused. The explicit length 3 is needed for the search set to
// include the NUL character.
bool plain_folder_name(const std::string& id) {
    return id != "." && id != ".." && id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::optional<long long> item_index(const Json& item) {
    long long v = 0;
    // A video of a cloud task is a row of a sheet, so its index is one a
    // sheet can have; a larger one (an edited record) would overflow below.
    if (item.is_object() && item.contains("detail_index") && json_as_int(item["detail_index"], v) && v >= 0 &&
        v < MAX_TASK_ROW_COUNT)
        return v;
    return std::nullopt;
}

// On an error file_size returns the largest possible value, which passes the > 0 test, so ec has
// to be checked last.
bool non_empty_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

// The error is dropped on purpose: a partial file that is already gone must not hide the result or
// failure being reported.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Streams a download into the partial file in whole chunks, checking the
// stop flag before each write and while the transfer is silent.
class ChunkWriter {
public:
    // stop and progress are kept as references, so both must outlive the writer. Opening with
    // trunc discards what an earlier attempt left in the file.
    ChunkWriter(const fs::path& partial, const CloudVideoClient::StopCheck& stop,
                const CloudVideoClient::DownloadProgress& progress)
        : partial_(partial), stop_(stop), progress_(progress) {
        file_.open(partial, std::ios::binary | std::ios::trunc);
        if (!file_) throw AppError(fmt::format("无法写入云端素材缓存：{}", path_text(partial)));
        buffer_.reserve(CLOUD_DOWNLOAD_CHUNK_BYTES);
    }

    bool stop_requested() const { return stop_ && stop_(); }

    // Called for each piece of the body; returning false ends the transfer. stopped_ then tells a
    // requested stop from a failed write, which _download turns into different errors.
    bool take(std::string_view bytes, const HttpResponse& head) {
        if (!total_known_) {
            total_known_ = true;
            long long length = 0;
            // A missing, unreadable or zero length leaves total_ at 0, which finish treats as
            // unknown and progress receives as 0.
            Json text = trim(head.header("Content-Length"));
            if (json_as_int(text, length) && length > 0) total_ = static_cast<std::uint64_t>(length);
            std::string encoding = to_lower_ascii(trim(head.header("Content-Encoding")));
            // A compressed transfer's length counts compressed bytes.
            length_is_exact_ = encoding.empty() || encoding == "identity";
        }
        if (stop_requested()) {
            stopped_ = true;
            return false;
        }
        // Pieces may be of any size. With an empty buffer, 1.5 MiB causes one write of 1 MiB and
        // leaves 524288 bytes for the next call or for finish.
        while (!bytes.empty()) {
            size_t room = CLOUD_DOWNLOAD_CHUNK_BYTES - buffer_.size();
            size_t n = std::min(room, bytes.size());
            buffer_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (buffer_.size() == CLOUD_DOWNLOAD_CHUNK_BYTES && !write_chunk()) return false;
        }
        return true;
    }

    // After the transfer: the last short chunk, then the checks.
    void finish() {
        if (!buffer_.empty() && !write_chunk()) {
            if (stopped_) throw CloudDownloadStopped(STOPPED_TEXT);
            throw AppError(fmt::format("写入云端素材缓存失败：{}", path_text(partial_)));
        }
        // Written data may still sit in the stream's buffer, so a full disk can show up only here;
        // the state is checked after the flush and before the file counts as good.
        file_.flush();
        if (!file_) throw AppError(fmt::format("写入云端素材缓存失败：{}", path_text(partial_)));
        file_.close();
        if (written_ == 0) throw AppError("下载结果为空文件。");
        if (total_ > 0 && length_is_exact_ && written_ != total_) {
            throw AppError(fmt::format("下载的文件不完整：收到 {} 字节，应为 {} 字节。", written_, total_));
        }
    }

    void close() { file_.close(); }
    bool stopped() const { return stopped_; }
    void mark_stopped() { stopped_ = true; }

private:
    // Checks the stop flag before writing, and reports progress only after the bytes were
    // accepted. The buffer is cleared only on success.
    bool write_chunk() {
        if (stop_requested()) {
            stopped_ = true;
            return false;
        }
        file_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        if (!file_) return false;
        written_ += buffer_.size();
        buffer_.clear();
        if (progress_) progress_(written_, total_);
        return true;
    }

    fs::path partial_;
    const CloudVideoClient::StopCheck& stop_;
    const CloudVideoClient::DownloadProgress& progress_;
    std::ofstream file_;
    std::string buffer_;
    std::uint64_t written_ = 0;
    std::uint64_t total_ = 0;
    // The headers are read once, on the first piece; later pieces reuse the result.
    bool total_known_ = false;
    bool length_is_exact_ = true;
    bool stopped_ = false;
};

}  // namespace

Json CloudTask::to_json() const {
    return Json{{"task_id", task_id},
                {"task_name", task_name},
                {"publish_num", publish_num},
                {"complete_num", complete_num},
                {"task_type", task_type}};
}

// An unset address falls back to the built-in one here; one made only of blanks gets the same
// default from the constructor, which trims it. An empty ca_file is left as it is.
CloudClientOptions cloud_client_options(const Json& settings) {
    CloudClientOptions options;
    options.base_url = store_setting_value(settings, SETTING_CLOUD_SERVICE_URL).get<std::string>();
    if (options.base_url.empty()) options.base_url = DEFAULT_CLOUD_SERVICE_URL;
    std::string ca = store_setting_value(settings, SETTING_CLOUD_SERVICE_CA_FILE).get<std::string>();
    if (!ca.empty()) options.ca_file = path_from_text(ca);
    return options;
}

// Throws AppError for an address that is not https with a host, so a constructed client always has
// a usable base_url_. Time-outs below 10 seconds are raised to 10.
CloudVideoClient::CloudVideoClient(CloudClientOptions options)
    : http_(std::move(options.http)), timeout_seconds_(std::max(10.0, options.timeout_seconds)),
      ca_file_(std::move(options.ca_file)) {
    std::string base = trim(options.base_url);
    if (base.empty()) base = DEFAULT_CLOUD_SERVICE_URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!is_https_with_host(base)) throw AppError("云端剪辑服务地址无效。");
    base_url_ = base;
    if (!http_) http_ = std::make_shared<HttpClient>();
}

CloudVideoClient::~CloudVideoClient() = default;

// Builds the address, sends the request and returns the answer only if it is a JSON object with a
// success code. Transport errors, HTTP statuses, unreadable bodies and service codes all become
// AppError, so callers can read fields directly.
Json CloudVideoClient::_get_json(const std::string& endpoint,
                                 const std::vector<std::pair<std::string, std::string>>& query) {
    std::string name = endpoint;
    while (!name.empty() && name.front() == '/') name.erase(name.begin());
    std::string url = base_url_ + "/" + name;
    for (size_t i = 0; i < query.size(); ++i) {
        // Names and values are both encoded, so an id containing & or = cannot split into further
        // parameters.
        url += (i == 0 ? "?" : "&") + percent_encode(query[i].first) + "=" + percent_encode(query[i].second);
    }

    HttpOptions options;
    options.connect_timeout = std::chrono::seconds(8);
    options.read_timeout = seconds(timeout_seconds_);
    options.ca_file = ca_file_;
    options.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};

    HttpResponse response;
    try {
        // Held only for the request itself; parsing runs unlocked. The mutex is not recursive, so
        // no caller may hold it when calling this method.
        std::lock_guard lock(mutex_);
        response = http_->get(url, options);
    } catch (const HttpError& e) {
        // The time-out is tested first, so a connection attempt that timed out is reported as a
        // time-out and not as a connect failure.
        if (e.timed_out()) throw AppError("云端剪辑服务请求超时，请稍后重试。");
        if (e.kind() == HttpError::Kind::connect) throw AppError("无法连接云端剪辑服务，请检查网络后重试。");
        throw AppError(fmt::format("云端剪辑服务请求失败：{}", operator_message(e)));
    }
    if (!response.ok()) throw AppError(fmt::format("云端剪辑服务请求失败：HTTP {}", response.status));

    std::optional<Json> parsed = read_json(response.body, {MAX_CLOUD_REPLY_BYTES});
    if (!parsed) throw AppError("云端剪辑服务返回的数据格式异常。");
    Json answer = std::move(*parsed);
    if (!answer.is_object()) throw AppError("云端剪辑服务返回的数据格式异常。");
    if (!code_is_success(answer)) throw AppError(service_failure_text(answer));
    return answer;
}

namespace {

// Pages 1, 2, ... of one listing. `take_row` returns true when the row added
// a new entry; `distinct` is the number of entries so far.
template <typename Fetch, typename TakeRow, typename Distinct>
void page_through(int page_size, Fetch&& fetch, TakeRow&& take_row, Distinct&& distinct, const char* malformed) {
    // A page_size of 5 asks for 10 rows and 500 asks for 200. The short-page test below compares
    // with this clamped size, not with the caller's.
    const int size = std::clamp(page_size, 10, 200);
    for (int page = 1; page <= MAX_PAGES; ++page) {
        Json answer = fetch(page, size);
        const Json& rows = page_rows(answer, malformed);
        // Read before any exit test, so an invalid total fails the listing even when the page is
        // empty.
        long long total = whole_number(answer, "total");
        bool added = false;
        // take_row must stand on the left: with the operands swapped, || would skip the remaining
        // rows after the first new one.
        for (const Json& row : rows) added = take_row(row) || added;
        // A page without a new entry ends the listing; otherwise a service that repeats its last
        // page would be asked up to MAX_PAGES times.
        if (rows.empty() || !added) return;
        // Compares distinct entries, not rows received. With total 150 and pages of 100, the
        // second page ends the loop once 150 entries are held; if rows were dropped, the other
        // tests end it.
        if (total > 0 && static_cast<long long>(distinct()) >= total) return;
        if (static_cast<long long>(rows.size()) < size) return;
    }
}

}  // namespace

// Returns tasks in the service's order, the first row winning for a repeated id. Rows that are not
// objects or have no id are skipped.
std::vector<CloudTask> CloudVideoClient::list_tasks(const std::string& user_id, int page_size) {
    const std::string user = trim(user_id);
    if (user.empty()) throw AppError("云端用户 ID 不能为空。");
    std::vector<CloudTask> tasks;
    std::set<std::string> seen;
    page_through(
        page_size,
        [&](int page, int size) {
            return _get_json("queryVideoEditList", {{"userId", user},
                                                    {"pageNum", std::to_string(page)},
                                                    {"pageSize", std::to_string(size)},
                                                    {"templete", "0"}});
        },
        [&](const Json& row) {
            if (!row.is_object()) return false;
            CloudTask task;
            task.task_id = trim(json_text(row, "id"));
            // Tested before the counts are read, so a bad count in a repeated row does no harm,
            // while one in a new row fails the whole listing.
            if (task.task_id.empty() || seen.count(task.task_id)) return false;
            task.task_name = trim(json_text(row, "taskName"));
            if (task.task_name.empty()) task.task_name = "云端任务" + task.task_id;
            task.publish_num = std::max(0LL, whole_number(row, "publishNum"));
            task.complete_num = std::max(0LL, whole_number(row, "completeNum"));
            task.task_type = trim(json_text(row, "taskType"));
            // Has to come before the move below, which empties task_id.
            seen.insert(task.task_id);
            tasks.push_back(std::move(task));
            return true;
        },
        [&] { return tasks.size(); }, "云端任务列表格式异常。");
    return tasks;
}

// Rows that are not https addresses are dropped, so a position in the result counts kept addresses
// only. snapshot stores that position and ensure_cached looks it up through this same method, so
// the filter must stay the same for both.
std::vector<std::string> CloudVideoClient::list_videos(const std::string& task_id, int page_size) {
    const std::string id = trim(task_id);
    if (id.empty()) throw AppError("云端任务 ID 不能为空。");
    std::vector<std::string> urls;
    std::set<std::string> seen;
    page_through(
        page_size,
        [&](int page, int size) {
            return _get_json("queryVideoDetails",
                             {{"id", id}, {"pageNum", std::to_string(page)}, {"pageSize", std::to_string(size)}});
        },
        [&](const Json& row) {
            std::string url = trim(json_as_text(row));
            if (!is_https_with_host(url) || seen.count(url)) return false;
            seen.insert(url);
            urls.push_back(std::move(url));
            return true;
        },
        [&] { return urls.size(); }, "云端视频详情格式异常。");
    return urls;
}

// Computes a path without touching the disk. The same id, index and address always give the same
// file, which lets ensure_cached find earlier downloads.
fs::path CloudVideoClient::cache_path(const fs::path& app_dir, const std::string& task_id, long long detail_index,
                                      const std::string& url) {
    std::string folder = trim(task_id);
    if (folder.empty()) folder = UNKNOWN_TASK_FOLDER;
    if (!plain_folder_name(folder)) throw AppError(fmt::format("云端任务 ID 不是有效的文件夹名称：{}", folder));
    if (detail_index < 0 || detail_index >= MAX_TASK_ROW_COUNT)
        throw AppError("云端素材快照的视频序号无效，请重新生成该任务。");
    // Index 0 gives \"0001-\", 16 hex digits of the address's digest, and the extension. The
    // digest keeps a different address at the same position from being taken for the file already
    // cached.
    std::string file = four_digits(detail_index) + "-" + sha256_hex(url).substr(0, 16) + video_extension_of(url);
    return fs::absolute(cloud_cache_dir(app_dir)) / path_from_text(folder) / path_from_text(file);
}

// Makes at least one request per selected task, and an error in any of them discards the whole
// snapshot.
std::vector<Json> CloudVideoClient::snapshot(const fs::path& app_dir, const std::vector<CloudTaskSelection>& selected) {
    std::vector<Json> items;
    for (const auto& choice : selected) {
        const CloudTask& task = choice.task;
        std::vector<std::string> urls = list_videos(task.task_id);
        // Cuts from the end, so the kept indices still match the task's list: 12 videos with
        // use_count 5 keep 0 to 4. A use_count of 0 or less, or above the list size, keeps all.
        if (choice.use_count > 0 && static_cast<long long>(urls.size()) > choice.use_count) {
            urls.resize(static_cast<size_t>(choice.use_count));
        }
        for (size_t i = 0; i < urls.size(); ++i) {
            const long long index = static_cast<long long>(i);
            fs::path path = cache_path(app_dir, task.task_id, index, urls[i]);
            Json item = Json::object();
            item["task_id"] = task.task_id;
            item["task_name"] = task.task_name;
            item["detail_index"] = index;
            item["remote_url"] = urls[i];
            item["cache_path"] = path_text(path);
            item["display_name"] = task.task_name + "-" + four_digits(index) + path_text(path.extension());
            items.push_back(std::move(item));
        }
    }
    return items;
}

fs::path CloudVideoClient::ensure_cached(const fs::path& app_dir, const Json& item, const StopCheck& stop,
                                         const DownloadProgress& progress) {
    // A stored absolute path is used only inside this installation's cache
    // folder; anything else (another installation, an edited task record) is
    // computed again from the item, so that no download lands elsewhere.
    const fs::path cache_root = fs::absolute(cloud_cache_dir(app_dir));
    fs::path target = path_from_text(trim(json_text(item, "cache_path")));
    if (!target.is_absolute() || !path_is_inside(path_text(target), path_text(cache_root))) {
        auto index = item_index(item);
        if (!index) throw AppError("云端素材快照的视频序号无效，请重新生成该任务。");
        target = cache_path(app_dir, json_text(item, "task_id"), *index, trim(json_text(item, "remote_url")));
    }
    // A cached file is returned before the stop flag or the address is looked at, so it works
    // offline and even for an item without remote_url.
    if (non_empty_file(target)) return target;

    const fs::path partial = path_from_text(path_text(target) + CLOUD_PARTIAL_SUFFIX);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw AppError(fmt::format("无法创建云端素材缓存目录：{}：{}", path_text(target.parent_path()), ec.message()));
    remove_quietly(partial);

    if (stop && stop()) throw CloudDownloadStopped(STOPPED_TEXT);
    std::string url = trim(json_text(item, "remote_url"));
    if (url.empty()) throw AppError("云端素材快照缺少下载地址。");

    std::string failure;
    // The first pass uses the stored address, the second a fresh one. Both write to the same
    // target, so the item's cache path stays valid although its address has changed.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            return _download(url, target, partial, stop, progress);
        } catch (const CloudDownloadStopped&) {
            remove_quietly(partial);
            throw;
        } catch (const std::exception& e) {
            failure = operator_message(e);
            // The writer inside _download is destroyed before this handler runs, so its file is
            // closed by now; Windows would not remove it while open.
            remove_quietly(partial);
        }
        if (attempt == 2) break;
        // Download addresses expire; the task's list hands out fresh ones.
        auto index = item_index(item);
        std::vector<std::string> fresh = list_videos(json_text(item, "task_id"));
        // The list may have become shorter since the snapshot; without an entry at this position
        // the first failure is reported.
        if (!index || *index >= static_cast<long long>(fresh.size())) break;
        url = fresh[static_cast<size_t>(*index)];
        if (stop && stop()) throw CloudDownloadStopped(STOPPED_TEXT);
    }
    throw AppError(fmt::format("云端素材下载失败：{}", failure));
}

// Makes one attempt and leaves removing the partial file to ensure_cached.
fs::path CloudVideoClient::_download(const std::string& url, const fs::path& target, const fs::path& partial,
                                     const StopCheck& stop, const DownloadProgress& progress) {
    HttpOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    // With the default 30 seconds this allows 120 seconds of silence; with the minimum of 10 it is
    // 60.
    options.read_timeout = seconds(std::max(60.0, 4 * timeout_seconds_));
    options.ca_file = ca_file_;
    options.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};

    ChunkWriter writer(partial, stop, progress);
    HttpResponse head;
    try {
        // Held for the whole transfer, so listings on the same client wait until the download
        // ends.
        std::lock_guard lock(mutex_);
        head = http_->stream(
            url, options, [&](std::string_view bytes, const HttpResponse& h) { return writer.take(bytes, h); },
            // Called about once a second even while nothing arrives, so a stop
            // never waits for a stalled server.
            [&](std::uint64_t, std::uint64_t) {
                if (!writer.stop_requested()) return true;
                writer.mark_stopped();
                return false;
            });
    } catch (const HttpCancelled&) {
        writer.close();
        if (writer.stopped()) throw CloudDownloadStopped(STOPPED_TEXT);
        throw AppError(fmt::format("写入云端素材缓存失败：{}", path_text(partial)));
    }
    // Checked before finish, so the body of an error page is never promoted as a video.
    if (!head.ok()) throw AppError(fmt::format("服务器返回 HTTP {}", head.status));
    writer.finish();

    // finish has closed and checked the file by now, so the target name only ever receives a
    // complete download.
    promote_partial_file(partial, target);
    return target;
}

}  // namespace orvane
