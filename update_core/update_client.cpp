#include "update_core/update_client.h"
#include "common/app_error.h"

#include "common/app_info.h"
#include "common/text.h"
#include "net/http_client.h"
#include "platform/file_replace.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace orvane {

namespace {

std::string feed_error(const std::string& detail) { return "服务器版本清单格式错误：" + detail; }

// Version codes and sizes: whole JSON numbers or decimal texts; absent,
// null and empty count as 0.
long long whole_number(const Json& object, const char* key) {
    static constexpr WholeNumberForm FEED_NUMBER{.signed_text = false, .empty_text_is_zero = true, .decimal_limit = 9e18};
    if (std::optional<long long> n = json_whole_number(object, key, FEED_NUMBER)) return *n;
    throw UpdateError(feed_error(fmt::format("“{}”不是整数。", key)));
}

// An absent key, a null and a parent that is no object all give an empty text, which lets check()
// fall back to another field. A value of another type is an error in the feed and throws.
std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) throw UpdateError(feed_error(fmt::format("“{}”不是文本。", key)));
    return it->get<std::string>();
}

const Json& object_or_empty(const Json& feed, const char* key) {
    // Static, because the function returns a reference: the stand-alone empty object must outlive
    // the call.
    static const Json empty = Json::object();
    auto it = feed.find(key);
    if (it == feed.end() || it->is_null()) return empty;
    if (!it->is_object()) throw UpdateError(feed_error(fmt::format("“{}”不是对象。", key)));
    return *it;
}

// Gives 0 for a missing or malformed entry. With an installed code of 0 or more, that can never
// equal the newer code check() compares it with.
long long target_of(const Json* entry) {
    return entry && entry->is_object() ? whole_number(*entry, "targetVersionCode") : 0;
}

}  // namespace

Json default_update_config() {
    Json config = Json::object();
    config["enabled"] = true;
    config["product"] = UPDATE_PRODUCT;
    config["feed_url"] = std::string("https://") + DEFAULT_UPDATE_HOST + UPDATE_FEED_PATH;
    config["allowed_hosts"] = Json::array({DEFAULT_UPDATE_HOST});
    config["strict_delta_only"] = true;
    config["auto_check"] = true;
    return config;
}

std::string url_host(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last '@' ends the credentials, so an '@' inside them does not end up in the host.
    // "u:p@Host:8443" becomes "Host:8443" here and "host" at the end.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        // An IPv6 literal holds colons itself, so it is cut at the bracket and not at the first
        // colon: "[::1]:8443" gives "[::1]". An allowed host of this kind must be listed with its
        // brackets.
        size_t close = authority.find(']');
        host = authority.substr(0, close == std::string::npos ? std::string::npos : close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return to_lower_ascii(host);
}

void check_update_address(const std::string& url, const std::vector<std::string>& allowed_hosts) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos || to_lower_ascii(url.substr(0, scheme)) != "https") {
        throw UpdateError("更新地址必须使用 HTTPS。");
    }
    std::vector<std::string> allowed;
    for (const std::string& h : allowed_hosts) {
        // Entries are trimmed and lower-cased to match what url_host returns; blank ones are
        // dropped, so a list of blanks counts as empty. The comparison below is for equality: a
        // subdomain needs its own entry, and an entry with a port never matches.
        std::string t = to_lower_ascii(trim(h));
        if (!t.empty()) allowed.push_back(t);
    }
    if (allowed.empty()) return;
    std::string host = url_host(url);
    for (const std::string& h : allowed) {
        if (!host.empty() && host == h) return;
    }
    throw UpdateError("更新地址不属于允许的腾讯云/CDN 域名。");
}

std::string sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw AppError("无法读取文件：" + path_text(path));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw AppError("SHA-256 不可用。");
    std::vector<char> chunk(1048576);
    // The last read usually comes up short and sets the fail state, yet gcount() still tells how
    // many bytes arrived, so they are hashed before the loop ends. An empty file adds nothing and
    // yields the digest of no data.
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(in.gcount()));
    }
    // End of file also ends the loop; only bad() tells a real read error from it. Without this
    // test a half-read file would get a digest.
    if (in.bad()) throw AppError("读取文件失败：" + path_text(path));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::string text;
    // Two digits per byte make 64 characters for SHA-256, the length check() demands of the feed's
    // digest.
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
}

