/*
 * Takes a picture of the page on which a publish failed, with its password fields covered, and
 * keeps such pictures in a folder as pairs of files named after the record id.
 * capture_failure_page masks, captures and unmasks in that order under one deadline, and its
 * result goes to FailurePictures::save, which writes the pair. The folder is the only state: each
 * query scans or probes it afresh, so files removed from outside are simply not found. Clean-up by
 * age, total size or missing record is built on entries() and remove().
 */
#include "publishing/failure_pictures.h"

#include "common/app_error.h"
#include "common/app_info.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "net/cdp_client.h"
#include "platform/file_replace.h"
#include "publishing/publish_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// Gives what remains until the shared deadline, but at least 1 ms, so a call made after the
// deadline gets a very short timeout and not a zero or negative one.
Millis left_of(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    return std::max(left, Millis(1));
}

// Paints every password field over (also in same-origin frames and open
// shadow roots) and keeps each field's own style attribute for the restore.
// The promise settles after the next frame, so the capture shows the mask;
// a page that paints no frame gets a short timer instead.
constexpr const char* MASK_SCRIPT = R"JS((() => {
  const key = Symbol.for('failure-picture-masks');
  const masked = window[key] || [];
  const paint = [['color', 'transparent'], ['-webkit-text-fill-color', 'transparent'],
                 ['text-shadow', 'none'], ['caret-color', 'transparent'],
                 ['background', '#9aa0a6'], ['-webkit-text-security', 'disc']];
  const visit = (root) => {
    for (const field of root.querySelectorAll('input[type="password" i]')) {
      masked.push([field, field.getAttribute('style')]);
      for (const [name, value] of paint) field.style.setProperty(name, value, 'important');
    }
    for (const element of root.querySelectorAll('*')) {
      if (element.shadowRoot) visit(element.shadowRoot);
      if (element.tagName === 'IFRAME' || element.tagName === 'FRAME') {
        let inner = null;
        try { inner = element.contentDocument; } catch (e) { inner = null; }
        if (inner) visit(inner);
      }
    }
  };
  visit(document);
  Object.defineProperty(window, key, {value: masked, configurable: true, enumerable: false});
  return new Promise((done) => {
    let settled = false;
    const finish = () => { if (!settled) { settled = true; done(masked.length); } };
    requestAnimationFrame(() => requestAnimationFrame(finish));
    setTimeout(finish, 150);
  });
})())JS";

// Gives each field back the style attribute it had. A null means there was none, so the attribute
// is removed and not set to an empty text. The list is deleted afterwards, so a later mask starts
// afresh.
constexpr const char* UNMASK_SCRIPT = R"JS((() => {
  const key = Symbol.for('failure-picture-masks');
  const masked = window[key] || [];
  for (const [field, style] of masked) {
    if (style === null) field.removeAttribute('style'); else field.setAttribute('style', style);
  }
  delete window[key];
  return masked.length;
})())JS";

// Checks the header as well as the encoding, so callers may read the dimensions of the returned
// bytes without testing for a missing value.
std::string decoded_png(const Json& reply) {
    std::string data = json_text(reply, "data");
    std::string bytes;
    if (data.empty() || !base64_decode(data, bytes) || !png_dimensions(bytes))
        throw AppError("浏览器没有返回可用的页面截图。");
    return bytes;
}

// Accepts plain decimal digits above zero only, so a foreign file in the folder is not taken for a
// record's. Eighteen digits always fit a signed 64-bit number, while nineteen might not.
bool parse_id(const std::string& stem, long long& id) {
    if (stem.empty() || stem.size() > 18) return false;
    for (char c : stem)
        if (c < '0' || c > '9') return false;
    auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), id);
    return ec == std::errc() && end == stem.data() + stem.size() && id > 0;
}

// The error is dropped because clean-up is best effort: a file that is already gone or still held
// open must not stop the removal of the others.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

