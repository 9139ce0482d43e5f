// The upload step and the content-page verification end to end: real
// headless Chromium, our DevTools client and the creator-studio sandbox.
#include "browser/page_locators.h"
#include "common/app_error.h"
#include "common/digest.h"
#include "common/text.h"
#include "net/cdp_client.h"
#include "publishing/creator_verification.h"
#include "publishing/legacy_tiktok_v201.h"
#include "publishing/publish_verification.h"
#include "sandbox/studio_sandbox.h"
#include "support/browser_context.h"
#include "support/chromium_fixture.h"
#include "support/requirements.h"
#include "support/sandbox_tab.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

using namespace orvane;
using namespace orvane::legacy_tiktok_v201;
namespace ot = orvane::testing;

namespace {

using SteadyClock = std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Elapsed real seconds on the steady clock, so a change of the system time during a test cannot
// upset the time limits checked with it.
double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Real time, running `factor` times faster for the step's own waits: the
// page's lookups keep their real waits, so a long wait ends after fewer
// evaluations of the same kind, and the 180 s upload wait takes 9 s.
class FastClock : public WaitClock {
public:
    // The factor works in both directions and has to stay the same in both: now() multiplies real
    // time by it and sleep() divides by it. With a factor of 20, sleep(1) blocks for 50 ms, during
    // which now() moves on by about 1, so a deadline computed from now() still fits the sleeps
    // made before it. Time starts near 0 for each new clock.
    explicit FastClock(double factor) : factor_(factor), start_(SteadyClock::now()) {}
    double now() override { return seconds_since(start_) * factor_; }
    void sleep(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / factor_));
    }

private:
    double factor_;
    SteadyClock::time_point start_;
};

// Builds a row under the exact column names the step reads. A column left out is still present, as
// an empty string, so callers pass "" to reach a later argument: a music case gives path,
// description, "", "" and then the music.
Json make_row(const std::string& path, const std::string& description = {}, const std::string& tags = {},
              const std::string& location = {}, const std::string& music = {}, const std::string& time = {}) {
    return Json{{"TikTok昵称(必填)", "u1"},     {"视频路径(必填)", path},   {"视频描述(非必填)", description},
                {"视频标签(非必填)", tags},     {"添加位置(非必填)", location}, {"音乐", music},
                {"发布时间", time}};
}

