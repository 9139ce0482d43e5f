/*
 * Drives the AI copy client, its batch run and its two job classes over HTTPS against a local chat
 * service, and checks both what is sent and what comes back. The fixture points each provider
 * record at its own path of the service, so a recorded request tells which provider it was meant
 * for. Tests set a responder or a delay first, make the call, then read the recorded requests.
 * Single calls come first, then batches dealt over several providers, then jobs that are cancelled
 * from another thread.
 */
#include "ai_copy/ai_copy_client.h"
#include "ai_copy/ai_copy_jobs.h"

#include "common/text.h"
#include "support/chat_service_fake.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;
namespace ot = orvane::testing;
using Reply = ot::ChatServiceFake::Reply;
using Request = ot::ChatServiceFake::Request;

namespace {

const std::string KEY = "sk-local-0123456789abcdef";

using ot::error_of;

class AiClient : public ::testing::Test {
protected:
    ot::ChatServiceFake fake;

    // Every provider pointed at its own path of the local service.
    AiCopyConfig config(int provider, bool enabled = true) {
        AiCopyConfig c = default_configs()[provider];
        c.enabled = enabled;
        c.api_url = fake.url("/p" + std::to_string(provider) + ai_providers()[provider].path);
        c.api_key = KEY + std::to_string(provider);
        return c;
    }
    // Returns one record per provider in table order, switched off where the index is not listed.
    // Because disabled records stay in the list, cs[2] is provider 2 even when only provider 0 is
    // enabled.
    std::vector<AiCopyConfig> configs(std::vector<int> enabled) {
        std::vector<AiCopyConfig> out;
        for (int i = 0; i < AI_PROVIDER_COUNT; ++i)
            out.push_back(config(i, std::find(enabled.begin(), enabled.end(), i) != enabled.end()));
        return out;
    }
    AiCallOptions options(std::chrono::milliseconds timeout = 0ms) {
        AiCallOptions o;
        o.ca_file = fake.ca_file();
        o.timeout = timeout;
        return o;
    }
    static int provider_of(const Request& r) { return r.path[2] - '0'; }
    void reply_with(int status, std::string body) {
        // Status and body are captured by copy because the responder runs later, when this
        // function's arguments are gone.
        fake.set_responder([status, body](const Request&) { return Reply{status, body}; });
    }
};

}  // namespace

TEST_F(AiClient, ChatCallSendsTheOpenAiRequestAndReturnsTheTrimmedContent) {
    reply_with(200, ot::ChatServiceFake::answer_body("  你好 \n"));
    std::string text = chat_completion(config(1), {{"user", "问"}, {"assistant", "答"}}, AI_REQUEST_TIMEOUT, options());
    EXPECT_EQ(text, "你好");

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Request& r = requests[0];
    EXPECT_EQ(r.path, "/p1/compatible-mode/v1/chat/completions");
    EXPECT_EQ(r.authorization, "Bearer " + KEY + "1");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body["model"], "qwen-plus");
    EXPECT_EQ(r.body["temperature"], 0.7);
    EXPECT_EQ(r.body["messages"], Json::parse(R"([{"role":"user","content":"问"},{"role":"assistant","content":"答"}])"));
}

TEST_F(AiClient, ConnectionTestPromptEmptyReplyAndDisabledRecords) {
    reply_with(200, ot::ChatServiceFake::answer_body("连接成功了"));
    EXPECT_EQ(test_config(config(0, false), options()), "连接成功了");  // a disabled record is still tested
    EXPECT_EQ(fake.requests().at(0).prompt(), "只回复：连接成功");
    EXPECT_EQ(fake.requests().at(0).body["messages"][0]["role"], "user");

    // Whitespace-only content and a null content both count as a working connection and give the
    // fixed text. A message that lacks the content field altogether is a malformed reply instead,
    // as the failure table below shows.
    reply_with(200, ot::ChatServiceFake::answer_body("   "));
    EXPECT_EQ(test_config(config(0), options()), "连接成功");
    reply_with(200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})");
    EXPECT_EQ(test_config(config(0), options()), "连接成功");
}

