/*
 * Exercises the cloud video client against an HTTPS server that runs inside the test process and
 * answers both the paged JSON listings and the video downloads. A test fills the server's maps and
 * knobs under its mutex, lets go of the lock, calls the client, then compares the result, the
 * error text, the requests recorded and the files left on disk. Handlers run on the server's own
 * threads and take the same mutex, so a client call made while holding it would wait on itself.
 * The tests go from addresses and transport errors through answer parsing, paging and cache paths
 * to downloads that are stopped, retried or refused.
 */
#include "cloud/cloud_video_client.h"
#include "tasks/task_sheet_format.h"

#include "common/app_info.h"
#include "net/http_client.h"
#include "support/local_ca.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
// Windows' headers, through httplib.h, define NO_ERROR as a number.
#undef NO_ERROR

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>


namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvane {
namespace {

namespace ot = orvane::testing;
using ot::error_of;

// ---- the cloud editing service on 127.0.0.1 ---------------------------------

// One served video: its bytes and how it misbehaves.
struct FakeVideo {
    // Needed beside the explicit constructor, which would otherwise suppress it: the map's
    // operator[] and the local copy in serve() both default-construct a video.
    FakeVideo() = default;
    explicit FakeVideo(std::string b, std::string signature = {})
        : bytes(std::move(b)), valid_signature(std::move(signature)) {}
    // Left empty, the video is answered with status 200 and an empty body.
    std::string bytes;
    // Only this ?sig= value is accepted; empty: any. Models expiring links.
    std::string valid_signature;
    // Checked after the signature: a wrong ?sig= gives 403 whatever is set here. A value other
    // than 200 replaces the video with a short text body.
    int status = 200;
    // Bytes sent before the server goes silent (until released); -1: never.
    long long stall_after = -1;
    // Bytes after which the connection is dropped although more were announced.
    long long cut_after = -1;
    // Slept before each piece of at most 64 KiB. 4 MiB at 5 ms therefore takes at least 64 pieces,
    // or 320 ms, long enough to be interrupted midway.
    std::chrono::milliseconds delay_per_piece{0};
};

// Requests are logged before they are answered, so the counters also cover refused and forced
// answers. Apart from released_, the public state is shared between the test thread and the
// handlers and belongs under the mutex.
class FakeCloudService {
public:
    // The temporary strings behind both c_str() calls live until the server_ initializer is
    // complete, so the pointers are valid while the certificate and key are loaded.
    FakeCloudService() : server_(orvane::path_text(ot::local_certificates().cert).c_str(), orvane::path_text(ot::local_certificates().key).c_str()) {
        server_.Get("/prod-api/apis/queryVideoEditList",
                    [this](const httplib::Request& req, httplib::Response& res) { answer_tasks(req, res); });
        server_.Get("/prod-api/apis/queryVideoDetails",
                    [this](const httplib::Request& req, httplib::Response& res) { answer_videos(req, res); });
        // The pattern is matched against the path without the query, so capture 1 is the bare
        // video name and ?sig= is read separately as a parameter.
        server_.Get(R"(/v/(.+))", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        // Binding before the thread starts fixes port_ early: base() and video_url() can be used
        // as soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks for the server's whole life, hence the thread. The
        // constructor then polls until the server runs, so a test's first request cannot come too
        // early and stop() has a running server to end.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(5ms);
    }
    ~FakeCloudService() {
        // The order matters: the flag frees handlers sleeping in a stall, stop() makes
        // listen_after_bind() return, and only then can join() finish. Without the flag a stalled
        // handler could hold up the teardown for about 5 seconds.
        released_ = true;
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/prod-api/apis"; }
    // The query is given without its question mark. An empty name yields the bare /v/ prefix,
    // which numbered_urls() extends.
    std::string video_url(const std::string& name, const std::string& query = {}) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/v/" + name + (query.empty() ? "" : "?" + query);
    }

    CloudClientOptions options() const {
        CloudClientOptions o;
        o.base_url = base();
        // The server's certificate is accepted through this CA file only;
        // CertificateVerificationStaysOn clears it to see the connection refused.
        o.ca_file = ot::local_certificates().ca;
        o.timeout_seconds = 10;
        return o;
    }

    // State, set by the tests.
    std::mutex mutex;
    // Rows are kept as raw JSON so that a test can plant malformed ones, such as a string where an
    // object belongs.
    std::map<std::string, std::vector<Json>> task_rows;      // by user id
    std::map<std::string, std::vector<Json>> video_rows;     // by task id
    std::map<std::string, FakeVideo> videos;                 // by name under /v/
    // Sent together with forced_status, which has no effect while this is unset.
    std::optional<std::string> forced_body;                   // replaces every API answer
    int forced_status = 200;
    // Unset, the true row count is reported. PagingRules sets 0 to act as a service that gives no
    // usable total.
    std::optional<long long> forced_total;                    // "total" of every page
    // Makes later pages return the rows of page 1, while api_queries still shows the page that was
    // asked for.
    bool repeat_first_page = false;
    // Atomic because stalled handlers poll it without holding the mutex.
    std::atomic<bool> released_{false};

    // What was asked.
    std::vector<std::string> api_queries;  // "endpoint?pageNum=..&pageSize=.."
    std::string last_accept, last_user_agent;
    // Counts requests rather than successes: unknown names and refused signatures are included.
    int video_hits = 0;

    // Takes the mutex itself, as downloads() does. The mutex is not recursive, so neither may be
    // called by a thread that already holds it.
    int api_calls() {
        std::lock_guard lock(mutex);
        return static_cast<int>(api_queries.size());
    }
    int downloads() {
        std::lock_guard lock(mutex);
        return video_hits;
    }

private:
    // The caller must hold the mutex: the rows are passed by reference into one of the maps and
    // the log is appended here.
    void answer_page(const std::string& endpoint, const std::vector<Json>& all, const httplib::Request& req,
                     httplib::Response& res) {
        int page = std::stoi(req.get_param_value("pageNum"));
        int size = std::stoi(req.get_param_value("pageSize"));
        last_accept = req.get_header_value("Accept");
        last_user_agent = req.get_header_value("User-Agent");
        // Logged before the forced body and before the page is rewritten, so the log shows what
        // the client sent, whatever it gets back.
        api_queries.push_back(endpoint + "?pageNum=" + std::to_string(page) + "&pageSize=" + std::to_string(size));
        if (forced_body) {
            res.status = forced_status;
            res.set_content(*forced_body, "application/json");
            return;
        }
        if (repeat_first_page) page = 1;
        Json rows = Json::array();
        // Pages count from 1: page 3 of size 100 over 250 rows starts at index 200 and yields 50.
        // A start past the end yields an empty rows array, not an error.
        for (size_t i = static_cast<size_t>((page - 1) * size); i < all.size() && rows.size() < size_t(size); ++i) {
            rows.push_back(all[i]);
        }
        Json answer = {{"code", 200}, {"msg", "操作成功"}, {"rows", rows}};
        answer["total"] = forced_total ? *forced_total : static_cast<long long>(all.size());
        res.set_content(answer.dump(), "application/json");
    }

    void answer_tasks(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        // A task request without templete=0 gets 400 and is not logged, so a client that drops the
        // parameter fails the task tests.
        if (req.get_param_value("templete") != "0") {
            res.status = 400;
            return;
        }
        // The id becomes part of the logged endpoint, which lets tests check how it was trimmed
        // and encoded. An unknown user gets an empty entry through operator[] and thus a
        // successful answer without rows.
        answer_page("queryVideoEditList:" + req.get_param_value("userId"), task_rows[req.get_param_value("userId")],
                    req, res);
    }

    void answer_videos(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        answer_page("queryVideoDetails:" + req.get_param_value("id"), video_rows[req.get_param_value("id")], req, res);
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        // Copied under the lock and sent without it. A slow or stalled transfer would otherwise
        // block the listing handlers and the test's own calls to downloads().
        FakeVideo video;
        {
            std::lock_guard lock(mutex);
            ++video_hits;
            auto it = videos.find(req.matches[1]);
            if (it == videos.end()) {
                res.status = 404;
                return;
            }
            video = it->second;
        }
        if (!video.valid_signature.empty() && req.get_param_value("sig") != video.valid_signature) {
            res.status = 403;
            res.set_content("expired", "text/plain");
            return;
        }
        if (video.status != 200) {
            res.status = video.status;
            res.set_content("failed", "text/plain");
            return;
        }
        if (video.bytes.empty()) {
            res.set_content("", "video/mp4");
            return;
        }
        // The content provider runs after serve() has returned, so it must own the bytes. Sharing
        // them avoids a copy whenever the lambda is copied, and moving them out first leaves the
        // captured video with just its settings.
        auto bytes = std::make_shared<std::string>(std::move(video.bytes));
        res.set_content_provider(
            bytes->size(), "video/mp4",
            [this, bytes, video](size_t offset, size_t length, httplib::DataSink& sink) {
                // Returning false drops the connection although the full size was already
                // announced, so the client receives fewer bytes than promised.
                if (video.cut_after >= 0 && static_cast<long long>(offset) >= video.cut_after) return false;
                if (video.stall_after >= 0 && static_cast<long long>(offset) >= video.stall_after) {
                    // Silent for at most 200 × 25 ms = 5 s per piece, then sending goes on. That
                    // must stay longer than the 3 s that StopReachesAStalledTransferPromptly
                    // allows, or the stall could end by itself in time.
                    for (int i = 0; i < 200 && !released_; ++i) std::this_thread::sleep_for(25ms);
                    if (released_) return false;
                }
                if (video.delay_per_piece.count() > 0) std::this_thread::sleep_for(video.delay_per_piece);
                size_t n = std::min<size_t>(length, 64 * 1024);
                // Shortens the last piece so that the offset lands exactly on the limit. With a
                // stall after 204800 bytes, three pieces of 65536 reach 196608 and the fourth is
                // cut to 8192; the next call then sees offset 204800 and goes silent. The cut
                // below works the same way.
                if (video.stall_after > static_cast<long long>(offset)) {
                    n = std::min<size_t>(n, static_cast<size_t>(video.stall_after - static_cast<long long>(offset)));
                }
                if (video.cut_after > static_cast<long long>(offset)) {
                    n = std::min<size_t>(n, static_cast<size_t>(video.cut_after - static_cast<long long>(offset)));
                }
                return sink.write(bytes->data() + offset, n);
            });
    }

    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

// Content depends on position, so a lost, repeated or shifted piece shows up in a comparison.
// Within a 4096-byte block the values repeat every 251 bytes, and the i / 4096 term shifts the
// pattern from block to block. Seed 'a' (97) starts 97, 104, 111.
std::string pattern_bytes(size_t size, char seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 251);
    return s;
}

Json task_row(const std::string& id, const std::string& name, long long complete = 0) {
    return Json{{"id", id}, {"taskName", name}, {"publishNum", 1}, {"completeNum", complete}, {"taskType", "混剪"}};
}

// Each test gets its own server, app folder and client. The member order counts: the client is
// built from service.options(), so the service has to be listening already, and it is destroyed
// after the client.
class Cloud : public ::testing::Test {
protected:
    FakeCloudService service;
    ot::TempDir app;
    CloudVideoClient client{service.options()};

    // Replaces the task's whole listing, which lets a test change it between two client calls. It
    // locks the mutex, so call it without holding the lock.
    void set_videos(const std::string& task, std::vector<std::string> urls) {
        std::lock_guard lock(service.mutex);
        service.video_rows[task].clear();
        for (auto& u : urls) service.video_rows[task].push_back(u);
    }

    std::vector<fs::path> files_under_cache() {
        std::vector<fs::path> out;
        std::error_code ec;
        // The cache folder may not exist when nothing was downloaded; that counts as no files.
        if (!fs::exists(cloud_cache_dir(app.path()))) return out;
        for (auto& e : fs::recursive_directory_iterator(cloud_cache_dir(app.path()), ec)) {
            if (e.is_regular_file()) out.push_back(e.path());
        }
        return out;
    }

    // Every file below the app folder (to prove nothing lands outside the cache).
    std::vector<fs::path> files_under_app() {
        std::vector<fs::path> out;
        for (auto& e : fs::recursive_directory_iterator(app.path())) {
            if (e.is_regular_file()) out.push_back(e.path());
        }
        return out;
    }
};

// ---- construction and settings ---------------------------------------------

TEST(CloudAddress, BaseUrlRules) {
    // An accepted address is kept as written apart from trailing slashes, so an upper-case scheme
    // stays upper case. A host is required even when a port is given.
    struct Case {
        const char* name;
        const char* given;
        const char* expected;  // nullptr: refused
    } cases[] = {
        {"default_when_empty", "", DEFAULT_CLOUD_SERVICE_URL},
        {"trailing_slashes_removed", "https://cloud.example/prod-api/apis///", "https://cloud.example/prod-api/apis"},
        {"port_and_path_kept", "https://10.0.0.1:8443/x", "https://10.0.0.1:8443/x"},
        {"scheme_any_case", "HTTPS://cloud.example", "HTTPS://cloud.example"},
        {"plain_http_refused", "http://cloud.example/prod-api/apis", nullptr},
        {"no_host_refused", "https:///prod-api/apis", nullptr},
        {"only_port_refused", "https://:443/prod-api", nullptr},
        {"no_scheme_refused", "cloud.example/prod-api/apis", nullptr},
        {"other_scheme_refused", "ftp://cloud.example", nullptr},
    };
    for (const auto& c : cases) {
        CloudClientOptions o;
        o.base_url = c.given;
        if (c.expected) {
            EXPECT_EQ(CloudVideoClient(o).base_url(), c.expected) << c.name;
        } else {
            try {
                // The constructor itself has to throw. If it doesn't, the failure is recorded
                // without leaving the loop, so the remaining cases still run.
                CloudVideoClient refused(o);
                ADD_FAILURE() << c.name << ": accepted";
            } catch (const AppError& e) {
                EXPECT_STREQ(e.what(), "云端剪辑服务地址无效。") << c.name;
            }
        }
    }
    // The first case compares the default with its own constant and would pass for any value, so
    // the API path in it is checked separately.
    EXPECT_NE(std::string(DEFAULT_CLOUD_SERVICE_URL).find("/prod-api/apis"), std::string::npos);
}

TEST(CloudAddress, SettingsWithBuiltInDefault) {
    EXPECT_EQ(cloud_client_options(Json::object()).base_url, DEFAULT_CLOUD_SERVICE_URL);
    // A blank setting counts as missing, and the next case shows that surrounding spaces are
    // trimmed from a real one.
    EXPECT_EQ(cloud_client_options(Json{{"cloud_service_url", "  "}}).base_url, DEFAULT_CLOUD_SERVICE_URL);
    auto o = cloud_client_options(Json{{"cloud_service_url", " https://c.example/p "}, {"cloud_service_ca_file", "/x/ca.pem"}});
    EXPECT_EQ(o.base_url, "https://c.example/p");
    EXPECT_EQ(o.ca_file, fs::path("/x/ca.pem"));
}

TEST_F(Cloud, CertificateVerificationStaysOn) {
    CloudClientOptions o = service.options();
    o.ca_file.clear();
    CloudVideoClient untrusting(o);
    std::string e = error_of([&] { untrusting.list_tasks("u1"); });
    // rfind with position 0 is a starts-with test: just the fixed prefix is compared, and the
    // detail after it is left open.
    EXPECT_EQ(e.rfind("云端剪辑服务请求失败：", 0), 0u) << e;
}

TEST(CloudTransport, RefusedConnection) {
    // A port nobody listens on: bound, never listened on, closed again.
    const int port = orvane::testing::free_loopback_port();
    CloudClientOptions o;
    o.base_url = "https://127.0.0.1:" + std::to_string(port) + "/prod-api/apis";
    CloudVideoClient client(o);
    try {
        client.list_videos("t1");
        FAIL();
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "无法连接云端剪辑服务，请检查网络后重试。");
    }
}

TEST(CloudTransport, SilentServerTimesOut) {
    // Listens but never accepts: the connection opens, the TLS handshake never
    // gets an answer, and the 8 s connection limit of API calls ends it.
    orvane::testing::SilentListener silent;
    CloudClientOptions o;
    o.base_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/prod-api/apis";
    CloudVideoClient client(o);
    auto started = std::chrono::steady_clock::now();
    try {
        client.list_tasks("u1");
        ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "云端剪辑服务请求超时，请稍后重试。");
    }
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the client really waited for its limit instead of failing early
    // for another reason; the upper one leaves slack for a busy machine.
    EXPECT_GE(took, 7s);
    EXPECT_LT(took, 20s);
}

// ---- answers ------------------------------------------------------------------

TEST_F(Cloud, ServiceAnswerRules) {
    // Success is code 0 or 200, as number or text, or no code at all. Otherwise the message comes
    // from msg, then message if msg is blank, then a fixed text. The HTTP status outranks the
    // body: 502 fails even with code 200 inside.
    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* expected;  // nullptr: success
    } cases[] = {
        {"code_500_with_msg", 200, R"({"code":500,"msg":"任务不存在","rows":[]})", "任务不存在"},
        {"code_200_as_text", 200, R"({"code":"200","rows":[],"total":0})", nullptr},
        {"code_0", 200, R"({"code":0,"rows":[]})", nullptr},
        {"code_0_as_text", 200, R"({"code":"0","rows":[]})", nullptr},
        {"code_absent", 200, R"({"rows":[]})", nullptr},
        {"message_when_no_msg", 200, R"({"code":401,"message":"登录已过期"})", "登录已过期"},
        {"blank_msg_falls_to_message", 200, R"({"code":401,"msg":" ","message":"未授权"})", "未授权"},
        {"no_text_at_all", 200, R"({"code":"E1"})", "云端剪辑服务返回失败。"},
        {"not_json", 200, "<html>gateway</html>", "云端剪辑服务返回的数据格式异常。"},
        {"json_not_an_object", 200, R"([1,2])", "云端剪辑服务返回的数据格式异常。"},
        {"http_error_status", 502, R"({"code":200})", "云端剪辑服务请求失败：HTTP 502"},
        {"rows_as_object", 200, R"({"code":200,"rows":{"id":"1"}})", "云端任务列表格式异常。"},
        {"total_not_whole", 200, R"({"code":200,"rows":[{"id":"1"}],"total":"many"})",
         R"(云端剪辑服务返回的数值无效：total = "many")"},
        {"count_not_whole", 200, R"({"code":200,"rows":[{"id":"1","completeNum":2.5}]})",
         "云端剪辑服务返回的数值无效：completeNum = 2.5"},
    };
    for (const auto& c : cases) {
        {
            // The lock ends with this block, before the client call, because the handler that
            // answers needs the same mutex.
            std::lock_guard lock(service.mutex);
            service.forced_body = c.body;
            service.forced_status = c.status;
        }
        std::string e = error_of([&] { client.list_tasks("u1"); });
        EXPECT_EQ(e, c.expected ? c.expected : ot::NO_ERROR) << c.name;
    }
    {
        // A rows value that is an object is refused for videos as well, with a message of its own
        // rather than the one for the task list.
        std::lock_guard lock(service.mutex);
        service.forced_body = R"({"code":200,"rows":{"0":"https://x/v.mp4"}})";
        service.forced_status = 200;
    }
    EXPECT_EQ(error_of([&] { client.list_videos("t1"); }), "云端视频详情格式异常。");

    // A nested number once was written out whole for the message and a deep
    // one overflowed the stack: a deep reply is refused as a whole, a
    // shallow one quoted as a flat excerpt.
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {R"({"code":200,"rows":[],"total":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "云端剪辑服务返回的数据格式异常。"},
        {R"({"code":200,"rows":[{"id":"1"}],"total":{"n":[1,{"deeper":2}]}})",
         R"(云端剪辑服务返回的数值无效：total = {"n":[…]})"},
        {R"({"code":200,"rows":[{"id":"1"}],"total":")" + std::string(10000, '9') + R"("})",
         "云端剪辑服务返回的数值无效：total = \"" + std::string(59, '9') + "…"},
    };
    // The quoted excerpt has a bounded length: for 10000 digits it is the opening quote plus 59
    // nines, 60 characters, and then an ellipsis. Nested arrays collapse to a single mark.
    for (const auto& [body, expected] : hostile) {
        {
            std::lock_guard lock(service.mutex);
            service.forced_body = body;
            service.forced_status = 200;
        }
        // Only the start of the body goes into a failure report, since the first one is over
        // 200000 characters long.
        EXPECT_EQ(error_of([&] { client.list_tasks("u1"); }), expected) << body.substr(0, 60);
    }
}