// Reads only the start of the file: 8 signature bytes, 4 of chunk length, 4 of chunk type, then
// width at offset 16 and height at 20, hence the minimum of 24 bytes. The image data behind them
// is not checked.
std::optional<std::pair<int, int>> png_dimensions(std::string_view bytes) {
    static constexpr std::string_view SIGNATURE("\x89PNG\r\n\x1a\n", 8);
    if (bytes.size() < 24 || bytes.substr(0, 8) != SIGNATURE || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    auto read = [&](size_t at) {
        unsigned long v = 0;
        // PNG numbers are big-endian: bytes 00 00 05 00 give 5 * 256 = 1280. The cast keeps a byte
        // above 127 from being extended as a negative number.
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    const unsigned long width = read(16), height = read(20);
    // Zero sides are invalid, and the upper limit of 1,048,576 makes the casts to int below
    // lossless.
    if (width == 0 || height == 0 || width > 1u << 20 || height > 1u << 20) return std::nullopt;
    return std::make_pair(static_cast<int>(width), static_cast<int>(height));
}

// Throws AppError when the mask or the capture fails. A missing address is no failure; the url
// then stays empty.
PageCapture capture_failure_page(CdpPage& page, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    PageCapture out;
    // A page that cannot say where it is still gets its picture.
    try {
        // Capped at 3 s so that a slow answer here leaves time for the picture itself when the
        // timeout is longer.
        out.url = page.url(std::min(left_of(deadline), Millis(3000)));
    } catch (const std::exception&) {
    }

    // No mask, no picture: a field the page refused to cover might show.
    try {
        page.evaluate(MASK_SCRIPT, left_of(deadline));
    } catch (const std::exception& e) {
        throw AppError(fmt::format("无法在截图前遮盖密码输入框：{}", operator_message(e)));
    }
    // Errors of the capture are kept here and thrown only after the unmasking, so the page gets
    // its own styles back on failure too.
    std::optional<std::string> failure;
    try {
        const Json metrics = page.call("Page.getLayoutMetrics", Json::object(), left_of(deadline));
        // Prefers the viewport given in CSS pixels, the unit the clip uses, and falls back to the
        // other field, then to an empty object whose sizes become 1.
        const Json viewport = metrics.value("cssVisualViewport", metrics.value("visualViewport", Json::object()));
        // The scroll offset of the viewport. The clip is placed in page coordinates, so without it
        // a scrolled page would be pictured from its top.
        const double x = json_real(viewport, "pageX");
        const double y = json_real(viewport, "pageY");
        const double width = std::max(1.0, json_real(viewport, "clientWidth", 1));
        const double height = std::max(1.0, json_real(viewport, "clientHeight", 1));
        const Json ratio = page.evaluate("window.devicePixelRatio", left_of(deadline));
        const double device = ratio.is_number() && ratio.get<double>() > 0 ? ratio.get<double>() : 1.0;
        // Only ever shrinks. With a limit of 1000, a viewport 1600 wide at a pixel ratio of 2
        // would give 3200 pixels, so the scale is 1000 / 3200 = 0.3125.
        double scale = std::min(1.0, FAILURE_PICTURE_MAX_WIDTH / (width * device));
        // The picture's width is the clip's, times the scale, times the
        // device's pixel ratio; rounding may still add a pixel, so a second
        // capture corrects by what the first one measured.
        for (int attempt = 0; attempt < 3; ++attempt) {
            Json clip{{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"scale", scale}};
            Json reply = page.call("Page.captureScreenshot",
                                   Json{{"format", "png"}, {"clip", clip}, {"captureBeyondViewport", false}},
                                   left_of(deadline));
            out.png = decoded_png(reply);
            auto [w, h] = *png_dimensions(out.png);
            out.width = w;
            out.height = h;
            if (w <= FAILURE_PICTURE_MAX_WIDTH) break;
            // Aims half a pixel below the limit so that rounding does not exceed it again: at a
            // limit of 1000, a picture 1001 wide multiplies the scale by 999.5 / 1001.
            scale *= (FAILURE_PICTURE_MAX_WIDTH - 0.5) / w;
        }
        // Reached with too wide a picture only when all three attempts stayed above the limit; the
        // picture is then refused.
        if (out.width > FAILURE_PICTURE_MAX_WIDTH)
            failure = fmt::format("页面截图宽度 {} 像素，超过 {} 像素的上限", out.width, FAILURE_PICTURE_MAX_WIDTH);
    } catch (const std::exception& e) {
        failure = operator_message(e);
    }
    try {
        page.evaluate(UNMASK_SCRIPT, std::min(left_of(deadline), Millis(3000)));
    } catch (const std::exception&) {
        // The row has failed already; the page is not used for it again.
    }
    if (failure) throw AppError(fmt::format("页面截图失败：{}", *failure));
    return out;
}

// ---- the folder

FailurePictures::FailurePictures(fs::path folder) : folder_(std::move(folder)) {}

fs::path FailurePictures::folder_beside(const fs::path& database) {
    return database.parent_path() / FAILURE_PICTURES_FOLDER;
}

fs::path FailurePictures::picture_path(long long record_id) const {
    return folder_ / path_from_text(std::to_string(record_id) + ".png");
}

fs::path FailurePictures::details_path(long long record_id) const {
    return folder_ / path_from_text(std::to_string(record_id) + ".json");
}

// Writes both files of the pair and returns the picture's path. Saving again under the same id
// replaces the earlier pair. An id of zero or less is refused, since find() and remove() ignore
// such ids.
fs::path FailurePictures::save(long long record_id, const PageCapture& capture) const {
    if (record_id <= 0) throw AppError("失败截图缺少发布记录编号。");
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) throw AppError(fmt::format("无法创建失败截图目录：{}：{}", path_text(folder_), system_reason(ec)));
    Json details{{"record_id", record_id},
                 {"url", capture.url},
                 {"captured_at", PublishRecordStore::now_text()},
                 {"width", capture.width},
                 {"height", capture.height}};
    // The details first: a picture on disk always has its address beside it.
    replace_file(details_path(record_id), dump_pretty(details));
    replace_file(picture_path(record_id), capture.png);
    return picture_path(record_id);
}

// The picture alone decides whether there is a result. Missing or unreadable details leave the
// address and time empty, and a folder that cannot be read counts as no picture.
std::optional<FailurePicture> FailurePictures::find(long long record_id) const {
    std::error_code ec;
    const fs::path picture = picture_path(record_id);
    if (record_id <= 0 || !fs::is_regular_file(picture, ec)) return std::nullopt;
    FailurePicture out;
    out.record_id = record_id;
    out.picture = picture;
    // The details are an address and a time; a file beyond the reading rule
    // (larger than this, deeper than 64 levels, a NUL byte) is taken for a
    // damaged one: a picture without readable details is still worth showing.
    constexpr std::size_t MAX_DETAILS_BYTES = 1024 * 1024;
    std::string text;
    if (!read_whole_file(details_path(record_id), text, MAX_DETAILS_BYTES)) {
        std::optional<Json> details = read_json(text, {MAX_DETAILS_BYTES});
        if (details && details->is_object()) {
            out.url = json_text(*details, "url");
            out.captured_at = json_text(*details, "captured_at");
        }
    }
    return out;
}

// Joins the .png and .json of one id into a single entry with their sizes added. The map sorts by
// id, and prune() relies on that order. A missing folder gives an empty list, and an error during
// the scan ends it with what was found so far.
std::vector<FailurePictures::Entry> FailurePictures::entries() const {
    std::vector<Entry> out;
    std::error_code ec;
    fs::directory_iterator it(folder_, ec), end;
    std::map<long long, Entry> by_id;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        long long id = 0;
        if (!parse_id(path_text(path.stem()), id)) continue;
        const std::string extension = path_text(path.extension());
        if (extension != ".png" && extension != ".json") continue;
        std::error_code size_error;
        const auto bytes = it->file_size(size_error);
        Entry& entry = by_id[id];
        entry.id = id;
        // A file whose size cannot be read adds nothing to the total but is still listed, so the
        // clean-up can remove it.
        if (!size_error) entry.bytes += bytes;
    }
    for (auto& [id, entry] : by_id) out.push_back(entry);
    return out;
}

