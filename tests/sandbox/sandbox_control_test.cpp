// The sandbox over plain HTTP: the control interface, the switches and what
// the page requests do to the sandbox's state, as a browser would send them.
#include "common/app_error.h"
#include "common/digest.h"
#include "common/json.h"
#include "common/text.h"
#include "sandbox/studio_sandbox.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace orvane;

namespace {

// Each test gets its own sandbox, and with it fresh switches, posts, hits and sessions. The
// helpers play the browser: sign_in yields a Cookie header, upload_id turns bytes into an id,
// submit sends that id with the texts. Results are then read over HTTP or straight from sandbox_,
// which both show the same state.
class SandboxHttp : public ::testing::Test {
protected:
    // A new client per request carries nothing over, so a session exists only where a test passes
    // its cookie along.
    httplib::Client client() { return httplib::Client("127.0.0.1", sandbox_.port()); }

    Json get_json(const std::string& path) {
        auto c = client();
        auto r = c.Get(path.c_str());
        EXPECT_TRUE(r) << path;
        // Without an answer the caller gets a JSON null. EXPECT is used throughout because ASSERT_
        // macros cannot return a value.
        if (!r) return nullptr;
        EXPECT_EQ(r->status, 200) << path << " " << r->body;
        return Json::parse(r->body);
    }
    // The body is sent exactly as given, so tests can also post malformed JSON. With no cookie the
    // header is left out altogether, as the control requests do.
    httplib::Result post_json(const std::string& path, const std::string& body, const std::string& cookie = {}) {
        auto c = client();
        httplib::Headers headers;
        if (!cookie.empty()) headers.emplace("Cookie", cookie);
        return c.Post(path.c_str(), headers, body, "application/json");
    }

    // Signs in as a browser would and returns the Cookie header it then sends.
    std::string sign_in(const std::string& account = {}) {
        auto c = client();
        // Without an account the sandbox picks its own, the nickname of its identity.
        std::string path = account.empty() ? "/login/signin" : "/login/signin?account=" + account;
        auto r = c.Get(path.c_str());
        EXPECT_TRUE(r);
        if (!r) return {};
        // The redirect itself is visible because httplib does not follow redirects unless told to.
        EXPECT_EQ(r->status, 302);
        std::string set = r->get_header_value("Set-Cookie");
        // Keeps the name=value pair and drops the attributes: "name=value; Path=/" becomes
        // "name=value". Without a semicolon, find gives npos and the whole header is kept.
        return set.substr(0, set.find(';'));
    }

    // The page's two requests: the file's bytes, then the submission.
    httplib::Result upload(const std::string& cookie, const std::string& name, const std::string& bytes) {
        auto c = client();
        httplib::Headers headers{{"Cookie", cookie}};
        // The file name travels in the query and must be encoded, as names with spaces or Chinese
        // characters would break the request line; the body is the raw bytes.
        return c.Post(("/tiktokstudio/api/upload?name=" + httplib::detail::encode_query_param(name)).c_str(), headers, bytes,
                      "application/octet-stream");
    }
    std::string upload_id(const std::string& cookie, const std::string& name, const std::string& bytes) {
        auto r = upload(cookie, name, bytes);
        EXPECT_TRUE(r && r->status == 200);
        // An empty id stands for a refused upload. The failure is already recorded above, and
        // stopping here avoids parsing an error answer.
        if (!r || r->status != 200) return {};
        return json_text(Json::parse(r->body), "upload_id");
    }
    httplib::Result submit(const std::string& cookie, const Json& body) { return post_json("/tiktokstudio/api/post", dump_compact(body), cookie); }

    std::string page(const std::string& path, const std::string& cookie) {
        auto c = client();
        auto r = c.Get(path.c_str(), httplib::Headers{{"Cookie", cookie}});
        EXPECT_TRUE(r && r->status == 200) << path;
        // An empty page on failure means that later searches for a text simply find nothing.
        return r ? r->body : std::string();
    }