// Video indices of a snapshot item come from a stored record that may have
// been edited: one a sheet cannot have is refused before it reaches the
// cache path's arithmetic.
TEST(CloudCachePath, IndicesASheetCannotHaveAreRefused) {
    ot::TempDir dir;
    const std::string url = "https://127.0.0.1:9/v.mp4";  // nothing answers there
    struct Case {
        const char* name;
        Json index;
        bool refused;
    };
    // Indices count from 0, so the last valid one is the row limit minus 1. The large values probe
    // conversions: 18446744073709551615 would turn into -1 as a signed 64-bit number, and 1e300
    // fits no integer type.
    const Case cases[] = {
        {"first", 0, false},
        {"last_row_of_a_sheet", MAX_TASK_ROW_COUNT - 1, false},
        {"one_beyond", MAX_TASK_ROW_COUNT, true},
        {"int_maximum", 2147483647, true},
        {"long_maximum", 9223372036854775807LL, true},
        {"unsigned_maximum", 18446744073709551615ULL, true},
        {"negative", -1, true},
        {"huge_decimal", 1e300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json item{{"task_id", "t1"}, {"detail_index", c.index}, {"remote_url", url}};
        CloudVideoClient client;
        // With no server behind the URL an accepted index fails too, only later and with another
        // message. The test therefore looks for the index message and not for success.
        const std::string error = error_of([&] { client.ensure_cached(dir.path(), item, {}, {}); });
        if (c.refused)
            EXPECT_EQ(error, "云端素材快照的视频序号无效，请重新生成该任务。");
        else
            EXPECT_NE(error, "云端素材快照的视频序号无效，请重新生成该任务。");
    }
    // cache_path() must check for itself as well: file numbers are the index plus 1, and adding 1
    // to this value would overflow.
    EXPECT_THROW(CloudVideoClient::cache_path(dir.path(), "t1", 9223372036854775807LL, url), AppError);
}

TEST_F(Cloud, TaskListMapping) {
    {
        std::lock_guard lock(service.mutex);
        // Six rows give three tasks. The non-object and the blank id are skipped, and the second
        // "11" loses to the first. Numeric ids become text, "3" is read as 3, -4 becomes 0, and
        // 5.0 passes as a whole number, unlike the 2.5 in ServiceAnswerRules. A missing or empty
        // name is built from the id.
        service.task_rows["用户 1"] = {
            task_row("11", " 春季混剪 ", 8),
            Json{{"id", 12}, {"publishNum", "3"}, {"completeNum", -4}},
            Json("not an object"),
            Json{{"id", " "}, {"taskName", "no id"}},
            task_row("11", "duplicate"),
            Json{{"id", "13"}, {"taskName", ""}, {"completeNum", 5.0}, {"taskType", 2}},
        };
    }
    auto tasks = client.list_tasks(" 用户 1 ");
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0], (CloudTask{"11", "春季混剪", 1, 8, "混剪"}));
    EXPECT_EQ(tasks[1], (CloudTask{"12", "云端任务12", 3, 0, ""}));
    EXPECT_EQ(tasks[2], (CloudTask{"13", "云端任务13", 0, 5, "2"}));
    // Compared as text, so the names and the order of the keys are fixed too.
    EXPECT_EQ(dump_compact(tasks[0].to_json()),
              R"({"task_id":"11","task_name":"春季混剪","publish_num":1,"complete_num":8,"task_type":"混剪"})");

    {
        std::lock_guard lock(service.mutex);
        EXPECT_EQ(service.api_queries, std::vector<std::string>{"queryVideoEditList:用户 1?pageNum=1&pageSize=100"});
        EXPECT_EQ(service.last_accept, "application/json");
        EXPECT_EQ(service.last_user_agent,
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36");
    }
    // Read after the block above has released the lock. The unchanged count afterwards shows that
    // blank ids are refused before any request is sent.
    int calls = service.api_calls();
    EXPECT_EQ(error_of([&] { client.list_tasks("  "); }), "云端用户 ID 不能为空。");
    EXPECT_EQ(error_of([&] { client.list_videos(""); }), "云端任务 ID 不能为空。");
    EXPECT_EQ(service.api_calls(), calls);
}

