/*
 * Holds the process's table of page locators, marker texts and waits, and lets a JSON file change
 * single entries of it. load_page_locators first goes back to the built-in table, then reads the
 * file, has parse lay it over a copy of that table, and installs the result only when the whole
 * file was accepted. Readers get the table through page_locators as a shared pointer, so a table
 * still in use outlives its replacement. The current table sits in one slot behind one mutex,
 * where null stands for the built-in one.
 */
#include "browser/page_locators.h"

#include "browser/browser_settings.h"
#include "common/json.h"
#include "platform/file_replace.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace orvane {

namespace {

using Kind = PageLocators::Kind;

// One hour, inclusive. kind_wanted spells the same number out in its message, so the two must
// change together.
constexpr long long MAX_WAIT_MS = 3600000;

// One row of the built-in table. Entry takes over the description as a bare pointer, not a copy of
// the text, so it has to be a string literal or otherwise live as long as the program.
struct BuiltIn {
    const char* name;
    Kind kind;
    std::vector<std::string> list;
    long long ms;
    const char* description;
};

// A row fills either list or ms according to its kind and leaves the other empty or 0. The names
// are what a locators file and the callers of list and milliseconds must spell exactly; renaming
// one here makes files that use the old name fail to parse.
std::vector<BuiltIn> built_in_entries() {
    const Kind L = Kind::locators;
    const Kind T = Kind::texts;
    const Kind W = Kind::wait_ms;
    return {
        // The upload step.
        {"upload.entry", L,
         {R"([class^="upload-stage-btn"])", R"([data-e2e="select_video"])", R"(input[type="file"])"}, 0,
         "视频上传入口"},
        {"upload.caption_editor", L,
         {R"([class="DraftEditor-editorContainer"])", R"([contenteditable="true"])", R"([data-e2e="caption-editor"])"},
         0, "作品描述输入框"},
        {"upload.location_box", L, {R"([placeholder="搜索位置"])", R"([placeholder="Search location"])"}, 0,
         "位置输入框"},
        {"upload.location_option", L, {R"([class^="Select__itemLabel"])", R"([data-e2e="location-option"])"}, 0,
         "位置候选"},
        {"upload.sound_entry", L, {R"([data-button-name="sounds"])", R"(text "添加音乐")", R"(text "Add sound")"}, 0,
         "音乐入口"},
        {"upload.suggested_music", L, {R"([class^="MusicPanelSugList__item"])"}, 0, "推荐音乐（取第一首）"},
        {"upload.music_search", L, {R"([placeholder="搜索音乐"])", R"([placeholder="Search music"])"}, 0,
         "音乐搜索框"},
        {"upload.music_result", L, {R"([class="MusicPanelSugList__item"])"}, 0, "音乐搜索结果"},
        {"upload.music_save", L, {R"(text "保存")", R"(text "Save")"}, 0, "音乐面板的保存按钮"},
        {"upload.schedule_entry", L, {R"(text "定时发布")", R"(text "Schedule")", R"([data-e2e="schedule-video"])"},
         0, "定时发布入口"},
        {"upload.schedule_inputs", L, {"input"}, 0, "定时发布的日期和时刻输入框"},
        {"upload.post_button", L, {R"([data-e2e="post_video_button"])", R"(text "发布")", R"(text "Post")"}, 0,
         "发布按钮"},
        {"upload.post_now", L, {R"(text "立即发布")", R"(text "Post now")"}, 0, "发布确认框的确认按钮"},
        {"upload.uploaded_texts", T, {"已上传", "Uploaded", "Upload complete"}, 0, "视频上传完成时页面上的文字"},
        {"upload.submitted_texts", T, {"已发布", "发布成功", "Your video is being uploaded", "Manage your posts"}, 0,
         "提交成功时页面上的文字"},
        {"upload.submitted_url_parts", T, {"content"}, 0, "提交成功后地址（小写）中的片段"},
        {"upload.schedule_date_placeholders", T, {"date", "日期"}, 0, "日期输入框提示文字（小写）中的片段"},
        {"upload.schedule_time_placeholders", T, {"time", "时间"}, 0, "时刻输入框提示文字（小写）中的片段"},
        {"upload.entry_wait_ms", W, {}, UPLOAD_ENTRY_WAIT_MS, "等待上传入口"},
        {"upload.caption_editor_wait_ms", W, {}, CAPTION_EDITOR_WAIT_MS, "等待作品描述输入框"},
        {"upload.control_wait_ms", W, {}, CONTROL_LOCATOR_WAIT_MS, "每个定位形式等待位置、音乐、定时控件"},
        {"upload.candidate_wait_ms", W, {}, CANDIDATE_WAIT_MS, "等待位置候选和音乐搜索结果"},
        {"upload.suggested_music_wait_ms", W, {}, SUGGESTED_MUSIC_WAIT_MS, "等待推荐音乐"},
        {"upload.music_save_wait_ms", W, {}, MUSIC_SAVE_WAIT_MS, "每个定位形式等待音乐保存按钮"},
        {"upload.completion_wait_ms", W, {}, UPLOAD_COMPLETION_WAIT_MS, "等待视频上传完成"},
        {"upload.post_button_wait_ms", W, {}, PUBLISH_BUTTON_WAIT_MS, "每个定位形式等待发布按钮"},
        {"upload.submission_wait_ms", W, {}, SUBMISSION_WAIT_MS, "点击发布后等待提交成功"},
        {"upload.confirmed_submission_wait_ms", W, {}, CONFIRMED_SUBMISSION_WAIT_MS, "确认发布后等待提交成功"},
        {"upload.confirm_button_wait_ms", W, {}, CONFIRM_BUTTON_WAIT_MS, "每个定位形式等待确认按钮"},
        {"upload.schedule_inputs_wait_ms", W, {}, SCHEDULE_INPUTS_WAIT_MS, "等待定时发布输入框"},
        {"upload.probe_wait_ms", W, {}, 1000, "反复查找入口、输入框、候选时每个定位形式的等待"},
        {"upload.poll_ms", W, {}, DEFAULT_POLL_MS, "反复查找控件的间隔"},
        {"upload.text_poll_ms", W, {}, DEFAULT_POLL_MS, "反复读取页面文字和地址的间隔"},
        // The verification on the content page.
        {"verify.login_texts", T, LOGIN_PAGE_MARKERS, 0, "说明登录已失效的文字"},
        {"verify.ignored_labels", T,
         {"审核中", "已发布", "未通过", "作品管理", "作品置顶", "全部作品", "删除作品", "查看详情", "编辑作品",
          "设置权限", "置顶", "已置顶", "取消置顶"},
         0, "作品标题之外的整行文字"},
        {"verify.pin_labels", T, {"置顶", "已置顶", "取消置顶"}, 0, "置顶作品旁的整行文字"},
        {"verify.empty_list_texts", T, {"暂无作品", "还没有发布过作品", "暂未发布作品"}, 0, "作品列表为空的文字"},
        {"verify.read_interval_ms", W, {}, 200, "读取作品管理页的间隔"},
        {"verify.reload_after_ms", W, {}, 4000, "没有确认时重新载入作品管理页的间隔"},
        // The reading of an account's identity in the studio.
        {"identity.login_texts", T, CREATOR_LOGIN_MARKERS, 0, "说明页面还未登录的文字"},
        {"identity.loading_texts", T, {"加载中"}, 0, "页面仍在加载的文字"},
        {"identity.network_error_texts", T, {"网络请求错误"}, 0, "页面网络错误的文字"},
        {"identity.avatar", L, {".user-info-dpd"}, 0, "右上角账号头像（CSS 选择器）"},
        {"identity.popover", L, {".user-info-popper"}, 0, "头像弹层（CSS 选择器）"},
        {"identity.nickname", L, {".user-name"}, 0, "弹层中的昵称（CSS 选择器）"},
        {"identity.platform_id", L, {".user-kwai-id"}, 0, "弹层中的平台账号（CSS 选择器）"},
        {"identity.count_items", L, {".user-cnt__item"}, 0, "弹层中的计数项（CSS 选择器）"},
        {"identity.followers_labels", T, {"粉丝"}, 0, "粉丝数计数项的文字"},
        {"identity.blocked_nicknames", T,
         {"网址", "通知", "首页", "互动管理", "内容管理", "发布图文", "发布文章", "发布视频", "高清发布",
          "发布全景视频", "TikTok", "数据中心"},
         0, "不会是昵称的整段文字"},
        {"identity.blocked_prefixes", T, {"发布", "新的创作", "数据中心"}, 0, "不会是昵称的开头"},
        {"identity.popover_wait_ms", W, {}, 6000, "等待头像弹层显示昵称"},
        {"identity.popover_poll_ms", W, {}, 200, "读取头像弹层的间隔"},
    };
}

// Line and column (both from 1) of a byte offset; a column counts bytes.
std::pair<int, int> line_column(std::string_view text, size_t offset) {
    // An offset past the end is treated as the end, which keeps the loop below within the text.
    offset = std::min(offset, text.size());
    int line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, static_cast<int>(offset - line_start) + 1};
}

