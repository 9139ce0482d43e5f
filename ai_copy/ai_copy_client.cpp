#include "ai_copy/ai_copy_client.h"
#include "common/app_error.h"

#include "common/text.h"
#include "net/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane {

namespace {

constexpr const char* TEST_PROMPT = "只回复：连接成功";
constexpr const char* TEST_EMPTY_REPLY = "连接成功";
constexpr const char* NO_CAPTION = "模型没有返回有效文案。";
constexpr const char* NOT_AN_OBJECT = "模型返回的 JSON 不是对象，无法读取文案。";
constexpr const char* NONE_ENABLED = "请先在系统设置中启用并配置至少一个 AI 模型。";
// A reply quoted in a message box stays readable; the rest is cut.
constexpr size_t SHOWN_REPLY_CHARS = 500;

// At most `limit` code points of valid UTF-8 text, "…" marking a cut.
std::string shortened(const std::string& text, size_t limit) {
    // Counts the bytes that start a code point and cuts just before the first one over the limit,
    // so no character is split. With limit 2, "文案ab" is cut at byte 6 and gives "文案…"; the mark
    // comes on top of the limit.
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) return text.substr(0, i) + "…";
            ++count;
        }
    }
    return text;
}

// A service that echoes the request must not carry the key into a message.
std::string without_key(std::string text, const std::string& key) {
    std::string k = trim(key);
    if (k.size() >= 4) text = replace_all(std::move(text), k, "***");
    return text;
}

std::string shown_reply(const std::string& reply, const std::string& key) {
    // Only the head is ever shown: a reply of any size costs no more than
    // that, and the key is removed from a head long enough to hold it whole.
    size_t cut = std::min(reply.size(), SHOWN_REPLY_CHARS * 4 + trim(key).size());
    while (cut < reply.size() && cut > 0 && (static_cast<unsigned char>(reply[cut]) & 0xC0) == 0x80) --cut;
    std::string head = reply.substr(0, cut);
    head = without_key(std::move(head), key);
    // Broken UTF-8 is shown escaped rather than handed to a message box.
    std::string text = is_valid_utf8(head) ? head : dump_compact(Json(head));
    return shortened(text, SHOWN_REPLY_CHARS);
}

std::string format_error(const std::string& reply, const std::string& key) {
    return "接口返回格式不正确：" + shown_reply(reply, key);
}

// The first choice's message content as text, or nullopt when the reply has
// no such path.
std::optional<std::string> first_choice_content(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const Json& first = (*choices)[0];
    if (!first.is_object()) return std::nullopt;
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return std::nullopt;
    auto content = message->find("content");
    if (content == message->end()) return std::nullopt;
    // A null content counts as an empty answer, not as a malformed reply: test_config then shows
    // its stand-by text, and generate_one fails with NO_CAPTION.
    if (content->is_null()) return std::string();
    if (content->is_string() || content->is_number() || content->is_boolean()) return json_as_text(*content);
    if (content->is_array()) {
        // Some services answer with content parts; their texts in order.
        std::string text;
        for (const Json& part : *content) {
            if (part.is_string()) text += part.get<std::string>();
            else if (part.is_object()) text += json_text(part, "text");
        }
        return text;
    }
    return std::nullopt;
}

std::optional<Json> parse_json(const std::string& text) { return read_json(text, {AI_MAX_REPLY_BYTES}); }

// A text value is kept whole apart from trimming; a list is trimmed item by item and joined, so
// ["#a ", " ", "#b"] gives "#a #b". Blank items are skipped before the count, so they do not use
// up the AI_MAX_TOPICS places.
std::string joined_topics(const Json& value) {
    if (value.is_string()) return trim(value.get<std::string>());
    if (!value.is_array()) return json_as_text(value).empty() ? std::string() : trim(json_as_text(value));
    std::vector<std::string> items;
    for (const Json& item : value) {
        std::string t = trim(json_as_text(item));
        if (t.empty()) continue;
        items.push_back(t);
        if (items.size() == AI_MAX_TOPICS) break;
    }
    return trim(join(items, " "));
}