TEST_F(Cloud, VideoListKeepsHttpsUrlsOnceInOrder) {
    {
        std::lock_guard lock(service.mutex);
        // Eight rows leave two: URLs are trimmed, must be https with a host, and a repeat is
        // dropped in favour of its first position. Values that are not strings are passed over
        // without an error.
        service.video_rows["t1"] = {Json(" https://cdn.example/v/1.mp4 "), Json("http://cdn.example/v/2.mp4"),
                                    Json("https://cdn.example/v/1.mp4"),   Json(42),
                                    Json("https:///nohost.mp4"),           Json(nullptr),
                                    Json("https://cdn.example/v/3.mp4"),   Json("ftp://cdn.example/4.mp4")};
    }
    EXPECT_EQ(client.list_videos("t1"),
              (std::vector<std::string>{"https://cdn.example/v/1.mp4", "https://cdn.example/v/3.mp4"}));
}

std::vector<std::string> numbered_urls(int n, const std::string& prefix = "https://cdn.example/v/") {
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) urls.push_back(prefix + std::to_string(i) + ".mp4");
    return urls;
}

TEST_F(Cloud, PagingRules) {
    // Paging ends when the total is reached, a page is short or empty, or a page brings nothing
    // new. With 300 videos and a total of 150, page 1 gives 100, page 2 makes 200, and paging
    // stops there; the surplus is kept, not trimmed to 150. Page sizes are clamped to 10..200, so
    // 3 is sent as 10 and 900 as 200.
    struct Case {
        const char* name;
        int videos;
        int page_size;
        std::optional<long long> total;
        bool repeat;
        std::vector<std::string> pages_asked;
        size_t expected;
    } cases[] = {
        {"three_pages_last_short", 250, 100, std::nullopt, false,
         {"queryVideoDetails:t1?pageNum=1&pageSize=100", "queryVideoDetails:t1?pageNum=2&pageSize=100",
          "queryVideoDetails:t1?pageNum=3&pageSize=100"},
         250},
        {"exact_pages_end_on_total", 200, 100, std::nullopt, false,
         {"queryVideoDetails:t1?pageNum=1&pageSize=100", "queryVideoDetails:t1?pageNum=2&pageSize=100"},
         200},
        {"without_total_an_empty_page_ends", 200, 100, 0, false,
         {"queryVideoDetails:t1?pageNum=1&pageSize=100", "queryVideoDetails:t1?pageNum=2&pageSize=100",
          "queryVideoDetails:t1?pageNum=3&pageSize=100"},
         200},
        {"repeated_page_ends", 300, 100, 0, true,
         {"queryVideoDetails:t1?pageNum=1&pageSize=100", "queryVideoDetails:t1?pageNum=2&pageSize=100"},
         100},
        {"small_total_ends_early", 300, 100, 150, false,
         {"queryVideoDetails:t1?pageNum=1&pageSize=100", "queryVideoDetails:t1?pageNum=2&pageSize=100"},
         200},
        {"page_size_at_least_10", 5, 3, std::nullopt, false, {"queryVideoDetails:t1?pageNum=1&pageSize=10"}, 5},
        {"page_size_at_most_200", 5, 900, std::nullopt, false, {"queryVideoDetails:t1?pageNum=1&pageSize=200"}, 5},
        {"empty_task", 0, 100, std::nullopt, false, {"queryVideoDetails:t1?pageNum=1&pageSize=100"}, 0},
    };
    for (const auto& c : cases) {
        set_videos("t1", numbered_urls(c.videos));
        {
            std::lock_guard lock(service.mutex);
            // The cases share one service, so the log and both knobs are set anew for each.
            service.api_queries.clear();
            service.forced_total = c.total;
            service.repeat_first_page = c.repeat;
        }
        auto urls = client.list_videos("t1", c.page_size);
        EXPECT_EQ(urls.size(), c.expected) << c.name;
        // Held until the end of this iteration, after the client is done; set_videos() can lock
        // again in the next one.
        std::lock_guard lock(service.mutex);
        EXPECT_EQ(service.api_queries, c.pages_asked) << c.name;
    }
}