// The byte offsets of the top-level object's keys, in the order written.
// Only called on text the JSON parser accepted, so the scan may be simple.
std::vector<std::pair<std::string, size_t>> top_level_keys(std::string_view text) {
    // The parsed document does not tell where a key stood, so the text is scanned a second time
    // just for the positions that error messages need.
    std::vector<std::pair<std::string, size_t>> keys;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Brackets inside strings never reach this count, because the quote branch below steps
        // over a whole string at once.
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '"') {
            size_t start = i;
            ++i;
            while (i < text.size() && text[i] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the string.
                if (text[i] == '\\') ++i;
                ++i;
            }
            // Depth 1 is the inside of the outermost object; strings in an entry's array sit at
            // depth 2 and are skipped.
            if (depth != 1) continue;
            // A string at depth 1 may also be a value. Only a key has a colon as the next
            // character after blanks.
            size_t after = text.find_first_not_of(" \t\r\n", i + 1);
            if (after == std::string_view::npos || text[after] != ':') continue;
            std::string key;
            try {
                key = Json::parse(text.substr(start, i - start + 1)).get<std::string>();
            } catch (const std::exception&) {
                key = std::string(text.substr(start + 1, i - start - 1));
            }
            // The recorded offset is that of the opening quote, so messages point at the start of
            // the key.
            keys.emplace_back(std::move(key), start);
        }
    }
    return keys;
}

