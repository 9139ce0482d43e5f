// The sandbox's pages in real headless Chromium, driven by our DevTools
// client with the locators the upload step and the verification read.
#include "common/app_error.h"
#include "common/digest.h"
#include "common/text.h"
#include "net/cdp_client.h"
#include "sandbox/studio_sandbox.h"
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
namespace ot = orvane::testing;
using ot::wait_until;

namespace {

// Plain, case-sensitive byte search. An empty part would be found in any text, so the marker lists
// below must hold no empty entry.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lookups of the upload step, each in the order the step tries them.
const std::vector<std::string> UPLOAD_ENTRY = {R"([class^="upload-stage-btn"])", R"([data-e2e="select_video"])",
                                               R"(input[type="file"])"};
// Three-entry lists are indexed by form - 1: form 1 is met through the first entry, form 2 through
// the second, form 3 through the third. The tests compare these positions, so reordering a list
// breaks them.
const std::vector<std::string> CAPTION_EDITOR = {R"([class="DraftEditor-editorContainer"])",
                                                 R"([contenteditable="true"])", R"([data-e2e="caption-editor"])"};
// Two-entry lists are indexed by a row's two_way instead: form 1 answers to entry 0, forms 2 and 3
// both answer to entry 1.
const std::vector<std::string> LOCATION_BOX = {R"([placeholder="搜索位置"])", R"([placeholder="Search location"])"};
const std::vector<std::string> LOCATION_OPTION = {R"([class^="Select__itemLabel"])", R"([data-e2e="location-option"])"};
// The entries that begin with the word text are not CSS selectors; the page client takes them as a
// lookup by text, in the same find call as the attribute selectors.
const std::vector<std::string> SOUND_ENTRY = {R"([data-button-name="sounds"])", R"(text "添加音乐")", R"(text "Add sound")"};
const std::string SUGGESTED_MUSIC = R"([class^="MusicPanelSugList__item"])";
const std::vector<std::string> MUSIC_SEARCH = {R"([placeholder="搜索音乐"])", R"([placeholder="Search music"])"};
// Compares the whole class attribute, where SUGGESTED_MUSIC compares only its beginning. An item
// with anything after this name in its class matches that prefix but not this locator, which is
// how a search result is told from a suggestion.
const std::string MUSIC_RESULT = R"([class="MusicPanelSugList__item"])";
const std::vector<std::string> MUSIC_SAVE = {R"(text "保存")", R"(text "Save")"};
const std::vector<std::string> SCHEDULE_ENTRY = {R"(text "定时发布")", R"(text "Schedule")", R"([data-e2e="schedule-video"])"};
const std::vector<std::string> POST_BUTTON = {R"([data-e2e="post_video_button"])", R"(text "发布")", R"(text "Post")"};
const std::vector<std::string> POST_NOW = {R"(text "立即发布")", R"(text "Post now")"};
// Also ordered by form: form 2 must show entry 1, "Uploaded". The helper uploaded() accepts any
// entry, so the exact wording is checked separately, in the test that walks through the forms.
const std::vector<std::string> UPLOADED = {"已上传", "Uploaded", "Upload complete"};
// The first marker is also the status text under a work on the content page, so the tests read
// these markers only while the upload page is expected to stay open.
const std::vector<std::string> SUBMITTED = {"已发布", "发布成功", "Your video is being uploaded", "Manage your posts"};

// Googletest builds this fixture anew for each test, so switches, posts and works start fresh. A
// test sets switches on sandbox_, drives page_ as the upload step would, then checks both what the
// page shows and what sandbox_.posts() recorded.
class SandboxBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the tab is opened, since open_signed_in needs the browser this line
        // asks for.
        ORVANE_REQUIRE(ot::Requirement::chromium);
        // The account name comes back later: posts are expected under "b1", and works added by
        // hand must carry it to appear on this browser's content page.
        page_ = tab_.open_signed_in(sandbox_, "b1");
        // A video-like file of a few hundred kilobytes with a known digest.
        std::string bytes(400'000, '\0');
        // 7919 % 253 is 76, so the bytes run 0, 76, 152, 228, 51 and so on, taking each value from
        // 0 to 252 once per 253 bytes. Lost or shifted data therefore changes the digest, which a
        // file of zeros would show less clearly.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 253);
        video_ = dir_ / "clip 01.mp4";
        ot::write_text(video_, bytes);
        // Taken from the bytes in memory, not from the file, so a match with the sandbox's digest
        // covers writing, choosing and uploading alike.
        video_sha_ = sha256_hex(bytes);
    }
    void TearDown() override {
        // The page handle is given up before its tab closes. TearDown also runs when SetUp stopped
        // early, and reset() accepts a pointer that was not yet set.
        page_.reset();
        tab_.close();
    }