TEST_F(Cloud, TaskPagingUsesTheSameRules) {
    {
        std::lock_guard lock(service.mutex);
        for (int i = 0; i < 130; ++i) service.task_rows["u"].push_back(task_row(std::to_string(i), "任务"));
    }
    // 130 rows at 50 per page arrive as 50, 50 and 30. They all have the same name but different
    // ids, so this also shows that duplicates are judged by id.
    EXPECT_EQ(client.list_tasks("u", 50).size(), 130u);
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.api_queries.size(), 3u);
}

// ---- cache layout and snapshots -------------------------------------------------

TEST(CloudCache, CachePathLayout) {
    // File names consist of the index plus 1 in four digits, 16 hex digits that depend on the URL,
    // and the extension: index 11 becomes 0012. The last two cases use the same URL under
    // different tasks and indices and get the same hex digits.
    fs::path app = "/opt/orvane";
    struct Case {
        const char* name;
        const char* task;
        long long index;
        const char* url;
        const char* expected;  // relative to the cache folder
    } cases[] = {
        {"upper_case_extension_lowered", "t7", 0, "https://cdn.example/v/abc.MOV?sig=1", "t7/0001-083b57058367147e.mov"},
        {"no_extension_is_mp4", "t7", 11, "https://cdn.example/v/abc", "t7/0012-da367efc5ab44078.mp4"},
        {"empty_task_is_unknown", " ", 0, "https://cdn.example/v/abc", "unknown/0001-da367efc5ab44078.mp4"},
    };
    for (const auto& c : cases) {
        // Absolute on either system: on Windows "/opt/orvane" gains the current drive.
        EXPECT_EQ(CloudVideoClient::cache_path(app, c.task, c.index, c.url),
                  fs::absolute(cloud_cache_dir(app)) / orvane::path_from_text(c.expected))
            << c.name;
    }
    // The extension is taken from the last path segment, without query or fragment, and kept only
    // if it is a known video type. So /v.mov/a and a.mp4.exe both fall back to .mp4, and the a.exe
    // in a query is ignored.
    struct ExtCase {
        const char* url;
        const char* ext;
    } exts[] = {
        {"https://c/v/a.webm", ".webm"}, {"https://c/v/a.MKV#frag", ".mkv"}, {"https://c/v/a.exe", ".mp4"},
        {"https://c/v.mov/a", ".mp4"},   {"https://c/v/a.mp4.exe", ".mp4"}, {"https://c/v/a.m4v?x=a.exe", ".m4v"},
    };
    for (const auto& e : exts) {
        EXPECT_EQ(CloudVideoClient::cache_path(app, "t", 0, e.url).extension(), e.ext) << e.url;
    }
    // The query counts towards the name, so a link signed again maps to another file. That is why
    // a retry with a fresh link has to keep the path stored in the item.
    EXPECT_NE(CloudVideoClient::cache_path(app, "t", 3, "https://c/v/a.mp4?sig=1"),
              CloudVideoClient::cache_path(app, "t", 3, "https://c/v/a.mp4?sig=2"));
    EXPECT_TRUE(CloudVideoClient::cache_path("relative/app", "t", 0, "https://c/v/a.mp4").is_absolute());
}

