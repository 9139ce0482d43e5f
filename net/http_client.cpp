#include "net/http_client.h"

#include "common/text.h"
#include "common/app_info.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <mutex>

namespace orvane {

namespace {

void global_init_once() {
    // Clients may be created on several threads, while libcurl's global set-up should run once and
    // before the first easy handle.
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// Shared by the write and progress callbacks of one transfer.
struct Transfer {
    std::string* body = nullptr;
    std::ofstream* file = nullptr;
    std::uint64_t received = 0;
    bool file_failed = false;
    const HttpProgress* progress = nullptr;
    bool cancelled = false;
    // The read time-out is a silence limit: it restarts whenever a byte moves.
    std::chrono::milliseconds read_timeout{0};
    Clock::time_point last_activity = Clock::now();
    bool stalled = false;
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    std::vector<std::pair<std::string, std::string>>* headers = nullptr;
    CURL* curl = nullptr;
    // Streaming: the body goes to the sink, with the response head beside it.
    const HttpBodySink* sink = nullptr;
    HttpResponse* response = nullptr;
    // Zero: no bound (downloads, streams).
    std::uint64_t max_body = 0;
    std::uint64_t header_bytes = 0;
    bool too_large = false;
};

std::string size_text(std::uint64_t bytes) {
    if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} 字节", bytes);
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->sink) {
        if (t->response->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response->status);
        t->received += n;
        // Error pages are read and dropped; the caller sees the status.
        if (!t->response->ok()) return n;
        if (!(*t->sink)(std::string_view(data, n), *t->response)) {
            t->cancelled = true;
            return 0;
        }
        return n;
    }
    if (t->file) {
        t->file->write(data, static_cast<std::streamsize>(n));
        if (!*t->file) {
            t->file_failed = true;
            return 0;
        }
    } else {
        if (t->max_body > 0 && t->received + n > t->max_body) {
            t->too_large = true;
            return 0;
        }
        t->body->append(data, n);
    }
    t->received += n;
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Across redirects too: an endless header block is as bad as an endless body.
    t->header_bytes += n;
    if (t->header_bytes > HTTP_MAX_HEADER_BYTES) {
        t->too_large = true;
        return 0;
    }
    std::string line(data, n);
    // A new status line (redirect, 100-continue) starts a new header block.
    if (starts_with(line, "HTTP/")) {
        t->headers->clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        t->headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return n;
}

// libcurl calls this about once a second even when no bytes move, which is what lets the silence
// limit fire. A non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    auto now = Clock::now();
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) {
        // Still connecting (proxy, TLS): that phase has its own time-out.
        t->last_activity = now;
    } else if (dlnow != t->last_down || ulnow != t->last_up) {
        // Movement in either direction counts. With a 5 s limit and the last change seen at 12 s,
        // the first call after 17 s stops the transfer; a limit of 0 turns the check off.
        t->last_down = dlnow;
        t->last_up = ulnow;
        t->last_activity = now;
    } else if (t->read_timeout.count() > 0 && now - t->last_activity > t->read_timeout) {
        t->stalled = true;
        return 1;
    }
    if (t->progress && *t->progress) {
        // A total of 0 tells the caller that the size is not known. Returning false cancels the
        // request.
        if (!(*t->progress)(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal > 0 ? dltotal : 0))) {
            t->cancelled = true;
            return 1;
        }
    }
    return 0;
}

// Sees only failures that no callback flag explains. perform may still turn the result into
// Kind::proxy, as the code alone does not tell whether a proxy was in use.
HttpError::Kind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
        return HttpError::Kind::connect;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpError::Kind::proxy;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::Kind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return HttpError::Kind::tls;
    case CURLE_WRITE_ERROR:
        return HttpError::Kind::io;
    default:
        return HttpError::Kind::other;
    }
}

std::string shown_url(const std::string& url) {
    // Credentials in a URL never reach a message.
    auto scheme = url.find("://");
    auto at = url.find('@');
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (scheme != std::string::npos && at != std::string::npos && (slash == std::string::npos || at < slash)) {
        return url.substr(0, scheme + 3) + url.substr(at + 1);
    }
    return url;
}

}  // namespace

std::string http_status_message(long status, const std::string& url) {
    return fmt::format("服务器返回 HTTP {}：{}", status, shown_url(url));
}

std::string HttpResponse::header(const std::string& name) const {
    // HTTP header names ignore case. The first match wins, and a missing header gives the same
    // empty string as an empty one.
    std::string wanted = to_lower_ascii(name);
    for (const auto& [key, value] : headers) {
        if (to_lower_ascii(key) == wanted) return value;
    }
    return {};
}

Json HttpResponse::json() const {
    // The body's size was bounded while it arrived; its depth is checked here.
    JsonRefusal refusal;
    std::optional<Json> value = read_json(body, {body.size()}, &refusal);
    if (!value) throw AppError(fmt::format("服务器返回的内容不是有效的 JSON：{}", refusal.message));
    return std::move(*value);
}

struct HttpClient::Impl {
    CURL* curl = nullptr;

    HttpResponse perform(const std::string& method, const std::string& url, const std::string* body,
                         const HttpOptions& options, std::ofstream* file, const HttpProgress* progress,
                         const HttpBodySink* sink = nullptr) {
        curl_easy_reset(curl);
        HttpResponse response;
        Transfer transfer;
        transfer.sink = sink;
        transfer.response = &response;
        transfer.body = &response.body;
        transfer.file = file;
        transfer.progress = progress;
        transfer.read_timeout = options.read_timeout;
        transfer.headers = &response.headers;
        transfer.curl = curl;
        if (!file && !sink) transfer.max_body = options.max_body_bytes;

        char error_buffer[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        if (options.total_timeout.count() > 0) {
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
        }
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        // A declared length beyond the bound fails before the body comes; a
        // chunked or compressed body is counted as it arrives (on_write).
        if (transfer.max_body > 0) {
            curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_body));
        }