// The second half of the message for a value of the wrong kind; parse puts the entry's name before
// it.
const char* kind_wanted(Kind kind) {
    return kind == Kind::wait_ms ? "应为 0 到 3600000 之间的整数毫秒数" : "应为由非空文字组成的非空列表";
}

// A static inside a function is created on first use, in a thread-safe way, so the lock also works
// for a caller that runs during the start of the program.
std::mutex& table_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The caller must hold table_mutex while it reads or replaces the slot.
std::shared_ptr<const PageLocators>& table_slot() {
    static std::shared_ptr<const PageLocators> table;
    return table;
}

}  // namespace

// The position goes into the message and is also kept as numbers, so a caller need not pick it out
// of the text.
LocatorFileError::LocatorFileError(const std::string& file_name, int line, int column, const std::string& problem)
    : AppError(fmt::format("定位表 {} 第 {} 行第 {} 列：{}", file_name, line, column, problem)),
      line_(line),
      column_(column) {}

const PageLocators& PageLocators::built_in() {
    // Built once, on the first call, and unchanged afterwards; the returned reference stays valid
    // until the program ends.
    static const PageLocators table = [] {
        PageLocators t;
        for (BuiltIn& b : built_in_entries()) {
            Entry e;
            e.kind = b.kind;
            e.list = std::move(b.list);
            e.ms = b.ms;
            e.description = b.description;
            t.entries_.emplace(b.name, std::move(e));
        }
        return t;
    }();
    return table;
}

// The checks run in the order the keys are written, so the first bad entry in the file is the one
// reported. Since the work is done on a local copy, a throw halfway leaves the table in use
// untouched.
PageLocators PageLocators::parse(std::string_view text, const std::string& file_name) {
    JsonRefusal refusal;
    std::optional<Json> parsed = read_json(text, {MAX_LOCATORS_FILE_BYTES}, &refusal);
    if (!parsed) {
        if (refusal.kind == JsonRefusal::Kind::too_large)
            throw LocatorFileError(file_name, 1, 1,
                                   fmt::format("文件超过 {}，不像是定位表", byte_size_text(MAX_LOCATORS_FILE_BYTES)));
        throw LocatorFileError(file_name, refusal.line, refusal.column, refusal.problem);
    }
    const Json document = std::move(*parsed);
    if (!document.is_object()) throw LocatorFileError(file_name, 1, 1, "整个文件应为一个 JSON 对象 {…}");

    // A full copy, so entries the file does not mention keep their built-in values.
    PageLocators table = built_in();
    std::map<std::string, size_t> seen;
    for (const auto& [name, offset] : top_level_keys(text)) {
        auto [line, column] = line_column(text, offset);
        // A parsed object holds one value per name, so repeats are looked for among the keys found
        // in the text.
        if (!seen.emplace(name, offset).second)
            throw LocatorFileError(file_name, line, column, fmt::format("条目“{}”重复出现", name));
        auto it = table.entries_.find(name);
        if (it == table.entries_.end())
            throw LocatorFileError(file_name, line, column, fmt::format("没有名为“{}”的条目", name));
        const Json& value = document.at(name);
        Entry& entry = it->second;
        if (entry.kind == Kind::wait_ms) {
            // 2000 passes but 2000.0 does not, since a number with a fraction part is no integer
            // to the parser.
            bool whole = value.is_number_integer() || value.is_number_unsigned();
            // The -1 only fills the variable when the value is no integer. An unsigned number too
            // big for long long turns negative here and so fails the range check as well.
            long long ms = whole ? value.get<long long>() : -1;
            if (!whole || ms < 0 || ms > MAX_WAIT_MS)
                throw LocatorFileError(file_name, line, column,
                                       fmt::format("条目“{}”{}", name, kind_wanted(entry.kind)));
            entry.ms = ms;
            continue;
        }
        // An empty array is refused to keep the rule that a list entry is never empty, on which
        // callers trying its forms in order may rely.
        bool good = value.is_array() && !value.empty();
        std::vector<std::string> list;
        if (good) {
            for (const Json& item : value) {
                // One empty or non-string item spoils the whole list; nothing is dropped silently.
                if (!item.is_string() || item.get<std::string>().empty()) {
                    good = false;
                    break;
                }
                list.push_back(item.get<std::string>());
            }
        }
        if (!good)
            throw LocatorFileError(file_name, line, column, fmt::format("条目“{}”{}", name, kind_wanted(entry.kind)));
        // The file's list replaces the built-in one instead of adding to it, so a file that wants
        // to keep the old forms must repeat them.
        entry.list = std::move(list);
    }
    return table;
}