TEST(CloudCache, TaskIdThatIsNotAPlainFolderNameIsRefused) {
    // The id becomes a folder name, and these values would be several path parts or point out of
    // the cache folder. Just "." and ".." are special: "..x" below is an ordinary name.
    for (const char* id : {"../x", "..", ".", "a/b", "a\\b", "/abs"}) {
        try {
            CloudVideoClient::cache_path("/opt/orvane", id, 0, "https://c/v/a.mp4");
            ADD_FAILURE() << id << " accepted";
        } catch (const AppError& e) {
            EXPECT_NE(std::string(e.what()).find("云端任务 ID 不是有效的文件夹名称"), std::string::npos) << id;
        }
    }
    // The explicit length keeps the embedded NUL. Built from a plain literal the string would end
    // after "a" and be a valid id.
    EXPECT_THROW(CloudVideoClient::cache_path("/opt/orvane", std::string("a\0b", 3), 0, "https://c/v/a.mp4"), AppError);
    EXPECT_NO_THROW(CloudVideoClient::cache_path("/opt/orvane", "..x", 0, "https://c/v/a.mp4"));
}

TEST_F(Cloud, SnapshotFreezesItemsWithoutDownloading) {
    set_videos("t9", numbered_urls(10, service.video_url("")));
    // The second value is how many videos to take: 3 of the 10 listed here, while 0 means all. The
    // second task has no videos and adds no items, which leaves three in total.
    std::vector<CloudTaskSelection> selected = {{CloudTask{"t9", "夏日", 0, 10, ""}, 3},
                                                {CloudTask{"t8", "空任务", 0, 0, ""}, 0}};
    auto items = client.snapshot(app.path(), selected);
    ASSERT_EQ(items.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const Json& item = items[i];
        EXPECT_EQ(item["task_id"], "t9");
        EXPECT_EQ(item["task_name"], "夏日");
        // The index is stored from 0 but displayed from 1: item 0 is shown with the suffix -0001.
        EXPECT_EQ(item["detail_index"], i);
        EXPECT_EQ(item["remote_url"], service.video_url(std::to_string(i) + ".mp4"));
        fs::path path = path_from_text(item["cache_path"].get<std::string>());
        EXPECT_TRUE(path.is_absolute());
        EXPECT_EQ(path, CloudVideoClient::cache_path(app.path(), "t9", i, item["remote_url"]));
        EXPECT_EQ(item["display_name"], "夏日-000" + std::to_string(i + 1) + ".mp4");
    }
    // Taking a snapshot reads listings only; the cache paths are computed in advance and not even
    // a folder's worth of files appears.
    EXPECT_EQ(service.downloads(), 0);
    EXPECT_TRUE(files_under_app().empty());

    set_videos("t9", numbered_urls(4, service.video_url("")));
    EXPECT_EQ(client.snapshot(app.path(), {{CloudTask{"t9", "夏日", 0, 4, ""}, 0}}).size(), 4u);
}