// Both codes are in the name, so packages for different upgrade steps do not collide in the cache:
// 10 to 14 gives "delta-10-to-14.zip".
std::string update_package_name(long long installed_code, long long target_code) {
    return fmt::format("delta-{}-to-{}.zip", installed_code, target_code);
}

IncrementalUpdateClient::IncrementalUpdateClient(const fs::path& config_path, std::string current_version,
                                                 long long version_code)
    : config_(default_update_config()), current_version_(std::move(current_version)), version_code_(version_code) {
    std::error_code ec;
    if (!fs::exists(config_path, ec)) {
        // A settings file that cannot be written leaves the defaults in
        // effect; the next start tries again.
        try {
            if (config_path.has_parent_path()) fs::create_directories(config_path.parent_path());
            replace_file(config_path, dump_pretty(config_) + "\n");
        } catch (const std::exception&) {
        }
        return;
    }
    std::string text;
    if (std::error_code code = read_whole_file(config_path, text, MAX_UPDATE_CONFIG_BYTES)) {
        if (code == std::errc::file_too_large)
            throw UpdateError(fmt::format("更新配置读取失败：文件超过 {}。", byte_size_text(MAX_UPDATE_CONFIG_BYTES)));
        throw UpdateError("更新配置读取失败：无法读取文件 " + path_text(config_path) + "。");
    }
    JsonRefusal refusal;
    std::optional<Json> file = read_json(text, {MAX_UPDATE_CONFIG_BYTES}, &refusal);
    if (!file) throw UpdateError("更新配置读取失败：" + refusal.message + "。");
    if (!file->is_object()) throw UpdateError("更新配置格式错误。");
    for (auto& [key, value] : file->items()) config_[key] = std::move(value);
}

bool IncrementalUpdateClient::enabled() const { return json_bool(config_, "enabled", true); }

bool IncrementalUpdateClient::auto_check() const { return json_bool(config_, "auto_check", true); }

// The setting may be a list or a single text; list items that are not texts are skipped.
std::vector<std::string> IncrementalUpdateClient::allowed_hosts() const {
    std::vector<std::string> hosts;
    auto it = config_.find("allowed_hosts");
    if (it != config_.end() && it->is_array()) {
        for (const Json& h : *it) {
            if (h.is_string()) hosts.push_back(h.get<std::string>());
        }
    } else if (it != config_.end() && it->is_string()) {
        hosts.push_back(it->get<std::string>());
    }
    return hosts;
}

