/*
 * Runs an HTTPS server on a thread of its own and turns each POST into a Request that handle()
 * records and answers. The answer comes from the responder if one is set, else from a caption
 * built on the file name found in the prompt. One mutex guards the recorded requests, the
 * counters, the responder, the delay and the stop flag, because the server's handlers run in
 * parallel with the test.
 */
#include "common/app_info.h"
#include "support/chat_service_fake.h"

#include "support/local_ca.h"

#include <httplib.h>

namespace orvane::testing {

std::string ChatServiceFake::Request::prompt() const {
    // Each step of the path is tested before it is used, so a null body, a missing key or an empty
    // list gives "".
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
        return {};
    return json_text(body["messages"][0], "content");
}

std::string ChatServiceFake::Request::filename() const {
    const std::string p = prompt();
    const std::string start = "文件名：";
    const std::string end = "。只返回";
    auto a = p.find(start);
    if (a == std::string::npos) return {};
    // Moves past the opening marker, so the closing one is looked for only after it:
    // "文件名：a.mp4。只返回" gives "a.mp4".
    a += start.size();
    auto b = p.find(end, a);
    return b == std::string::npos ? std::string() : p.substr(a, b - a);
}

std::string ChatServiceFake::answer_body(const std::string& content) {
    Json body = {{"id", "chatcmpl-local"},
                 {"object", "chat.completion"},
                 {"choices", Json::array({{{"index", 0},
                                           {"message", {{"role", "assistant"}, {"content", content}}},
                                           {"finish_reason", "stop"}}})}};
    return dump_compact(body);
}

std::string ChatServiceFake::caption_json_for(const std::string& filename) {
    // This JSON text becomes the string value of "content" in answer_body, so a client has to
    // parse twice.
    return dump_compact(Json{{"caption", "关于" + filename + "的文案"}, {"topics", {"#日常", "#分享"}}});
}

ChatServiceFake::ChatServiceFake() {
    const LocalCertificates& c = local_certificates();
    server_ = std::make_unique<httplib::SSLServer>(orvane::path_text(c.cert).c_str(), orvane::path_text(c.key).c_str());
    // More handler threads than any batch may use, so that the peak counted
    // here is the client's bound and not the server's.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_->Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        Request r;
        r.path = req.path;
        r.authorization = req.get_header_value("Authorization");
        r.content_type = req.get_header_value("Content-Type");
        r.raw_body = req.body;
        // With exceptions off, a malformed body comes back as a discarded value, which is turned
        // into null below. The raw text stays in raw_body.
        r.body = Json::parse(req.body, nullptr, false);
        if (r.body.is_discarded()) r.body = nullptr;
        Reply reply;
        handle(r, reply);
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
    });
    // Binding before the thread starts means port_ is known by the time url() can be called.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

ChatServiceFake::~ChatServiceFake() {
    {
        // Setting the flag under the mutex keeps a handler from missing the wake-up between
        // testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Delayed handlers are woken before the server stops, otherwise the join could last as long as
    // their delay.
    stopping_cv_.notify_all();
    server_->stop();
    thread_.join();
}

void ChatServiceFake::handle(const Request& request, Reply& reply) {
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        ++in_flight_;
        peak_ = std::max(peak_, in_flight_);
        // Copied so that it runs without the lock: a responder may then call requests() or
        // in_flight(), and several can run at once.
        responder = responder_;
        reply.delay = delay_;
    }
    if (responder) {
        // Replaces the whole reply, including the delay from set_delay().
        reply = responder(request);
    } else {
        reply.body = answer_body(caption_json_for(request.filename()));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait releases the mutex, and the request still counts as in flight, so two requests
    // whose delays overlap bring the peak to 2.
    if (reply.delay.count() > 0) stopping_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    --in_flight_;
}

std::string ChatServiceFake::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::filesystem::path ChatServiceFake::ca_file() const { return local_certificates().ca; }

void ChatServiceFake::set_responder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

void ChatServiceFake::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
}

std::vector<ChatServiceFake::Request> ChatServiceFake::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int ChatServiceFake::peak_in_flight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

int ChatServiceFake::in_flight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_;
}

}  // namespace orvane::testing