// ---- downloads -------------------------------------------------------------------

Json item_for(const std::string& task, long long index, const std::string& url, const fs::path& app) {
    // Builds an item as snapshot() would, with the path already fixed. cache_path() throws for a
    // bad task id, so tests that need such an item write the JSON by hand.
    Json item = {{"task_id", task}, {"task_name", "任务"}, {"detail_index", index}, {"remote_url", url}};
    item["cache_path"] = path_text(CloudVideoClient::cache_path(app, task, index, url));
    return item;
}

TEST_F(Cloud, DownloadsInWholeChunksWithProgressToTheTotal) {
    // Two full chunks of 1048576 bytes and a rest of 12345, 2109497 in all. The server sends
    // pieces of at most 64 KiB, so the three progress calls show that the client gathers them into
    // whole chunks before reporting.
    const std::string bytes = pattern_bytes(2 * 1048576 + 12345, 'a');
    {
        std::lock_guard lock(service.mutex);
        service.videos["a.mp4"] = FakeVideo{bytes};
    }
    Json item = item_for("t1", 0, service.video_url("a.mp4"), app.path());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    fs::path got = client.ensure_cached(app.path(), item, {}, [&](std::uint64_t r, std::uint64_t t) {
        calls.emplace_back(r, t);
    });
    EXPECT_EQ(got, path_from_text(item["cache_path"].get<std::string>()));
    EXPECT_EQ(ot::read_text(got), bytes);
    const std::uint64_t total = bytes.size();
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {1048576, total}, {2097152, total}, {total, total}}));
    EXPECT_EQ(files_under_cache(), std::vector<fs::path>{got});

    // A cached file is used again without asking the network.
    int hits = service.downloads();
    // The stop callback already says yes, and the call still succeeds: a finished file in the
    // cache is returned before stopping is considered.
    EXPECT_EQ(client.ensure_cached(app.path(), item, [] { return true; }), got);
    EXPECT_EQ(service.downloads(), hits);
}

