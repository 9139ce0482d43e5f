#pragma once

#include "ai_copy/ai_copy_config.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvane {

class HttpClient;

// Connect and read time-outs of a caption request, and of the short
// connection test.
inline constexpr std::chrono::milliseconds AI_REQUEST_TIMEOUT{45000};
inline constexpr std::chrono::milliseconds AI_TEST_TIMEOUT{25000};
// Upper bound of simultaneous requests of one batch, whatever the number of
// providers; the pool is also at most two threads per enabled provider.
inline constexpr int AI_MAX_REQUEST_THREADS = 8;
// A caption or topic text longer than this is a runaway reply, far beyond
// anything a short-video caption holds; that file fails instead.
inline constexpr size_t AI_CAPTION_MAX_CHARS = 4000;
// Topic tags kept of a reply; the prompt asks for three to five.
inline constexpr size_t AI_MAX_TOPICS = 10;
// A reply carries one caption and a few topics; a service that answers with
// more is refused before its text is parsed.
inline constexpr size_t AI_MAX_REPLY_BYTES = size_t{1} << 20;

// How calls are made, beyond the record: the time-outs (zero keeps each
// call's own), the CAs to trust instead of the system's (local test
// services only) and a cancellation asked for from another thread.
struct AiCallOptions {
    std::chrono::milliseconds timeout{0};
    std::filesystem::path ca_file;
    std::function<bool()> cancelled;
};

// The operation was cancelled; no further request is made.
class AiCopyCancelled : public AppError {
public:
    AiCopyCancelled() : AppError("AI 文案生成已取消。") {}
};

struct AiChatMessage {
    std::string role;
    std::string content;
};

// The OpenAI-style chat call: validates the record, posts the messages and
// returns the first choice's message content, trimmed. HTTP error statuses,
// transport failures and replies of another shape raise AppError; the key
// travels only in the "Authorization" header and never appears in a message.
std::string chat_completion(const AiCopyConfig& config, const std::vector<AiChatMessage>& messages,
                            std::chrono::milliseconds timeout, const AiCallOptions& options = {},
                            HttpClient* client = nullptr);

// One short request; the reply text, or "连接成功" for an empty reply.
std::string test_config(const AiCopyConfig& config, const AiCallOptions& options = {});

// The file name without folders ('/' and '\' both separate).
std::string ai_file_name(const std::string& path);
// The one user message asking for a caption of that file in that tone.
std::string caption_prompt(const std::string& filename, const std::string& tone);

struct CaptionReply {
    std::string caption;  // empty: the reply gave no usable caption
    std::string topic;    // the tags joined with single blanks
};
// Reads a model's reply: a JSON object (also inside a Markdown code fence or
// surrounded by other text) with "caption"/"文案" and "topics"/"话题", or else
// plain lines (the first is the caption, following "#" lines the tags).
// Raises AppError for a reply that is JSON but not an object.
CaptionReply read_caption_reply(const std::string& reply);

// Generated caption record.
struct AiCaption {
    std::string filename;
    std::string caption;
    std::string topic;
    std::string provider;
    std::string model;

    bool operator==(const AiCaption&) const = default;
};

AiCaption generate_one(const AiCopyConfig& config, const std::string& filename, const std::string& tone,
                       const AiCallOptions& options = {}, HttpClient* client = nullptr);

struct AiBatchResult {
    std::vector<AiCaption> captions;  // the files that succeeded, in file order
    std::vector<std::string> errors;  // "{provider} · {file}：{error}", in completion order
};
// (files done, files total, provider of the file just done); called on the
// thread that runs generate_batch, in completion order.
using AiBatchProgress = std::function<void(int done, int total, const std::string& provider)>;

// Number of request threads for that many enabled providers.
int ai_batch_pool_size(int enabled_providers);

// Deals the files over the enabled records (file i to enabled record i
// modulo their number) and runs them on ai_batch_pool_size threads. Only an
// invalid enabled record or none enabled fails the whole batch; a failing
// file becomes an error line. A cancellation stops handing out files, aborts
// the requests under way and raises AiCopyCancelled once every thread ended.
AiBatchResult generate_batch(const std::vector<AiCopyConfig>& configs, const std::vector<std::string>& filenames,
                             const std::string& tone, const AiBatchProgress& progress = {},
                             const AiCallOptions& options = {});

}  // namespace orvane
