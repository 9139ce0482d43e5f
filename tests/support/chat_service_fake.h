#pragma once

#include "common/json.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}  // namespace httplib

namespace orvane::testing {

// A local OpenAI-style chat-completion service over HTTPS on 127.0.0.1,
// its certificate signed by the throw-away authority of local_ca.h. Every
// POST path answers, so each provider can get its own path and be told
// apart. By default it answers a caption made from the file name in the
// prompt; a responder replaces that with any status, body and delay.
class ChatServiceFake {
public:
    struct Request {
        std::string path;
        std::string authorization;
        std::string content_type;
        std::string raw_body;
        Json body;  // null when the body was not JSON
        // The content of the first message ("" when absent).
        std::string prompt() const;
        // The file name the caption prompt names ("" when it names none).
        std::string filename() const;
    };
    struct Reply {
        int status = 200;
        std::string body;
        // Held back this long before answering (ended early when the
        // service stops, so a test never waits for it on the way out).
        std::chrono::milliseconds delay{0};
    };
    using Responder = std::function<Reply(const Request&)>;

    ChatServiceFake();
    ~ChatServiceFake();
    ChatServiceFake(const ChatServiceFake&) = delete;
    ChatServiceFake& operator=(const ChatServiceFake&) = delete;

    // "https://127.0.0.1:PORT" + path
    std::string url(const std::string& path) const;
    // The CA a client has to trust to reach this service.
    std::filesystem::path ca_file() const;

    void set_responder(Responder responder);
    // Delay for the default answers.
    void set_delay(std::chrono::milliseconds delay);

    // The body of a successful answer whose first choice says `content`.
    static std::string answer_body(const std::string& content);
    // The default answer's content for a file: a caption naming the file and
    // two topic tags.
    static std::string caption_json_for(const std::string& filename);

    std::vector<Request> requests() const;
    // Most requests the service was answering at the same moment.
    int peak_in_flight() const;
    int in_flight() const;

private:
    void handle(const Request& request, Reply& reply);

    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    Responder responder_;
    std::chrono::milliseconds delay_{0};
    std::vector<Request> requests_;
    int in_flight_ = 0;
    int peak_ = 0;
};

}  // namespace orvane::testing