// Counts pictures only, unlike entries(), which also lists an id that has nothing but a details
// file.
std::set<long long> FailurePictures::ids() const {
    std::set<long long> out;
    std::error_code ec;
    fs::directory_iterator it(folder_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        long long id = 0;
        if (it->path().extension() == ".png" && parse_id(path_text(it->path().stem()), id)) out.insert(id);
    }
    return out;
}

void FailurePictures::remove(const std::vector<long long>& record_ids) const {
    for (long long id : record_ids) {
        if (id <= 0) continue;
        // The picture first: details without a picture are never shown.
        remove_quietly(picture_path(id));
        remove_quietly(details_path(id));
    }
}

// Includes `last_id` itself. The ids are collected before anything is deleted, so the folder does
// not change while it is being scanned.
void FailurePictures::remove_up_to(long long last_id) const {
    std::vector<long long> ids;
    for (const Entry& entry : entries())
        if (entry.id <= last_id) ids.push_back(entry.id);
    remove(ids);
}

// Removes pairs from the lowest id upwards until the total fits, and returns the ids it removed.
// With sizes 60, 50 and 40 for ids 1 to 3 and a limit of 100, removing id 1 brings 150 down to 90,
// and the rest stay.
std::vector<long long> FailurePictures::prune(unsigned long long limit_bytes, long long keep_id) const {
    std::vector<Entry> all = entries();  // by id, oldest first
    unsigned long long total = 0;
    for (const Entry& entry : all) total += entry.bytes;
    std::vector<long long> removed;
    for (const Entry& entry : all) {
        if (total <= limit_bytes) break;
        // Skipped but still counted, so the total can remain above the limit when this pair alone
        // is larger.
        if (entry.id == keep_id) continue;
        remove({entry.id});
        total -= std::min(total, entry.bytes);
        removed.push_back(entry.id);
    }
    return removed;
}

// Removes the pairs whose record no longer exists. Ids above `last_id` are left alone even when
// `record_ids` lacks them, so a picture saved for a newer record than the caller's list covers is
// kept.
void FailurePictures::remove_leftovers(const std::set<long long>& record_ids, long long last_id) const {
    remove_stale_temporaries(folder_);
    std::vector<long long> orphans;
    for (const Entry& entry : entries())
        if (entry.id <= last_id && !record_ids.count(entry.id)) orphans.push_back(entry.id);
    remove(orphans);
}

std::string failure_picture_log_name(const fs::path& app_dir, const fs::path& picture) {
    std::error_code ec;
    const fs::path relative = fs::relative(picture, app_dir, ec);
    // A path that leads out of the program folder would start with "..", so the full path is given
    // instead; the same happens when no relative path can be formed.
    if (ec || relative.empty() || *relative.begin() == "..") return path_text(picture);
    // Uses forward slashes on every platform. The UTF-8 text may come as char8_t, which does not
    // convert to std::string, so it is copied element by element.
    const auto text = relative.generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace orvane