    void open_upload_page() {
        // Loads the page anew, so switches that shape it must be set before this call; the tests
        // with several rounds call it again after each change.
        page_->navigate(sandbox_.url("/tiktokstudio/upload?from=webapp"), LoadMode::eager, Millis(15000));
    }
    std::string body() { return page_->body_text(Millis(5000)); }
    // Index of the first locator that finds an element, as the step's `_first`
    // tries them; -1 when none does.
    int first_found(const std::vector<std::string>& locators, int wait_ms = 1000) {
        // The wait applies to each locator in turn, so a complete miss on a three-entry list can
        // take 3 x 1000 ms by default. Callers that poll, or that expect nothing, pass 200 to keep
        // this short.
        for (size_t i = 0; i < locators.size(); ++i)
            if (page_->find(locators[i], Millis(wait_ms))) return static_cast<int>(i);
        return -1;
    }
    CdpElement element(const std::string& locator, int wait_ms = 3000) {
        auto e = page_->find(locator, Millis(wait_ms));
        // Thrown because ASSERT_ macros cannot be used in a function that returns a value.
        // Googletest reports an escaped exception as a failure, and chained calls such as
        // element(x).click() are not reached without an element.
        if (!e) throw AppError("页面没有 " + locator);
        return *e;
    }
    bool uploaded() {
        // The text is read once, so all markers are compared with the same state of the page, and
        // a poll costs one request to the browser rather than one per marker.
        std::string text = body();
        for (const auto& marker : UPLOADED)
            if (contains(text, marker)) return true;
        return false;
    }
    bool submitted_marker_shown() {
        std::string text = body();
        for (const auto& marker : SUBMITTED)
            if (contains(text, marker)) return true;
        return false;
    }
    // Clicks the entry, hands the file to the chooser that opens, then polls for an upload marker
    // for up to 15 s. It must return void for ASSERT_TRUE, which leaves just this helper when the
    // wait runs out.
    void choose_video_and_wait(const std::string& entry) {
        element(entry).click_and_choose_file(video_.string(), Millis(5000));
        ASSERT_TRUE(wait_until([&] { return uploaded(); }, std::chrono::seconds(15))) << body();
    }

    ot::TempDir dir_;
    // Declared before tab_, so it is destroyed after it: members go in reverse order.
    StudioSandbox sandbox_;
    // The program's one Chromium, with a browser context (cookies, tabs) of the test's own.
    ot::SandboxTab tab_;
    std::shared_ptr<CdpPage> page_;
    std::filesystem::path video_;
    std::string video_sha_;
};

