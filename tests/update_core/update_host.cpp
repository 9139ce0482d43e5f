/*
 * Runs an HTTPS server on its own thread that answers with a JSON feed and a table of named
 * packages, whose delivery can be chunked, cut short or slowed down. The test sets the fields and
 * the handlers read them for each request, so mutex_ has to guard both sides. requests and
 * set_feed take that lock themselves and must not be called with it held.
 */
#include "update_core/update_host.h"

#include "common/app_info.h"

namespace orvane::testing {

UpdateHost::UpdateHost() : server_(path_text(local_certificates().cert).c_str(), path_text(local_certificates().key).c_str()) {
    server_.Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
        count("/feed.json");
        // The delay is copied under the lock and slept without it, so a held-back feed blocks
        // neither other requests nor the test. Status and text are read after the sleep, so a
        // change made meanwhile is served.
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            delay = feed_delay;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard<std::mutex> lock(mutex_);
        res.status = feed_status;
        res.set_content(feed, "application/json");
    });
    server_.Get(R"(/pkg/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        // Counted under the full path, such as /pkg/a.zip, while packages is keyed by a.zip alone.
        // count locks mutex_ itself, so it has to run before the lock below.
        count(req.path);
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = packages.find(req.matches[1]);
        if (it == packages.end()) {
            res.status = 404;
            return;
        }
        // The content providers run after this handler has returned and released the lock, so they
        // capture their own copy of the bytes.
        std::string body = it->second;
        if (chunked) {
            // No Content-Length: the expected size is not known.
            res.set_chunked_content_provider("application/zip", [body](size_t offset, httplib::DataSink& sink) {
                if (offset < body.size()) {
                    sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 64 * 1024));
                } else {
                    sink.done();
                }
                return true;
            });
        } else if (break_half_way) {
            res.set_content_provider(body.size(), "application/zip",
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         // With 1000 bytes announced, 500 are sent and the next
                                         // call, at offset 500, returns false, which breaks off
                                         // the transfer.
                                         if (offset >= body.size() / 2) return false;
                                         sink.write(body.data() + offset, body.size() / 2 - offset);
                                         return true;
                                     });
        } else if (slice_pause.count() > 0) {
            const auto pause = slice_pause;
            res.set_content_provider(body.size(), "application/zip",
                                     [body, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(pause);
                                         sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 16 * 1024));
                                         return true;
                                     });
        } else {
            res.set_content(body, "application/zip");
        }
    });
    // The system picks a free port before the thread starts, so url has it once the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

UpdateHost::~UpdateHost() {
    // stop makes listen_after_bind return; without it the join would not end.
    server_.stop();
    thread_.join();
}

std::string UpdateHost::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

int UpdateHost::requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[path];
}

void UpdateHost::set_feed(const Json& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    feed = dump_pretty(value);
}

void UpdateHost::count(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[path];
}

}  // namespace orvane::testing