TEST_F(Cloud, RelativeCachePathIsComputedFromTheItemAndLeftoverPartReplaced) {
    {
        std::lock_guard lock(service.mutex);
        service.videos["b.mov"] = FakeVideo{"small video"};
    }
    std::string url = service.video_url("b.mov");
    // The index is stored as text and read as 4. The stored path is relative, so it is ignored and
    // the path is worked out from the task, index and URL.
    Json item = {{"task_id", "t2"}, {"detail_index", "4"}, {"remote_url", url}, {"cache_path", "relative/x.mp4"}};
    fs::path expected = CloudVideoClient::cache_path(app.path(), "t2", 4, url);
    fs::create_directories(expected.parent_path());
    // The partial file is named by adding .part to the full file name, extension included. Its old
    // content has to be replaced; appending to it would spoil the finished video.
    ot::write_text(path_from_text(path_text(expected) + ".part"), "stale half download");
    ot::write_text(expected.parent_path() / "empty.mp4", "");
    EXPECT_EQ(client.ensure_cached(app.path(), item), expected);
    EXPECT_EQ(ot::read_text(expected), "small video");
    EXPECT_FALSE(fs::exists(path_text(expected) + ".part"));
}

TEST_F(Cloud, EmptyCachedFileIsDownloadedAgain) {
    {
        std::lock_guard lock(service.mutex);
        service.videos["c.mp4"] = FakeVideo{"fresh"};
    }
    Json item = item_for("t3", 0, service.video_url("c.mp4"), app.path());
    fs::path target = path_from_text(item["cache_path"].get<std::string>());
    fs::create_directories(target.parent_path());
    // A file of zero length does not count as cached, otherwise it would be returned as the video
    // for good.
    ot::write_text(target, "");
    EXPECT_EQ(ot::read_text(client.ensure_cached(app.path(), item)), "fresh");
}

TEST_F(Cloud, StopBeforeTheDownloadMakesNoNetworkCall) {
    Json item = item_for("t1", 0, service.video_url("a.mp4"), app.path());
    int calls = service.api_calls();
    try {
        // Stopping has an exception type of its own, so callers can tell it from a failed
        // download.
        client.ensure_cached(app.path(), item, [] { return true; });
        FAIL();
    } catch (const CloudDownloadStopped& e) {
        EXPECT_STREQ(e.what(), "已停止云端素材下载。");
    }
    EXPECT_EQ(service.downloads(), 0);
    EXPECT_EQ(service.api_calls(), calls);
    EXPECT_TRUE(files_under_cache().empty());
}

TEST_F(Cloud, StopDuringTheTransferLeavesNoPartFile) {
    {
        std::lock_guard lock(service.mutex);
        service.videos["big.mp4"] = FakeVideo{pattern_bytes(4 * 1048576, 'b')};
        // Stretches the transfer so that the stop set after the first chunk arrives while most of
        // the 4 MiB is still to come.
        service.videos["big.mp4"].delay_per_piece = 5ms;
    }
    Json item = item_for("t1", 0, service.video_url("big.mp4"), app.path());
    std::atomic<bool> stop{false};
    std::uint64_t seen = 0;
    EXPECT_THROW(client.ensure_cached(
                     app.path(), item, [&] { return stop.load(); },
                     [&](std::uint64_t received, std::uint64_t) {
                         seen = received;
                         stop = true;  // the operator stops after the first chunk
                     }),
                 CloudDownloadStopped);
    // Still the first chunk's size: no further progress was reported once the stop was requested.
    EXPECT_EQ(seen, 1048576u);
    EXPECT_TRUE(files_under_cache().empty());
    // Stopping is not a failure: no fresh listing was asked for.
    EXPECT_EQ(service.api_calls(), 0);
}

TEST_F(Cloud, StopReachesAStalledTransferPromptly) {
    {
        std::lock_guard lock(service.mutex);
        service.videos["stall.mp4"] = FakeVideo{pattern_bytes(3 * 1048576, 'c')};
        // 204800 bytes is less than one 1 MiB chunk, so no progress call ever comes. The stop has
        // to be noticed while the client waits for data.
        service.videos["stall.mp4"].stall_after = 200 * 1024;
    }
    Json item = item_for("t1", 0, service.video_url("stall.mp4"), app.path());
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(400ms);
        stop = true;
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.ensure_cached(app.path(), item, [&] { return stop.load(); }), CloudDownloadStopped);
    auto took = std::chrono::steady_clock::now() - started;
    // Joined before the checks: destroying a thread that is still joinable would end the whole
    // test program.
    stopper.join();
    // Below both the server's 5 s of silence and the client's 10 s timeout, so neither of them can
    // be what ended the call.
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(files_under_cache().empty());
}