bool has_caption_keys(const Json& object) {
    for (const char* key : {"caption", "文案", "topics", "话题"})
        if (object.contains(key)) return true;
    return false;
}

// The two fields fall back differently. The caption is read from "文案" when "caption" is missing or
// blank, but the topics are read from "话题" only when "topics" is missing or null. An empty
// "topics" list therefore stays the answer.
CaptionReply from_object(const Json& object) {
    CaptionReply r;
    auto it = object.find("caption");
    if (it != object.end()) r.caption = trim(json_as_text(*it));
    if (r.caption.empty()) {
        it = object.find("文案");
        if (it != object.end()) r.caption = trim(json_as_text(*it));
    }
    it = object.find("topics");
    if (it == object.end() || it->is_null()) it = object.find("话题");
    if (it != object.end()) r.topic = joined_topics(*it);
    return r;
}

std::vector<std::string> split_at(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + separator.size();
    }
    return pieces;
}

HttpOptions request_options(const AiCopyConfig& config, std::chrono::milliseconds timeout,
                            const AiCallOptions& options) {
    HttpOptions o;
    // A positive time-out in the options replaces the call's own one, for connecting and reading
    // alike.
    o.connect_timeout = options.timeout.count() > 0 ? options.timeout : timeout;
    o.read_timeout = o.connect_timeout;
    o.ca_file = options.ca_file;
    // Redirects would carry the key to wherever the answer points.
    o.follow_redirects = false;
    o.headers.emplace_back("Authorization", "Bearer " + trim(config.api_key));
    return o;
}

bool is_cancelled(const AiCallOptions& options) { return options.cancelled && options.cancelled(); }

}  // namespace

std::string chat_completion(const AiCopyConfig& config, const std::vector<AiChatMessage>& messages,
                            std::chrono::milliseconds timeout, const AiCallOptions& options, HttpClient* client) {
    validate_config(config);
    if (is_cancelled(options)) throw AiCopyCancelled();

    Json body = Json::object();
    body["model"] = trim(config.model);
    body["messages"] = Json::array();
    for (const auto& m : messages) body["messages"].push_back(Json{{"role", m.role}, {"content", m.content}});
    body["temperature"] = 0.7;

    std::optional<HttpClient> own;
    if (!client) client = &own.emplace();
    HttpProgress keep_going = [&options](std::uint64_t, std::uint64_t) { return !is_cancelled(options); };

    HttpResponse response;
    try {
        response = client->post_json(config.api_url, body, request_options(config, timeout, options), keep_going);
    } catch (const HttpCancelled&) {
        throw AiCopyCancelled();
    } catch (const AppError& e) {
        throw AppError(without_key(operator_message(e), config.api_key));
    }
    if (!response.ok()) throw AppError(without_key(http_status_message(response.status, config.api_url), config.api_key));

    std::optional<Json> reply = parse_json(response.body);
    if (!reply) throw AppError(format_error(response.body, config.api_key));
    std::optional<std::string> content = first_choice_content(*reply);
    // The reply passed the reader's bounds, so writing it out is safe.
    if (!content) throw AppError(format_error(dump_compact(*reply), config.api_key));
    return trim(*content);
}

// Any well-formed reply proves the connection, even an empty one, so only an exception from
// chat_completion means that the test failed.
std::string test_config(const AiCopyConfig& config, const AiCallOptions& options) {
    std::string reply = chat_completion(config, {{"user", TEST_PROMPT}}, AI_TEST_TIMEOUT, options);
    return reply.empty() ? TEST_EMPTY_REPLY : reply;
}

