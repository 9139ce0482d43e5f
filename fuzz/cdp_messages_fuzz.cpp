// Whatever answers on a debugging port may send anything: events of any
// shape, and replies of any shape to the commands the program sends. Only
// the program's own errors may come out of the client.
#include "common/app_error.h"
#include "fuzz/fuzz_input.h"
#include "net/cdp_client.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

// Every line of the input is one message: lines starting with '!' arrive on
// their own (events, stray replies); the others answer the next command, as
// JSON with the command's id put in when they parse as an object.
class ScriptedPeer final : public CdpTransport {
public:
    explicit ScriptedPeer(std::vector<std::string> lines) {
        for (auto& l : lines) {
            if (!l.empty() && l[0] == '!')
                events_.push_back(l.substr(1));
            else
                answers_.push_back(std::move(l));
        }
    }
    void start(std::function<void(std::string)> on_message, std::function<void(const std::string&)> on_closed) override {
        deliver_ = std::move(on_message);
        closed_ = std::move(on_closed);
        for (auto& e : events_) deliver_(e);
    }
    void send(std::string message) override {
        std::optional<std::string> next;
        {
            std::lock_guard lock(mutex_);
            if (!answers_.empty()) {
                next = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        if (!next) {
            // Out of answers: the peer hangs up, so the remaining calls meet a
            // lost connection instead of waiting out their time.
            close();
            return;
        }
        std::string answer = std::move(*next);
        Json command = Json::parse(message);
        Json reply = Json::parse(answer, nullptr, false);
        if (reply.is_object()) {
            reply["id"] = command["id"];
            if (command.contains("sessionId")) reply["sessionId"] = command["sessionId"];
            deliver_(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
        } else {
            deliver_(answer);
        }
    }
    void close() override {
        if (!done_.exchange(true) && closed_) closed_("closed");
    }

private:
    std::mutex mutex_;
    std::deque<std::string> answers_;
    std::vector<std::string> events_;
    std::function<void(std::string)> deliver_;
    std::function<void(const std::string&)> closed_;
    std::atomic<bool> done_{false};
};

template <typename F>
void attempt(F&& f) {
    try {
        f();
    } catch (const AppError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto lines = fuzzing::lines_of(fuzzing::as_text(data, size));
    if (lines.size() > 64) lines.resize(64);
    std::unique_ptr<CdpTransport> peer = std::make_unique<ScriptedPeer>(lines);
    auto connection = CdpConnection::open(std::move(peer));
    auto browser = CdpBrowser::over(connection);
    const auto wait = 5ms;
    attempt([&] { (void)browser->tabs(wait); });
    attempt([&] { (void)browser->cookies(wait); });
    auto page = std::make_shared<CdpPage>(connection, "T1", "S1");
    attempt([&] { page->_initialise(wait); });
    attempt([&] { (void)page->evaluate("1", wait); });
    attempt([&] { (void)page->url(wait); });
    attempt([&] {
        auto element = page->find("button", wait);
        if (element) element->click(wait);
    });
    attempt([&] { (void)page->find_all("div", wait); });
    connection->close();
    return 0;
}
