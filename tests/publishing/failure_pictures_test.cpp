// Pictures of failed rows: the PNG header reading, the folder beside the
// record store (saving, removal with the records, the disk bound, leftovers)
// and the capture itself in real headless Chromium.
#include "common/app_info.h"
#include "net/cdp_client.h"
#include "publishing/failure_pictures.h"
#include "publishing/publish_records.h"
#include "support/browser_context.h"
#include "support/chromium_fixture.h"
#include "support/png_probe.h"
#include "support/requirements.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace orvane;
namespace ot = orvane::testing;
namespace fs = std::filesystem;

namespace {

// The smallest PNG header that names a size: signature and IHDR.
std::string png_header(unsigned width, unsigned height) {
    // Each piece is built with an explicit length. The chunk length on the next line begins with
    // NUL bytes, so from a bare literal it would come out empty.
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    // The four bytes read 13, the size of the IHDR data: 4 for the width, 4 for the height and 5
    // for the fields added last.
    bytes += std::string("\0\0\0\x0d", 4) + "IHDR";
    // PNG numbers are stored with the highest byte first: 1280 is 0x500, so its four bytes are 00
    // 00 05 00. Shifting from 24 down to 0 gives that order whatever the byte order of the
    // machine.
    for (unsigned v : {width, height})
        for (int shift : {24, 16, 8, 0}) bytes += static_cast<char>((v >> shift) & 0xff);
    // Bit depth 8, colour type 6, then compression, filter and interlace zero. No checksum
    // follows, so the result is 29 bytes and not a picture that could be decoded; it serves header
    // reading alone.
    bytes += std::string("\x08\x06\0\0\0", 5);
    return bytes;
}

TEST(FailurePictureHeader, Table) {
    // Each refused input breaks one condition. Cutting at 20 bytes keeps the width (bytes 16 to
    // 19) and loses the height. The JPEG has 44 bytes, longer than a full header, so length cannot
    // be why it is refused. The signature with 16 filler bytes reaches 24, just where the height
    // would end, so what it lacks is the chunk name.
    struct Case {
        const char* name;
        std::string bytes;
        // No value means the bytes must be refused; a zero side counts as refused too, not as a
        // size of 0.
        std::optional<std::pair<int, int>> expected;
    } cases[] = {
        {"a picture 1280 by 720", png_header(1280, 720), std::make_pair(1280, 720)},
        {"a single pixel", png_header(1, 1), std::make_pair(1, 1)},
        {"zero width", png_header(0, 720), std::nullopt},
        {"cut short", png_header(1280, 720).substr(0, 20), std::nullopt},
        {"a JPEG", std::string("\xff\xd8\xff\xe0") + std::string(40, '\0'), std::nullopt},
        {"signature without IHDR", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, 'x'), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(png_dimensions(c.bytes), c.expected) << c.name;
}

// Builds a capture without a browser. The size in the fields agrees with the one in the PNG
// header, and the address does not enter the picture bytes, so two captures of equal length have
// equal pictures whatever their addresses.
PageCapture fake_capture(size_t bytes, const std::string& url = "https://studio.example/upload") {
    PageCapture c;
    c.png = png_header(640, 360);
    // The requested size is a minimum: a request below the 29 header bytes keeps the header whole,
    // as a plain resize would cut it off.
    c.png.resize(std::max(bytes, c.png.size()), 'x');
    c.url = url;
    c.width = 640;
    c.height = 360;
    return c;
}

// Adds up whatever lies directly in the folder, details and foreign files included, so a caller
// that wants the pictures' share has to subtract the rest.
unsigned long long folder_bytes(const fs::path& folder) {
    unsigned long long total = 0;
    for (const auto& entry : fs::directory_iterator(folder)) total += entry.file_size();
    return total;
}

// ---- the disk bound ---------------------------------------------------------

TEST(FailurePicturePrune, Table) {
    struct Case {
        const char* name;
        // Listed in the order of saving. The case 3, 1, 2, 4 is saved out of id order on purpose:
        // removal by time of writing would take 3 first, while the expected answer is 1 and 2.
        std::vector<std::pair<long long, size_t>> pictures;  // id, picture bytes
        // Counts picture bytes; the loop adds one details file per picture. A case without
        // pictures has to use 0, because any other limit makes the loop read the first picture of
        // the list.
        unsigned long long limit;
        // The id that must survive, or 0 for none, since no case uses 0 as an id.
        long long keep;
        std::vector<long long> removed;  // oldest first
    } cases[] = {
        {"under the limit nothing goes", {{1, 1000}, {2, 1000}}, 10'000, 0, {}},
        {"the oldest go first", {{3, 1000}, {1, 1000}, {2, 1000}, {4, 1000}}, 2'700, 0, {1, 2}},
        {"ids order by number, not by name", {{9, 1000}, {10, 1000}, {100, 1000}}, 2'500, 0, {9}},
        {"the kept picture survives even alone over the limit", {{1, 1000}, {2, 5000}}, 3'000, 2, {1}},
        {"the kept one is skipped, older and newer go", {{1, 1000}, {2, 1000}, {3, 1000}}, 1'500, 2, {1, 3}},
        {"a zero limit empties the folder but the kept one", {{1, 500}, {2, 500}}, 0, 2, {1}},
        {"an empty folder", {}, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ot::TempDir dir;
        FailurePictures pictures(dir / "publish_failures");
        for (auto [id, bytes] : c.pictures) pictures.save(id, fake_capture(bytes));
        // Files that are not pictures of records count for nothing and stay.
        ot::write_text(dir / "publish_failures" / "notes.txt", std::string(50'000, 'n'));
        // The sizes include the details beside each picture.
        const unsigned long long limit =
            c.limit == 0 ? 0 : c.limit + c.pictures.size() * fs::file_size(pictures.details_path(c.pictures[0].first));
        // With details of d bytes, the second case starts at 4000+4d against 2700+4d. Dropping 1
        // leaves 3000+3d, still too much while d is below 300; dropping 2 leaves 2000+2d, which
        // fits. Details grown past that size would change which ids have to go. A zero limit gets
        // no such allowance, otherwise it would not empty the folder.
        EXPECT_EQ(pictures.prune(limit, c.keep), c.removed);
        for (auto [id, bytes] : c.pictures) {
            // A picture and its details must share one fate, so both files are checked against the
            // same flag.
            const bool gone = std::find(c.removed.begin(), c.removed.end(), id) != c.removed.end();
            EXPECT_EQ(fs::exists(pictures.picture_path(id)), !gone) << id;
            EXPECT_EQ(fs::exists(pictures.details_path(id)), !gone) << id;
        }
        EXPECT_TRUE(fs::exists(dir / "publish_failures" / "notes.txt"));
        // With a kept picture the bound may be exceeded, as with 5000 bytes kept under a limit of
        // 3000, so it is checked where nothing is kept. The 50,000 bytes are the notes file, which
        // was just seen to be still there.
        if (c.keep == 0 && !c.pictures.empty())
            EXPECT_LE(folder_bytes(dir / "publish_failures") - 50'000, limit);
    }
}

// ---- beside the record store ------------------------------------------------

class FailurePictureStore : public ::testing::Test {
protected:
    // Returns the id the store gave, which is also what the picture files are named after. The row
    // number merely tells the records of one test apart.
    long long add_failure(int row) {
        NewPublishRecord r;
        r.task_name = "任务一";
        r.task_path = "/tmp/任务一.xlsx";
        r.account_name = "acct1";
        r.row_index = row;
        r.media_path = "/tmp/clip.mp4";
        r.publish_type = PUBLISH_TYPE_VIDEO;
        r.status = PUBLISH_STATUS_FAILED;
        r.failure_reason = "没有搜索到位置候选：西湖";
        return records.add(r);
    }
    // Asks the store for its pictures anew and reads the ids from there, so a check sees the
    // folder as the store sees it, not through the object the test saved with.
    std::set<long long> with_pictures() { return records.failure_pictures().ids(); }

    // The order of these members matters: the store takes its path from the folder, and the
    // pictures object is taken from the store. Members are initialised in the order they are
    // declared.
    ot::TempDir dir;
    PublishRecordStore records{publish_records_db(dir.path())};
    FailurePictures pictures = records.failure_pictures();
};

TEST_F(FailurePictureStore, SavedBesideTheDatabaseAndFoundById) {
    const long long id = add_failure(0);
    const fs::path saved = pictures.save(id, fake_capture(4000, "http://127.0.0.1:9/tiktokstudio/upload?from=webapp"));
    EXPECT_EQ(saved, assets_dir(dir.path()) / "publish_failures" / (std::to_string(id) + ".png"));
    // For the log the path is given relative to the application folder, so it starts at assets.
    EXPECT_EQ(failure_picture_log_name(dir.path(), saved), "assets/publish_failures/" + std::to_string(id) + ".png");
    auto found = pictures.find(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->picture, saved);
    EXPECT_EQ(found->url, "http://127.0.0.1:9/tiktokstudio/upload?from=webapp");
    EXPECT_FALSE(found->captured_at.empty());
    // The default address used here differs from the saved one, yet the bytes must match, as the
    // address belongs in the details file.
    EXPECT_EQ(ot::read_text(saved), fake_capture(4000).png);
    EXPECT_FALSE(pictures.find(id + 1));
    // Nothing but the picture and its details: no temporary is left behind.
    EXPECT_EQ(ot::names_in(pictures.folder()),
              (std::vector<std::string>{std::to_string(id) + ".json", std::to_string(id) + ".png"}));
}

// Details the reading rule refuses are read like damaged ones: the picture is
// still found, without an address; details just within the rule are read.
TEST_F(FailurePictureStore, RefusedDetailsLeaveThePictureWithoutAddress) {
    const std::string url = "http://127.0.0.1:9/tiktokstudio/upload";
    // The enclosing object is the first level, so 64 levels are the object and 63 arrays. At least
    // 2 must be asked for: with 1 there would be no value left after the key.
    auto nested = [&](int levels) {
        return R"({"url":")" + url + R"(","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    struct Case {
        const char* name;
        std::string text;
        // Whether the address is expected back; where it is not, the picture must still be found
        // with an empty address.
        bool read;
    };
    // The text around the padding takes 57 bytes, so the case just under the limit has 1,048,533
    // bytes, 43 short of 1 << 20; a longer address would use up that margin. The NUL stands after
    // an object that is complete in itself, so a reader that stopped there would accept the text.
    const std::vector<Case> cases = {
        {"not JSON", "{not json", false},
        {"not an object", R"(["url"])", false},
        {"64 levels", nested(64), true},
        {"65 levels", nested(65), false},
        {"NUL byte", R"({"url":")" + url + "\"}" + std::string(1, '\0') + "{}", false},
        {"just under 1 MB", R"({"url":")" + url + R"(","pad":")" + std::string((1 << 20) - 100, 'a') + "\"}", true},
        {"over 1 MB", R"({"url":")" + url + R"(","pad":")" + std::string(1 << 20, 'a') + "\"}", false},
    };
    const long long id = add_failure(0);
    // Saved once with good details; each case then overwrites the details file and leaves the
    // picture alone.
    pictures.save(id, fake_capture(4000, url));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ot::write_text(pictures.details_path(id), c.text);
        std::optional<FailurePicture> found;
        ASSERT_NO_THROW(found = pictures.find(id));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->url, c.read ? url : "");
    }
}

TEST_F(FailurePictureStore, DeletingRecordsDeletesTheirPicturesOnly) {
    const long long a = add_failure(0), b = add_failure(1), c = add_failure(2);
    for (long long id : {a, b, c}) pictures.save(id, fake_capture(1000));
    // The count is of records, not of files: two records go, and four files with them.
    EXPECT_EQ(records.delete_records({a, c}), 2);
    EXPECT_EQ(with_pictures(), std::set<long long>{b});
    EXPECT_FALSE(fs::exists(pictures.details_path(a)));
    EXPECT_TRUE(fs::exists(pictures.details_path(b)));
}

TEST_F(FailurePictureStore, ClearingKeepsPicturesOfLaterRecords) {
    const long long a = add_failure(0), b = add_failure(1);
    pictures.save(a, fake_capture(1000));
    pictures.save(b, fake_capture(1000));
    EXPECT_EQ(records.clear(), 2);
    EXPECT_TRUE(with_pictures().empty());
    // A worker's record after the clear and its picture written afterwards.
    const long long later = add_failure(3);
    // Ids must not start again after a clear, or a new record could share its number with the
    // picture of an old one.
    EXPECT_GT(later, b);
    pictures.save(later, fake_capture(1000));
    // Deleting an id that does not exist must not become an occasion to sweep the folder: the
    // picture saved since the clear stays.
    records.delete_records({12345});
    EXPECT_EQ(with_pictures(), std::set<long long>{later});
}

TEST_F(FailurePictureStore, TidyRemovesLeftoversAndHoldsTheBound) {
    // The ids rise in this order, which decides below what counts as oldest.
    const long long kept = add_failure(0), deleted = add_failure(1), newest = add_failure(2);
    for (long long id : {kept, deleted, newest}) pictures.save(id, fake_capture(3000));
    // A record deleted while a worker still wrote its picture: a picture
    // without a record, left for the start to remove.
    records.delete_records({deleted});
    pictures.save(deleted, fake_capture(3000));
    // The temporary of a writer killed mid-write, and one of a running writer.
    const std::string stale = "." + std::to_string(deleted) + ".png.999999.0123456789abcdef0123456789abcdef.tmp";
    ot::write_text(pictures.folder() / stale, "half");
    const fs::path live = pictures.folder() / ("." + std::to_string(newest) + ".png." + std::to_string(::getpid()) +
                                               ".fedcba9876543210fedcba9876543210.tmp");
    ot::write_text(live, "being written");
    // A picture of an id the store has not given yet: a record added since.
    pictures.save(newest + 1, fake_capture(3000));

    // Four pictures of about 3000 bytes are far below this limit, so whatever goes now goes for
    // lack of a record or a writer. The picture numbered newest + 1 has no record either, but its
    // id lies above those the store has given, so it must stay.
    records.tidy_failure_pictures(100'000);
    EXPECT_EQ(with_pictures(), (std::set<long long>{kept, newest, newest + 1}));
    EXPECT_FALSE(fs::exists(pictures.folder() / stale));
    EXPECT_TRUE(fs::exists(live));

    // Room for a little more than one picture: the oldest go.
    records.tidy_failure_pictures(fs::file_size(pictures.picture_path(newest)) +
                                  fs::file_size(pictures.details_path(newest)) + 100 + ot::read_text(live).size());
    // The allowance covers one picture, its details, the live temporary and 100 bytes. The two
    // lower ids go although both have records: the bound looks at age, not at records.
    EXPECT_EQ(with_pictures(), std::set<long long>{newest + 1});
}

// ---- the capture in Chromium ------------------------------------------------

class FailureCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ORVANE_REQUIRE(ot::Requirement::chromium);
        browser_ = CdpBrowser::attach(ot::shared_chromium().port(), Millis(10000));
        context_ = std::make_unique<ot::BrowserContext>(browser_, Millis(10000));
        page_ = context_->new_tab("", Millis(10000));
    }
    // Released in the reverse order of SetUp: the tab, then the context that opened it, then the
    // connection both were made from.
    void TearDown() override {
        page_.reset();
        context_.reset();
        browser_.reset();
    }
    // Width and height are CSS pixels; the picture is made of device pixels, so 1000 wide at a
    // scale of 2 means 2000 before any capping.
    void viewport(int width, int height, double device_scale) {
        page_->call("Emulation.setDeviceMetricsOverride",
                    Json{{"width", width}, {"height", height}, {"deviceScaleFactor", device_scale}, {"mobile", false}},
                    Millis(10000));
    }
    void show(const std::string& body_html) {
        // Dumping the text as JSON turns it into a quoted script string, so quotes and line breaks
        // in the HTML cannot end the statement early. The closing true keeps the whole HTML from
        // coming back as the result.
        page_->evaluate("document.body.innerHTML = " + Json(body_html).dump() + "; true", Millis(10000));
    }
    fs::path save(const PageCapture& capture, const std::string& name) {
        fs::path file = dir_ / name;
        ot::write_text(file, capture.png);
        return file;
    }

    ot::TempDir dir_;
    std::shared_ptr<CdpBrowser> browser_;
    std::unique_ptr<ot::BrowserContext> context_;
    std::shared_ptr<CdpPage> page_;
};

TEST_F(FailureCapture, NeverWiderThan1280Pixels) {
    // The visible part of the page: the window less its scroll bar.
    struct Case {
        const char* name;
        int width, height;
        double device_scale;
        bool capped;  // wider than 1280 device pixels without the scaling
    } cases[] = {
        {"the publishing window, 1920 wide", 1920, 1080, 1, true},
        {"narrow stays as it is", 800, 600, 1, false},
        {"just over the limit with its scroll bar", 1300, 720, 1, true},
        {"a high-density screen", 1000, 700, 2, true},
        {"a high-density narrow window", 500, 400, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        viewport(c.width, c.height, c.device_scale);
        // At 3000 pixels the content is taller than any window in the table, so the page scrolls
        // and a picture of the whole page would fail the check of proportions.
        show("<div style='height:3000px;background:linear-gradient(#fe2c55,#2c55fe)'>页面</div>");
        const Json visible =
            page_->evaluate("[visualViewport.width, visualViewport.height]", Millis(5000));
        const double device_width = visible[0].get<double>() * c.device_scale;
        // Checks the table itself before the capture. A window of 1300 exceeds the limit just as
        // long as its scroll bar takes less than 20 pixels; if a browser drew a wider one, the
        // case would stop here rather than test the wrong branch.
        ASSERT_EQ(device_width > FAILURE_PICTURE_MAX_WIDTH, c.capped);
        PageCapture capture = capture_failure_page(*page_, Millis(15000));
        auto size = png_dimensions(capture.png);
        ASSERT_TRUE(size);
        // Below the limit the width must equal the visible device pixels, rounded, since the
        // viewport may report a fraction. The capture's own fields must then agree with the PNG
        // header.
        EXPECT_EQ(size->first, c.capped ? FAILURE_PICTURE_MAX_WIDTH : static_cast<int>(std::lround(device_width)));
        EXPECT_EQ(capture.width, size->first);
        EXPECT_EQ(capture.height, size->second);
        // The visible part only, in its own proportions.
        EXPECT_NEAR(static_cast<double>(size->second) / size->first,
                    visible[1].get<double>() / visible[0].get<double>(), 0.01);
        EXPECT_EQ(capture.url, "about:blank");
    }
}

TEST_F(FailureCapture, PasswordFieldsPaintedOverThenRestored) {
    viewport(1000, 500, 1);
    // The same red text in a password field and in a plain one: the plain
    // one shows that the probe sees the text at all.
    const std::string field_style =
        "position:absolute;left:40px;width:500px;height:90px;font-size:60px;border:0;padding:0 10px;"
        "color:rgb(255,0,0);background:rgb(255,255,255);outline:none";
    show("<input id='secret' type='password' style='top:40px;" + field_style +
         "'><input id='plain' type='text' style='top:200px;" + field_style + "'>"
         "<input id='shouting' type='PASSWORD' style='top:340px;" + field_style + "'>");
    // Set as properties after the HTML is in place, so the values are like typed text and do not
    // appear as attributes.
    for (const char* id : {"secret", "plain", "shouting"})
        page_->evaluate(std::string("document.getElementById('") + id + "').value = 'hunter2hunter2'; true",
                        Millis(5000));
    // Taken before the capture and compared at the end: masking that left a changed style or value
    // behind would show as a difference.
    const Json before = page_->evaluate(
        "[...document.querySelectorAll('input')].map(e => [e.getAttribute('style'), e.value])", Millis(5000));

    PageCapture capture = capture_failure_page(*page_, Millis(15000));
    const fs::path file = save(capture, "masked.png");
    ot::PngProbe probe = ot::probe_png(file, {"ff0000", "9aa0a6"},
                                       {{40, 40, 520, 90}, {40, 200, 520, 90}, {40, 340, 520, 90}}, 60);
    // At 1000 pixels the picture is not scaled down, so the regions given in page pixels fit it
    // directly. Each box is 520 wide: 500 plus 10 of padding on either side.
    ASSERT_EQ(probe.width, 1000);
    // Password fields: no red at all, the mask over the whole box.
    for (int region : {0, 2}) {
        // Region 2 is the field whose type is written in capitals. HTML ignores case there, so the
        // browser hides its text like any password and the masking has to cover it as well.
        SCOPED_TRACE(region);
        EXPECT_EQ(probe.region_near[region][0], 0);
        // A box has 46,800 pixels, so more than 42,120 must be near the mask colour; the rest
        // leaves room for the edges.
        EXPECT_GT(probe.region_near[region][1], probe.region_pixels[region] * 9 / 10);
    }
    EXPECT_GT(probe.region_near[1][0], 200);  // the plain field's text is visible

    // The page is as it was: styles and values untouched.
    EXPECT_EQ(page_->evaluate(
                  "[...document.querySelectorAll('input')].map(e => [e.getAttribute('style'), e.value])", Millis(5000)),
              before);
}

TEST_F(FailureCapture, FieldsWithoutStyleAttributeAndInFramesAreMaskedToo) {
    viewport(900, 500, 1);
    show("<style>input{font-size:60px;width:500px;height:90px;border:0;color:rgb(255,0,0);background:#fff}</style>"
         "<input id='bare' type='password' value='hunter2hunter2' style='position:absolute;left:20px;top:20px'>"
         "<iframe id='frame' style='position:absolute;left:20px;top:200px;width:600px;height:200px;border:0'></iframe>");
    // A frame without an address shares the origin of the page, so script can fill it. The margin
    // is zeroed to put the field at the frame's corner, where the second probed region starts.
    page_->evaluate(
        "(() => { const d = document.getElementById('frame').contentDocument;"
        " d.body.style.margin = '0';"
        " d.body.innerHTML = \"<input type='password' value='hunter2hunter2' style='font-size:60px;width:500px;"
        "height:90px;border:0;color:rgb(255,0,0);background:#fff'>\"; return true; })()",
        Millis(5000));
    page_->evaluate("document.getElementById('bare').removeAttribute('style'); "
                    "document.getElementById('bare').setAttribute('style', 'position:absolute;left:20px;top:20px'); true",
                    Millis(5000));
    PageCapture capture = capture_failure_page(*page_, Millis(15000));
    ot::PngProbe probe = ot::probe_png(save(capture, "frames.png"), {"ff0000"}, {{20, 20, 500, 90}, {20, 200, 500, 90}}, 60);
    EXPECT_EQ(probe.region_near[0][0], 0);
    EXPECT_EQ(probe.region_near[1][0], 0);
    EXPECT_EQ(page_->evaluate("document.getElementById('bare').getAttribute('style')", Millis(5000)),
              "position:absolute;left:20px;top:20px");
}

TEST_F(FailureCapture, ADeadBrowserFailsWithinTheWait) {
    // A browser of its own, because killing the shared one would take the other tests down with
    // it.
    auto chrome = std::make_unique<ot::ChromiumProcess>();
    auto browser = CdpBrowser::attach(chrome->port(), Millis(10000));
    auto page = browser->latest_page(Millis(10000));
    chrome->kill_now();
    // Started after the kill, so the time measured is that of the capture alone: 3 seconds of
    // permitted waiting and 2 to spare.
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_NE(ot::error_of([&] { capture_failure_page(*page, Millis(3000)); }), ot::NO_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

}  // namespace