std::string ai_file_name(const std::string& path) {
    // The last separator of either kind counts: "D:\clips/dance.mp4" gives "dance.mp4". A path
    // ending in a separator gives an empty name.
    size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string caption_prompt(const std::string& filename, const std::string& tone) {
    return "你是 TikTok 短视频运营文案助手。根据视频文件名推断主题，生成一条可直接发布的中文文案和 3-5 "
           "个话题。语气：" +
           tone + "。文件名：" + ai_file_name(filename) +
           "。只返回 JSON：{\"caption\":\"文案\",\"topics\":[\"#话题1\",\"#话题2\"]}。";
}

// Tries three readings in turn: the whole text as JSON (after picking a piece if there are code
// fences), then the span between the outermost braces, then plain lines. Only a JSON value that is
// not an object throws; a reply without a usable caption returns an empty one, which generate_one
// rejects.
CaptionReply read_caption_reply(const std::string& reply) {
    std::string text = trim(reply);
    if (text.find("```") != std::string::npos) {
        // Pieces at odd indexes follow an opening fence. A reply of 好的```json {"caption":"A"}```
        // splits into three; the middle one mentions "caption" and is chosen, and dropping its
        // "json" tag leaves an object that parses.
        std::vector<std::string> pieces = split_at(text, "```");
        std::optional<std::string> chosen;
        for (const auto& piece : pieces) {
            if (piece.find("caption") != std::string::npos) {
                chosen = piece;
                break;
            }
        }
        // Without a "caption" the fence still marks the answer: the first
        // block with something in it, not the fence line itself.
        for (size_t i = 1; !chosen && i < pieces.size(); i += 2)
            if (!trim(pieces[i]).empty()) chosen = pieces[i];
        std::string piece = trim(chosen ? *chosen : text);
        if (starts_with(piece, "json")) piece = piece.substr(4);
        text = trim(piece);
    }

    if (std::optional<Json> value = parse_json(text)) {
        // Valid JSON settles the matter here. A bare list, number or quoted string must not fall
        // through to the line reading below, which would take it for a caption.
        if (!value->is_object()) throw AppError(NOT_AN_OBJECT);
        // An object without a caption is no caption: its first line would
        // be a piece of JSON, not something to publish.
        return from_object(*value);
    }

    // Models like to wrap the object in a sentence or two.
    size_t open = text.find('{');
    size_t close = text.rfind('}');
    // Runs from the first '{' to the last '}', so nested braces stay inside: 结果：{"caption":"A"}
    // 请查收 yields the object. One of the known keys is required, since a plain caption may hold
    // braces too; without it the text is read as lines.
    if (open != std::string::npos && close != std::string::npos && close > open) {
        std::optional<Json> inner = parse_json(text.substr(open, close - open + 1));
        if (inner && inner->is_object() && has_caption_keys(*inner)) return from_object(*inner);
    }

    std::vector<std::string> lines;
    for (const auto& line : split(text, '\n')) {
        std::string t = trim(line);
        if (!t.empty()) lines.push_back(t);
    }
    CaptionReply r;
    // The lines "Sunset", "#sea", "bye", "#sun" give the caption "Sunset" and the topic "#sea
    // #sun"; later lines without '#' are dropped. With no lines the trimmed text is empty too, and
    // so is the caption.
    r.caption = lines.empty() ? text : lines.front();
    std::vector<std::string> tags;
    for (size_t i = 1; i < lines.size() && tags.size() < AI_MAX_TOPICS; ++i)
        if (starts_with(lines[i], "#")) tags.push_back(lines[i]);
    r.topic = join(tags, " ");
    return r;
}

AiCaption generate_one(const AiCopyConfig& config, const std::string& filename, const std::string& tone,
                       const AiCallOptions& options, HttpClient* client) {
    // Only the bare name goes into the prompt and the record, so the operator's folders are not
    // sent to the provider.
    std::string name = ai_file_name(filename);
    std::string text = chat_completion(config, {{"user", caption_prompt(name, tone)}}, AI_REQUEST_TIMEOUT, options,
                                       client);
    CaptionReply reply = read_caption_reply(text);
    if (reply.caption.empty()) throw AppError(NO_CAPTION);
    // Both limits count characters, not bytes, so Chinese text gets the same room as Latin text.
    if (size_t n = char_count(reply.caption); n > AI_CAPTION_MAX_CHARS)
        throw AppError(fmt::format("模型返回的文案过长（{} 个字符，最多 {} 个）。", n, AI_CAPTION_MAX_CHARS));
    if (size_t n = char_count(reply.topic); n > AI_CAPTION_MAX_CHARS)
        throw AppError(fmt::format("模型返回的话题过长（{} 个字符，最多 {} 个）。", n, AI_CAPTION_MAX_CHARS));
    return {name, reply.caption, reply.topic, config.provider, config.model};
}

int ai_batch_pool_size(int enabled_providers) {
    // One provider gives 2 threads and three give 6; from four on the cap of 8 holds. Zero gives
    // no threads.
    return std::clamp(2 * enabled_providers, 0, AI_MAX_REQUEST_THREADS);
}

AiBatchResult generate_batch(const std::vector<AiCopyConfig>& configs, const std::vector<std::string>& filenames,
                             const std::string& tone, const AiBatchProgress& progress,
                             const AiCallOptions& options) {
    std::vector<AiCopyConfig> enabled;
    for (const auto& c : normalize_configs(configs)) {
        if (!c.enabled) continue;
        validate_config(c);
        enabled.push_back(c);
    }
    if (enabled.empty()) throw AppError(NONE_ENABLED);

    std::vector<std::string> names;
    for (const auto& f : filenames) names.push_back(ai_file_name(f));
    const size_t total = names.size();
    AiBatchResult result;
    if (total == 0) return result;

    struct Done {
        size_t index;
        std::optional<AiCaption> caption;
        std::string error;
        bool cancelled = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Done> finished;
    size_t next = 0;  // files are handed out in file order
    std::atomic<bool> stop{false};
    AiCallOptions call = options;
    call.cancelled = [&stop, &options] { return stop.load() || is_cancelled(options); };

    const size_t pool = std::min<size_t>(ai_batch_pool_size(static_cast<int>(enabled.size())), total);
    size_t running = pool;
    size_t done_count = 0;
    std::vector<std::optional<AiCaption>> by_file(total);
    {
        std::vector<std::jthread> threads;
        // Destroyed before the threads are joined: a failing progress
        // callback still ends every request under way.
        struct StopOnExit {
            std::atomic<bool>& stop;
            ~StopOnExit() { stop = true; }
        } stop_on_exit{stop};
        for (size_t t = 0; t < pool; ++t) {
            threads.emplace_back([&] {
                HttpClient client;
                while (true) {
                    size_t i;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        if (next >= total || call.cancelled()) break;
                        i = next++;
                    }
                    const AiCopyConfig& config = enabled[i % enabled.size()];
                    Done done{i, std::nullopt, {}};
                    try {
                        done.caption = generate_one(config, names[i], tone, call, &client);
                    } catch (const AiCopyCancelled&) {
                        done.cancelled = true;
                    } catch (const std::exception& e) {
                        done.error = fmt::format("{} · {}：{}", config.provider, names[i], operator_message(e));
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    finished.push_back(std::move(done));
                    changed.notify_all();
                }
                std::lock_guard<std::mutex> lock(mutex);
                --running;
                changed.notify_all();
            });
        }

        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return !finished.empty() || running == 0; });
            if (finished.empty()) break;
            Done d = std::move(finished.front());
            finished.pop_front();
            if (d.cancelled) continue;
            const std::string& provider = enabled[d.index % enabled.size()].provider;
            if (d.caption) by_file[d.index] = std::move(d.caption);
            else result.errors.push_back(std::move(d.error));
            ++done_count;
            if (progress) {
                // Reported without the lock, so that the pool keeps going.
                lock.unlock();
                progress(static_cast<int>(done_count), static_cast<int>(total), provider);
                lock.lock();
            }
        }
    }
    if (done_count < total && is_cancelled(options)) throw AiCopyCancelled();
    for (auto& c : by_file)
        if (c) result.captions.push_back(std::move(*c));
    return result;
}

}  // namespace orvane