TEST_F(AiClient, FailuresGiveOneClearMessageAndNeverTheKey) {
    const std::string url = config(2).api_url;
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;  // the whole message, or its beginning when it ends with "…"
    };
    std::string long_body(50000, 'x');
    const std::string deep_body = "{\"choices\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // JSON replies are quoted in compact form, so the blank after the colon in {"error": "quota"}
    // is gone from the message. The quotation stops after 500 characters and gets an ellipsis. In
    // the last case the text up to the opening quote of the content takes 35 of those, which
    // leaves 465 times c. The echoed key is KEY followed by 2, the full key of config(2), and all
    // of it becomes ***.
    const std::vector<Case> cases = {
        {"unauthorised", 401, R"({"error":{"message":"bad key"}})", "服务器返回 HTTP 401：" + url},
        {"server failure", 503, "busy", "服务器返回 HTTP 503：" + url},
        {"not JSON", 200, "<html>oops</html>", "接口返回格式不正确：<html>oops</html>"},
        {"JSON without choices", 200, R"({"error": "quota"})", R"(接口返回格式不正确：{"error":"quota"})"},
        {"empty choices", 200, R"({"choices": []})", R"(接口返回格式不正确：{"choices":[]})"},
        {"message without content", 200, R"({"choices":[{"message":{}}]})",
         R"(接口返回格式不正确：{"choices":[{"message":{}}]})"},
        {"reply echoing the key", 200, R"({"detail":"key )" + KEY + R"(2 refused"})",
         R"(接口返回格式不正确：{"detail":"key *** refused"})"},
        {"huge malformed reply is cut", 200, long_body, "接口返回格式不正确：" + long_body.substr(0, 500) + "…"},
        // Written out whole for the message, this one overflowed the stack.
        {"reply nested 100,000 deep", 200, deep_body, "接口返回格式不正确：" + deep_body.substr(0, 500) + "…"},
        {"reply beyond its size", 200, R"({"choices":[{"message":{"content":")" + std::string(AI_MAX_REPLY_BYTES, 'c') + R"("}}]})",
         R"(接口返回格式不正确：{"choices":[{"message":{"content":")" + std::string(500 - 35, 'c') + "…"},
    };
    for (const auto& c : cases) {
        reply_with(c.status, c.body);
        // error_of gives the thrown message, or "(no error)" when nothing was thrown, so a call
        // that wrongly succeeds fails the comparison as well.
        std::string message = error_of([&] { test_config(config(2), options()); });
        EXPECT_EQ(message, c.expected) << c.name;
        // Searching for KEY without the provider's digit also catches a key that was masked only
        // at its end.
        EXPECT_EQ(message.find(KEY), std::string::npos) << c.name;
    }
}