    StudioSandbox sandbox_;
};

TEST_F(SandboxHttp, EverySwitchIsListedWithItsDefaultAndADescription) {
    Json listed = get_json("/__sandbox/switches");
    ASSERT_TRUE(listed.is_object());
    // Names are listed by hand, so a new switch is covered only once it is added here; extra
    // switches in the answer do not fail the test.
    for (const char* name :
         {"form", "no_upload_entry", "upload_delay_ms", "upload_never_completes", "no_caption_editor", "no_location_box",
          "no_location_candidate", "no_sound_entry", "no_suggested_music", "no_music_search", "no_music_result",
          "no_schedule_entry", "no_post_button", "renamed_post_button", "submit_signal", "post_confirmation",
          "listing_delay_s", "drop_submissions", "revoke_session_at", "dialog_after_upload", "blocking_overlay", "date_form"}) {
        // Has to stop the test on a missing name, because the [] access on the next line would
        // quietly insert a null for it.
        ASSERT_TRUE(listed.contains(name)) << name;
        EXPECT_FALSE(json_text(listed[name], "description").empty()) << name;
    }
    // One default of each kind: a number, a choice given as text, and a boolean.
    EXPECT_EQ(listed["form"]["value"], 1);
    EXPECT_EQ(listed["submit_signal"]["value"], "url");
    EXPECT_EQ(listed["no_post_button"]["value"], false);
}

TEST_F(SandboxHttp, SwitchesAreSetTogetherOrNotAtAll) {
    auto r = post_json("/__sandbox/switches", R"({"form": 2, "no_post_button": true, "listing_delay_s": 5})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // Read from the object rather than over HTTP, which shows that the request changed the sandbox
    // itself.
    EXPECT_EQ(sandbox_.switches()["form"]["value"], 2);
    EXPECT_EQ(sandbox_.switches()["no_post_button"]["value"], true);

    // Several bodies pair a valid form 3 with one bad entry. If the sandbox applied entries as it
    // met them, form would end up as 3 instead of keeping the 2 set above.
    struct Case {
        const char* name;
        const char* body;
    } cases[] = {
        {"unknown switch", R"({"form": 3, "no_such_switch": true})"},
        {"bool given as text", R"({"form": 3, "drop_submissions": "yes"})"},
        {"form out of range", R"({"form": 4})"},
        {"negative delay", R"({"form": 3, "upload_delay_ms": -1})"},
        {"choice not offered", R"({"form": 3, "submit_signal": "maybe"})"},
        {"number given as text", R"({"listing_delay_s": "5"})"},
        {"not an object", R"([1, 2])"},
        {"not JSON", "form=3"},
    };
    for (const Case& c : cases) {
        auto bad = post_json("/__sandbox/switches", c.body);
        ASSERT_TRUE(bad) << c.name;
        EXPECT_EQ(bad->status, 400) << c.name;
        // A refusal must come with a readable JSON error, even for the body that was not JSON
        // itself.
        EXPECT_FALSE(json_text(Json::parse(bad->body), "error").empty()) << c.name;
        EXPECT_EQ(sandbox_.switches()["form"]["value"], 2) << c.name << ": a rejected body changed a switch";
    }
    // The direct setter throws where the HTTP route answers 400. With 4 refused above and 0 here,
    // the forms run from 1 to 3.
    EXPECT_THROW(sandbox_.set_switch("form", 0), AppError);

    // The result converts to true when any answer arrived, whatever its status; the three checks
    // below show that the reset took effect.
    ASSERT_TRUE(post_json("/__sandbox/reset", ""));
    EXPECT_EQ(sandbox_.switches()["form"]["value"], 1);
    EXPECT_EQ(sandbox_.switches()["no_post_button"]["value"], false);
    EXPECT_EQ(sandbox_.switches()["listing_delay_s"]["value"], 0);
}

TEST_F(SandboxHttp, AFileUploadedAndSubmittedIsListedWithItsDigestAndAccount) {
    std::string cookie = sign_in("账号A");
    std::string bytes(300'000, '\0');
    // 251 is prime, so each run of 251 bytes holds every value from 0 to 250 once: 0, 131, 11, 142
    // and so on.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    // The name mixes Chinese, a space and a dot, so it comes back intact only if encoding and
    // decoding agree.
    std::string id = upload_id(cookie, "我的 视频.mp4", bytes);
    ASSERT_FALSE(id.empty());
    const std::string caption = "春天 😀 <script>alert(1)</script> \"引号\" #a #b";
    // Taken before the request and compared with the clock again afterwards. Both bounds are
    // inclusive, because times in whole seconds often fall in the same one.
    long long before = std::time(nullptr);
    auto r = submit(cookie, {{"upload_id", id}, {"caption", caption}, {"location", "O'Hare \"<b>\""}, {"music", "晴天"},
                             {"scheduled_at", "2030-03-01 18:30"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;

    Json posts = get_json("/__sandbox/posts");
    ASSERT_EQ(posts.size(), 1u);
    // Refers into posts, which is assigned anew further down; p must not be used after that.
    const Json& p = posts[0];
    EXPECT_EQ(p["file_name"], "我的 视频.mp4");
    EXPECT_EQ(p["size"], 300'000);
    EXPECT_EQ(p["sha256"], sha256_hex(bytes));
    EXPECT_EQ(p["caption"], caption);
    EXPECT_EQ(p["location"], "O'Hare \"<b>\"");
    EXPECT_EQ(p["music"], "晴天");
    EXPECT_EQ(p["scheduled_at"], "2030-03-01 18:30");
    EXPECT_EQ(p["account"], "账号A");
    EXPECT_GE(p["submitted_at"].get<long long>(), before);
    EXPECT_LE(p["submitted_at"].get<long long>(), std::time(nullptr));

    // An upload is used once; a submission without one is refused and not listed.
    auto again = submit(cookie, {{"upload_id", id}, {"caption", "x"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
    // The refused second submission has left no trace in the list.
    EXPECT_EQ(get_json("/__sandbox/posts").size(), 1u);

    // Another browser is another account; the default one is the identity's nickname.
    std::string other = sign_in();
    std::string id2 = upload_id(other, "b.mp4", "bytes");
    // An empty caption is accepted, and leaving out scheduled_at means it is listed as an empty
    // string.
    ASSERT_TRUE(submit(other, {{"upload_id", id2}, {"caption", ""}}));
    posts = get_json("/__sandbox/posts");
    ASSERT_EQ(posts.size(), 2u);
    // Posts are listed in the order submitted, so the second browser's post is at index 1.
    EXPECT_EQ(posts[1]["account"], sandbox_.identity().nickname);
    EXPECT_EQ(posts[1]["scheduled_at"], "");

    ASSERT_TRUE(post_json("/__sandbox/reset", ""));
    EXPECT_TRUE(get_json("/__sandbox/posts").empty());
    // Reset keeps the browsers signed in.
    EXPECT_TRUE(sandbox_.has_valid_session(cookie));
}

TEST_F(SandboxHttp, PagesAndRequestsNeedASession) {
    auto c = client();
    for (const char* path : {"/tiktokstudio", "/tiktokstudio/upload?from=webapp", "/tiktokstudio/content"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 302) << path;
        // Only the beginning is compared, which leaves room for a query after the login path.
        EXPECT_TRUE(starts_with(r->get_header_value("Location"), "/login")) << path;
    }
    // A cookie the sandbox did not issue counts as no session. The upload request gets 401, where
    // the pages above answer with a redirect.
    auto r = upload("sessionid=forged", "a.mp4", "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(sandbox_.posts().empty());
}

TEST_F(SandboxHttp, RevokingAtUploadOrSubmitSignsEveryBrowserOut) {
    for (const char* at : {"upload", "submit"}) {
        SCOPED_TRACE(at);
        // Takes back the switch from the previous round. If it still said "upload", the second
        // round's own upload would be refused before the submission was tried.
        sandbox_.reset();
        std::string cookie = sign_in("a1");
        // A second browser that sends no request of its own, to show that revoking ends all
        // sessions, not just the caller's.
        std::string bystander = sign_in("a2");
        std::string id;
        // The submission needs an id, and it has to be obtained before the switch is set, while
        // the session is still valid.
        if (std::string(at) == "submit") id = upload_id(cookie, "a.mp4", "abc");
        sandbox_.set_switch("revoke_session_at", at);
        // The request that triggers the revocation is itself refused, not just the ones after it.
        auto r = std::string(at) == "upload" ? upload(cookie, "a.mp4", "abc") : submit(cookie, {{"upload_id", id}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_FALSE(sandbox_.has_valid_session(cookie));
        EXPECT_FALSE(sandbox_.has_valid_session(bystander));
        EXPECT_TRUE(sandbox_.posts().empty());
    }
    // Signing in works again after a revocation; the control request then ends the session without
    // any upload or submission.
    std::string cookie = sign_in("a3");
    ASSERT_TRUE(post_json("/__sandbox/revoke", ""));
    EXPECT_FALSE(sandbox_.has_valid_session(cookie));
}

TEST_F(SandboxHttp, SlowAndNeverCompletingUploads) {
    std::string cookie = sign_in();
    sandbox_.set_switch("upload_delay_ms", 600);
    // A steady clock, so an adjustment of the system time cannot distort the measurement. Only a
    // lower limit is checked, as a busy machine may take longer.
    auto start = std::chrono::steady_clock::now();
    auto r = upload(cookie, "a.mp4", "abc");
    ASSERT_TRUE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_EQ(json_text(Json::parse(r->body), "state"), "done");

    // The delay goes back to 0 so that the second upload is answered at once and only the other
    // switch is at work.
    sandbox_.set_switches({{"upload_delay_ms", 0}, {"upload_never_completes", true}});
    r = upload(cookie, "a.mp4", "abc");
    ASSERT_TRUE(r);
    Json answer = Json::parse(r->body);
    EXPECT_EQ(json_text(answer, "state"), "processing");
    // An unfinished upload gives no id, so the page has nothing it could submit.
    EXPECT_FALSE(answer.contains("upload_id"));
}

TEST_F(SandboxHttp, HitsCountPagePathsNotControlPaths) {
    std::string cookie = sign_in();
    page("/tiktokstudio", cookie);
    page("/tiktokstudio?x=1", cookie);
    page("/tiktokstudio/upload?from=webapp", cookie);
    get_json("/__sandbox/posts");
    Json hits = get_json("/__sandbox/hits");
    // The query is dropped before counting, so /tiktokstudio and /tiktokstudio?x=1 make 2. Paths
    // are counted whole: the upload page has its own entry and adds nothing here.
    EXPECT_EQ(hits["/tiktokstudio"], 2);
    EXPECT_EQ(hits["/tiktokstudio/upload"], 1);
    // This one hit comes from sign_in at the top of the test.
    EXPECT_EQ(hits["/login/signin"], 1);
    EXPECT_FALSE(hits.contains("/__sandbox/posts"));
    EXPECT_EQ(sandbox_.hits("/tiktokstudio"), 2);
    ASSERT_TRUE(post_json("/__sandbox/reset", ""));
    // Empty even though the reset and this very request came just before, since control paths are
    // not counted.
    EXPECT_TRUE(get_json("/__sandbox/hits").empty());
}

// Positions of the texts in the page, in the order given; npos for a missing one.
std::vector<size_t> positions(const std::string& html, const std::vector<std::string>& texts) {
    std::vector<size_t> out;
    // Finds the first occurrence, so the texts passed in should not appear elsewhere in the page,
    // or the order read from them is misleading.
    for (const auto& t : texts) out.push_back(html.find(t));
    return out;
}

TEST_F(SandboxHttp, ContentPageListsPinnedThenNewestFirstForTheSignedInAccountOnly) {
    std::string cookie = sign_in("acc");
    long long now = std::time(nullptr);
    // The other account's work is the newest of the three; if the page did not filter by account,
    // it would stand above the older ones and raise the total.
    auto r = post_json("/__sandbox/works", dump_compact(Json::array({
                                               {{"account", "acc"}, {"title", "旧作品"}, {"published_at", now - 86400 * 3}},
                                               {{"account", "acc"}, {"title", "置顶作品"}, {"published_at", now - 86400 * 9}, {"pinned", true}},
                                               {{"account", "other"}, {"title", "别人的作品"}, {"published_at", now}},
                                           })));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    for (const char* caption : {"第一条", "第二条 <img src=x onerror=alert(1)>"}) {
        // The upload is an argument of the submission and so runs first. The caption doubles as
        // the file's bytes, since the content does not matter here.
        ASSERT_TRUE(submit(cookie, {{"upload_id", upload_id(cookie, "v.mp4", caption)}, {"caption", caption}}));
        // Far less than a second, so both submissions can carry the same whole-second time and the
        // later one must still be listed first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string html = page("/tiktokstudio/content", cookie);
    // Two works of this account plus the two submissions; the other account's work is not counted.
    EXPECT_NE(html.find("共 4 个作品"), std::string::npos);
    auto at = positions(html, {"置顶作品", "第二条", "第一条", "旧作品"});
    // Checked before comparing, because npos is the largest value and a missing last text would
    // otherwise pass as being in order.
    for (size_t p : at) ASSERT_NE(p, std::string::npos) << html;
    EXPECT_LT(at[0], at[1]);
    EXPECT_LT(at[1], at[2]);
    EXPECT_LT(at[2], at[3]);
    EXPECT_EQ(html.find("别人的作品"), std::string::npos);
    EXPECT_EQ(html.find("<img src=x"), std::string::npos) << "a caption became markup";
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    // The pin label belongs to the pinned work only.
    EXPECT_LT(html.find("置顶</div>"), at[0]);
    // The closing tag tells the label from the title, which begins with the same characters.
    // Searching from the pinned title onwards finds a label on any later work.
    EXPECT_EQ(html.find("置顶</div>", at[0]), std::string::npos);
}

TEST_F(SandboxHttp, ContentPageTimesEmptyTextsDelayedAndDroppedSubmissions) {
    std::string cookie = sign_in("acc");
    // Each form words the empty list differently, so a reader of the page cannot rely on a single
    // text.
    struct EmptyCase {
        int form;
        const char* text;
    } empties[] = {{1, "暂无作品"}, {2, "还没有发布过作品"}, {3, "暂未发布作品"}};
    for (const EmptyCase& c : empties) {
        sandbox_.set_switch("form", c.form);
        std::string html = page("/tiktokstudio/content", cookie);
        EXPECT_NE(html.find(c.text), std::string::npos) << c.form;
        // An empty list shows no count line at all, rather than a count of zero.
        EXPECT_EQ(html.find("个作品"), std::string::npos) << c.form;
    }

    // 2030-03-01 18:30 local time, in each of the platform's date forms.
    sandbox_.reset();
    // Built from local time because the page shows local time; a fixed number of seconds would fit
    // one time zone only.
    sandbox_.add_work({"acc", "定时作品", static_cast<long long>(orvane::testing::local_epoch(2030, 3, 1, 18, 30)), false});
    // For date_only, the angle brackets around the date require it to be the element's entire
    // text. A plain 2030-03-01 would also be found in the dash form, with the time still behind
    // it.
    struct DateCase {
        const char* form;
        const char* shown;
    } dates[] = {{"dash", "2030-03-01 18:30"}, {"chinese", "2030年3月1日 18:30"}, {"slash", "2030/03/01 18:30"},
                 {"date_only", ">2030-03-01<"}};
    for (const DateCase& c : dates) {
        sandbox_.set_switch("date_form", c.form);
        EXPECT_NE(page("/tiktokstudio/content", cookie).find(c.shown), std::string::npos) << c.form;
    }

    // A scheduled submission is shown at its scheduled time.
    sandbox_.reset();
    // The reset above removed the work added by hand, so the time found below can only come from
    // this submission.
    ASSERT_TRUE(submit(cookie, {{"upload_id", upload_id(cookie, "s.mp4", "s")}, {"caption", "排期"},
                                {"scheduled_at", "2030-03-01 18:30"}}));
    EXPECT_NE(page("/tiktokstudio/content", cookie).find("2030-03-01 18:30"), std::string::npos);

    sandbox_.reset();
    sandbox_.set_switch("drop_submissions", true);
    ASSERT_TRUE(submit(cookie, {{"upload_id", upload_id(cookie, "d.mp4", "d")}, {"caption", "丢弃的"}}));
    // A dropped submission is still recorded, with its dropped flag set; it is missing from the
    // content page alone. A test can thus tell a lost work from one that was not submitted.
    ASSERT_EQ(sandbox_.posts().size(), 1u);
    EXPECT_TRUE(sandbox_.posts()[0].dropped);
    EXPECT_EQ(page("/tiktokstudio/content", cookie).find("丢弃的"), std::string::npos);

    sandbox_.reset();
    sandbox_.set_switch("listing_delay_s", 2);
    ASSERT_TRUE(submit(cookie, {{"upload_id", upload_id(cookie, "l.mp4", "l")}, {"caption", "晚到的"}}));
    EXPECT_EQ(page("/tiktokstudio/content", cookie).find("晚到的"), std::string::npos);
    // The delay is 2 s; waiting 3.1 s leaves more than a second to spare, enough if the sandbox
    // compares times in whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    EXPECT_NE(page("/tiktokstudio/content", cookie).find("晚到的"), std::string::npos);
}

TEST(StudioSandboxProgram, PrintsItsAddressServesAndEndsOnTerminate) {
    // out[0] is the reading end for the test, out[1] the writing end that becomes the program's
    // standard output.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child goes straight on to exec. If that fails, _exit ends it without running the test
    // process's exit handlers or flushing its copied buffers, and 127 is the shell's usual code
    // for a command that was not found.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(STUDIO_SANDBOX_PROGRAM, STUDIO_SANDBOX_PROGRAM, "--port", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Read byte by byte up to the newline. As the parent has closed its own writing end, a program
    // that dies before printing gives end of file here, instead of leaving the read waiting.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ASSERT_TRUE(starts_with(line, "http://127.0.0.1:")) << line;
    // Port 0 lets the system choose a free port, so the printed line is the one way to learn it.
    // The last colon is needed: the first follows "http".
    int port = std::stoi(line.substr(line.rfind(':') + 1));
    httplib::Client client("127.0.0.1", port);
    // Sent once, without retrying, so the program has to accept connections by the time it prints
    // its address.
    auto r = client.Get("/__sandbox/switches");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(Json::parse(r->body).contains("form"));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A process killed by SIGTERM would not count as exited, so the program must handle the signal
    // and leave by itself with 0. waitpid also collects the child, so none is left behind.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // A bad command line is refused with the usage text.
    auto bad = orvane::testing::run_command({STUDIO_SANDBOX_PROGRAM, "--port", "x"}, 10);
    // Exit code 2 sets a bad command line apart from the 0 of a normal end and the 127 of a failed
    // start.
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.output.find("--port"), std::string::npos);
}

}  // namespace
