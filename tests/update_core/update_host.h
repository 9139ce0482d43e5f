#pragma once

// A local update host for tests: an HTTPS server on 127.0.0.1, its
// certificate signed by the throw-away authority of local_ca.h, that serves a
// feed and packages and counts the requests it answers.

#include "common/json.h"
#include "support/local_ca.h"

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::testing {

class UpdateHost {
public:
    UpdateHost();
    ~UpdateHost();
    UpdateHost(const UpdateHost&) = delete;
    UpdateHost& operator=(const UpdateHost&) = delete;

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    int requests(const std::string& path);
    void set_feed(const Json& value);

    std::mutex mutex_;
    std::string feed;
    int feed_status = 200;
    // How long the feed's answer is held back.
    std::chrono::milliseconds feed_delay{0};
    std::map<std::string, std::string> packages;
    bool chunked = false;
    bool break_half_way = false;
    // Packages are sent in slices with this pause between them.
    std::chrono::milliseconds slice_pause{0};

private:
    void count(const std::string& path);
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::map<std::string, int> counts_;
};

}  // namespace orvane::testing