TEST_F(AiClient, SlowAnswersTimeOutWithTheClientsMessage) {
    fake.set_delay(10s);
    auto start = std::chrono::steady_clock::now();
    std::string message = error_of([&] { test_config(config(0), options(1s)); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(starts_with(message, "网络请求超时：" + config(0).api_url)) << message;
    // The limit lies well above the 1 s timeout, to allow for a slow machine, yet below the 10 s
    // delay, so keeping it means the call gave up before the answer came.
    EXPECT_LT(took, 8s);
}

TEST_F(AiClient, InvalidRecordsFailBeforeAnyRequestAndTheLocalCaIsNeeded) {
    AiCopyConfig plain = config(0);
    plain.api_url = "http://127.0.0.1:1/chat/completions";
    EXPECT_EQ(error_of([&] { test_config(plain, options()); }), "API 地址必须使用 HTTPS。");
    AiCopyConfig no_key = config(0);
    no_key.api_key = " ";
    EXPECT_EQ(error_of([&] { test_config(no_key, options()); }), "请填写 API Key。");
    EXPECT_TRUE(fake.requests().empty());

    // Certificate verification stays on: without the test's CA it is refused.
    std::string message = error_of([&] { test_config(config(0), AiCallOptions{}); });
    EXPECT_TRUE(starts_with(message, "网络请求失败：")) << message;
}

TEST_F(AiClient, OneCaptionPerFile) {
    // No responder is set here, so the service's own answer is used, which repeats the file name.
    // The result and the prompt carry only the last part of the path: /videos/海边.mp4 becomes
    // 海边.mp4.
    AiCaption c = generate_one(config(0), "/videos/海边.mp4", "活泼种草", options());
    EXPECT_EQ(c, (AiCaption{"海边.mp4", "关于海边.mp4的文案", "#日常 #分享", "DeepSeek", "deepseek-chat"}));
    EXPECT_NE(fake.requests().at(0).prompt().find("语气：活泼种草。文件名：海边.mp4。"), std::string::npos);

    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    // Each 长 takes three bytes in UTF-8, so this is 150,000 bytes. The expected message says
    // 50000, which shows that the limit of 4000 counts characters and not bytes.
    std::string huge;
    for (int i = 0; i < 50000; ++i) huge += "长";
    const std::vector<Case> cases = {
        {"caption missing", R"({"topics":["#a"]})", "模型没有返回有效文案。"},
        {"empty content", "", "模型没有返回有效文案。"},
        {"JSON list", R"(["a","b"])", "模型返回的 JSON 不是对象，无法读取文案。"},
        {"caption of 50,000 characters", dump_compact(Json{{"caption", huge}}),
         "模型返回的文案过长（50000 个字符，最多 4000 个）。"},
        {"extra text around the object", "好的：{\"caption\":\"海风\",\"topics\":[\"#海\"]} 以上", "(no error)"},
    };
    for (const auto& c : cases) {
        reply_with(200, ot::ChatServiceFake::answer_body(c.content));
        EXPECT_EQ(error_of([&] { generate_one(config(0), "a.mp4", "自然亲切", options()); }), c.expected) << c.name;
    }
    reply_with(200, ot::ChatServiceFake::answer_body("好的：{\"caption\":\"海风\",\"topics\":[\"#海\"]} 以上"));
    EXPECT_EQ(generate_one(config(0), "a.mp4", "自然亲切", options()).caption, "海风");
}

TEST_F(AiClient, PoolSizeIsTwicePerProviderAndAtMostEight) {
    EXPECT_EQ(ai_batch_pool_size(1), 2);
    EXPECT_EQ(ai_batch_pool_size(2), 4);
    EXPECT_EQ(ai_batch_pool_size(3), 6);
    EXPECT_EQ(ai_batch_pool_size(4), 8);
    EXPECT_EQ(ai_batch_pool_size(9), 8);
}

TEST_F(AiClient, BatchDealsFilesOverTheEnabledProvidersInOrder) {
    std::vector<std::string> files;
    for (int i = 0; i < 7; ++i) files.push_back("/in/" + std::to_string(i) + ".mp4");
    std::vector<std::tuple<int, int, std::string>> reports;
    const auto caller = std::this_thread::get_id();
    bool off_thread = false;
    // The callback writes reports and off_thread without a lock. That relies on progress arriving
    // on the calling thread, which is the rule checked through off_thread below.
    AiBatchResult r = generate_batch(
        configs({0, 1, 2}), files, "专业可信",
        [&](int done, int total, const std::string& provider) {
            reports.emplace_back(done, total, provider);
            off_thread |= std::this_thread::get_id() != caller;
        },
        options());

    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.captions.size(), 7u);
    const char* names[] = {"DeepSeek", "通义千问", "豆包"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(r.captions[i].filename, std::to_string(i) + ".mp4");  // file order, folders dropped
        EXPECT_EQ(r.captions[i].provider, names[i % 3]);
        EXPECT_EQ(r.captions[i].model, default_configs()[i % 3].model);
    }
    std::map<int, int> per_provider;
    // Requests run in parallel and may arrive in any order, so each is matched by its file name
    // and not by position. stoi stops at the dot: "4.mp4" gives 4, and 4 % 3 is provider 1.
    for (const auto& q : fake.requests()) {
        ++per_provider[provider_of(q)];
        EXPECT_EQ(provider_of(q), std::stoi(q.filename()) % 3) << q.filename();
    }
    EXPECT_EQ(per_provider, (std::map<int, int>{{0, 3}, {1, 2}, {2, 2}}));

    ASSERT_EQ(reports.size(), 7u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(std::get<0>(reports[i]), i + 1);
        EXPECT_EQ(std::get<1>(reports[i]), 7);
    }
    EXPECT_FALSE(off_thread) << "progress is reported on the thread that runs the batch";

    // DeepSeek and 豆包 only: even files to DeepSeek, odd ones to 豆包.
    AiBatchResult two = generate_batch(configs({0, 2}), {"a", "b", "c"}, "故事感", {}, options());
    ASSERT_EQ(two.captions.size(), 3u);
    EXPECT_EQ(two.captions[0].provider, "DeepSeek");
    EXPECT_EQ(two.captions[1].provider, "豆包");
    EXPECT_EQ(two.captions[2].provider, "DeepSeek");
}

TEST_F(AiClient, BatchBoundsTheRequestsUnderWay) {
    struct Case {
        std::vector<int> enabled;
        int files;
        int bound;
    };
    for (const auto& c : std::vector<Case>{{{1}, 8, 2}, {{0, 1, 2}, 24, 6}}) {
        ot::ChatServiceFake service;  // a fresh peak per case
        // Holding the answers for 250 ms makes the requests overlap; answered at once, they could
        // finish before a second one starts and the peak would say nothing.
        service.set_delay(250ms);
        auto cs = configs(c.enabled);
        // The records from configs() point at the fixture's service, so they are redirected to
        // this one. The certificate file must come from the same service, which is why options()
        // is not used below.
        for (auto& rec : cs) rec.api_url = service.url("/p0/x");
        std::vector<std::string> files;
        for (int i = 0; i < c.files; ++i) files.push_back(std::to_string(i) + ".mp4");
        AiCallOptions o;
        o.ca_file = service.ca_file();
        AiBatchResult r = generate_batch(cs, files, "简洁直接", {}, o);
        EXPECT_EQ(r.captions.size(), static_cast<size_t>(c.files));
        EXPECT_LE(service.peak_in_flight(), c.bound) << c.enabled.size() << " providers";
        EXPECT_GE(service.peak_in_flight(), 2) << "the files are requested in parallel";
    }
}

TEST_F(AiClient, OneFailingFileNeverStopsTheOthers) {
    // With these two providers enabled, a and c go to DeepSeek, b and d to 豆包. So either provider
    // has one file that fails, b by HTTP status and c by an answer without a caption, and one that
    // succeeds.
    fake.set_responder([](const Request& r) {
        if (r.filename() == "b.mp4") return Reply{500, "down"};
        if (r.filename() == "c.mp4") return Reply{200, ot::ChatServiceFake::answer_body("{\"topics\":[]}")};
        return Reply{200, ot::ChatServiceFake::answer_body(ot::ChatServiceFake::caption_json_for(r.filename()))};
    });
    int reports = 0;
    AiBatchResult r = generate_batch(configs({0, 2}), {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}, "自然亲切",
                                     [&](int, int, const std::string&) { ++reports; }, options());
    ASSERT_EQ(r.captions.size(), 2u);
    EXPECT_EQ(r.captions[0].filename, "a.mp4");
    EXPECT_EQ(r.captions[1].filename, "d.mp4");
    std::vector<std::string> errors = r.errors;
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"DeepSeek · c.mp4：模型没有返回有效文案。",
                                                "豆包 · b.mp4：服务器返回 HTTP 500：" + config(2).api_url}));
    EXPECT_EQ(reports, 4);
}