// The flag says which half of the table the caller expects. Asking for a wait as a list, or the
// reverse, fails just like an unknown name, so an unused empty list or 0 is never handed out.
const PageLocators::Entry& PageLocators::_entry(std::string_view name, bool wait) const {
    // The map compares with std::less<>, which lets a string_view be looked up without building a
    // string.
    auto it = entries_.find(name);
    // A name outside the table is a fault of the program, never of the file.
    if (it == entries_.end() || (it->second.kind == Kind::wait_ms) != wait)
        throw AppError(fmt::format("定位表没有条目“{}”", name));
    return it->second;
}

// The reference points into this table, so the caller must keep the table's shared pointer for as
// long as it uses the list.
const std::vector<std::string>& PageLocators::list(std::string_view name) const { return _entry(name, false).list; }

long long PageLocators::milliseconds(std::string_view name) const { return _entry(name, true).ms; }

std::shared_ptr<const PageLocators> page_locators() {
    std::lock_guard<std::mutex> lock(table_mutex());
    auto& slot = table_slot();
    // The built-in table is a static object that no pointer may delete, hence the deleter that
    // does nothing.
    if (!slot) slot = std::shared_ptr<const PageLocators>(&PageLocators::built_in(), [](const PageLocators*) {});
    return slot;
}

// Passing null brings the built-in table back at the next page_locators call. Holders of the
// earlier pointer keep reading their own table.
void install_page_locators(std::shared_ptr<const PageLocators> table) {
    std::lock_guard<std::mutex> lock(table_mutex());
    table_slot() = std::move(table);
}

std::string load_page_locators(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / LOCATORS_FILE_NAME;
    // Going back to the built-in table first means that every early return and failure below
    // leaves it in use, even if an earlier load had installed another.
    install_page_locators(nullptr);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return {};
    std::string text;
    // The size limit is given to the read itself, so an oversized file is refused here with its
    // own message before any parsing.
    if (std::error_code code = read_whole_file(file, text, MAX_LOCATORS_FILE_BYTES)) {
        if (code == std::errc::file_too_large)
            return fmt::format("定位表 {} 超过 {}，不像是定位表，本次运行使用程序内置的定位表。", LOCATORS_FILE_NAME,
                               byte_size_text(MAX_LOCATORS_FILE_BYTES));
        return fmt::format("无法读取定位表 {}，本次运行使用程序内置的定位表。", LOCATORS_FILE_NAME);
    }
    try {
        // The argument is evaluated first, so a throw from parse means that nothing is installed.
        install_page_locators(std::make_shared<const PageLocators>(PageLocators::parse(text)));
        return {};
    } catch (const LocatorFileError& e) {
        // This handler must stand before the general one, which would otherwise take the error and
        // lose its line and column.
        return std::string(e.what()) + "。本次运行使用程序内置的定位表。";
    } catch (const std::exception&) {
        // Whatever else goes wrong with the file, the window and every worker
        // still start, with the table they were built with.
        return fmt::format("定位表 {} 无法使用，本次运行使用程序内置的定位表。", LOCATORS_FILE_NAME);
    }
}

}  // namespace orvane
