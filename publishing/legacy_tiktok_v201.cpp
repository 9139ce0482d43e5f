#include "publishing/legacy_tiktok_v201.h"

#include "publishing/page_wake.h"

#include "common/app_error.h"
#include "common/text.h"
#include "platform/calendar.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

namespace orvane {

namespace {

class RealWaitClock : public WaitClock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    void pause(double seconds, WakeSource* wake, std::uint64_t mark) override {
        if (wake)
            wake->wait(mark, seconds);
        else
            sleep(seconds);
    }
};

}  // namespace

WaitClock& WaitClock::real() {
    // Built on the first call and kept until the program ends, so the reference can serve as a
    // default argument everywhere.
    static RealWaitClock clock;
    return clock;
}

namespace legacy_tiktok_v201 {

namespace {

// Each element action (click, typing, reading) on a page that answers at all
// is quick; this only bounds a page that hangs.
const Millis ACTION(10000);

// Fractions of a millisecond are cut off: 1.5 gives 1500, 0.0004 gives 0.
Millis seconds_ms(double seconds) { return Millis(static_cast<long long>(seconds * 1000)); }

// Plain, case-sensitive substring test: an empty list gives false, and an empty part would match
// every text.
bool contains_any(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& part : parts)
        if (text.find(part) != std::string::npos) return true;
    return false;
}

// A cell as text, trimmed; numbers (a sheet may store a date or a tag list
// as one) keep their written form.
std::string cell(const Json& row, const char* key) {
    // A row that is not an object reads as if all its cells were empty, so the caller reports a
    // missing value instead of an exception.
    if (!row.is_object()) return {};
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return {};
    if (it->is_string()) return trim(it->get<std::string>());
    return trim(it->dump());
}

// Unlike std::isspace this ignores the locale and is defined for negative chars, so bytes of
// multi-byte UTF-8 characters never split a word.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> split_whitespace(const std::string& text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (is_ascii_space(c)) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            // The moved-from string has no guaranteed content, so it is emptied before the next
            // piece. Runs of separators give no empty pieces, which compose_caption relies on when
            // it reads the first character.
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

std::string local_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    local_time_parts(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

bool url_shows_content(CdpPage& page, const PageLocators& t) {
    // The address is lowered but the parts are not, so a part with an ASCII capital can never
    // match.
    return contains_any(to_lower_ascii(page.url(ACTION)), t.list("upload.submitted_url_parts"));
}

// Every element the first locator with any match finds. A lookup that
// raises gives way to the next locator; when none matched, the latest such
// error is raised, as a lone locator's would be.
std::vector<CdpElement> first_all(CdpPage& page, const std::vector<std::string>& locators, double wait_seconds) {
    std::exception_ptr remembered;
    for (const auto& locator : locators) {
        try {
            auto elements = page.find_all(locator, seconds_ms(wait_seconds));
            if (!elements.empty()) return elements;
        } catch (const CdpDisconnected&) {
            throw;
        } catch (const std::exception&) {
            remembered = std::current_exception();
        }
    }
    if (remembered) std::rethrow_exception(remembered);
    return {};
}

// The steps in order; a failure returns its text, an error propagates to
// runVideoTask, which turns it into the automation-error text.
VideoTaskResult publish_video(LegacyAdapter& adapter, const Json& row, CdpPage& page, WaitClock& clock,
                              bool& post_clicked) {
    using R = VideoTaskResult;
    // One table for the whole visit, even if another is installed meanwhile.
    const std::shared_ptr<const PageLocators> table = page_locators();
    const PageLocators& t = *table;
    const double probe = t.seconds("upload.probe_wait_ms");
    const double poll = t.seconds("upload.poll_ms");
    const double text_poll = t.seconds("upload.text_poll_ms");
    const std::string media = cell(row, "视频路径(必填)");
    if (media.empty()) return R::failed(TEXT_NO_MEDIA_PATH);
    // Every wait of the step looks again as soon as the page changed.
    PageWake page_wake(page);
    WakeSource* wake = &page_wake;

    auto entry = _wait_until([&] { return _first(page, t.list("upload.entry"), probe); },
                             t.seconds("upload.entry_wait_ms"), poll, clock, wake);
    if (!entry) return R::failed(TEXT_NO_UPLOAD_ENTRY);
    // The page would accept a path to nothing and then wait 180 s for an
    // upload that never starts; a missing file is said as such instead.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::u8path(media), ec))
        throw AppError("待上传的视频文件不存在：" + media);
    entry->click_and_choose_file(media, ACTION);
    adapter.ms.txt.emit(local_time_text() + " 已选择视频，等待上传");

    auto editor = _wait_until([&] { return _first(page, t.list("upload.caption_editor"), probe); },
                              t.seconds("upload.caption_editor_wait_ms"), poll, clock, wake);
    if (!editor) return R::failed(TEXT_NO_CAPTION_EDITOR);
    const std::string caption = compose_caption(cell(row, "视频描述(非必填)"), cell(row, "视频标签(非必填)"));
    if (!caption.empty()) {
        try {
            editor->clear(ACTION);
        } catch (const std::exception&) {
            // An editor that cannot be emptied still takes the text.
        }
        editor->type_text(caption, false, ACTION);
    }

    const std::string location = cell(row, "添加位置(非必填)");
    if (!location.empty()) {
        auto box = _first(page, t.list("upload.location_box"), t.seconds("upload.control_wait_ms"));
        if (!box) return R::failed(TEXT_NO_LOCATION_BOX);
        box->click(ACTION);
        box->type_text(location, true, ACTION);
        auto candidate = _wait_until([&] { return _first(page, t.list("upload.location_option"), probe); },
                                     t.seconds("upload.candidate_wait_ms"), poll, clock, wake);
        if (!candidate) return R::failed(std::string(TEXT_NO_LOCATION_CANDIDATE) + location);
        std::string label = trim(candidate->text(ACTION));
        candidate->click(ACTION);
        adapter.ms.txt.emit("位置已选择：" + (label.empty() ? location : label));
    }

    const std::string music = cell(row, "音乐");
    if (!music.empty()) {
        auto sound = _first(page, t.list("upload.sound_entry"), t.seconds("upload.control_wait_ms"));
        if (!sound) return R::failed(TEXT_NO_SOUND_ENTRY);
        sound->click(ACTION);
        if (to_lower_ascii(music) == "random") {
            auto items = first_all(page, t.list("upload.suggested_music"), t.seconds("upload.suggested_music_wait_ms"));
            if (items.empty()) return R::failed(TEXT_NO_SUGGESTED_MUSIC);
            items.front().click(ACTION);
        } else {
            auto search = _first(page, t.list("upload.music_search"), t.seconds("upload.control_wait_ms"));
            if (!search) return R::failed(TEXT_NO_MUSIC_SEARCH);
            search->type_text(music, true, ACTION);
            auto result = _wait_until([&] { return _first(page, t.list("upload.music_result"), probe); },
                                      t.seconds("upload.candidate_wait_ms"), poll, clock, wake);
            if (!result) return R::failed(std::string(TEXT_NO_MUSIC_RESULT) + music);
            result->click(ACTION);
        }
        if (auto save = _first(page, t.list("upload.music_save"), t.seconds("upload.music_save_wait_ms"))) save->click(ACTION);
    }

    bool uploaded = _wait_until([&] { return contains_any(_body_text(page), t.list("upload.uploaded_texts")); },
                                t.seconds("upload.completion_wait_ms"), text_poll, clock, wake);
    if (!uploaded) return R::failed(TEXT_UPLOAD_TIMEOUT);

    const std::string publish_time = cell(row, "发布时间");
    if (!publish_time.empty() && publish_time != "监控发布" && publish_time != "立即发布") {
        auto schedule = _first(page, t.list("upload.schedule_entry"), t.seconds("upload.control_wait_ms"));
        if (!schedule) return R::failed(TEXT_NO_SCHEDULE_ENTRY);
        schedule->click(ACTION);
        auto inputs = first_all(page, t.list("upload.schedule_inputs"), t.seconds("upload.schedule_inputs_wait_ms"));
        size_t gap = publish_time.find_first_of(" \t\r\n\v\f");
        if (gap == std::string::npos) throw AppError("发布时间缺少时刻部分：" + publish_time);
        const std::string date_part = publish_time.substr(0, gap);
        const std::string time_part = trim(publish_time.substr(publish_time.find_first_not_of(" \t\r\n\v\f", gap)));
        std::vector<CdpElement> date_inputs;
        std::vector<CdpElement> time_inputs;
        for (auto& input : inputs) {
            std::string placeholder = to_lower_ascii(input.attribute("placeholder", ACTION).value_or(""));
            if (contains_any(placeholder, t.list("upload.schedule_date_placeholders"))) {
                input.type_text(date_part, true, ACTION);
                date_inputs.push_back(input);
            } else if (contains_any(placeholder, t.list("upload.schedule_time_placeholders"))) {
                input.type_text(time_part, true, ACTION);
                time_inputs.push_back(input);
            }
        }
        // Pressing "发布" without a time the page took publishes the video at
        // once: the schedule must be on the page, as typed, before the press.
        if (date_inputs.empty() || time_inputs.empty()) {
            const char* missing = date_inputs.empty() && time_inputs.empty() ? "日期和时间输入框"
                                  : date_inputs.empty()                        ? "日期输入框"
                                                                               : "时间输入框";
            return R::failed(std::string(TEXT_NO_SCHEDULE_INPUTS) + missing);
        }
        auto shown_value = [&](std::vector<CdpElement>& fields, const std::string& wanted) -> std::optional<std::string> {
            for (auto& field : fields) {
                std::string value = trim(field.value(ACTION));
                if (value != wanted) return value;
            }
            return std::nullopt;
        };
        auto wrong_date = shown_value(date_inputs, date_part);
        auto wrong_time = shown_value(time_inputs, time_part);
        if (wrong_date || wrong_time) {
            std::string shown_date = wrong_date ? *wrong_date : date_part;
            std::string shown_time = wrong_time ? *wrong_time : time_part;
            return R::failed(std::string(TEXT_SCHEDULE_NOT_SHOWN) + "页面显示“" + shown_date + " " + shown_time +
                             "”，任务要求“" + date_part + " " + time_part + "”");
        }
    }

    auto post = _first(page, t.list("upload.post_button"), t.seconds("upload.post_button_wait_ms"));
    if (!post) return R::failed(TEXT_NO_POST_BUTTON);
    // Before the click: a click whose answer is lost may have gone through.
    if (adapter.before_post_click) adapter.before_post_click();
    post_clicked = true;
    post->click(ACTION);

    bool submitted = _wait_until(
        [&] { return url_shows_content(page, t) || contains_any(_body_text(page), t.list("upload.submitted_texts")); },
        t.seconds("upload.submission_wait_ms"), text_poll, clock, wake);
    if (!submitted) {
        if (auto confirm = _first(page, t.list("upload.post_now"), t.seconds("upload.confirm_button_wait_ms"))) {
            confirm->click(ACTION);
            submitted = _wait_until([&] { return url_shows_content(page, t); },
                                    t.seconds("upload.confirmed_submission_wait_ms"), text_poll, clock, wake);
        }
    }
    return submitted ? R::submitted() : R::failed(TEXT_NOT_SUBMITTED);
}

}  // namespace

std::optional<CdpElement> _first(CdpPage& page, const std::vector<std::string>& locators, double wait_seconds) {
    std::vector<CdpLocator> forms;
    for (const auto& locator : locators) {
        try {
            forms.push_back(CdpLocator::parse(locator));
        } catch (const std::exception&) {
            // A form that cannot be read counts as not found; the next form may still match.
        }
    }
    if (forms.empty()) return std::nullopt;
    try {
        // All forms are looked for together, so a page built in a later form
        // is found as soon as it shows; the wait stays what the forms one after
        // another were given, so a missing control is reported no earlier.
        return page.find_first_of(forms, seconds_ms(wait_seconds * static_cast<double>(forms.size())));
    } catch (const CdpDisconnected&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string _body_text(CdpPage& page) {
    try {
        Json value = page.evaluate("document.body ? document.body.innerText : ''", ACTION);
        return value.is_string() ? value.get<std::string>() : std::string();
    } catch (const CdpDisconnected&) {
        throw;
    } catch (const std::exception&) {
        return {};
    }
}

// Both emitters keep the address of log_, so log_ must be declared before ms and the adapter must
// stay where it is; copying is deleted for that reason.
LegacyAdapter::LegacyAdapter(LogFn log) : log_(std::move(log)), ms{MessageEmitter(&log_), MessageEmitter(&log_)} {}

void LegacyAdapter::configure_for_row(const Json& row, const std::optional<Json>& settings) {
    row_ = row;
    if (settings && settings->is_object()) task_settings = *settings;
}

void LegacyAdapter::apply_task_page_rules(CdpPage& page, WaitClock& clock) {
    auto enabled = task_settings.find("collection_enabled");
    bool on = enabled != task_settings.end() &&
              ((enabled->is_boolean() && enabled->get<bool>()) || (enabled->is_number() && enabled->get<double>() != 0));
    std::string name = trim(json_text(task_settings, "collection_name"));
    if (!on || name.empty()) return;
    try {
        std::optional<CdpElement> entry;
        for (const char* text : {"请选择合集", "添加合集"}) {
            entry = page.find(CdpLocator::exact_text(text), Millis(2000));
            if (entry) break;
        }
        if (!entry) throw AppError("发布页没有找到合集入口");
        entry->click(ACTION);
        clock.sleep(0.8);
        if (auto search = page.find(CdpLocator::attr("placeholder", "搜索合集"), Millis(1000))) {
            search->type_text(name, true, ACTION);
            clock.sleep(0.8);
        }
        // The search box itself may hold the name as its value, never as its
        // text, so the last exact-text match is the list entry.
        auto matches = page.find_all(CdpLocator::exact_text(name), Millis(3000));
        if (matches.empty()) throw AppError("没有匹配到合集“" + name + "”");
        matches.back().click(ACTION);
        ms.txt.emit("合集已选择：" + name);
    } catch (const std::exception& error) {
        throw AppError(std::string("合集设置失败：") + operator_message(error));
    }
}

// "Sunset" with tags "beach, #sea" gives "Sunset #beach #sea": the comma becomes a space, and a
// tag that already has its "#" gets no second one. With an empty description the final trim
// removes the leading space.
std::string compose_caption(const std::string& description, const std::string& tags) {
    if (tags.empty()) return description;
    std::string spaced = tags;
    for (char& c : spaced)
        if (c == ',') c = ' ';
    std::string joined;
    for (auto& piece : split_whitespace(spaced)) {
        if (!joined.empty()) joined += ' ';
        if (piece.front() != '#') joined += '#';
        joined += piece;
    }
    return trim(description + " " + joined);
}

VideoTaskResult Main::runVideoTask(LegacyAdapter& adapter, const Json& /*task*/, long long /*row_index*/,
                                   const Json& row, CdpPage& page, WaitClock& clock) {
    bool clicked = false;
    try {
        return publish_video(adapter, row, page, clock, clicked).set_post_clicked(clicked);
    } catch (const CdpDisconnected& error) {
        return VideoTaskResult::browser_lost(error.what()).set_post_clicked(clicked);
    } catch (const std::exception& error) {
        return VideoTaskResult::failed(std::string(TEXT_AUTOMATION_ERROR) + error.what()).set_post_clicked(clicked);
    } catch (...) {
        return VideoTaskResult::failed(std::string(TEXT_AUTOMATION_ERROR) + "未知错误").set_post_clicked(clicked);
    }
}

}  // namespace legacy_tiktok_v201
}  // namespace orvane