TEST_F(AiClient, WholeBatchFailuresComeBeforeAnyRequest) {
    EXPECT_EQ(error_of([&] { generate_batch(configs({}), {"a.mp4"}, "自然亲切", {}, options()); }),
              "请先在系统设置中启用并配置至少一个 AI 模型。");
    auto cs = configs({0, 1});
    // The single file would go to provider 0, whose record is fine, yet the batch is refused: the
    // second enabled record is validated as well before a request goes out.
    cs[1].api_key = "";
    EXPECT_EQ(error_of([&] { generate_batch(cs, {"a.mp4"}, "自然亲切", {}, options()); }), "请填写 API Key。");
    cs = configs({0});
    cs[2].api_url = "http://x";  // disabled: not checked
    EXPECT_EQ(generate_batch(cs, {}, "自然亲切", {}, options()).captions.size(), 0u);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AiClient, CopyJobCancelsRequestsUnderWayAndStartsNoMore) {
    fake.set_delay(30s);
    // One provider allows two requests at a time, so of the six files two are under way and four
    // still wait when the cancel comes.
    AiCopyJob job(configs({1}), {"1.mp4", "2.mp4", "3.mp4", "4.mp4", "5.mp4", "6.mp4"}, "自然亲切", options());
    std::atomic<int> outcome{0};  // 1 succeeded, 2 failed, 3 cancelled
    std::atomic<int> reports{0};
    // run() blocks until the batch ends, so it needs a thread of its own for cancel() to be called
    // from here.
    std::thread runner([&] {
        job.run({[&](int, int, const std::string&) { ++reports; }, [&](const AiBatchResult&) { outcome = 1; },
                 [&](const std::string&) { outcome = 2; }, [&] { outcome = 3; }});
    });
    // Waits up to 5 s (500 times 10 ms) for both requests to arrive, so that the cancel meets open
    // requests and not a job that has hardly begun.
    for (int i = 0; i < 500 && fake.in_flight() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake.in_flight(), 2);
    auto start = std::chrono::steady_clock::now();
    job.cancel();
    runner.join();
    // The answers would take 30 s, so ending within 5 s means the open requests were broken off
    // and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(outcome, 3);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(fake.requests().size(), 2u) << "no file is started after the cancellation";
}

