#pragma once

#include "common/json.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orvane::testing {

// One request a fake saw.
struct SeenRequest {
    std::string source;  // the address the connection came from
    std::string method;
    std::string path;
    std::string query;  // "format=json"; empty when none
    std::string user_agent;
    std::string body;
};

// A small web service on 127.0.0.1 at a port the system picks, over plain
// HTTP or over HTTPS with the test run's throw-away certificate
// (support/local_ca.h). It remembers every request.
class LocalService {
public:
    enum class Scheme { http, https };
    explicit LocalService(Scheme scheme);
    virtual ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://..."
    std::string base_url() const;
    std::vector<SeenRequest> requests() const;
    // Requests whose connection came from `source`.
    int requests_from(const std::string& source) const;
    void forget_requests();
    // Stops serving; waits for the handlers that are running. Every subclass
    // calls it first in its destructor, before its own members go away.
    void stop();

protected:
    // Registers the handlers; called once by the subclass constructor, which
    // then calls start().
    httplib::Server& server() { return *server_; }
    void start();
    void remember(const httplib::Request& request);
    mutable std::mutex mutex_;

private:
    Scheme scheme_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::vector<SeenRequest> requests_;
};

// The public-IP echo service: "/?format=json" answers {"ip": the source
// address of the connection}, so a test tells a request that came through a
// proxy (the proxy's own exit address) from one that did not.
class IpEchoService : public LocalService {
public:
    explicit IpEchoService(Scheme scheme = Scheme::http);
    ~IpEchoService() override { stop(); }
    // Failure switches: an HTTP status other than 200, a body instead of the
    // JSON answer, or a fixed "ip" instead of the source address.
    void set_status(int status);
    void set_body(const std::string& body);
    void set_reported_ip(const std::string& ip);

private:
    int status_ = 200;
    std::string body_;
    std::string reported_ip_;
};

// The IP geolocation service: "/{ip}?lang=zh" answers {"success": true,
// "country", "region", "city"} for addresses a test registered, and
// {"success": false, "message"} for others.
class GeolocationService : public LocalService {
public:
    explicit GeolocationService(Scheme scheme = Scheme::http);
    ~GeolocationService() override { stop(); }
    void set_location(const std::string& ip, const std::string& country, const std::string& region,
                      const std::string& city);
    void set_status(int status);
    void set_body(const std::string& body);

private:
    std::map<std::string, Json> locations_;
    int status_ = 200;
    std::string body_;
};

// The proxy authorization service over HTTPS. POST
// "/api/client/whitelist/check" puts "publicIp" on the whitelist and answers
// {"authorized": true, "provider", "exitIp", "country", "region", "city",
// "expiresAt"} from answer() (members a test may change or remove).
class ProxyAuthorizationService : public LocalService {
public:
    enum class Failure {
        none,
        unauthorized,   // 401 with {"code": "UNAUTHORIZED", "message": ...}
        server_error,   // 503 with an empty body
        malformed_json, // 200 with a body that is not JSON
        slow,           // the answer comes after slow_delay
    };
    ProxyAuthorizationService();
    ~ProxyAuthorizationService() override { stop(); }
    void set_failure(Failure failure);
    // The JSON answer of a successful check; members merged over the default.
    void set_answer(const Json& answer);
    void set_raw_answer(int status, const std::string& body);
    std::chrono::milliseconds slow_delay{std::chrono::seconds(5)};
    bool whitelisted(const std::string& ip) const;
    // The JSON bodies received, in order.
    std::vector<Json> received() const;

private:
    Failure failure_ = Failure::none;
    Json answer_;
    int raw_status_ = 0;
    std::string raw_body_;
    std::set<std::string> whitelist_;
};

}  // namespace orvane::testing