// Shared ground for the browser tests: a signed-in tab, a sandbox in place of the platform, one
// video file and an adapter whose messages collect in log_. The adapter's callback writes to log_,
// so log_ is declared before adapter_ and is destroyed after it.
class UploadStep : public ::testing::Test {
protected:
    void SetUp() override {
        ORVANE_REQUIRE(ot::Requirement::chromium);
        page_ = tab_.open_signed_in(sandbox_, "u1");
        std::string bytes(300'000, '\0');
        // A byte pattern that repeats after 251 bytes. It starts 0, 138, 25, because 7919 % 251 is
        // 138 and 276 - 251 is 25. Since 251 is prime, the pattern does not line up with
        // power-of-two block sizes, so a swapped or repeated upload block changes the digest,
        // which a file of equal bytes would not show.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
        // The space in the name is deliberate test input: the sandbox must receive the file name
        // unchanged.
        video_ = dir_ / "clip 01.mp4";
        ot::write_text(video_, bytes);
        video_sha_ = sha256_hex(bytes);
        // Verification takes its addresses from these settings, so both the base URL and the host
        // must point at the sandbox for the content page to be read there.
        pages_.platform_web_url = sandbox_.base_url();
        pages_.creator_center_host = sandbox_.host();
    }
    void TearDown() override {
        // The page handle is released before the tab behind it is closed.
        page_.reset();
        tab_.close();
    }

    void open_upload_page() {
        page_->navigate(sandbox_.url("/tiktokstudio/upload?from=webapp"), LoadMode::eager, Millis(15000));
    }
    // Runs one row on the fixture's page. Without a clock argument the step waits in real time;
    // cases that are expected to run into a deadline pass a FastClock instead.
    VideoTaskResult run(const Json& row, WaitClock& clock = WaitClock::real()) {
        return Main::runVideoTask(adapter_, Json{{"TikTok昵称(必填)", "u1"}}, 0, row, *page_, clock);
    }
    // Asks the browser for its present address instead of remembering the last navigation, so it
    // also notices when verification leaves the tab on another page. A substring is compared
    // because the query part does not matter.
    bool on_upload_page() { return contains(page_->url(Millis(5000)), "/tiktokstudio/upload"); }

    ot::TempDir dir_;
    StudioSandbox sandbox_;
    BrowserSettings pages_;
    ot::SandboxTab tab_;
    std::shared_ptr<CdpPage> page_;
    std::filesystem::path video_;
    std::string video_sha_;
    std::vector<std::string> log_;
    LegacyAdapter adapter_{[this](const std::string& line) { log_.push_back(line); }};
};

// Each kind of row reaches the sandbox with exactly what it asked for.
TEST_F(UploadStep, EachRowKindArrivesWithWhatTheRowAsked) {
    // The first group of strings is what goes into the row, the last three are what the sandbox
    // must have recorded. The form number picks the page variant the case runs on.
    struct Case {
        const char* name;
        int form;
        std::string description, tags, location, music, time;
        std::string caption, posted_music, scheduled_at;
    };
    std::string long_caption;
    // Each round adds two characters that take 3 UTF-16 units and 7 UTF-8 bytes, so the caption
    // has 2200 characters, 3300 units and 7700 bytes. Typing that splits the text inside a
    // surrogate pair, or cuts it short, fails the exact comparison.
    for (int i = 0; i < 1100; ++i) long_caption += "好😀";
    // The pairs of similar values mark the borders between rules. "RANDOM" takes the suggested
    // track whatever its letter case, while "random song" is searched for as a title. An empty
    // time, "立即发布" and "监控发布" all post without a schedule, and the run of spaces in "2031-12-31
    // 09:05" shrinks to one.
    const Case cases[] = {
        {"caption_and_tags", 1, "春日出游 😀 <img src=x onerror=alert(1)>", "旅行,vlog #日常", "", "", "立即发布",
         "春日出游 😀 <img src=x onerror=alert(1)> #旅行 #vlog #日常", "", ""},
        {"long_caption_form2", 2, long_caption, "", "", "", "", long_caption, "", ""},
        {"location", 2, "看海", "", "西湖 \"<b>\"", "", "", "看海", "", ""},
        {"random_music", 1, "随机音乐", "", "", "RANDOM", "监控发布", "随机音乐", "Summer Vibes", ""},
        {"named_music", 3, "点歌", "", "", "晴天 <i>", "", "点歌", "晴天 <i>", ""},
        {"scheduled", 1, "定时", "a", "", "", "2030-03-01 18:30", "定时 #a", "", "2030-03-01 18:30"},
        {"scheduled_form3", 3, "定时三", "", "O'Hare", "random song", "2031-12-31   09:05", "定时三",
         "random song", "2031-12-31 09:05"},
        {"immediate", 2, "立即", "", "", "", "立即发布", "立即", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.reset();
        sandbox_.set_switch("form", c.form);
        // The checks below count the posts and read log_[0] as this case's first message, so
        // neither posts nor messages of the previous case may remain.
        log_.clear();
        open_upload_page();
        VideoTaskResult result =
            run(make_row(video_.string(), c.description, c.tags, c.location, c.music, c.time));
        ASSERT_TRUE(result.ok()) << result.text();
        auto posts = sandbox_.posts();
        // This has to be an ASSERT: the lines after it index posts[0]. A failure ends the whole
        // test, so the remaining cases do not run.
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].file_name, "clip 01.mp4");
        EXPECT_EQ(posts[0].size, 300'000);
        EXPECT_EQ(posts[0].sha256, video_sha_);
        EXPECT_EQ(posts[0].caption, c.caption);
        EXPECT_EQ(posts[0].location, c.location);
        EXPECT_EQ(posts[0].music, c.posted_music);
        EXPECT_EQ(posts[0].scheduled_at, c.scheduled_at);
        EXPECT_EQ(posts[0].account, "u1");
        ASSERT_FALSE(log_.empty());
        EXPECT_TRUE(contains(log_[0], " 已选择视频，等待上传")) << log_[0];
        // The message begins with the current time, which the test cannot predict. Comparing its
        // length with a sample line shows that the stamp has the 19-character form and that
        // nothing follows the text.
        EXPECT_EQ(log_[0].size(), std::string("2025-03-01 08:05:09 已选择视频，等待上传").size());
        // The location message is expected as the last one of the run; a message added after it in
        // the step would break this check.
        if (!c.location.empty()) {
            EXPECT_EQ(log_.back(), "位置已选择：" + c.location);
        }
        // The row's texts stayed text: no element was made from them.
        EXPECT_EQ(page_->evaluate("document.querySelectorAll('img, i, b').length", Millis(3000)), 0);
    }
}

// Each failure switch gives its text, and the explanation its stage.
TEST_F(UploadStep, FailureSwitchesGiveTheirTextsAndStages) {
    struct Case {
        const char* name;
        Json switches;
        Json row;
        std::string text;  // exact, or the prefix when prefix_only
        bool prefix_only;
        const char* stage;
    };
    const std::string video = video_.string();
    // A path in the test's own directory that is never written, so the file is certain to be
    // missing.
    const std::string missing = (dir_ / "gone.mp4").string();
    // The expected stage follows from the whole text, not from its prefix. The missing file and
    // the time without a time part both begin with TEXT_AUTOMATION_ERROR, yet the first belongs to
    // "素材上传" and the second to "发布页面操作". Likewise a missing location box gives "位置挂载", but a
    // search without candidates does not. A reworded text can therefore move a failure to another
    // stage.
    const Case cases[] = {
        {"no_path", Json::object(), make_row(""), TEXT_NO_MEDIA_PATH, false, "发布页面操作"},
        {"missing_file", Json::object(), make_row(missing, "x"),
         std::string(TEXT_AUTOMATION_ERROR) + "待上传的视频文件不存在：" + missing, false, "素材上传"},
        {"no_upload_entry", {{"no_upload_entry", true}}, make_row(video), TEXT_NO_UPLOAD_ENTRY, false, "素材上传"},
        {"no_caption_editor", {{"no_caption_editor", true}}, make_row(video, "x"), TEXT_NO_CAPTION_EDITOR, false,
         "发布页面操作"},
        {"no_location_box", {{"no_location_box", true}}, make_row(video, "x", "", "西湖"), TEXT_NO_LOCATION_BOX,
         false, "位置挂载"},
        {"no_location_candidate", {{"no_location_candidate", true}}, make_row(video, "x", "", "西湖"),
         "没有搜索到位置候选：西湖", false, "发布页面操作"},
        {"no_sound_entry", {{"no_sound_entry", true}}, make_row(video, "x", "", "", "random"), TEXT_NO_SOUND_ENTRY,
         false, "发布页面操作"},
        {"no_suggested_music", {{"no_suggested_music", true}}, make_row(video, "x", "", "", "Random"),
         TEXT_NO_SUGGESTED_MUSIC, false, "发布页面操作"},
        {"no_music_search", {{"no_music_search", true}}, make_row(video, "x", "", "", "晴天"), TEXT_NO_MUSIC_SEARCH,
         false, "发布页面操作"},
        {"no_music_result", {{"no_music_result", true}}, make_row(video, "x", "", "", "晴天"), "没有搜索到音乐：晴天",
         false, "发布页面操作"},
        {"upload_never_completes", {{"upload_never_completes", true}}, make_row(video, "x"), TEXT_UPLOAD_TIMEOUT,
         false, "素材上传"},
        {"no_schedule_entry", {{"no_schedule_entry", true}}, make_row(video, "x", "", "", "", "2030-03-01 18:30"),
         TEXT_NO_SCHEDULE_ENTRY, false, "发布页面操作"},
        {"time_without_time_part", Json::object(), make_row(video, "x", "", "", "", "2030-03-01"),
         std::string(TEXT_AUTOMATION_ERROR) + "发布时间缺少时刻部分：2030-03-01", false, "发布页面操作"},
        {"no_post_button", {{"no_post_button", true}}, make_row(video, "x"), TEXT_NO_POST_BUTTON, false,
         "发布页面操作"},
        {"no_signal", {{"submit_signal", "none"}}, make_row(video, "x"), TEXT_NOT_SUBMITTED, false, "发布页面操作"},
        {"no_signal_after_post_now", {{"submit_signal", "none"}, {"post_confirmation", true}}, make_row(video, "x"),
         TEXT_NOT_SUBMITTED, false, "发布页面操作"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.reset();
        sandbox_.set_switches(c.switches);
        open_upload_page();
        FastClock clock(20);
        auto started = SteadyClock::now();
        VideoTaskResult result = run(c.row, clock);
        ASSERT_FALSE(result.ok());
        if (c.prefix_only)
            EXPECT_TRUE(result.text().rfind(c.text, 0) == 0) << result.text();
        else
            EXPECT_EQ(result.text(), c.text);
        // The explanation is worked out from the returned text alone, so the text is the whole
        // interface between the step and whoever shows the failure.
        EXPECT_EQ(explain_publish_failure(result.text()).stage, c.stage);
        // Measured in real seconds, not in the step's time. At factor 20 the 45 s submission wait
        // takes about 2.25 s; the rest of the allowance is for the page's own lookups.
        EXPECT_LT(seconds_since(started), 40);
    }
}

// Outcomes that still submit: the text signal, the "Post now" confirmation,
// a dialog after the upload, a slow upload.
TEST_F(UploadStep, SignalsThatStillSubmit) {
    struct Case {
        const char* name;
        Json switches;
    };
    const Case cases[] = {
        {"text_signal", {{"submit_signal", "text"}}},
        {"post_now_then_url", {{"post_confirmation", true}, {"form", 2}}},
        {"post_now_form1", {{"post_confirmation", true}}},
        {"alert_after_upload", {{"dialog_after_upload", "alert"}}},
        {"confirm_after_upload", {{"dialog_after_upload", "confirm"}, {"form", 3}}},
        {"slow_upload", {{"upload_delay_ms", 2500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.reset();
        sandbox_.set_switches(c.switches);
        open_upload_page();
        // A factor of 4 instead of 20, because the page's delays are not sped up. The 2500 ms
        // upload lasts about 10 s on the step's clock, and the 45 s submission wait still leaves
        // the page some 11 real seconds to answer.
        FastClock clock(4);
        // The case name serves as the caption, so the check below also proves that the recorded
        // post belongs to this case.
        VideoTaskResult result = run(make_row(video_.string(), c.name), clock);
        ASSERT_TRUE(result.ok()) << result.text();
        auto posts = sandbox_.posts();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].caption, c.name);
        EXPECT_EQ(posts[0].sha256, video_sha_);
    }
}

// A lost browser ends the step at once through a text that names it,
// whatever control the step was waiting for; never an exception, never a
// "not found" after the locator waits.
TEST_F(UploadStep, ALostBrowserEndsTheStepAtOnceAsABrowserFailure) {
    struct Case {
        const char* name;
        Json switches;  // the control the step is waiting for when the connection goes
    };
    const Case cases[] = {
        {"before_the_upload_entry", {{"no_upload_entry", true}}},
        {"waiting_for_the_caption_editor", {{"no_caption_editor", true}}},
        {"waiting_for_the_upload", {{"upload_never_completes", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.reset();
        sandbox_.set_switches(c.switches);
        auto other = CdpBrowser::attach(ot::shared_chromium().port(), Millis(10000));
        auto context = std::make_unique<ot::BrowserContext>(other, Millis(10000));
        auto page = context->new_tab(sandbox_.url("/login/signin?account=u1"), Millis(10000));
        page->navigate(sandbox_.url("/tiktokstudio/upload?from=webapp"), LoadMode::eager, Millis(15000));
        std::thread cut([other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            other->disconnect();
        });
        auto started = SteadyClock::now();
        VideoTaskResult result =
            Main::runVideoTask(adapter_, Json::object(), 0, make_row(video_.string(), "x"), *page, WaitClock::real());
        const double took = seconds_since(started);
        cut.join();
        EXPECT_FALSE(result.ok());
        EXPECT_TRUE(result.lost_browser()) << result.text();
        EXPECT_TRUE(contains(result.text(), "浏览器连接已断开")) << result.text();
        EXPECT_EQ(explain_publish_failure(result.text()).stage, "浏览器");
        // The step's own waits are 25 s and more; the loss ends it within a poll.
        EXPECT_LT(took, 8) << result.text();
        EXPECT_TRUE(sandbox_.posts().empty());
    }
}

// A scheduled row is scheduled or it fails before "发布": inputs the step
// cannot recognise, or a page that does not show the typed time, leave
// nothing posted.
TEST_F(UploadStep, AScheduleThePageDidNotTakeIsNeverPosted) {
    struct Case {
        const char* name;
        Json switches;
        std::string text;
    };
    const Case cases[] = {
        {"renamed_inputs", {{"schedule_fields", "renamed"}}, std::string(TEXT_NO_SCHEDULE_INPUTS) + "日期和时间输入框"},
        {"renamed_inputs_form2", {{"schedule_fields", "renamed"}, {"form", 2}},
         std::string(TEXT_NO_SCHEDULE_INPUTS) + "日期和时间输入框"},
        {"time_not_taken", {{"schedule_fields", "rejects_time"}},
         std::string(TEXT_SCHEDULE_NOT_SHOWN) + "页面显示“2030-03-01 12:00”，任务要求“2030-03-01 18:30”"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.reset();
        sandbox_.set_switches(c.switches);
        open_upload_page();
        FastClock clock(20);
        VideoTaskResult result = run(make_row(video_.string(), "定时", "", "", "", "2030-03-01 18:30"), clock);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.text(), c.text);
        EXPECT_EQ(explain_publish_failure(result.text()).stage, "发布页面操作");
        EXPECT_TRUE(sandbox_.posts().empty());
    }
    // A locators file that no longer matches the page's inputs is the same case.
    sandbox_.reset();
    ot::TempDir install;
    ot::write_text(install.path() / LOCATORS_FILE_NAME, R"({"upload.schedule_date_placeholders": ["开始日期"]})");
    ASSERT_EQ(load_page_locators(install.path()), "");
    open_upload_page();
    FastClock clock(20);
    VideoTaskResult result = run(make_row(video_.string(), "定时", "", "", "", "2030-03-01 18:30"), clock);
    install_page_locators(nullptr);
    EXPECT_EQ(result.text(), std::string(TEXT_NO_SCHEDULE_INPUTS) + "日期输入框");
    EXPECT_TRUE(sandbox_.posts().empty());
}

// ---- Verification on the content page ----

class Verification : public UploadStep {
protected:
    // Publishes one row and returns the attempt's start.
    std::time_t submit(const std::string& caption) {
        open_upload_page();
        // Taken after the page has loaded and before the step begins, so the new work cannot be
        // older than this time. Verification uses it to tell this attempt's work from earlier
        // ones.
        std::time_t started = std::time(nullptr);
        VideoTaskResult result = run(make_row(video_.string(), caption));
        // EXPECT, because ASSERT does not compile in a function that returns a value. A failed
        // submission is recorded, but the caller still goes on to verify.
        EXPECT_TRUE(result.ok()) << result.text();
        return started;
    }
};

TEST_F(Verification, ConfirmsExactlyThatWorkAndNotTheSameMarkerTwice) {
    long long now = static_cast<long long>(std::time(nullptr));
    // Two decoys: one work is 400 days old, the other has the current time but is pinned. The
    // second would pass a check of the time alone, so it shows that pinned works are left out.
    sandbox_.add_work({"u1", "去年的旧作品", now - 400 * 86400, false});
    sandbox_.add_work({"u1", "置顶的作品", now, true});

    std::time_t started = submit("第一条新作品");
    auto clock_started = SteadyClock::now();
    // The arguments after the settings are the attempt's start, the marker of the work confirmed
    // before (empty for none) and the budget in seconds. No clock is passed in, so the budget is
    // real time.
    CreatorVerification first = _verify_recent_creator_work(*page_, pages_, started, "", 45);
    ASSERT_TRUE(first.confirmed) << first.snapshot.marker;
    EXPECT_TRUE(contains(first.snapshot.marker, "|第一条新作品")) << first.snapshot.marker;
    EXPECT_TRUE(contains(first.snapshot.label, "第一条新作品"));
    EXPECT_LT(seconds_since(clock_started), 45);
    EXPECT_TRUE(on_upload_page());

    // The same work again is no confirmation of a second row.
    CreatorVerification again = _verify_recent_creator_work(*page_, pages_, started, first.snapshot.marker, 6);
    EXPECT_FALSE(again.confirmed);
    EXPECT_EQ(again.snapshot.marker, first.snapshot.marker);
    EXPECT_TRUE(on_upload_page());

    // The next row's step starts right there, without navigating.
    std::time_t second_started = std::time(nullptr);
    VideoTaskResult result = run(make_row(video_.string(), "第二条新作品"));
    ASSERT_TRUE(result.ok()) << result.text();
    CreatorVerification second =
        _verify_recent_creator_work(*page_, pages_, second_started, first.snapshot.marker, 45);
    ASSERT_TRUE(second.confirmed);
    EXPECT_TRUE(contains(second.snapshot.marker, "|第二条新作品")) << second.snapshot.marker;
    EXPECT_NE(second.snapshot.marker, first.snapshot.marker);
    EXPECT_TRUE(on_upload_page());
}

TEST_F(Verification, APinnedOrOlderWorkIsNoConfirmationAndTheBudgetHolds) {
    long long now = static_cast<long long>(std::time(nullptr));
    sandbox_.add_work({"u1", "昨天的作品", now - 86400, false});
    sandbox_.add_work({"u1", "刚置顶的作品", now, true});
    // With this switch the step still reports success, which submit() checks, but the work never
    // gets into the list. Success of the step and presence on the content page are thus separate
    // facts.
    sandbox_.set_switch("drop_submissions", true);
    std::time_t started = submit("被吞掉的作品");
    auto clock_started = SteadyClock::now();
    CreatorVerification result = _verify_recent_creator_work(*page_, pages_, started, "", 6);
    double took = seconds_since(clock_started);
    EXPECT_FALSE(result.confirmed);
    // The snapshot describes the newest work that is not pinned, even when it confirms nothing.
    // Here that is yesterday's work, although the pinned one is more recent.
    EXPECT_TRUE(contains(result.snapshot.marker, "|昨天的作品")) << result.snapshot.marker;
    // Half a second is allowed beyond the 6 s budget, so a reading in progress must be cut to the
    // time that is left.
    EXPECT_LE(took, 6.5);
    EXPECT_GE(took, 3);  // it did keep looking
    EXPECT_TRUE(on_upload_page());
}

TEST_F(Verification, AnEmptyListIsNoConfirmation) {
    sandbox_.set_switch("drop_submissions", true);
    std::time_t started = submit("没有上架");
    CreatorVerification result = _verify_recent_creator_work(*page_, pages_, started, "", 4);
    EXPECT_FALSE(result.confirmed);
    // A list that was read and found empty has its own marker. The empty string is different: it
    // is what remains when nothing could be read, as in the lost browser test.
    EXPECT_EQ(result.snapshot.marker, EMPTY_WORKS_MARKER);
    EXPECT_TRUE(on_upload_page());
}

// A page whose post button the platform renamed: a locators file that adds
// the new form, loaded the way the program loads it, lets the post through
// and verified; the built-in table, a file without the form or a file that is
// refused for a bad line all end at the missing button.
TEST_F(Verification, ALocatorsFileCarriesAPostButtonThePlatformRenamed) {
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        bool passes;
        const char* refusal;  // part of the load message, or nullptr
    };
    // In the raw string the backslashes belong to the JSON, so the last locator reads text "提交作品"
    // once parsed. That is the form the renamed button needs; the others do not match it.
    const char* added = R"({
  "upload.post_button": ["[data-e2e=\"post_video_button\"]", "text \"发布\"", "text \"Post\"",
                         "text \"提交作品\""]
})";
    const Case cases[] = {
        {"built_in_table", nullptr, false, nullptr},
        {"added_locator", added, true, nullptr},
        {"only_the_wait", "{\n  \"upload.post_button_wait_ms\": 1500\n}\n", false, nullptr},
        {"refused_file",
         "{\n  \"upload.post_button\": [\"text \\\"提交作品\\\"\"],\n  \"upload.post_button_wait\": 1500\n}", false,
         "第 3 行第 3 列"},
    };
    ot::TempDir install;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file. remove() returns false without an error when there is
        // none, as on the first round.
        std::filesystem::remove(install.path() / LOCATORS_FILE_NAME);
        if (c.file) ot::write_text(install.path() / LOCATORS_FILE_NAME, c.file);
        // Loading must also undo the case before it: "only_the_wait" follows "added_locator" and
        // has to fail, so a locator from an earlier file may not linger.
        const std::string message = load_page_locators(install.path());
        if (c.refusal)
            EXPECT_TRUE(contains(message, c.refusal)) << message;
        else
            EXPECT_EQ(message, "");
        sandbox_.reset();
        sandbox_.set_switch("renamed_post_button", true);
        open_upload_page();
        std::time_t started = std::time(nullptr);
        FastClock clock(4);
        VideoTaskResult result = run(make_row(video_.string(), std::string("改名后的按钮 ") + c.name), clock);
        if (!c.passes) {
            EXPECT_EQ(result.text(), TEXT_NO_POST_BUTTON);
            EXPECT_TRUE(sandbox_.posts().empty());
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.text();
        ASSERT_EQ(sandbox_.posts().size(), 1u);
        EXPECT_EQ(sandbox_.posts()[0].sha256, video_sha_);
        CreatorVerification verified = _verify_recent_creator_work(*page_, pages_, started, "", 45);
        EXPECT_TRUE(verified.confirmed) << verified.snapshot.marker;
        EXPECT_TRUE(contains(verified.snapshot.marker, c.name)) << verified.snapshot.marker;
    }
    // Locators are installed through free functions, not on the fixture, so the test ends by
    // installing none for the tests that run after it in this process.
    install_page_locators(nullptr);
}

TEST_F(Verification, ALateListingIsSeenByReloading) {
    // The first readings find no work, because it is listed 6 s late. The 20 s budget leaves room
    // for several more looks, and a single reading would fail here.
    sandbox_.set_switch("listing_delay_s", 6);
    std::time_t started = submit("晚到的作品");
    CreatorVerification result = _verify_recent_creator_work(*page_, pages_, started, "", 20);
    ASSERT_TRUE(result.confirmed);
    EXPECT_TRUE(contains(result.snapshot.marker, "|晚到的作品"));
    EXPECT_TRUE(on_upload_page());
}

TEST_F(Verification, DateFormsOfTheContentPage) {
    for (const char* form : {"chinese", "slash", "date_only"}) {
        SCOPED_TRACE(form);
        sandbox_.reset();
        sandbox_.set_switch("date_form", form);
        std::string caption = std::string("日期形式 ") + form;
        std::time_t started = submit(caption);
        CreatorVerification result = _verify_recent_creator_work(*page_, pages_, started, "", 6);
        // A date without a time of day is never recent after 00:02.
        LocalDateTime at = local_date_time(started);
        // The two forms with a time must confirm at any hour. A bare date does so just in the
        // first minute of the day: a start at 14:30 expects false, one at 00:00 expects true.
        bool expected = std::string(form) != "date_only" || (at.hour == 0 && at.minute < 1);
        EXPECT_EQ(result.confirmed, expected) << result.snapshot.marker;
        // Holds in the unconfirmed case too: the work was found and read, and its date alone
        // decided against it.
        EXPECT_TRUE(contains(result.snapshot.marker, caption)) << result.snapshot.marker;
        EXPECT_TRUE(on_upload_page());
    }
}

TEST_F(Verification, ARevokedSessionEndsTheReadingEarly) {
    std::time_t started = submit("登录失效前");
    // Revoked after the submission, so the work exists but the content page can no longer be read.
    // Verification must notice this and give up well before its 30 s are over.
    sandbox_.revoke_sessions();
    auto clock_started = SteadyClock::now();
    CreatorVerification result = _verify_recent_creator_work(*page_, pages_, started, "", 30);
    EXPECT_FALSE(result.confirmed);
    EXPECT_LT(seconds_since(clock_started), 15);
}

TEST_F(Verification, ALostBrowserEndsAtOnce) {
    auto other = CdpBrowser::attach(ot::shared_chromium().port(), Millis(10000));
    auto context = std::make_unique<ot::BrowserContext>(other, Millis(10000));
    auto page = context->new_tab(sandbox_.url("/tiktokstudio/upload?from=webapp"), Millis(10000));
    other->disconnect();
    auto clock_started = SteadyClock::now();
    CreatorVerification result = _verify_recent_creator_work(*page, pages_, std::time(nullptr), "", 45);
    EXPECT_FALSE(result.confirmed);
    // An empty marker says that no list was read at all, and the time limit below shows that the
    // 45 s budget is not spent on a dead connection.
    EXPECT_TRUE(result.snapshot.marker.empty());
    EXPECT_LT(seconds_since(clock_started), 1.5);
}

// ---- The collection selection nothing calls ----

class Collections : public UploadStep {
protected:
    // Loads a small page with an entry button, a hidden panel and two items; a click on an item
    // writes its text into the title, where the test can read it. The markup travels inside a
    // data: URL, so it must not contain a bare "#", which would start the fragment and cut off the
    // rest.
    void open_panel(const std::string& entry_text) {
        std::string html =
            "<html><head><title>panel</title></head><body><button id=entry>" + entry_text +
            "</button><div id=panel style='display:none'><input placeholder='搜索合集'>"
            "<div class=item>旅行合集</div><div class=item>日常合集</div></div>"
            "<script>document.getElementById('entry').onclick=()=>{document.getElementById('panel').style.display='';};"
            "document.querySelectorAll('.item').forEach(e=>e.onclick=()=>{document.title='chosen:'+e.textContent;});"
            "</script></body></html>";
        page_->navigate("data:text/html;charset=utf-8," + html, LoadMode::eager, Millis(10000));
    }
};

TEST_F(Collections, SelectsTheNamedCollectionOrSaysWhy) {
    struct Case {
        const char* name;
        const char* entry;
        Json settings;
        std::string error;  // empty: selected (or nothing to do)
        std::string title;
    };
    // A disabled setting and a name of blanks both mean there is nothing to do: no error and no
    // click. Two entry texts are accepted, and the error for an unmatched name repeats it
    // unchanged, quote and tag included.
    const Case cases[] = {
        {"selects", "请选择合集", {{"collection_enabled", true}, {"collection_name", "日常合集"}}, "", "chosen:日常合集"},
        {"second_entry_text", "添加合集", {{"collection_enabled", true}, {"collection_name", "旅行合集"}}, "",
         "chosen:旅行合集"},
        {"off", "请选择合集", {{"collection_enabled", false}, {"collection_name", "日常合集"}}, "", ""},
        {"no_name", "请选择合集", {{"collection_enabled", true}, {"collection_name", " "}}, "", ""},
        {"no_entry", "别的按钮", {{"collection_enabled", true}, {"collection_name", "日常合集"}},
         "合集设置失败：发布页没有找到合集入口", ""},
        {"no_match", "请选择合集", {{"collection_enabled", true}, {"collection_name", "不存在\"<b>"}},
         "合集设置失败：没有匹配到合集“不存在\"<b>”", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_panel(c.entry);
        log_.clear();
        // The settings have to be stored first, because apply_task_page_rules() takes none and
        // works with what the adapter holds.
        adapter_.configure_for_row(Json::object(), c.settings);
        FastClock clock(1);
        std::string error;
        // Called directly, the rules report failure by throwing, unlike runVideoTask(), which
        // returns a text. An empty string after this block means that the call returned normally.
        try {
            adapter_.apply_task_page_rules(*page_, clock);
        } catch (const AppError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        std::string title = page_->title(Millis(3000));
        if (!c.title.empty()) {
            EXPECT_EQ(title, c.title);
            EXPECT_EQ(log_, (std::vector<std::string>{"合集已选择：" + json_text(c.settings, "collection_name")}));
        } else {
            // Where nothing was chosen the title must not have changed to a choice, which shows
            // that no item was clicked before the error or the early return.
            EXPECT_FALSE(contains(title, "chosen:"));
        }
    }
}

}  // namespace

namespace {

// A revoked session and a page that swallows a click end as the step's
// waits say, as a returned text; nothing reaches the sandbox as a post.
TEST_F(UploadStep, RevokedSessionsAndSwallowedClicks) {
    struct Case {
        const char* name;
        Json switches;
        // Allowed texts; TEXT_AUTOMATION_ERROR alone allows any automation error.
        std::vector<std::string> texts;
        const char* stage;  // for exact single outcomes
    };
    const Case cases[] = {
        // The page goes to the login page at the upload's answer: whether the
        // step is then still waiting for the upload or already typing is timing.
        {"revoked_at_upload", {{"revoke_session_at", "upload"}}, {TEXT_UPLOAD_TIMEOUT, TEXT_AUTOMATION_ERROR}, ""},
        {"revoked_at_submit", {{"revoke_session_at", "submit"}}, {TEXT_NOT_SUBMITTED}, "发布页面操作"},
        {"overlay_after_upload", {{"blocking_overlay", "after_upload"}}, {TEXT_NOT_SUBMITTED}, "发布页面操作"},
        {"overlay_on_load",
         {{"blocking_overlay", "on_load"}},
         {std::string(TEXT_AUTOMATION_ERROR) + "点击后页面没有打开文件选择框。"},
         "发布页面操作"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.reset();
        // An earlier case signed every browser out.
        page_->navigate(sandbox_.url("/login/signin?account=u1"), LoadMode::eager, Millis(15000));
        // Set after signing in, so the revocation hits the new session, and before the upload page
        // opens, so an overlay meant for loading is there in time.
        sandbox_.set_switches(c.switches);
        open_upload_page();
        FastClock clock(20);
        VideoTaskResult result = run(make_row(video_.string(), c.name), clock);
        ASSERT_FALSE(result.ok());
        bool allowed = false;
        // A listed text must match exactly, except the bare TEXT_AUTOMATION_ERROR, which matches
        // as a prefix. The "overlay_on_load" text has a detail appended, so it allows that one
        // message and no other automation error.
        for (const auto& text : c.texts)
            allowed = allowed || result.text() == text ||
                      (text == TEXT_AUTOMATION_ERROR && result.text().rfind(text, 0) == 0);
        EXPECT_TRUE(allowed) << result.text();
        // An empty stage skips this check, for the case where two different texts are allowed and
        // no single stage can be expected.
        if (*c.stage) {
            EXPECT_EQ(explain_publish_failure(result.text()).stage, std::string(c.stage));
        }
        EXPECT_TRUE(sandbox_.posts().empty());
    }
}

}  // namespace
