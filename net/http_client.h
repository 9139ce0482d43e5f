#pragma once

#include "common/app_error.h"
#include "common/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// A request that never reached an HTTP status: refused connection, DNS,
// TLS, proxy, time-out. what() is a complete Chinese message naming the URL.
class HttpError : public AppError {
public:
    enum class Kind { connect, timeout, tls, proxy, cancelled, io, too_large, other };
    HttpError(Kind kind, const std::string& message) : AppError(message), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool timed_out() const { return kind_ == Kind::timeout; }

private:
    Kind kind_;
};

// A streamed download stopped because the progress callback asked for it.
class HttpCancelled : public HttpError {
public:
    explicit HttpCancelled(const std::string& message) : HttpError(Kind::cancelled, message) {}
};

// What a reply kept in memory may hold: service answers are JSON documents
// and small pages. A service that keeps sending is cut off at this point
// instead of growing the process until the system ends it.
inline constexpr std::uint64_t HTTP_DEFAULT_MAX_BODY_BYTES = 8ull << 20;
// The reply's header lines together; every legitimate one is far smaller.
// Below libcurl's own bound, so that the operator reads this program's
// message rather than the library's.
inline constexpr std::uint64_t HTTP_MAX_HEADER_BYTES = 256ull << 10;

struct HttpOptions {
    // Time allowed to establish the TCP (and proxy, TLS) connection.
    std::chrono::milliseconds connect_timeout{10000};
    // Longest silence allowed while waiting for or receiving the answer.
    std::chrono::milliseconds read_timeout{30000};
    // Upper bound of the whole exchange; zero means none.
    std::chrono::milliseconds total_timeout{0};
    // "http://host:port", "socks5h://user:pass@host:port", ... Empty: direct.
    std::string proxy_url;
    // Proxy credentials kept out of the URL, so no character needs escaping
    // and no message or log line built from the URL can carry them.
    std::string proxy_username;
    std::string proxy_password;
    // Off by default: HTTP_PROXY / HTTPS_PROXY / NO_PROXY of the environment are
    // ignored unless a caller asks for them (and then only when proxy_url is empty).
    bool use_environment_proxy = false;
    // PEM file of trusted CAs replacing the system store (local HTTPS fakes).
    std::filesystem::path ca_file;
    bool follow_redirects = true;
    std::vector<std::pair<std::string, std::string>> headers;
    // Bodies received into memory (request, get, post_json, get_json): one
    // byte more fails the request with HttpError of kind too_large.
    // Downloads and streams hand their bytes on as they come and are not
    // bounded by it.
    std::uint64_t max_body_bytes = HTTP_DEFAULT_MAX_BODY_BYTES;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string effective_url;

    bool ok() const { return status >= 200 && status < 300; }
    // First header of that name, compared ignoring ASCII case; empty when absent.
    std::string header(const std::string& name) const;
    // Parses the body; a body that is not JSON raises AppError.
    Json json() const;
};

// Returns false to stop the transfer. total is 0 while unknown.
using HttpProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// Receives a streamed body piece by piece as it arrives, with the status and
// headers already known. Returns false to stop the transfer.
using HttpBodySink = std::function<bool(std::string_view bytes, const HttpResponse& head)>;

// The message of an answer with a status outside 2xx, as the client's own
// readers raise it ("服务器返回 HTTP 401：https://host/path").
std::string http_status_message(long status, const std::string& url);

// One libcurl handle. Not thread-safe: use one client per thread (they are cheap).
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any HTTP status is returned as a response; only transport failures raise HttpError.
    // A progress callback returning false stops the exchange with HttpCancelled.
    HttpResponse request(const std::string& method, const std::string& url, const std::string& body,
                         const HttpOptions& options, const HttpProgress& progress = {});
    HttpResponse get(const std::string& url, const HttpOptions& options);
    // Sends the JSON document with "Content-Type: application/json".
    HttpResponse post_json(const std::string& url, const Json& body, const HttpOptions& options,
                           const HttpProgress& progress = {});
    // GET that expects a 2xx answer with a JSON body; anything else raises AppError.
    Json get_json(const std::string& url, const HttpOptions& options);

    // Streams the body into target (created or truncated). A non-2xx status,
    // a transport failure or a cancellation raises and removes target, so a
    // half-written file never stays behind under that name. Returns the byte count.
    std::uint64_t download(const std::string& url, const std::filesystem::path& target, const HttpOptions& options,
                           const HttpProgress& progress = {});

    // GET whose body goes to `sink` instead of memory; only 2xx bodies reach
    // it. A stop asked by the sink or by `progress` (called about once a
    // second even while nothing arrives) raises HttpCancelled. Returns the
    // response without its body; any status is returned, as with get().
    HttpResponse stream(const std::string& url, const HttpOptions& options, const HttpBodySink& sink,
                        const HttpProgress& progress = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