// Each form offers each control through exactly the locator the step reaches
// first for it, and the whole step's path posts the row's values.
TEST_F(SandboxBrowser, EachFormOffersItsLocatorsAndPostsTheChosenFile) {
    struct Form {
        int form;
        int two_way;  // index into the two-locator lists
        // When true, the first suggestion is taken and music stays empty; otherwise music is typed
        // into the search box.
        bool random_music;
        bool scheduled;
        std::string caption;
        const char* location;
        const char* music;  // search text
    };
    // 2,200 characters with emoji, the platform's caption limit.
    std::string long_caption;
    // Each round adds two characters, so 1,100 rounds make 2,200. In UTF-8 that is 3 + 4 bytes a
    // round, 7,700 bytes in all, so a limit counted in bytes would cut this caption.
    for (int i = 0; i < 1100; ++i) long_caption += "好😀";
    // The rows carry text that is easily damaged on the way: emoji, tags, quotes, an apostrophe
    // and the longest caption. Only the first row is scheduled, so the other two cover the empty
    // scheduled_at.
    const Form forms[] = {
        {1, 0, false, true, "春日出游 😀 <img src=x onerror=alert(1)> #旅行 #vlog", "西湖 \"<b>\"", "晴天 <i>"},
        {2, 1, true, false, long_caption, "Paris", ""},
        {3, 1, false, false, "第三种形态", "O'Hare", "Lo-fi"},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE("form " + std::to_string(f.form));
        // Clears the previous row's post and switches, which the check for exactly one post below
        // depends on; the browser stays signed in.
        sandbox_.reset();
        sandbox_.set_switch("form", f.form);
        open_upload_page();
        // If a marker were already on the page, the wait after choosing the file would succeed at
        // once and prove nothing.
        EXPECT_FALSE(uploaded());
        // Checks two things together: the form's own locator finds the entry, and the ones tried
        // before it find nothing. For form 3 the expected index is 2, after two misses.
        ASSERT_EQ(first_found(UPLOAD_ENTRY), f.form - 1);
        choose_video_and_wait(UPLOAD_ENTRY[f.form - 1]);
        EXPECT_TRUE(contains(body(), UPLOADED[f.form - 1])) << body();
        EXPECT_FALSE(submitted_marker_shown()) << body();

        ASSERT_EQ(first_found(CAPTION_EDITOR), f.form - 1);
        element(CAPTION_EDITOR[f.form - 1]).type_text(f.caption, true, Millis(5000));

        ASSERT_EQ(first_found(LOCATION_BOX), f.two_way);
        CdpElement box = element(LOCATION_BOX[f.two_way]);
        box.click(Millis(3000));
        box.type_text(f.location, true, Millis(3000));
        // Candidates appear some time after typing, hence the poll. Comparing the index, not just
        // testing for a hit, makes an option reached through the wrong locator run into the
        // timeout.
        ASSERT_TRUE(wait_until([&] { return first_found(LOCATION_OPTION, 200) == f.two_way; }, std::chrono::seconds(5)));
        CdpElement option = element(LOCATION_OPTION[f.two_way]);
        EXPECT_EQ(trim(option.text(Millis(3000))), f.location);
        option.click(Millis(3000));

        ASSERT_EQ(first_found(SOUND_ENTRY), f.form - 1);
        element(SOUND_ENTRY[f.form - 1]).click(Millis(3000));
        std::string expected_music = f.music;
        if (f.random_music) {
            auto items = page_->find_all(SUGGESTED_MUSIC, Millis(5000));
            ASSERT_FALSE(items.empty());
            // The title of the sandbox's first suggestion. It has to stay in step with the
            // sandbox's list, because items[0] is clicked without reading its text.
            expected_music = "Summer Vibes";
            items[0].click(Millis(3000));
        } else {
            ASSERT_EQ(first_found(MUSIC_SEARCH), f.two_way);
            // The suggestions are not search results: the whole-class lookup skips them.
            EXPECT_FALSE(page_->find(MUSIC_RESULT, Millis(300)));
            element(MUSIC_SEARCH[f.two_way]).type_text(f.music, true, Millis(3000));
            auto result = page_->find(MUSIC_RESULT, Millis(5000));
            ASSERT_TRUE(result);
            result->click(Millis(3000));
        }
        ASSERT_EQ(first_found(MUSIC_SAVE), f.two_way);
        element(MUSIC_SAVE[f.two_way]).click(Millis(3000));

        ASSERT_EQ(first_found(SCHEDULE_ENTRY), f.form - 1);
        if (f.scheduled) {
            element(SCHEDULE_ENTRY[f.form - 1]).click(Millis(3000));
            int filled = 0;
            for (CdpElement input : page_->find_all("input", Millis(3000))) {
                // An input without a placeholder, as a file input may be, gives an empty string
                // and is passed over. Lower-casing lets "Date" and "Time" match as well.
                std::string placeholder = to_lower_ascii(input.attribute("placeholder", Millis(3000)).value_or(""));
                if (contains(placeholder, "date") || contains(placeholder, "日期")) {
                    input.type_text("2030-03-01", true, Millis(3000));
                    ++filled;
                } else if (contains(placeholder, "time") || contains(placeholder, "时间")) {
                    input.type_text("18:30", true, Millis(3000));
                    ++filled;
                }
            }
            // One date and one time field, no more: a missing field, or a second one of either
            // kind, changes the count.
            EXPECT_EQ(filled, 2);
        }
        // Quotes and angle brackets in the row's texts stay text on the upload page.
        EXPECT_EQ(page_->evaluate("document.querySelectorAll('main img, main i, main b').length", Millis(3000)), 0);
        ASSERT_EQ(first_found(POST_BUTTON), f.form - 1);
        // Confirmation is off after the reset, so no second button may be offered; the step would
        // otherwise have one more click to make.
        EXPECT_EQ(first_found(POST_NOW, 200), -1);
        element(POST_BUTTON[f.form - 1]).click(Millis(3000));
        // The upload address does not contain "content", so a match means the page has moved on.
        // That move is the default submit signal, "url".
        ASSERT_TRUE(wait_until([&] { return contains(to_lower_ascii(page_->url(Millis(5000))), "content"); }, std::chrono::seconds(10)));

        auto posts = sandbox_.posts();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].file_name, "clip 01.mp4");
        EXPECT_EQ(posts[0].size, 400'000);
        EXPECT_EQ(posts[0].sha256, video_sha_);
        EXPECT_EQ(posts[0].caption, f.caption);
        EXPECT_EQ(posts[0].location, f.location);
        EXPECT_EQ(posts[0].music, expected_music);
        // The two values typed separately come back joined by one space; a row that skipped the
        // schedule entry must give an empty string, not a default time.
        EXPECT_EQ(posts[0].scheduled_at, f.scheduled ? "2030-03-01 18:30" : "");
        EXPECT_EQ(posts[0].account, "b1");
        // Texts from the row stay text on the content page.
        EXPECT_EQ(page_->evaluate("document.querySelectorAll('img, i, b').length", Millis(3000)), 0);
    }
}