TEST_F(AiClient, CopyJobReportsSuccessOrTheWholeBatchFailure) {
    AiCopyJob ok(configs({0}), {"x/a.mp4"}, "自然亲切", options());
    AiBatchResult got;
    std::string failed;
    // run() returns only after the outcome callback, so the result can be read at once. The
    // callbacks for progress and cancellation may be left empty.
    ok.run({{}, [&](const AiBatchResult& r) { got = r; }, [&](const std::string& m) { failed = m; }, {}});
    ASSERT_EQ(got.captions.size(), 1u);
    EXPECT_EQ(got.captions[0].filename, "a.mp4");
    EXPECT_EQ(failed, "");

    AiCopyJob none(configs({}), {"a.mp4"}, "自然亲切", options());
    bool succeeded = false;
    none.run({{}, [&](const AiBatchResult&) { succeeded = true; }, [&](const std::string& m) { failed = m; }, {}});
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(failed, "请先在系统设置中启用并配置至少一个 AI 模型。");
}

TEST_F(AiClient, ConfigTestJobReportsReplyOrErrorAndCanBeCancelled) {
    reply_with(200, ot::ChatServiceFake::answer_body("连接成功"));
    std::string succeeded, failed;
    AiConfigTestJob job(config(2, false), options());
    EXPECT_EQ(job.provider(), "豆包");
    job.run({[&](const std::string& r) { succeeded = r; }, [&](const std::string& m) { failed = m; }});
    EXPECT_EQ(succeeded, "连接成功");
    EXPECT_EQ(failed, "");

    reply_with(401, "{}");
    AiConfigTestJob refused(config(2), options());
    refused.run({[&](const std::string& r) { succeeded = "again"; }, [&](const std::string& m) { failed = m; }});
    EXPECT_EQ(failed, "服务器返回 HTTP 401：" + config(2).api_url);

    fake.set_responder([](const Request&) { return Reply{200, "{}", 30s}; });
    AiConfigTestJob slow(config(0), options());
    std::thread runner([&] {
        slow.run({[&](const std::string&) { succeeded = "slow"; }, [&](const std::string& m) { failed = m; }});
    });
    for (int i = 0; i < 500 && fake.in_flight() < 1; ++i) std::this_thread::sleep_for(10ms);
    auto start = std::chrono::steady_clock::now();
    slow.cancel();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // This job is given no callback for cancellation, so a cancel arrives through the failure
    // callback with a text of its own.
    EXPECT_EQ(failed, "连接测试已取消。");
}