        // An empty CURLOPT_PROXY disables the environment's proxy variables too.
        if (!options.proxy_url.empty()) {
            curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy_url.c_str());
            if (!options.proxy_username.empty()) {
                curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, options.proxy_username.c_str());
                curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, options.proxy_password.c_str());
                curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
            }
        } else if (!options.use_environment_proxy) {
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        }
        std::string ca = path_text(options.ca_file);
        if (!ca.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, ca.c_str());
        }

        struct curl_slist* header_list = nullptr;
        for (const auto& [key, value] : options.headers) {
            header_list = curl_slist_append(header_list, (key + ": " + value).c_str());
        }
        if (method == "GET") {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (body && (method != "GET" || !body->empty())) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            // No "Expect: 100-continue" round trip for larger bodies.
            header_list = curl_slist_append(header_list, "Expect:");
        }
        if (header_list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

        CURLcode code = curl_easy_perform(curl);
        if (header_list) curl_slist_free_all(header_list);
        std::string target = shown_url(url);
        if (code != CURLE_OK) {
            if (transfer.cancelled) {
                throw HttpCancelled(fmt::format("{}：{}", file ? "下载已取消" : "请求已取消", target));
            }
            if (transfer.stalled) {
                throw HttpError(HttpError::Kind::timeout,
                                fmt::format("网络请求超时：{}（{} 秒内没有收到数据）", target,
                                            options.read_timeout.count() / 1000.0));
            }
            if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
                const bool head = transfer.header_bytes > HTTP_MAX_HEADER_BYTES;
                throw HttpError(HttpError::Kind::too_large,
                                fmt::format("服务器返回的{}超过 {} 上限，已停止接收：{}", head ? "响应头" : "数据",
                                            size_text(head ? HTTP_MAX_HEADER_BYTES : transfer.max_body), target));
            }
            if (transfer.file_failed) {
                throw HttpError(HttpError::Kind::io, fmt::format("下载写入本地文件失败：{}", target));
            }
            std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
            HttpError::Kind kind = kind_of(code);
            if (kind == HttpError::Kind::connect && !options.proxy_url.empty()) kind = HttpError::Kind::proxy;
            if (code == CURLE_RECV_ERROR && !options.proxy_url.empty()) kind = HttpError::Kind::proxy;
            const char* what = kind == HttpError::Kind::timeout ? "网络请求超时" : "网络请求失败";
            throw HttpError(kind, fmt::format("{}：{}：{}", what, target, detail));
        }
        response.status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        if (effective) response.effective_url = effective;
        return response;
    }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    global_init_once();
    impl_->curl = curl_easy_init();
    if (!impl_->curl) throw AppError("无法初始化网络组件（libcurl）。");
}

HttpClient::~HttpClient() {
    // Impl does not free the handle itself; this also closes the connections it kept open.
    if (impl_ && impl_->curl) curl_easy_cleanup(impl_->curl);
}

HttpResponse HttpClient::request(const std::string& method, const std::string& url, const std::string& body,
                                 const HttpOptions& options, const HttpProgress& progress) {
    return impl_->perform(method, url, &body, options, nullptr, &progress);
}

HttpResponse HttpClient::get(const std::string& url, const HttpOptions& options) {
    return impl_->perform("GET", url, nullptr, options, nullptr, nullptr);
}

HttpResponse HttpClient::post_json(const std::string& url, const Json& body, const HttpOptions& options,
                                   const HttpProgress& progress) {
    // Works on a copy so that the caller's options don't gain the header.
    HttpOptions with_type = options;
    with_type.headers.emplace_back("Content-Type", "application/json");
    std::string text = dump_compact(body);
    return impl_->perform("POST", url, &text, with_type, nullptr, &progress);
}

Json HttpClient::get_json(const std::string& url, const HttpOptions& options) {
    HttpResponse response = get(url, options);
    // Checked before parsing, so an HTML error page is reported by its status and not as bad JSON.
    if (!response.ok()) throw AppError(http_status_message(response.status, url));
    return response.json();
}

HttpResponse HttpClient::stream(const std::string& url, const HttpOptions& options, const HttpBodySink& sink,
                                const HttpProgress& progress) {
    // A status that is not ok() returns normally without the sink being called, so the caller must
    // check the response. The body is never collected in it.
    return impl_->perform("GET", url, nullptr, options, nullptr, &progress, &sink);
}

std::uint64_t HttpClient::download(const std::string& url, const std::filesystem::path& target,
                                   const HttpOptions& options, const HttpProgress& progress) {
    std::error_code ec;
    std::uint64_t received = 0;
    {
        std::ofstream file(target, std::ios::binary | std::ios::trunc);
        if (!file) throw HttpError(HttpError::Kind::io, fmt::format("无法写入下载文件：{}", path_text(target)));
        try {
            HttpResponse response = impl_->perform("GET", url, nullptr, options, &file, &progress);
            if (!response.ok()) {
                throw AppError(fmt::format("下载失败，服务器返回 HTTP {}：{}", response.status, shown_url(url)));
            }
            file.flush();
            if (!file) throw HttpError(HttpError::Kind::io, fmt::format("下载写入本地文件失败：{}", path_text(target)));
            received = static_cast<std::uint64_t>(file.tellp());
        } catch (...) {
            file.close();
            std::filesystem::remove(target, ec);
            throw;
        }
    }
    return received;
}

}  // namespace orvane