// Every control a switch takes away is absent for every locator of it.
TEST_F(SandboxBrowser, SwitchedOffControlsAreAbsentForEveryLocator) {
    sandbox_.set_switch("no_upload_entry", true);
    open_upload_page();
    // Wait for the page's own notice first: on a page not yet drawn, every locator would miss and
    // the next check would pass for the wrong reason.
    ASSERT_TRUE(wait_until([&] { return contains(body(), "暂时无法上传视频"); }, std::chrono::seconds(5)));
    EXPECT_EQ(first_found(UPLOAD_ENTRY, 200), -1);

    sandbox_.reset();
    sandbox_.set_switches({{"no_caption_editor", true}, {"no_location_box", true}, {"no_sound_entry", true},
                           {"no_schedule_entry", true}, {"no_post_button", true}});
    open_upload_page();
    choose_video_and_wait(UPLOAD_ENTRY[0]);
    // Pointers avoid copying the vectors, and printing the first entry on failure tells which
    // control was still there.
    for (const auto* list : {&CAPTION_EDITOR, &LOCATION_BOX, &SOUND_ENTRY, &SCHEDULE_ENTRY, &POST_BUTTON})
        EXPECT_EQ(first_found(*list, 200), -1) << (*list)[0];

    sandbox_.reset();
    // Here the boxes and the music panel remain and only what they should offer is taken away, so
    // the test can type into them and look for results.
    sandbox_.set_switches({{"no_location_candidate", true}, {"no_suggested_music", true}, {"no_music_result", true}});
    open_upload_page();
    choose_video_and_wait(UPLOAD_ENTRY[0]);
    element(LOCATION_BOX[0]).type_text("西湖", true, Millis(3000));
    element(SOUND_ENTRY[0]).click(Millis(3000));
    EXPECT_TRUE(page_->find_all(SUGGESTED_MUSIC, Millis(1000)).empty());
    element(MUSIC_SEARCH[0]).type_text("晴天", true, Millis(3000));
    // Absence cannot be polled for, so the test leaves time in which a late candidate or result
    // would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(first_found(LOCATION_OPTION, 200), -1);
    EXPECT_FALSE(page_->find(MUSIC_RESULT, Millis(200)));

    sandbox_.reset();
    sandbox_.set_switch("no_music_search", true);
    open_upload_page();
    choose_video_and_wait(UPLOAD_ENTRY[0]);
    element(SOUND_ENTRY[0]).click(Millis(3000));
    // Suggestions prove that the music panel did open, so the search box missing below is the
    // switch's doing.
    EXPECT_FALSE(page_->find_all(SUGGESTED_MUSIC, Millis(2000)).empty());
    EXPECT_EQ(first_found(MUSIC_SEARCH, 200), -1);
}

