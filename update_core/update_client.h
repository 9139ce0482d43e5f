#pragma once

#include "common/app_error.h"
#include "common/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// The distribution's update host; the feed address and the one allowed host
// of a new settings file derive from it.
inline constexpr const char* DEFAULT_UPDATE_HOST = "updates.orvane.example";
inline constexpr const char* UPDATE_FEED_PATH = "/downloads/updates/velmora-publisher/latest.json";
// The build names it once (ORVANE_UPDATE_PRODUCT); the publisher's feeds carry the same.
inline constexpr const char* UPDATE_PRODUCT = ORVANE_UPDATE_PRODUCT_UTF8;
inline constexpr const char* UPDATE_FEED_FORMAT = "orvane-update-feed-v1";
// The settings file holds a dozen keys and the feed one entry per older
// version: both are far below these sizes, which only stop a damaged or
// hostile file before it costs memory.
inline constexpr std::size_t MAX_UPDATE_CONFIG_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_UPDATE_FEED_BYTES = std::size_t{4} << 20;

// The package the check chose, as the download and the dialogs use it.
struct UpdateRelease {
    std::string version;
    long long version_code = 0;
    std::string notes;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    bool universal = false;
};

// The defaults a new assets/update_config.json is written with.
Json default_update_config();

// The scheme must be HTTPS and, when the list holds any host, the address's
// host must be one of them. Throws UpdateError with the operator's message.
void check_update_address(const std::string& url, const std::vector<std::string>& allowed_hosts);
// The host of an absolute address, lower-cased (credentials and port left out).
std::string url_host(const std::string& url);

// SHA-256 of a file as lower-case hexadecimal text, read in 1 MiB chunks.
std::string sha256_file(const std::filesystem::path& path);

// "delta-{installed}-to-{target}.zip"
std::string update_package_name(long long installed_code, long long target_code);

// Bytes received so far and bytes expected (0 when unknown).
using UpdateProgress = std::function<void(std::uint64_t received, std::uint64_t expected)>;
// Asked between chunks; true stops the download.
using UpdateStopRequested = std::function<bool()>;

// The main program's update client. Holds nothing that changes after
// construction, so one instance serves the check and the download threads.
class IncrementalUpdateClient {
public:
    // Reads the settings file, or creates it with the defaults when it is
    // missing. Throws UpdateError when it exists but cannot be read or is
    // not a JSON object.
    IncrementalUpdateClient(const std::filesystem::path& config_path, std::string current_version,
                            long long version_code);

    // The settings in effect: the defaults with the file's keys laid over them.
    const Json& config() const { return config_; }
    bool enabled() const;
    bool auto_check() const;
    std::vector<std::string> allowed_hosts() const;
    const std::string& current_version() const { return current_version_; }
    long long version_code() const { return version_code_; }

    // A CA file trusted in addition to nothing else: HTTPS stays verified,
    // only against this authority (a private update host, or a local one).
    void set_trusted_ca_file(const std::filesystem::path& ca_file) { ca_file_ = ca_file; }

    // The package to install, or none when there is nothing to install.
    // A stop request ends the exchange within about a second, also while
    // the host name is still being resolved, and raises UpdateError.
    std::optional<UpdateRelease> check(const UpdateStopRequested& stop_requested = {}) const;

    // Downloads (or finds in the cache) the release's package and returns
    // its path once its digest matched.
    std::filesystem::path download(const UpdateRelease& release, const std::filesystem::path& cache_dir,
                                   const UpdateProgress& progress = {},
                                   const UpdateStopRequested& stop_requested = {}) const;

private:
    Json config_;
    std::string current_version_;
    long long version_code_;
    std::filesystem::path ca_file_;
};

}  // namespace orvane
