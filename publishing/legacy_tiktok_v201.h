#pragma once

// The creator studio's upload step for one video, with its page utilities
// and the context the publishing run hands it. The step never navigates,
// never retries and never raises: it returns true or a failure text that the
// failure explanation classifies by its words, so the texts are fixed.

#include "browser/page_locators.h"
#include "common/json.h"
#include "net/cdp_client.h"
#include "publishing/wait_clock.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The namespace of the upload step: one video submitted on the studio's
// upload page.
namespace orvane::legacy_tiktok_v201 {

// Failure texts of the step.
inline constexpr const char* TEXT_NO_MEDIA_PATH = "任务表缺少视频路径";
inline constexpr const char* TEXT_NO_UPLOAD_ENTRY = "TikTok Studio 没有找到视频上传入口";
inline constexpr const char* TEXT_NO_CAPTION_EDITOR = "视频已选择，但没有找到作品描述输入框";
inline constexpr const char* TEXT_NO_LOCATION_BOX = "发布页没有提供位置输入框";
inline constexpr const char* TEXT_NO_LOCATION_CANDIDATE = "没有搜索到位置候选：";  // + location
inline constexpr const char* TEXT_NO_SOUND_ENTRY = "当前 TikTok 发布页没有提供音乐入口";
inline constexpr const char* TEXT_NO_SUGGESTED_MUSIC = "音乐面板没有返回推荐音乐";
inline constexpr const char* TEXT_NO_MUSIC_SEARCH = "音乐面板没有搜索框";
inline constexpr const char* TEXT_NO_MUSIC_RESULT = "没有搜索到音乐：";  // + music
inline constexpr const char* TEXT_UPLOAD_TIMEOUT = "等待视频上传完成超时";
inline constexpr const char* TEXT_NO_SCHEDULE_ENTRY = "任务要求定时发布，但页面没有定时发布入口";
inline constexpr const char* TEXT_NO_POST_BUTTON = "没有找到发布按钮";
inline constexpr const char* TEXT_NOT_SUBMITTED = "点击发布后未检测到提交成功状态";
inline constexpr const char* TEXT_AUTOMATION_ERROR = "TikTok 发布自动化异常：";  // + error
inline constexpr const char* TEXT_NO_SCHEDULE_INPUTS =
    "任务要求定时发布，但发布页没有找到定时日期或时间输入框，已停止，没有点击“发布”：";  // + what is missing
inline constexpr const char* TEXT_SCHEDULE_NOT_SHOWN =
    "定时发布时间没有写入发布页，已停止，没有点击“发布”：";  // + what the page shows

// The step's built-in waits in seconds; a locators file may change them.
inline constexpr double UPLOAD_ENTRY_WAIT_S = UPLOAD_ENTRY_WAIT_MS / 1000.0;
inline constexpr double CAPTION_EDITOR_WAIT_S = CAPTION_EDITOR_WAIT_MS / 1000.0;
inline constexpr double CONTROL_LOCATOR_WAIT_S = CONTROL_LOCATOR_WAIT_MS / 1000.0;
inline constexpr double CANDIDATE_WAIT_S = CANDIDATE_WAIT_MS / 1000.0;
inline constexpr double SUGGESTED_MUSIC_WAIT_S = SUGGESTED_MUSIC_WAIT_MS / 1000.0;
inline constexpr double MUSIC_SAVE_WAIT_S = MUSIC_SAVE_WAIT_MS / 1000.0;
inline constexpr double UPLOAD_COMPLETION_WAIT_S = UPLOAD_COMPLETION_WAIT_MS / 1000.0;
inline constexpr double PUBLISH_BUTTON_WAIT_S = PUBLISH_BUTTON_WAIT_MS / 1000.0;
inline constexpr double SUBMISSION_WAIT_S = SUBMISSION_WAIT_MS / 1000.0;
inline constexpr double CONFIRMED_SUBMISSION_WAIT_S = CONFIRMED_SUBMISSION_WAIT_MS / 1000.0;
inline constexpr double CONFIRM_BUTTON_WAIT_S = CONFIRM_BUTTON_WAIT_MS / 1000.0;
inline constexpr double SCHEDULE_INPUTS_WAIT_S = SCHEDULE_INPUTS_WAIT_MS / 1000.0;
inline constexpr double DEFAULT_POLL_S = DEFAULT_POLL_MS / 1000.0;

// The first element found by the locators, all looked for at once for as
// long as each given the wait in turn would take; when several match, the
// earlier locator wins. A locator that cannot be read or whose lookup fails
// counts as not found, except when the browser connection is lost
// (CdpDisconnected passes through).
std::optional<CdpElement> _first(CdpPage& page, const std::vector<std::string>& locators, double wait_seconds = 2);

// The page body's rendered text; empty text without a body or on any error
// but a lost browser connection, which passes through.
std::string _body_text(CdpPage& page);

// Evaluates the predicate until it gives a true value (returned at once) or
// the timeout passes. The deadline is tested before each evaluation only, so
// an evaluation that itself waits may run past it once. An error raised by
// the predicate does not end the wait; the latest one is raised at the
// deadline, even when later evaluations went through: a page that failed
// once is reported as failing rather than as merely slow.
//
// With `wake`, the pause between two evaluations ends as soon as the page
// signals a change (on the real clock); the interval stays its longest.
template <class Predicate>
auto _wait_until(Predicate&& predicate, double timeout_seconds, double interval_seconds = DEFAULT_POLL_S,
                 WaitClock& clock = WaitClock::real(), WakeSource* wake = nullptr) -> decltype(predicate()) {
    using Result = decltype(predicate());
    const double deadline = clock.now() + timeout_seconds;
    std::exception_ptr remembered;
    while (clock.now() < deadline) {
        // Taken before the look, so that a change during it is not missed.
        const std::uint64_t mark = wake ? wake->mark() : 0;
        try {
            Result value = predicate();
            if (static_cast<bool>(value)) return value;
        } catch (const CdpDisconnected&) {
            // A browser that is gone will show nothing later: waiting out the
            // rest would only hide the cause behind a "not found".
            throw;
        } catch (...) {
            remembered = std::current_exception();
        }
        clock.pause(interval_seconds, wake, mark);
    }
    if (remembered) std::rethrow_exception(remembered);
    return Result{};
}

// Passes every text unchanged to the run's log.
class MessageEmitter {
public:
    explicit MessageEmitter(std::function<void(const std::string&)>* log) : log_(log) {}
    void emit(const std::string& text) const {
        if (log_ && *log_) (*log_)(text);
    }

private:
    std::function<void(const std::string&)>* log_;
};

// The step's two message channels; both land in the run log.
struct MessageHub {
    MessageEmitter txt;
    MessageEmitter txt2;
};

// The context of one account run: its log and the task settings of the row
// in progress.
class LegacyAdapter {
public:
    using LogFn = std::function<void(const std::string&)>;
    explicit LegacyAdapter(LogFn log);
    LegacyAdapter(const LegacyAdapter&) = delete;
    LegacyAdapter& operator=(const LegacyAdapter&) = delete;

