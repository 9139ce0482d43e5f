#pragma once

#include "common/app_error.h"
#include "common/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {

// One page of a listing holds at most 200 rows of a few hundred bytes; a
// larger reply is refused before it is parsed.
inline constexpr std::size_t MAX_CLOUD_REPLY_BYTES = std::size_t{8} << 20;

class HttpClient;

// Where the cloud editing service lives: a setting with this built-in default.
inline constexpr const char* SETTING_CLOUD_SERVICE_URL = "cloud_service_url";
// PEM file of CAs trusted for that service instead of the system's (local
// stand-ins); empty: the system's. Verification is never turned off.
inline constexpr const char* SETTING_CLOUD_SERVICE_CA_FILE = "cloud_service_ca_file";
// The operator's user id at that service (empty: not configured).
inline constexpr const char* SETTING_CLOUD_USER_ID = "cloud_user_id";
inline constexpr const char* DEFAULT_CLOUD_SERVICE_URL = "https://cloud-edit.orvane.example/prod-api/apis";

inline constexpr double CLOUD_DEFAULT_TIMEOUT_SECONDS = 30;
inline constexpr int CLOUD_DEFAULT_PAGE_SIZE = 100;
inline constexpr std::size_t CLOUD_DOWNLOAD_CHUNK_BYTES = 1048576;
// Appended to the whole cache file name while a download is in progress, so
// that an unfinished file never carries a video extension.
inline constexpr const char* CLOUD_PARTIAL_SUFFIX = ".part";

// One cloud editing task as listed by the service.
struct CloudTask {
    std::string task_id;
    std::string task_name;  // "云端任务{id}" when the service gives none
    long long publish_num = 0;
    long long complete_num = 0;  // finished videos
    std::string task_type;

    Json to_json() const;
    bool operator==(const CloudTask&) const = default;
};

// A task chosen in the wizard and how many of its videos to take (0 = all).
struct CloudTaskSelection {
    CloudTask task;
    long long use_count = 0;
};

struct CloudClientOptions {
    // Empty: DEFAULT_CLOUD_SERVICE_URL. Must be https with a host.
    std::string base_url;
    // The connection pool to use; empty: the client makes its own. A pool is
    // used by one client at a time.
    std::shared_ptr<HttpClient> http;
    // Read time-out of API calls (at least 10 s); downloads allow
    // max(60, 4 x this) of silence.
    double timeout_seconds = CLOUD_DEFAULT_TIMEOUT_SECONDS;
    std::filesystem::path ca_file;
};

// The service address and CA file from the configuration's settings, with the
// built-in default when unset.
CloudClientOptions cloud_client_options(const Json& settings);

// The cloud editing service: lists tasks and their finished videos, freezes a
// selection into snapshot items without downloading, and downloads one item
// into the local cache when its row is published.
//
// A snapshot item is a JSON object: "task_id", "task_name", "detail_index"
// (position in the task's video list), "remote_url", "cache_path" (absolute)
// and "display_name" ("{task_name}-{nnnn}{ext}").
//
// Every failure raises AppError with an operator message; a stop during a
// download raises CloudDownloadStopped.
class CloudVideoClient {
public:
    explicit CloudVideoClient(CloudClientOptions options = {});
    ~CloudVideoClient();

    const std::string& base_url() const { return base_url_; }

    std::vector<CloudTask> list_tasks(const std::string& user_id, int page_size = CLOUD_DEFAULT_PAGE_SIZE);
    // https URLs in the service's order, each once.
    std::vector<std::string> list_videos(const std::string& task_id, int page_size = CLOUD_DEFAULT_PAGE_SIZE);

    // "{app}/云端素材缓存/{task id or unknown}/{nnnn}-{digest16}{ext}". A task id
    // that is not a plain folder name is refused before anything is written.
    static std::filesystem::path cache_path(const std::filesystem::path& app_dir, const std::string& task_id,
                                            long long detail_index, const std::string& url);

    std::vector<Json> snapshot(const std::filesystem::path& app_dir, const std::vector<CloudTaskSelection>& selected);

    using StopCheck = std::function<bool()>;
    using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;
    // The cached file of an item, downloading it first when it is missing.
    std::filesystem::path ensure_cached(const std::filesystem::path& app_dir, const Json& item,
                                        const StopCheck& stop = {}, const DownloadProgress& progress = {});

private:
    Json _get_json(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& query);
    std::filesystem::path _download(const std::string& url, const std::filesystem::path& target,
                                    const std::filesystem::path& partial, const StopCheck& stop,
                                    const DownloadProgress& progress);

    std::string base_url_;
    std::shared_ptr<HttpClient> http_;
    double timeout_seconds_;
    std::filesystem::path ca_file_;
    std::mutex mutex_;  // the pool is one connection handle
};

}  // namespace orvane
