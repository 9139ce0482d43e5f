// bridge_bench UPSTREAM MIB [CONCURRENT]
//
// UPSTREAM is a proxy URL with credentials, socks5://user:pass@127.0.0.1:PORT
// or http://user:pass@127.0.0.1:PORT. Serves MIB mebibytes from a local
// source and fetches them through a tunnel once directly through the upstream
// (the client sends the credentials itself) and once through the local
// bridge, then opens CONCURRENT (default 200) tunnels through the bridge at
// the same time. An HTTP upstream must admit that many clients (tinyproxy:
// MaxClients).

#include "platform/local_secret.h"
#include "proxy/proxy_bridge.h"
#include "proxy/proxy_text.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr size_t MIB = 1024 * 1024;
constexpr size_t TUNNEL_BYTES = 256 * 1024;

struct Transfer {
    size_t received = 0;
};

size_t count_bytes(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->received += size * count;
    return size * count;
}

CURL* make_handle(const std::string& url, const std::string& proxy, Transfer& transfer) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    return curl;
}

// MiB/s of one tunnelled download; negative when it failed.
double timed_fetch(const std::string& url, const std::string& proxy, size_t bytes) {
    Transfer transfer;
    CURL* curl = make_handle(url, proxy, transfer);
    auto start = Clock::now();
    CURLcode rc = curl_easy_perform(curl);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status != 200 || transfer.received != bytes) {
        std::fprintf(stderr, "fetch through %s failed: %s, status %ld, %zu of %zu bytes\n",
                     proxy.find('@') == std::string::npos ? proxy.c_str() : "the upstream", curl_easy_strerror(rc),
                     status, transfer.received, bytes);
        return -1;
    }
    return static_cast<double>(bytes) / MIB / seconds;
}

// Number of the n simultaneous tunnels that did not deliver their bytes.
int parallel_failures(const std::string& url, const std::string& proxy, int n) {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    std::vector<Transfer> transfers(static_cast<size_t>(n));
    std::vector<CURL*> handles;
    for (int i = 0; i < n; ++i) {
        CURL* curl = make_handle(url, proxy, transfers[static_cast<size_t>(i)]);
        handles.push_back(curl);
        curl_multi_add_handle(multi, curl);
    }
    int running = 0;
    do {
        curl_multi_perform(multi, &running);
        if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    } while (running);
    int failed = 0;
    int left = 0;
    std::vector<CURLcode> results(static_cast<size_t>(n), CURLE_OK);
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        for (size_t i = 0; i < handles.size(); ++i)
            if (handles[i] == message->easy_handle) results[i] = message->data.result;
    }
    for (size_t i = 0; i < handles.size(); ++i) {
        long status = 0;
        curl_easy_getinfo(handles[i], CURLINFO_RESPONSE_CODE, &status);
        if (results[i] != CURLE_OK || status != 200 || transfers[i].received != TUNNEL_BYTES) ++failed;
        curl_multi_remove_handle(multi, handles[i]);
        curl_easy_cleanup(handles[i]);
    }
    curl_multi_cleanup(multi);
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s UPSTREAM MIB [CONCURRENT]\n", argv[0]);
        return 2;
    }
    ParsedProxy upstream;
    try {
        upstream = parse_proxy_text(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    size_t mib = std::strtoul(argv[2], nullptr, 10);
    int concurrent = argc > 3 ? std::atoi(argv[3]) : 200;
    if (mib == 0 || concurrent < 0) {
        std::fprintf(stderr, "usage: %s UPSTREAM MIB [CONCURRENT]\n", argv[0]);
        return 2;
    }

    // Secrets of this run are protected with a throw-away key.
    char key_dir[] = "/tmp/bridge-bench-XXXXXX";
    if (!::mkdtemp(key_dir)) return 1;
    set_local_secret_key_file(std::filesystem::path(key_dir) / "key");

    // The local source: one mebibyte block repeated.
    static const std::string block(MIB, 'x');
    httplib::Server source;
    source.new_task_queue = [concurrent] { return new httplib::ThreadPool(static_cast<size_t>(concurrent) + 16); };
    source.Get("/blob", [](const httplib::Request& req, httplib::Response& res) {
        size_t bytes = std::stoull(req.get_param_value("bytes"));
        if (req.has_param("hold")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("hold"))));
        res.set_content_provider(bytes, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     size_t at = offset % MIB;
                                     sink.write(block.data() + at, std::min(length, MIB - at));
                                     return true;
                                 });
    });
    int source_port = source.bind_to_any_port("127.0.0.1");
    std::thread source_thread([&] { source.listen_after_bind(); });
    while (!source.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    ProxyEndpoint proxy;
    proxy.name = "bench";
    proxy.protocol = upstream.protocol;
    proxy.host = upstream.host;
    proxy.port = upstream.port;
    proxy.username = upstream.username;
    proxy.password_secret = protect_local_secret(upstream.password);
    proxy.auth_mode = upstream.auth_mode;
    std::string bridge = PROXY_BRIDGES().endpoint(proxy);

    // libcurl resolves nothing itself for socks5h: the upstream gets the name,
    // as it does from the bridge.
    std::string direct = argv[1];
    if (upstream.protocol == "socks5") direct = "socks5h" + direct.substr(direct.find("://"));

    size_t bytes = mib * MIB;
    std::string url = fmt::format("http://127.0.0.1:{}/blob?bytes={}", source_port, bytes);
    double direct_speed = timed_fetch(url, direct, bytes);
    double bridge_speed = timed_fetch(url, bridge, bytes);
    std::printf("direct_mib_s=%.1f bridge_mib_s=%.1f ratio=%.3f\n", direct_speed, bridge_speed,
                direct_speed > 0 && bridge_speed > 0 ? bridge_speed / direct_speed : 0.0);
    std::fflush(stdout);

    std::string tunnel_url = fmt::format("http://127.0.0.1:{}/blob?bytes={}&hold=500", source_port, TUNNEL_BYTES);
    int failed = concurrent > 0 ? parallel_failures(tunnel_url, bridge, concurrent) : 0;
    std::printf("concurrent=%d failed=%d\n", concurrent, failed);

    source.stop();
    source_thread.join();
    std::filesystem::remove_all(key_dir);
    return direct_speed > 0 && bridge_speed > 0 && failed == 0 ? 0 : 1;
}