    // Takes a copy of the row's task settings; without settings the previous
    // ones stay.
    void configure_for_row(const Json& row, const std::optional<Json>& task_settings = std::nullopt);

    // Selects the collection the task settings name, when collections are on.
    // Nothing in the upload step calls it: the platform's collection panel is
    // not reliable enough to fail a post over. Raises AppError
    // "合集设置失败：{error}".
    void apply_task_page_rules(CdpPage& page, WaitClock& clock = WaitClock::real());

    Json task_settings = Json::object();
    const Json& row() const { return row_; }
    // Called right before the post button is pressed: the run journals that
    // from here on the platform may have the post. An error it raises ends
    // the step before the click.
    std::function<void()> before_post_click;

private:
    LogFn log_;
    Json row_ = Json::object();

public:
    MessageHub ms;
};

// true, or the failure text.
class VideoTaskResult {
public:
    static VideoTaskResult submitted() { return VideoTaskResult(true, {}); }
    static VideoTaskResult failed(std::string text) { return VideoTaskResult(false, std::move(text)); }
    // The browser went away during the step: nothing more can be done or
    // looked at in it.
    static VideoTaskResult browser_lost(std::string text) {
        VideoTaskResult r(false, std::move(text));
        r.browser_lost_ = true;
        return r;
    }
    bool ok() const { return ok_; }
    bool lost_browser() const { return browser_lost_; }
    // Whether the step pressed the post (or "Post now") button: from then on
    // a failure may still have reached the platform.
    bool post_clicked() const { return post_clicked_; }
    VideoTaskResult& set_post_clicked(bool clicked) {
        post_clicked_ = clicked;
        return *this;
    }
    explicit operator bool() const { return ok_; }
    // Empty when submitted.
    const std::string& text() const { return text_; }

private:
    VideoTaskResult(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}
    bool ok_;
    std::string text_;
    bool browser_lost_ = false;
    bool post_clicked_ = false;
};

// The caption typed into the editor: the description, then the tags as
// "#tag" words (ASCII commas and whitespace separate them).
std::string compose_caption(const std::string& description, const std::string& tags);

// The upload step's entry: one row's video on the open upload page.
class Main {
public:
    // Publishes the row's video on the upload page the page object shows.
    // The task and the row index are not used. Never raises.
    static VideoTaskResult runVideoTask(LegacyAdapter& adapter, const Json& task, long long row_index,
                                        const Json& row, CdpPage& page, WaitClock& clock = WaitClock::real());
};

}  // namespace orvane::legacy_tiktok_v201
