/*
 * Runs small HTTP or HTTPS servers inside the test process, which record what they are asked and
 * give answers a test can change while they run. The base class owns the server, its listening
 * thread and the request log; each subclass constructor registers its handler and then calls
 * start(). Handlers run on the server's worker threads while setters run on the test's thread, so
 * both go through the one mutex_ of the base. A handler logs the request first and only then picks
 * its answer from the current switches.
 */
#include "common/app_info.h"
#include "support/service_fakes.h"

#include "support/local_ca.h"

#include <httplib.h>

namespace orvane::testing {

LocalService::LocalService(Scheme scheme) : scheme_(scheme) {
    if (scheme == Scheme::https) {
        const LocalCertificates& c = local_certificates();
        server_ = std::make_unique<httplib::SSLServer>(orvane::path_text(c.cert).c_str(), orvane::path_text(c.key).c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // A worker is tied up for as long as its handler sleeps or its client keeps the connection
    // open, so the pool is large enough for others to be served meanwhile. The server deletes the
    // queue made here.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
}

LocalService::~LocalService() { stop(); }

// Runs twice for a subclass object, from its own destructor and again from the base's; joinable()
// makes the second call skip the join.
void LocalService::stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void LocalService::start() {
    // Binding happens before the thread starts, so port_ is set by the time a caller can ask for
    // base_url(). The wait below keeps a test from connecting, or stopping the server, before it
    // is running.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string LocalService::base_url() const {
    return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LocalService::remember(const httplib::Request& request) {
    SeenRequest seen;
    seen.source = request.remote_addr;
    seen.method = request.method;
    seen.path = request.path;
    // The query is rebuilt from the parsed parameters, so it need not match the request line byte
    // for byte.
    for (const auto& [key, value] : request.params) {
        if (!seen.query.empty()) seen.query += "&";
        seen.query += key + "=" + value;
    }
    seen.user_agent = request.get_header_value("User-Agent");
    seen.body = request.body;
    // The entry is built before locking, so the mutex is held just for the append.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(seen));
}

std::vector<SeenRequest> LocalService::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int LocalService::requests_from(const std::string& source) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const SeenRequest& r : requests_) n += r.source == source;
    return n;
}

void LocalService::forget_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

IpEchoService::IpEchoService(Scheme scheme) : LocalService(scheme) {
    server().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        // remember() takes mutex_ itself and std::mutex is not recursive, so it has to come before
        // the lock below.
        remember(req);
        std::lock_guard<std::mutex> lock(mutex_);
        res.status = status_;
        // A body that is set replaces the JSON but keeps status_; setting it back to empty brings
        // the JSON answer back.
        if (!body_.empty()) {
            res.set_content(body_, "text/html");
            return;
        }
        Json answer = {{"ip", reported_ip_.empty() ? req.remote_addr : reported_ip_}};
        res.set_content(dump_compact(answer), "application/json");
    });
    // Last, so that no request can arrive before the handler is registered.
    start();
}

void IpEchoService::set_status(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
}
void IpEchoService::set_body(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = body;
}
void IpEchoService::set_reported_ip(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    reported_ip_ = ip;
}

GeolocationService::GeolocationService(Scheme scheme) : LocalService(scheme) {
    server().Get(R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        remember(req);
        std::lock_guard<std::mutex> lock(mutex_);
        res.status = status_;
        if (!body_.empty()) {
            res.set_content(body_, "text/html");
            return;
        }
        // An unregistered address is still answered with status_ (200 unless changed); only
        // "success" in the JSON tells the two cases apart.
        auto it = locations_.find(req.matches[1]);
        Json answer = it != locations_.end() ? it->second
                                             : Json{{"success", false}, {"message", "reserved range"}};
        res.set_content(dump_compact(answer), "application/json");
    });
    start();
}

void GeolocationService::set_location(const std::string& ip, const std::string& country, const std::string& region,
                                      const std::string& city) {
    std::lock_guard<std::mutex> lock(mutex_);
    locations_[ip] = {{"success", true}, {"country", country}, {"region", region}, {"city", city}};
}
void GeolocationService::set_status(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
}
void GeolocationService::set_body(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = body;
}

ProxyAuthorizationService::ProxyAuthorizationService() : LocalService(Scheme::https) {
    answer_ = {{"authorized", true},  {"provider", "测试代理商"}, {"exitIp", "203.0.113.7"},
               {"country", "China"},  {"region", "Guangdong Sheng"}, {"city", "Shenzhen"},
               {"expiresAt", "2099-01-01T00:00:00Z"}};
    server().Post("/api/client/whitelist/check", [this](const httplib::Request& req, httplib::Response& res) {
        remember(req);
        Failure failure;
        {
            // The failure is copied under a short lock so that the slow case sleeps without
            // holding mutex_; setters and other requests would otherwise block for the whole
            // delay. The copy decides this request even if the switch changes meanwhile, whereas
            // the raw answer and answer_ are read after the sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            failure = failure_;
        }
        if (failure == Failure::slow) std::this_thread::sleep_for(slow_delay);
        std::lock_guard<std::mutex> lock(mutex_);
        // A raw answer wins over every failure, though a slow one has already waited; status 0
        // turns it off. This return and those of the failures below come before the whitelist is
        // touched, so such a check adds no address.
        if (raw_status_) {
            res.status = raw_status_;
            res.set_content(raw_body_, "application/json");
            return;
        }
        switch (failure) {
        case Failure::unauthorized:
            res.status = 401;
            res.set_content(R"({"code":"UNAUTHORIZED","message":"客户端未授权"})", "application/json");
            return;
        case Failure::server_error:
            res.status = 503;
            return;
        case Failure::malformed_json:
            res.set_content("{\"authorized\": true,", "application/json");
            return;
        // none and slow both go on to the ordinary answer.
        default:
            break;
        }
        // With exceptions off, a body that is not JSON parses to a discarded value, which is no
        // object: nothing is whitelisted, but the success answer is still sent.
        Json body = Json::parse(req.body, nullptr, false);
        if (body.is_object() && body.contains("publicIp") && body["publicIp"].is_string())
            whitelist_.insert(body["publicIp"].get<std::string>());
        res.set_content(dump_compact(answer_), "application/json");
    });
    start();
}

void ProxyAuthorizationService::set_failure(Failure failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = failure;
}
void ProxyAuthorizationService::set_answer(const Json& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Merges member by member, with null meaning removal: {"city": null, "country": "Japan"} drops
    // "city", replaces "country" and leaves the rest. Changes add up over calls.
    for (auto& [key, value] : answer.items()) {
        if (value.is_null())
            answer_.erase(key);
        else
            answer_[key] = value;
    }
}
void ProxyAuthorizationService::set_raw_answer(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_status_ = status;
    raw_body_ = body;
}
bool ProxyAuthorizationService::whitelisted(const std::string& ip) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return whitelist_.count(ip) > 0;
}
std::vector<Json> ProxyAuthorizationService::received() const {
    std::vector<Json> bodies;
    // Works on the copy requests() returns, so no lock is needed here. A body that does not parse
    // stays in the list as a discarded value, keeping positions in step with the requests.
    for (const SeenRequest& r : requests()) bodies.push_back(Json::parse(r.body, nullptr, false));
    return bodies;
}

}  // namespace orvane::testing