std::optional<UpdateRelease> IncrementalUpdateClient::check(const UpdateStopRequested& stop_requested) const {
    if (!enabled()) return std::nullopt;
    const std::vector<std::string> hosts = allowed_hosts();
    const std::string feed_url = trim(json_text(config_, "feed_url"));
    check_update_address(feed_url, hosts);

    Json feed;
    try {
        HttpOptions options;
        options.connect_timeout = std::chrono::seconds(8);
        options.read_timeout = std::chrono::seconds(20);
        // A redirect would lead past the address check; the feed and the
        // packages are static files and are never redirected.
        options.follow_redirects = false;
        options.ca_file = ca_file_;
        HttpClient client;
        const HttpProgress keep_going = [&](std::uint64_t, std::uint64_t) {
            return !stop_requested || !stop_requested();
        };
        const HttpResponse response = client.request("GET", feed_url, "", options, keep_going);
        if (!response.ok()) throw AppError(http_status_message(response.status, feed_url));
        JsonRefusal refusal;
        std::optional<Json> parsed = read_json(response.body, {MAX_UPDATE_FEED_BYTES}, &refusal);
        if (!parsed) throw AppError("服务器返回的内容无效：" + refusal.message + "。");
        feed = std::move(*parsed);
    } catch (const std::exception& e) {
        throw UpdateError(std::string("无法读取版本信息：") + operator_message(e));
    }

    if (!feed.is_object() || !feed.contains("format") || !feed["format"].is_string() ||
        feed["format"].get<std::string>() != UPDATE_FEED_FORMAT) {
        throw UpdateError("服务器版本清单格式不受支持。");
    }
    const std::string product = feed.contains("product") && feed["product"].is_string()
                                    ? feed["product"].get<std::string>()
                                    : std::string();
    if (product != json_text(config_, "product")) throw UpdateError("服务器版本清单与当前软件不匹配。");

    const Json& latest = object_or_empty(feed, "latest");
    const long long newest = whole_number(latest, "versionCode");
    if (newest <= version_code_) return std::nullopt;

    const Json& deltas = object_or_empty(feed, "deltas");
    const Json* direct = nullptr;
    if (auto it = deltas.find(std::to_string(version_code_)); it != deltas.end()) direct = &*it;
    const Json* universal = nullptr;
    if (auto it = feed.find("universal"); it != feed.end()) universal = &*it;
    const long long direct_target = target_of(direct);
    const long long universal_target = target_of(universal);

    const Json* chosen = nullptr;
    bool is_universal = false;
    if (direct && direct_target == newest) {
        chosen = direct;
    } else if (universal && universal->is_object() && universal_target == newest) {
        chosen = universal;
        is_universal = true;
    } else if (direct && direct->is_object()) {
        chosen = direct;
    }
    if (!chosen || !chosen->is_object()) {
        std::string newest_text = text_of(latest, "version");
        if (newest_text.empty()) newest_text = std::to_string(newest);
        throw UpdateError(fmt::format("发现 {}，但服务器没有提供适用于当前版本 {} 的差分包或跨版本更新包。", newest_text,
                                      current_version_));
    }
    const long long target = is_universal ? universal_target : direct_target;
    if (target <= version_code_ || target > newest) throw UpdateError("差分包目标版本不在有效升级链中。");

    UpdateRelease release;
    release.url = trim(text_of(*chosen, "url"));
    check_update_address(release.url, hosts);
    release.sha256 = to_lower_ascii(trim(text_of(*chosen, "sha256")));
    if (release.sha256.size() != 64) throw UpdateError("差分包缺少有效的 SHA256。");

    release.version_code = target;
    release.version = text_of(*chosen, "targetVersion");
    if (release.version.empty() && target == newest) release.version = text_of(latest, "version");
    if (release.version.empty()) release.version = std::to_string(target);
    release.notes = text_of(*chosen, "notes");
    if (release.notes.empty()) release.notes = text_of(latest, "notes");
    const long long size = whole_number(*chosen, "size");
    release.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    release.universal = is_universal;
    return release;
}

fs::path IncrementalUpdateClient::download(const UpdateRelease& release, const fs::path& cache_dir,
                                           const UpdateProgress& progress,
                                           const UpdateStopRequested& stop_requested) const {
    // The release may come from elsewhere than check(); its address gets
    // the same scrutiny before any request.
    check_update_address(release.url, allowed_hosts());
    fs::create_directories(cache_dir);
    const fs::path target = cache_dir / path_from_text(update_package_name(version_code_, release.version_code));
    fs::path part = target;
    part.replace_extension(".zip.part");

    std::error_code ec;
    if (fs::is_regular_file(target, ec) && sha256_file(target) == release.sha256) {
        std::uint64_t size = fs::file_size(target);
        if (progress) progress(size, size);
        return target;
    }
    fs::remove(part, ec);

    try {
        HttpOptions options;
        options.connect_timeout = std::chrono::seconds(10);
        options.read_timeout = std::chrono::seconds(60);
        options.follow_redirects = false;
        options.ca_file = ca_file_;
        HttpClient client;
        std::uint64_t reported = 0;
        std::uint64_t expected = release.size;
        client.download(release.url, part, options, [&](std::uint64_t received, std::uint64_t content_length) {
            if (stop_requested && stop_requested()) return false;
            if (content_length > 0) expected = content_length;
            if (received > reported) {
                reported = received;
                if (progress) progress(received, expected);
            }
            return true;
        });
        // The transfer may end between two progress calls.
        const std::uint64_t size = fs::file_size(part);
        if (progress && size > reported) progress(size, expected);
        if (sha256_file(part) != release.sha256) throw UpdateError("差分包 SHA256 校验失败，已拒绝安装。");
        fs::rename(part, target);
    } catch (...) {
        fs::remove(part, ec);
        throw;
    }
    return target;
}

}  // namespace orvane