TEST_F(Cloud, ExpiredUrlIsRetriedWithTheFreshOneFromTheList) {
    const std::string bytes = pattern_bytes(300000, 'd');
    {
        std::lock_guard lock(service.mutex);
        service.videos["e.mp4"] = FakeVideo{bytes, "new"};
    }
    // The fresh link is found by the item's position, here 1. Position 0 names a video the server
    // doesn't have, so a retry with the wrong entry would end in 404.
    set_videos("t5", {service.video_url("x.mp4"), service.video_url("e.mp4", "sig=new")});
    Json item = item_for("t5", 1, service.video_url("e.mp4", "sig=old"), app.path());
    fs::path got = client.ensure_cached(app.path(), item);
    EXPECT_EQ(ot::read_text(got), bytes);
    // Still the path frozen in the snapshot, not one named after the new URL.
    EXPECT_EQ(got, path_from_text(item["cache_path"].get<std::string>()));
    // One request refused with 403 for the old signature, and one that succeeds with the new.
    EXPECT_EQ(service.downloads(), 2);
    EXPECT_EQ(files_under_cache(), std::vector<fs::path>{got});
}

TEST_F(Cloud, FailureWhenTheTaskNowHasFewerVideos) {
    {
        std::lock_guard lock(service.mutex);
        service.videos["g.mp4"] = FakeVideo{"x", "new"};
    }
    // The list now has one entry and the item asks for position 1, so there is no fresh link to
    // try. The error of the first attempt is reported, after a single download request.
    set_videos("t6", {service.video_url("g.mp4", "sig=new")});
    Json item = item_for("t6", 1, service.video_url("g.mp4", "sig=old"), app.path());
    std::string e = error_of([&] { client.ensure_cached(app.path(), item); });
    EXPECT_EQ(e, "云端素材下载失败：服务器返回 HTTP 403");
    EXPECT_EQ(service.downloads(), 1);
    EXPECT_TRUE(files_under_cache().empty());
}

TEST_F(Cloud, DownloadFailures) {
    {
        std::lock_guard lock(service.mutex);
        service.videos["empty.mp4"] = FakeVideo{""};
        service.videos["broken.mp4"] = FakeVideo{"x"};
        service.videos["broken.mp4"].status = 500;
        service.videos["cut.mp4"] = FakeVideo{pattern_bytes(1500000, 'e')};
        // The server announces 1500000 bytes and drops the connection at 700000, so the client
        // must treat the short transfer as an error and not keep it as a finished file.
        service.videos["cut.mp4"].cut_after = 700000;
    }
    struct Case {
        const char* name;
        std::string url;
        const char* expected_prefix;
        int downloads;  // both attempts when the list still has the item
    } cases[] = {
        {"empty_body", service.video_url("empty.mp4"), "云端素材下载失败：下载结果为空文件。", 2},
        {"server_error", service.video_url("broken.mp4"), "云端素材下载失败：服务器返回 HTTP 500", 2},
        {"connection_cut", service.video_url("cut.mp4"), "云端素材下载失败：", 2},
    };
    for (const auto& c : cases) {
        // The listing returns the same URL as the item holds. The second attempt is made all the
        // same and fails in the same way, hence two requests per case.
        set_videos("t7", {c.url});
        // The counter runs on across the cases, so each one is measured by its difference.
        int before = service.downloads();
        Json item = item_for("t7", 0, c.url, app.path());
        std::string e = error_of([&] { client.ensure_cached(app.path(), item); });
        EXPECT_EQ(e.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << e;
        EXPECT_EQ(service.downloads() - before, c.downloads) << c.name;
        EXPECT_TRUE(files_under_cache().empty()) << c.name;
    }
}

TEST_F(Cloud, ItemsThatCannotBeDownloaded) {
    EXPECT_EQ(error_of([&] {
                  client.ensure_cached(app.path(), item_for("t1", 0, "  ", app.path()));
              }),
              "云端素材快照缺少下载地址。");
    // A task id that would leave the cache folder: refused, nothing written.
    Json escaping = {{"task_id", "../x"}, {"detail_index", 0}, {"remote_url", service.video_url("a.mp4")}};
    EXPECT_NE(error_of([&] { client.ensure_cached(app.path(), escaping); }).find("云端任务 ID 不是有效的文件夹名称"),
              std::string::npos);
    // Looks at the whole app folder, since a path that escapes the cache would not be seen by
    // files_under_cache().
    EXPECT_TRUE(files_under_app().empty());
    EXPECT_EQ(service.downloads(), 0);
}

TEST_F(Cloud, StoredPathOutsideTheCacheFolderIsNotWritten) {
    {
        std::lock_guard lock(service.mutex);
        service.videos["h.mp4"] = FakeVideo{"video"};
    }
    std::string url = service.video_url("h.mp4");
    // An absolute path, yet outside the cache folder: the client has to discard it and write to
    // the computed path instead.
    fs::path outside = app / "elsewhere" / "victim.mp4";
    Json item = {{"task_id", "t8"}, {"detail_index", 0}, {"remote_url", url}, {"cache_path", path_text(outside)}};
    fs::path got = client.ensure_cached(app.path(), item);
    EXPECT_EQ(got, CloudVideoClient::cache_path(app.path(), "t8", 0, url));
    EXPECT_FALSE(fs::exists(outside));
    Json dotted = item;
    // This path begins with the cache folder as text but leaves it through "..", so a plain prefix
    // comparison would let it pass. The file from the first call is already at the computed path
    // and is returned again.
    dotted["cache_path"] = path_text(cloud_cache_dir(app.path()) / ".." / "victim.mp4");
    EXPECT_EQ(client.ensure_cached(app.path(), dotted), got);
    EXPECT_FALSE(fs::exists(app / "victim.mp4"));
}

}  // namespace
}  // namespace orvane