TEST_F(SandboxBrowser, SubmissionSignalsAndThePostNowConfirmation) {
    // In these rows url_changes goes with the signal "url" and marker with "text"; "none" expects
    // neither. A new row should keep to that pairing.
    struct Case {
        const char* name;
        int form;
        const char* signal;
        bool confirmation;
        bool url_changes;
        bool marker;
    } cases[] = {
        {"text signal", 1, "text", false, false, true},
        {"text signal, second form", 2, "text", false, false, true},
        {"no signal", 1, "none", false, false, false},
        {"confirmation then content page", 1, "url", true, true, false},
        {"Post now then content page", 3, "url", true, true, false},
        {"confirmation then nothing", 2, "none", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.reset();
        sandbox_.set_switches({{"form", c.form}, {"submit_signal", c.signal}, {"post_confirmation", c.confirmation}});
        open_upload_page();
        // The whole address is kept, query included, so that "nothing happened" can later be
        // tested as exact equality.
        std::string before = page_->url(Millis(3000));
        choose_video_and_wait(UPLOAD_ENTRY[c.form - 1]);
        element(POST_BUTTON[c.form - 1]).click(Millis(3000));
        if (c.confirmation) {
            // Form 1 labels the button in Chinese, entry 0 of POST_NOW; the other forms use "Post
            // now", entry 1.
            int expected = c.form == 1 ? 0 : 1;
            ASSERT_TRUE(wait_until([&] { return first_found(POST_NOW, 200) == expected; }, std::chrono::seconds(5)));
            // Gives a submission sent too early time to arrive, so the empty list below means the
            // first click only opened the confirmation.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(sandbox_.posts().empty()) << "submitted before the confirmation";
            EXPECT_EQ(page_->url(Millis(3000)), before);
            EXPECT_FALSE(submitted_marker_shown());
            element(POST_NOW[expected]).click(Millis(3000));
        }
        // The post is recorded in every case, even with the signal "none": the switch alters what
        // the page shows afterwards, not whether the submission arrives.
        ASSERT_TRUE(wait_until([&] { return sandbox_.posts().size() == 1; }, std::chrono::seconds(10)));
        if (c.url_changes) {
            EXPECT_TRUE(wait_until([&] { return contains(page_->url(Millis(3000)), "/tiktokstudio/content"); }, std::chrono::seconds(10)));
        } else {
            // Leaves time for a late redirect before the address is compared; the marker is then
            // expected only for the "text" cases.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            EXPECT_EQ(page_->url(Millis(3000)), before);
            EXPECT_EQ(submitted_marker_shown(), c.marker) << body();
        }
    }
}

TEST_F(SandboxBrowser, AnOverlaySwallowsTheFirstClick) {
    // Over the upload entry: that click opens no file chooser.
    sandbox_.set_switch("blocking_overlay", "on_load");
    open_upload_page();
    // The overlay takes the click, no chooser opens within 2 s, and the client reports that as an
    // AppError.
    EXPECT_THROW(element(UPLOAD_ENTRY[0]).click_and_choose_file(video_.string(), Millis(2000)), AppError);
    EXPECT_FALSE(uploaded());
    // Same page, no reload: the first click has removed the overlay, so the same call now
    // succeeds.
    choose_video_and_wait(UPLOAD_ENTRY[0]);

    // After the upload: the first click on the post button posts nothing.
    sandbox_.reset();
    sandbox_.set_switch("blocking_overlay", "after_upload");
    open_upload_page();
    choose_video_and_wait(UPLOAD_ENTRY[0]);
    element(POST_BUTTON[0]).click(Millis(3000));
    // A pause rather than a poll, because the point is that no post turns up after the swallowed
    // click.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(sandbox_.posts().empty());
    element(POST_BUTTON[0]).click(Millis(3000));
    EXPECT_TRUE(wait_until([&] { return sandbox_.posts().size() == 1; }, std::chrono::seconds(10)));
}

TEST_F(SandboxBrowser, ADialogOpensWhenTheUploadFinishes) {
    for (const char* kind : {"alert", "confirm"}) {
        SCOPED_TRACE(kind);
        // No reset is needed between rounds, since the second value replaces the first and posts
        // are not looked at.
        sandbox_.set_switch("dialog_after_upload", kind);
        open_upload_page();
        // Both rounds use the same page_, so the count carries over and only the difference of one
        // is meaningful. A JavaScript dialog holds up the page until it is answered.
        int before = page_->dialogs_handled();
        choose_video_and_wait(UPLOAD_ENTRY[0]);
        EXPECT_EQ(page_->dialogs_handled(), before + 1);
        EXPECT_FALSE(page_->last_dialog_message().empty());
    }
}

TEST_F(SandboxBrowser, SessionRevokedAtSubmissionSendsThePageToLogin) {
    open_upload_page();
    choose_video_and_wait(UPLOAD_ENTRY[0]);
    // Set after the upload so that the file goes through with a valid session and the submission
    // is the first request to be refused.
    sandbox_.set_switch("revoke_session_at", "submit");
    element(POST_BUTTON[0]).click(Millis(3000));
    ASSERT_TRUE(wait_until([&] { return contains(page_->url(Millis(3000)), "/login"); }, std::chrono::seconds(10)));
    EXPECT_TRUE(sandbox_.posts().empty());
    // The address changes before the login page has drawn its text.
    EXPECT_TRUE(wait_until([&] { return contains(body(), "扫码登录"); }, std::chrono::seconds(10))) << body();
}

TEST_F(SandboxBrowser, SlowUploadShowsProgressBeforeCompletion) {
    sandbox_.set_switch("upload_delay_ms", 2500);
    open_upload_page();
    // Not choose_video_and_wait, which would return only after completion and miss the progress
    // text. The delay of 2,500 ms is the time in which the poll below can see it.
    element(UPLOAD_ENTRY[0]).click_and_choose_file(video_.string(), Millis(5000));
    ASSERT_TRUE(wait_until([&] { return contains(body(), "处理中") || contains(body(), "上传中"); }, std::chrono::seconds(5))) << body();
    EXPECT_FALSE(uploaded());
    EXPECT_TRUE(wait_until([&] { return uploaded(); }, std::chrono::seconds(10)));
}

TEST_F(SandboxBrowser, UploadThatNeverCompletesStaysProcessing) {
    sandbox_.set_switch("upload_never_completes", true);
    open_upload_page();
    element(UPLOAD_ENTRY[0]).click_and_choose_file(video_.string(), Millis(5000));
    ASSERT_TRUE(wait_until([&] { return contains(body(), "处理中"); }, std::chrono::seconds(10))) << body();
    // One more second after the processing text is seen, so that a completion arriving late would
    // still be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(uploaded());
}

TEST_F(SandboxBrowser, ContentPageListsWorksNewestFirstWithPinnedOnTop) {
    long long now = std::time(nullptr);
    // The pinned work is 30 days old, the oldest of the four, so sorting by time alone would put
    // it last and fail the test.
    sandbox_.add_work({"b1", "置顶的老作品", now - 86400 * 30, true});
    sandbox_.add_work({"b1", "上周的作品", now - 86400 * 7, false});
    for (const char* caption : {"较早的新作品", "最新的作品"}) {
        open_upload_page();
        choose_video_and_wait(UPLOAD_ENTRY[0]);
        element(CAPTION_EDITOR[0]).type_text(caption, true, Millis(3000));
        element(POST_BUTTON[0]).click(Millis(3000));
        ASSERT_TRUE(wait_until([&] { return contains(page_->url(Millis(3000)), "/tiktokstudio/content"); }, std::chrono::seconds(10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // distinct submission seconds
    }
    page_->navigate(sandbox_.url("/tiktokstudio/content"), LoadMode::eager, Millis(15000));
    std::vector<std::string> lines;
    for (const std::string& line : split(body(), '\n'))
        if (!trim(line).empty()) lines.push_back(trim(line));
    // Compares whole trimmed lines, so a title is not found inside a longer line; a missing one
    // gives -1.
    auto index = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == text) return static_cast<int>(i);
        return -1;
    };
    // Two works added by hand and two posted through the page.
    int count = index("共 4 个作品");
    int pinned = index("置顶的老作品"), newest = index("最新的作品"), earlier = index("较早的新作品"),
        week = index("上周的作品");
    // With count at 0 or more, the chain of strict comparisons below also covers missing titles: a
    // -1 is smaller than the index before it and fails there.
    ASSERT_GE(count, 0) << join(lines, "\n");
    EXPECT_LT(count, pinned);
    EXPECT_LT(pinned, newest);
    EXPECT_LT(newest, earlier);
    EXPECT_LT(earlier, week);
    EXPECT_EQ(lines[pinned - 1], "置顶");
    // The line below a title is its publish time, in the platform's date form.
    std::tm tm{};
    std::time_t t = static_cast<std::time_t>(now);
    localtime_r(&t, &tm);
    char today[16];
    // The trailing space in the format demands that something, the time of day, follows the date.
    // Ten characters, the space and the terminator take 12 of the 16 bytes.
    std::strftime(today, sizeof today, "%Y-%m-%d ", &tm);
    EXPECT_TRUE(starts_with(lines[newest + 1], today)) << lines[newest + 1];
    EXPECT_EQ(lines[newest + 2], "已发布");
}

}  // namespace
