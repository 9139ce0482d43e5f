// The publishing run in a real worker process, started as the window starts
// it: real headless Chromium launched by the run on the account's own
// profile, the creator-studio sandbox, a task sheet written by openpyxl, the
// record store and the journal on disk.
#include "browser/browser_launcher.h"
#include "browser/profile_processes.h"
#include "common/digest.h"
#include "common/text.h"
#include "net/cdp_client.h"
#include "platform/process.h"
#include "publishing/account_worker.h"
#include "publishing/failure_pictures.h"
#include "publishing/process_task_controller.h"
#include "publishing/publish_records.h"
#include "publishing/publish_verification.h"
#include "publishing/account_works.h"
#include "publishing/run_journal.h"
#include "sandbox/studio_sandbox.h"
#include "store/json_store.h"
#include "proxy/proxy_fixture.h"
#include "support/chromium_fixture.h"
#include "support/local_ca.h"
#include "support/png_probe.h"
#include "support/requirements.h"
#include "support/sandbox_tab.h"
#include "support/test_support.h"
#include "tasks/task_service.h"
#include "tasks/task_sheet_format.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace orvane;
namespace ot = orvane::testing;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// The same name is used in the sheet rows, the profile folder and the sandbox sign-in; rows are
// assigned to the worker by this text.
constexpr const char* ACCOUNT = "acct1";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Rows as [account, media, description, tags, location, music, time].
using SheetRow = std::vector<std::string>;

// Passes the rows to openpyxl through a temporary JSON file. Empty texts become empty cells, and
// short rows are padded to the width of the header. A failed assertion here returns from this
// helper only, not from the test that called it.
void write_sheet(const fs::path& path, const std::vector<SheetRow>& rows) {
    Json doc = Json::object();
    doc["headers"] = std::vector<std::string>(TASK_HEADERS.begin(), TASK_HEADERS.end());
    doc["rows"] = rows;
    fs::path layout = path.string() + ".rows.json";
    ot::write_text(layout, doc.dump());
    const char* script = R"(
import json, sys, openpyxl
doc = json.load(open(sys.argv[1], encoding="utf-8"))
wb = openpyxl.Workbook()
ws = wb.active
ws.append(doc["headers"])
for r in doc["rows"]:
    ws.append([v if v != "" else None for v in r] + [None] * (len(doc["headers"]) - len(r)))
wb.save(sys.argv[2])
)";
    ot::CommandResult r = ot::run_command({"/usr/bin/python3", "-c", script, layout.string(), path.string()}, 60);
    // Removed before the exit code is checked, so a failed script leaves no extra file beside the
    // sheet.
    fs::remove(layout);
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

// Cells of the sheet as openpyxl reads them back (None as empty text).
std::vector<std::vector<std::string>> read_cells(const fs::path& path) {
    // Every cell is turned into text, so numbers and dates compare as strings too.
    const char* script = R"(
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
print(json.dumps([["" if c is None else str(c) for c in row] for row in ws.iter_rows(values_only=True)]))
)";
    ot::CommandResult r = ot::run_command({"/usr/bin/python3", "-c", script, path.string()}, 60);
    // An EXPECT, because the ASSERT macros work only in functions returning void. If the script
    // printed no valid JSON, the parse below throws and fails the test.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return Json::parse(r.output).get<std::vector<std::vector<std::string>>>();
}

// Repeatable bytes that differ by seed, so a post in the sandbox can be traced to its clip by
// digest. With seed 1 the first byte is 131 and the second is (7919 + 131) % 251 = 18. The result
// is not a playable video.
std::string video_bytes(int seed, size_t size = 200'000) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + seed * 131) % 251);
    return bytes;
}

// One sandbox and one signed-in account profile for the whole test program;
// every test resets the sandbox's posts and switches.
struct Shared {
    ot::TempDir dir;
    StudioSandbox sandbox;
    fs::path profile = dir / "profiles" / ACCOUNT;
    // Chosen once and used for every run on the shared profile, so successive workers look for
    // their browser on the same port.
    int port = ot::free_loopback_port();
    bool signed_in = false;

    // Signs in once for the whole program. If the sign-in fails, the assertion returns before the
    // flag is set, and the next test tries again.
    void sign_in() {
        if (signed_in) return;
        ASSERT_TRUE(ot::sign_in_profile(profile, ot::sandbox_signin_url(sandbox.base_url(), ACCOUNT)));
        signed_in = true;
    }
};

// Built on first use, inside the first test's set-up and not during program start, and kept until
// the program exits.
Shared& shared() {
    static Shared s;
    return s;
}

// What one worker sent, in order.
struct Messages {
    // Kept in the order of arrival, which logs() and of() preserve; the tests on ordering and on
    // the first or last progress message depend on it.
    std::vector<Json> all;
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const Json& m : all)
            if (m["type"] == "log") out.push_back(json_text(m, "message"));
        return out;
    }
    std::vector<Json> of(const std::string& type) const {
        std::vector<Json> out;
        for (const Json& m : all)
            if (m["type"] == type) out.push_back(m);
        return out;
    }
    bool logged(const std::string& part) const {
        for (const std::string& l : logs())
            if (contains(l, part)) return true;
        return false;
    }
    // Calling back() on an empty vector is undefined, so check that messages arrived before using
    // this.
    const Json& last() const { return all.back(); }
    std::string dump_logs() const { return join(logs(), "\n"); }
};

// Runs a real worker against the shared sandbox and profile, with a new application folder for
// each test. The usual order is to write the sheet, build the parameters from it, start the
// worker, collect its messages and then inspect the sandbox, the records and the files. The
// members are public so that the lambdas of the edge case table can reach them.
class PublishRunFixture : public ::testing::Test {
public:
    // The clock factor goes into the environment before any worker starts, since a child process
    // inherits the environment it is started with. With factor 10 the 20-second interval of the
    // pause test lasts 2 seconds.
    void SetUp() override {
        ORVANE_REQUIRE(ot::Requirement::chromium);
        ORVANE_REQUIRE(ot::Requirement::openpyxl);
        ::setenv("ORVANE_TEST_CLOCK_FACTOR", "10", 1);
        shared().sign_in();
        sandbox().reset();
        // A hook refers to local variables of the test that set it, so none may survive into the
        // next test.
        sandbox().set_event_hook({});
        sheet_ = app_ / "任务表格目录" / "任务一.xlsx";
        fs::create_directories(sheet_.parent_path());
    }
    void TearDown() override {
        // The hook goes first because the test's locals are already gone while the worker may
        // still send requests. The browser is closed last, once the worker that drives it has
        // ended; the next test starts on the same profile.
        sandbox().set_event_hook({});
        if (controller_) {
            controller_->stop();
            controller_->close(true);
        }
        BrowserLauncher::_close_profile_chrome(shared().profile.string());
    }

    StudioSandbox& sandbox() { return shared().sandbox; }

    // A video file named `name` with bytes from `seed`; its digest.
    std::string make_video(const std::string& name, int seed) {
        std::string bytes = video_bytes(seed);
        ot::write_text(app_ / "videos" / name, bytes);
        return sha256_hex(bytes);
    }
    std::string video(const std::string& name) const { return (app_ / "videos" / name).string(); }

    // Rows for the account: clip{i}.mp4 with caption "第{i}条 {tag}".
    std::vector<SheetRow> video_rows(int count, const std::string& tag = "t") {
        std::vector<SheetRow> rows;
        for (int i = 0; i < count; ++i) {
            std::string name = "clip" + std::to_string(i) + ".mp4";
            // Appended in row order, so shas_[i] is the digest of row i. The seed is i + 1, which
            // gives each clip its own bytes. A test that builds its rows more than once has to
            // clear the list first.
            shas_.push_back(make_video(name, i + 1));
            rows.push_back({ACCOUNT, video(name), "第" + std::to_string(i) + "条 " + tag, "", "", "", "立即发布"});
        }
        return rows;
    }

    // Call this after write_sheet, because the rows and their total are read from the sheet here.
    // Without a sheet both keep their defaults, which is what the missing_sheet case sends. The
    // limit of 100 is high enough not to interfere unless a test lowers it.
    WorkerParameters parameters(const Json& settings = Json::object()) {
        WorkerParameters p;
        p.app_dir = app_.path();
        p.account.name = ACCOUNT;
        p.account.profile_dir = shared().profile.string();
        p.account.port = shared().port;
        p.sheet_path = sheet_.string();
        p.headless = true;
        p.dry_run = false;
        p.daily_limit = 100;
        std::error_code ec;
        if (fs::exists(sheet_, ec)) {
            TaskRows rows = TaskService::read_task(sheet_.string());
            p.rows = Json(rows);
            p.total = static_cast<int>(task_rows_total(rows));
        }
        p.settings = settings;
        // A short interval between rows unless the test chose one, so that runs of several rows
        // stay quick.
        if (!p.settings.contains("interval")) p.settings["interval"] = "1-1";
        p.browser.chrome_path = ot::find_chromium();
        // The sandbox takes the platform's place in both settings, the address to open and the
        // host of the creator pages.
        p.browser.platform_web_url = sandbox().base_url();
        p.browser.creator_center_host = sandbox().host();
        return p;
    }

    void start(const WorkerParameters& p) {
        // Replaces the controller of an earlier run, so finish with that one first. The callback
        // lets the controller close the Chrome of a profile by its path.
        controller_ = ProcessTaskController::start(PUBLISH_WORKER, p, [](const std::string& profile) {
            BrowserLauncher::_close_profile_chrome(profile);
        });
    }

    // Polls as the window does until the last message; `on` sees each one.
    Messages collect(double seconds = 120, const std::function<void(const Json&)>& on = {}) {
        // Returns on the last message, when the worker is gone, or when time runs out. Only the
        // first case guarantees a finished or failed message at the end, so callers check the type
        // of the last one.
        Messages m;
        auto begun = Clock::now();
        while (seconds_since(begun) < seconds) {
            for (Json& one : controller_->poll_messages()) {
                if (std::getenv("ORVANE_TRACE_MESSAGES"))
                    std::printf("%.2f %s\n", seconds_since(begun), dump_compact(one).c_str());
                m.all.push_back(one);
                if (on) on(one);
                if (one["type"] == "finished" || one["type"] == "failed") return m;
            }
            // The worker may send messages and exit between the poll above and this check; one
            // more poll picks those up.
            if (!controller_->alive()) {
                for (Json& one : controller_->poll_messages()) m.all.push_back(one);
                return m;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Marks the test as failed but still returns what has arrived, so the caller can print the
        // log.
        ADD_FAILURE() << "the worker sent no last message in time";
        return m;
    }

    Messages run_worker(const WorkerParameters& p, double seconds = 120) {
        start(p);
        Messages m = collect(seconds);
        controller_->close();
        return m;
    }

    // Opens a store of its own on the worker's database. The listing comes newest first and is
    // reversed, so that index i matches the order in which the rows were published.
    std::vector<PublishRecord> records() {
        PublishRecordStore store(app_ / "assets" / "publish_records.db");
        std::vector<PublishRecord> all = store.list_records();
        std::reverse(all.begin(), all.end());
        return all;
    }

    // A multiset keeps duplicates. A video posted twice makes it differ from the expected digests,
    // which a plain set would hide.
    std::multiset<std::string> posted_shas() {
        std::multiset<std::string> out;
        for (const SandboxPost& p : sandbox().posts()) out.insert(p.sha256);
        return out;
    }

    ot::TempDir app_;
    fs::path sheet_;
    std::vector<std::string> shas_;
    std::unique_ptr<ProcessTaskController> controller_;
};

// ---- the main road ----------------------------------------------------------

TEST_F(PublishRunFixture, ThreeRowsPublishedRecordedDeletedAndCleared) {
    std::vector<SheetRow> rows = video_rows(3, "春日");
    // Column 3 holds the tags. They are appended to the caption with a # each, so 旅行,vlog ends up
    // as " #旅行 #vlog" in the second post.
    rows[1][3] = "旅行,vlog";
    write_sheet(sheet_, rows);
    auto begun = Clock::now();
    // With this setting a confirmed row loses its video file and its cell contents; the checks at
    // the end of the test depend on it.
    Messages m = run_worker(parameters(Json{{"delete_after_publish", true}}));
    const double took = seconds_since(begun);
    ASSERT_FALSE(m.all.empty());
    ASSERT_EQ(m.last()["type"], "finished") << m.last().dump() << "\n" << m.dump_logs();
    RecordProperty("seconds", std::to_string(took));

    // Messages: one last message, progress 0,1,1,1, account_update after the login check.
    EXPECT_EQ(m.of("finished").size(), 1u);
    std::vector<int> increments;
    for (const Json& p : m.of("progress")) increments.push_back(p["daily_increment"].get<int>());
    // The first progress message only announces the state, so it adds nothing. Each confirmed row
    // then adds one, and the sum is what the window counts for the day.
    EXPECT_EQ(increments, (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(m.of("progress").back()["completed"], Json({0, 1, 2}));
    EXPECT_EQ(m.of("progress").back()["task_name"], "任务一.xlsx");
    EXPECT_EQ(m.of("progress").back()["total"], 3);
    ASSERT_EQ(m.of("account_update").size(), 1u);
    EXPECT_EQ(m.of("account_update")[0]["account"]["status"], "登录正常");
    EXPECT_EQ(m.of("account_update")[0]["account"]["status_detail"], "发布任务已验证创作者中心登录正常");
    // The positions show that the account is reported as signed in only after the page has opened,
    // and before the first row is touched.
    size_t login_checked = 0, update_at = 0, first_prepare = 0;
    for (size_t i = 0; i < m.all.size(); ++i) {
        std::string text = json_text(m.all[i], "message");
        if (contains(text, "发布页面已打开")) login_checked = i;
        if (m.all[i]["type"] == "account_update") update_at = i;
        if (!first_prepare && contains(text, "准备第 1 条")) first_prepare = i;
    }
    EXPECT_LT(login_checked, update_at);
    EXPECT_LT(update_at, first_prepare);
    // These lines must appear in this order, but others may stand between them. Sheet rows are
    // counted from 1 with the header first, so the item with index 0 is row 2 and the one with
    // index 2 is row 4.
    const std::vector<std::string> expected_order = {
        "【acct1】启动账号会话，分配任务 3 条",
        "【acct1】正在连接独立浏览器（端口 " + std::to_string(shared().port) + "，无窗口模式）",
        "【acct1】浏览器连接成功，正在打开TikTok发布页面",
        "【acct1】发布页面已打开",
        "【acct1】登录验证通过；不预读作品列表，仅在每条提交后读取第一条非置顶作品进行核验",
        "【acct1】准备第 1 条：clip0.mp4",
        "【acct1】第 1 条已提交，正在读取第一条非置顶作品进行首次核验",
        "【acct1】发布成功后已删除源视频：clip0.mp4",
        "【acct1】已清除任务表格第 2 行内容（保留原行号）",
        "【acct1】准备第 2 条：clip1.mp4",
        "【acct1】准备第 3 条：clip2.mp4",
        "【acct1】已清除任务表格第 4 行内容（保留原行号）",
    };
    std::vector<std::string> logs = m.logs();
    size_t at = 0;
    for (const std::string& line : expected_order) {
        // Each search starts at the previous match, so a line that came too early is not found and
        // is reported as missing.
        auto it = std::find(logs.begin() + static_cast<long>(at), logs.end(), line);
        ASSERT_NE(it, logs.end()) << "missing in order: " << line << "\n" << m.dump_logs();
        at = static_cast<size_t>(it - logs.begin());
    }
    EXPECT_TRUE(m.logged("【acct1】第 3 条发布成功；最新作品已更新为："));
    Json result = m.last()["result"];
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0], (Json{{"account", ACCOUNT}, {"success", 3}, {"failed", 0}}));

    // The sandbox holds the three posts with their captions and bytes.
    std::vector<SandboxPost> posts = sandbox().posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].caption, "第0条 春日");
    EXPECT_EQ(posts[1].caption, "第1条 春日 #旅行 #vlog");
    EXPECT_EQ(posts[2].caption, "第2条 春日");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(posts[i].sha256, shas_[i]);
        EXPECT_EQ(posts[i].file_name, "clip" + std::to_string(i) + ".mp4");
        EXPECT_EQ(posts[i].account, ACCOUNT);
    }

    // Three success records, one per stable row.
    std::vector<PublishRecord> recs = records();
    ASSERT_EQ(recs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i].status, "成功");
        EXPECT_EQ(recs[i].row_index, i);
        EXPECT_EQ(recs[i].task_name, "任务一");
        // The record holds the resolved path, so the expected one is resolved too; they could
        // differ if the temporary folder is reached through a link.
        EXPECT_EQ(recs[i].task_path, fs::weakly_canonical(sheet_).string());
        EXPECT_EQ(recs[i].publish_type, "本地视频");
        EXPECT_EQ(recs[i].media_path, video("clip" + std::to_string(i) + ".mp4"));
    }

    // Files gone, rows emptied in place: the header and three rows remain.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(video("clip" + std::to_string(i) + ".mp4")));
    std::vector<std::vector<std::string>> cells = read_cells(sheet_);
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[0][0], "TikTok昵称(必填)");
    // Starts at 1 to leave out the header, which must still be in place.
    for (size_t r = 1; r < cells.size(); ++r)
        for (const std::string& c : cells[r]) EXPECT_EQ(c, "") << "row " << r;

    // Every outcome reached the journal; none is left open.
    RunJournalContents journal = read_run_journal(run_journal_path(app_.path(), sheet_.string(), ACCOUNT));
    EXPECT_TRUE(journal.open_attempts().empty());
    EXPECT_FALSE(journal.last_marker().empty());
}

// ---- edge cases, one fixture -----------------------------------------------

struct EdgeCase {
    // One entry of the table. arrange prepares files and switches and has to fill the parameters
    // itself, after writing the sheet. check runs once the worker is closed and gets everything it
    // sent.
    const char* name;
    std::function<void(PublishRunFixture&, WorkerParameters&)> arrange;
    std::function<void(PublishRunFixture&, const Messages&)> check;
};

// Adds nothing to the fixture; it gives these tests a suite name of their own, so they can be
// selected separately.
class PublishRunEdges : public PublishRunFixture {};

// Compares the account's result exactly, so an unexpected flag such as daily_limit_reached fails
// the test. Only the error entry is removed, because it holds details of the failure; the case
// that cares reads it directly.
void expect_result(const Messages& m, const Json& expected) {
    ASSERT_FALSE(m.all.empty());
    ASSERT_EQ(m.last()["type"], "finished") << m.last().dump() << "\n" << m.dump_logs();
    ASSERT_EQ(m.last()["result"].size(), 1u);
    Json got = m.last()["result"][0];
    got.erase("error");
    EXPECT_EQ(got, expected) << m.dump_logs();
}

// Counts the visits to the list of works, which tells whether the worker looked there at all.
int content_hits(PublishRunFixture& t) { return t.sandbox().hits("/tiktokstudio/content"); }

const std::vector<EdgeCase>& edge_cases() {
    static const std::vector<EdgeCase> cases = {
        {"completed_rows_skipped",
         [](PublishRunFixture& t, WorkerParameters& p) {
             std::vector<SheetRow> rows = t.video_rows(6);
             for (int i : {1, 3, 4}) rows[i][0] = "other";
             write_sheet(t.sheet_, rows);
             p = t.parameters();
             p.completed = {0, 2};
         },
         [](PublishRunFixture& t, const Messages& m) {
             expect_result(m, Json{{"account", ACCOUNT}, {"success", 1}, {"failed", 0}});
             EXPECT_EQ(t.posted_shas(), std::multiset<std::string>{t.shas_[5]});
             EXPECT_EQ(m.of("progress").front()["completed"], Json({0, 2}));
             EXPECT_EQ(m.of("progress").back()["completed"], Json({0, 2, 5}));
         }},
        {"retry_selection_already_completed",
         [](PublishRunFixture& t, WorkerParameters& p) {
             std::vector<SheetRow> rows = t.video_rows(6);
             for (int i : {1, 3, 4}) rows[i][0] = "other";
             write_sheet(t.sheet_, rows);
             p = t.parameters(Json{{"retry_row_indices", Json::array({2, "x", 2.5})}});
             p.completed = {0, 2};
         },
         [](PublishRunFixture& t, const Messages& m) {
             expect_result(m, Json{{"account", ACCOUNT}, {"success", 0}, {"failed", 0}, {"already_completed", true}});
             EXPECT_TRUE(m.logged("【acct1】任务已全部发布，无未发内容"));
             EXPECT_TRUE(t.sandbox().posts().empty());
             EXPECT_TRUE(m.of("account_update").empty());  // no browser was started
         }},
        {"daily_limit_three_with_two_today",
         [](PublishRunFixture& t, WorkerParameters& p) {
             write_sheet(t.sheet_, t.video_rows(3));
             p = t.parameters(Json{{"interval", "600-600"}});
             p.daily_limit = 3;
             p.published_today = 2;
         },
         [](PublishRunFixture& t, const Messages& m) {
             expect_result(m, Json{{"account", ACCOUNT},
                                   {"success", 1},
                                   {"failed", 0},
                                   {"not_run", 2},
                                   {"daily_limit_reached", true},
                                   {"published_today", 3},
                                   {"daily_limit", 3}});
             EXPECT_EQ(t.sandbox().posts().size(), 1u);
             EXPECT_FALSE(m.logged("秒后发布下一条"));  // the 600 s wait was skipped
             EXPECT_TRUE(m.logged("【acct1】本任务今日累计已发布 3 条，达到每天 3 条上限，已自动停止本任务今天的剩余内容"));
         }},
        {"timed_mode_not_refused_at_limit",
         [](PublishRunFixture& t, WorkerParameters& p) {
             std::vector<SheetRow> rows = t.video_rows(2);
             rows[0][6] = "2030-03-01 18:30";
             rows[1][6] = "2030-03-01 19:30";
             write_sheet(t.sheet_, rows);
             p = t.parameters(Json{{"publish_mode", "定时发布"}});
             p.daily_limit = 3;
             p.published_today = 3;
         },
         [](PublishRunFixture& t, const Messages& m) {
             expect_result(m, Json{{"account", ACCOUNT},
                                   {"success", 1},
                                   {"failed", 0},
                                   {"not_run", 1},
                                   {"daily_limit_reached", true},
                                   {"published_today", 4},
                                   {"daily_limit", 3}});
             ASSERT_EQ(t.sandbox().posts().size(), 1u);
             EXPECT_EQ(t.sandbox().posts()[0].scheduled_at, "2030-03-01 18:30");
             EXPECT_TRUE(m.logged("【acct1】已按基于时刻规则生成 2 个定时发布时刻；首条 2030-03-01 18:30，末条 2030-03-01 19:30"));
             EXPECT_TRUE(m.logged("【acct1】准备第 1 条：clip0.mp4；TikTok后台定时 2030-03-01 18:30"));
         }},
        {"turn_size_two_of_five",
         [](PublishRunFixture& t, WorkerParameters& p) {
             write_sheet(t.sheet_, t.video_rows(5));
             p = t.parameters();
             p.turn_size = 2;
         },
         [](PublishRunFixture& t, const Messages& m) {
             expect_result(m, Json{{"account", ACCOUNT}, {"success", 2}, {"failed", 0}, {"not_run", 3}});
             EXPECT_EQ(t.sandbox().posts().size(), 2u);
             EXPECT_TRUE(m.logged("【acct1】本轮已发布 2 条；剩余 3 条，正在切换到下一个账号"));
         }},
        {"location_failure_retried_without_look",
         [](PublishRunFixture& t, WorkerParameters& p) {
             std::vector<SheetRow> rows = t.video_rows(1);
             rows[0][4] = "西湖";
             write_sheet(t.sheet_, rows);
             t.sandbox().set_switch("no_location_candidate", true);
             p = t.parameters();
         },
         [](PublishRunFixture& t, const Messages& m) {
             expect_result(m, Json{{"account", ACCOUNT}, {"success", 0}, {"failed", 1}});
             EXPECT_EQ(content_hits(t), 0);
             EXPECT_TRUE(m.logged("【acct1】第 1 条在位置挂载阶段失败，尚未提交作品，跳过作品列表核验"));
             EXPECT_TRUE(m.logged("【acct1】第 1 条第一次执行失败：没有搜索到位置候选：西湖；确认未提交，正在重新打开发布页进行第 2 次重试"));
             EXPECT_TRUE(m.logged("【acct1】原始原因：没有搜索到位置候选：西湖"));
             EXPECT_TRUE(t.sandbox().posts().empty());
             std::vector<PublishRecord> r = t.records();
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0].status, "失败");
             EXPECT_EQ(r[0].failure_stage, "发布页面操作");
         }},
        {"first_failure_found_on_content_page",
         [](PublishRunFixture& t, WorkerParameters& p) {
             write_sheet(t.sheet_, t.video_rows(1));
             t.sandbox().set_switch("submit_signal", "none");
             p = t.parameters();
         },
         [](PublishRunFixture& t, const Messages& m) {
             expect_result(m, Json{{"account", ACCOUNT}, {"success", 1}, {"failed", 0}});
             EXPECT_EQ(t.sandbox().posts().size(), 1u);
             // The post button was pressed: the look gets the check's budget.
             EXPECT_TRUE(m.logged("【acct1】第 1 条点击发布后未明确返回成功，正在按核验时限检查作品时间线，避免重复发布"));
             EXPECT_TRUE(m.logged("【acct1】第 1 条已在作品时间线中确认，无需重复上传"));
             EXPECT_FALSE(m.logged("第 2 次重试"));
         }},
        {"submission_never_listed",
         [](PublishRunFixture& t, WorkerParameters& p) {
             write_sheet(t.sheet_, t.video_rows(2));
             t.sandbox().set_switch("drop_submissions", true);
             p = t.parameters();
         },
         [](PublishRunFixture& t, const Messages& m) {
             // Not a failure: the platform may still list it.
             expect_result(m, Json{{"account", ACCOUNT}, {"success", 0}, {"failed", 0}, {"not_run", 1},
                                   {"pending_verification", 1}});
             EXPECT_EQ(t.sandbox().posts().size(), 1u);
             EXPECT_TRUE(m.logged("【acct1】第 1 条首次核验暂未确认，正在刷新作品页进行第 2 次复核（不会重复上传）"));
             EXPECT_TRUE(m.logged("【acct1】第 1 条连续两次未通过发布核验；当前第一条非置顶作品为“暂无作品”"));
             EXPECT_TRUE(m.logged("【acct1】第 1 条待核验：已提交，但连续两次未在作品列表中找到本条作品；不会自动重新上传，任务已停止"));
             std::vector<PublishRecord> r = t.records();
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0].status, "待核验");
             EXPECT_EQ(r[0].failure_stage, "发布结果核验");
             EXPECT_EQ(r[0].failure_reason, "待核验：已提交，但连续两次未在作品列表中找到本条作品");
             // The picture of the content page that did not show the work.
             auto picture = PublishRecordStore(t.app_ / "assets" / "publish_records.db").failure_pictures().find(r[0].id);
             ASSERT_TRUE(picture) << m.dump_logs();
             EXPECT_TRUE(contains(picture->url, "/tiktokstudio/content")) << picture->url;
             EXPECT_EQ(m.last()["result"][0]["error"]["stage"], "发布结果核验");
             EXPECT_EQ(m.last()["result"][0]["error"]["row"], 1);
             EXPECT_EQ(m.last()["result"][0]["error"]["media"], "clip0.mp4");
             // The post may still appear: the next run looks before uploading.
             RunJournalContents j = read_run_journal(run_journal_path(t.app_.path(), t.sheet_.string(), ACCOUNT));
             EXPECT_EQ(j.open_attempts().count(0), 1u);
         }},
        {"login_page",
         [](PublishRunFixture& t, WorkerParameters& p) {
             write_sheet(t.sheet_, t.video_rows(1));
             p = t.parameters();
             p.account.profile_dir = (t.app_ / "never-signed-in").string();
             p.account.port = ot::free_loopback_port();
         },
         [](PublishRunFixture& t, const Messages& m) {
             ASSERT_FALSE(m.all.empty());
             ASSERT_EQ(m.last()["type"], "failed") << m.dump_logs();
             std::string error = json_text(m.last(), "error");
             EXPECT_EQ(error.substr(error.rfind('\n') + 1), "CreatorLoginRequired: 账号登录已失效，请重新扫码登录。");
             EXPECT_TRUE(m.of("account_update").empty());
             EXPECT_TRUE(t.sandbox().posts().empty());
             BrowserLauncher::_close_profile_chrome((t.app_ / "never-signed-in").string());
         }},
        // Chrome's error page keeps the studio's address: it is no upload page
        // and no passed login, and the failure names the network.
        {"studio_unreachable_is_no_login",
         [](PublishRunFixture& t, WorkerParameters& p) {
             write_sheet(t.sheet_, t.video_rows(1));
             p = t.parameters();
             p.browser.platform_web_url = "http://127.0.0.1:" + std::to_string(ot::free_loopback_port());
         },
         [](PublishRunFixture& t, const Messages& m) {
             ASSERT_FALSE(m.all.empty());
             ASSERT_EQ(m.last()["type"], "failed") << m.dump_logs();
             const std::string error = json_text(m.last(), "error");
             const std::string reason = error.substr(error.find(": ", error.rfind('\n') + 1) + 2);
             EXPECT_TRUE(contains(reason, "网络连接失败：账号“acct1”打不开创作者中心")) << error;
             EXPECT_TRUE(contains(reason, "ERR_CONNECTION_REFUSED")) << error;
             EXPECT_EQ(explain_publish_failure(reason).stage, "网络");
             EXPECT_FALSE(m.logged("登录验证通过"));
             EXPECT_TRUE(m.of("account_update").empty());
             EXPECT_TRUE(t.sandbox().posts().empty());
         }},
        // A proxy that is down is named as the cause, and nothing goes direct.
        {"proxy_down_is_named_before_anything",
         [](PublishRunFixture& t, WorkerParameters& p) {
             write_sheet(t.sheet_, t.video_rows(1));
             p = t.parameters();
             p.browser.platform_web_url = "https://studio.invalid";
             p.browser.creator_center_host = "studio.invalid";
             ProxyEndpoint proxy;
             proxy.name = "坏代理";
             proxy.protocol = "http";
             proxy.host = "127.0.0.1";
             proxy.port = ot::free_loopback_port();
             p.proxy = proxy;
         },
         [](PublishRunFixture& t, const Messages& m) {
             ASSERT_FALSE(m.all.empty());
             ASSERT_EQ(m.last()["type"], "failed") << m.dump_logs();
             const std::string error = json_text(m.last(), "error");
             const std::string reason = error.substr(error.find(": ", error.rfind('\n') + 1) + 2);
             EXPECT_TRUE(contains(reason, "代理连接失败：账号“acct1”经代理“坏代理”（http://127.0.0.1:")) << error;
             EXPECT_TRUE(contains(reason, "ERR_PROXY_CONNECTION_FAILED")) << error;
             EXPECT_EQ(explain_publish_failure(reason).stage, "代理");
             EXPECT_FALSE(m.logged("登录验证通过"));
             EXPECT_TRUE(m.of("account_update").empty());
             EXPECT_TRUE(t.sandbox().posts().empty());
         }},
        {"missing_sheet",
         [](PublishRunFixture& t, WorkerParameters& p) { p = t.parameters(); },
         [](PublishRunFixture&, const Messages& m) {
             ASSERT_EQ(m.all.size(), 2u) << m.dump_logs();
             EXPECT_TRUE(contains(json_text(m.all[0], "message"), "【acct1】未找到任务表："));
             EXPECT_EQ(m.last(), (Json{{"type", "finished"}, {"result", Json::array()}}));
         }},
        {"no_rows_for_the_account",
         [](PublishRunFixture& t, WorkerParameters& p) {
             std::vector<SheetRow> rows = t.video_rows(2);
             for (SheetRow& r : rows) r[0] = "other";
             write_sheet(t.sheet_, rows);
             p = t.parameters();
         },
         [](PublishRunFixture& t, const Messages& m) {
             expect_result(m, Json{{"account", ACCOUNT}, {"success", 0}, {"failed", 0}, {"no_assigned_rows", true}});
             EXPECT_TRUE(m.logged("【acct1】任务表中没有分配给该账号的内容"));
             EXPECT_TRUE(m.of("progress").empty());
             EXPECT_TRUE(t.sandbox().posts().empty());
         }},
        {"dry_run_opens_the_upload_page_only",
         [](PublishRunFixture& t, WorkerParameters& p) {
             write_sheet(t.sheet_, t.video_rows(2));
             p = t.parameters();
             p.dry_run = true;
         },
         [](PublishRunFixture& t, const Messages& m) {
             expect_result(m, Json{{"account", ACCOUNT}, {"success", 0}, {"failed", 0}, {"dry_run", true}});
             EXPECT_TRUE(m.logged("【acct1】安全测试通过：已打开发布页（")) << m.dump_logs();
             EXPECT_TRUE(m.of("progress").empty());
             EXPECT_EQ(m.of("account_update").size(), 1u);
             EXPECT_TRUE(t.sandbox().posts().empty());
             EXPECT_TRUE(t.records().empty());
             EXPECT_EQ(t.sandbox().hits("/tiktokstudio/upload"), 1);
         }},
        {"image_row_failed_as_row_error",
         [](PublishRunFixture& t, WorkerParameters& p) {
             ot::write_text(t.app_ / "videos" / "poster.png", "png");
             write_sheet(t.sheet_, {{ACCOUNT, t.video("poster.png"), "图", "", "", "", ""}});
             p = t.parameters();
         },
         [](PublishRunFixture& t, const Messages& m) {
             expect_result(m, Json{{"account", ACCOUNT}, {"success", 0}, {"failed", 1}});
             EXPECT_TRUE(m.logged("【acct1】第 1 条执行异常"));
             std::vector<PublishRecord> r = t.records();
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0].publish_type, "本地图片");
             EXPECT_TRUE(contains(r[0].failure_reason, "poster.png"));
             // A row error has its picture as well.
             auto picture = PublishRecordStore(t.app_ / "assets" / "publish_records.db").failure_pictures().find(r[0].id);
             ASSERT_TRUE(picture) << m.dump_logs();
             EXPECT_LE(png_dimensions(ot::read_text(picture->picture))->first, 1280);
             EXPECT_TRUE(t.sandbox().posts().empty());
         }},
    };
    return cases;
}

TEST_F(PublishRunEdges, Table) {
    // All cases share one test body, so the trace names the case in each failure. A fatal
    // assertion inside a case's check returns from that lambda only, and the following cases still
    // run.
    for (const EdgeCase& c : edge_cases()) {
        SCOPED_TRACE(c.name);
        // Each case on a fresh application folder and sandbox.
        sandbox().reset();
        // Empties the folder but keeps the folder itself, since app_ owns it and the paths derived
        // from it stay in use.
        for (const auto& entry : fs::directory_iterator(app_.path())) fs::remove_all(entry.path());
        fs::create_directories(sheet_.parent_path());
        // The cases address digests by row, so the list has to start again at index 0.
        shas_.clear();
        WorkerParameters p;
        c.arrange(*this, p);
        auto begun = Clock::now();
        start(p);
        Messages m = collect(150);
        // The worker is closed before the check, so the records, the journal and the sheet no
        // longer change while they are read.
        controller_->close(true);
        controller_.reset();
        std::printf("[ case ] %s %.1f s\n", c.name, seconds_since(begun));
        c.check(*this, m);
    }
}

// A failed row leaves the picture of the page as the step left it, named by
// its record's id and by the failure's log line; the oldest pictures make
// room within the bound the worker was given; deleting the record deletes
// the picture.
TEST_F(PublishRunEdges, FailedRowLeavesItsPicture) {
    std::vector<SheetRow> rows = video_rows(1);
    rows[0][4] = "西湖";
    write_sheet(sheet_, rows);
    sandbox().set_switch("no_location_candidate", true);

    // Pictures of three earlier failures, 400 kB each; the bound is 1 MB.
    PublishRecordStore store(app_ / "assets" / "publish_records.db");
    const FailurePictures pictures = store.failure_pictures();
    // Three pictures of 400,000 bytes make 1,200,000, already above the bound of 1,048,576. The
    // new picture can therefore stay within the bound only if at least the oldest goes.
    std::vector<long long> older;
    for (int i = 0; i < 3; ++i) {
        NewPublishRecord r;
        r.task_name = "旧任务";
        r.task_path = (app_ / "旧任务.xlsx").string();
        r.account_name = ACCOUNT;
        r.row_index = i;
        r.media_path = "old.mp4";
        r.publish_type = PUBLISH_TYPE_VIDEO;
        r.status = PUBLISH_STATUS_FAILED;
        older.push_back(store.add(r));
        PageCapture filler;
        // Only the size matters here; these bytes are never opened as an image.
        filler.png = std::string(400'000, 'p');
        pictures.save(older.back(), filler);
    }
    WorkerParameters p = parameters();
    p.failure_screenshot_limit_mb = 1;
    Messages m = run_worker(p);
    expect_result(m, Json{{"account", ACCOUNT}, {"success", 0}, {"failed", 1}});

    std::vector<PublishRecord> recs = records();
    // Three earlier failures and one new record. The row was tried twice but is recorded once, and
    // being the newest it stands last.
    ASSERT_EQ(recs.size(), 4u);
    const PublishRecord& failed = recs.back();
    EXPECT_EQ(failed.status, "失败");
    EXPECT_EQ(failed.row_index, 0);
    const std::string name = std::to_string(failed.id) + ".png";
    auto picture = pictures.find(failed.id);
    ASSERT_TRUE(picture) << m.dump_logs();
    EXPECT_EQ(picture->picture, app_ / "assets" / "publish_failures" / name);
    // Taken on the upload page, before anything navigated away.
    EXPECT_TRUE(contains(picture->url, sandbox().host())) << picture->url;
    EXPECT_TRUE(contains(picture->url, "/tiktokstudio/upload")) << picture->url;

    // A real picture of the sandbox's page: the 1920-pixel window at 1280,
    // many colours, and the page's red buttons in it.
    const std::string png = ot::read_text(picture->picture);
    // The eight bytes with which every PNG file begins. The explicit length makes the comparison
    // cover exactly those.
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    ASSERT_TRUE(png_dimensions(png));
    EXPECT_EQ(png_dimensions(png)->first, 1280);
    EXPECT_GT(png.size(), 10'000u);
    // One colour is passed in, so near_counts has its count at index 0. A blank or half-loaded
    // page would fail on the number of colours or on this count.
    ot::PngProbe probe = ot::probe_png(picture->picture, {"fe2c55"});
    EXPECT_EQ(probe.width, 1280);
    EXPECT_GT(probe.height, 400);  // the window less Chrome's own bars, scaled alike
    EXPECT_GT(probe.distinct_colours, 30);
    EXPECT_GT(probe.near_counts[0], 300);

    // The line after the failure's names the picture.
    const std::vector<std::string> logs = m.logs();
    auto at = std::find(logs.begin(), logs.end(), "【acct1】第 1 条发布失败");
    ASSERT_NE(at, logs.end()) << m.dump_logs();
    // Guards the access below: the failure line could be the last one, and there would be no next
    // element to read.
    ASSERT_NE(at + 1, logs.end());
    EXPECT_EQ(*(at + 1), "【acct1】第 1 条失败截图：assets/publish_failures/" + name);

    // Within the bound: the oldest went first, the new one stayed.
    std::set<long long> kept = pictures.ids();
    EXPECT_TRUE(kept.count(failed.id));
    unsigned long long total = 0;
    // Adds up every file in the folder, so the details stored beside the pictures count towards
    // the bound as well.
    for (const auto& entry : fs::directory_iterator(pictures.folder())) total += entry.file_size();
    EXPECT_LE(total, 1024ull * 1024);
    EXPECT_FALSE(kept.count(older[0]));
    // How many old pictures survive depends on the size of the new one: two of them take 800,000
    // bytes and leave about 248,000. The test therefore fixes only the order, namely that a
    // picture may stay only if all newer ones stay too.
    for (size_t i = 1; i < older.size(); ++i) {
        if (kept.count(older[i - 1])) {
            EXPECT_TRUE(kept.count(older[i])) << "an older picture outlived a newer one";
        }
    }

    // Deleting the record has to remove both files. The name failed still refers to a valid
    // object, since recs is a copy in memory.
    EXPECT_EQ(store.delete_records({failed.id}), 1);
    EXPECT_FALSE(fs::exists(picture->picture));
    EXPECT_FALSE(fs::exists(pictures.details_path(failed.id)));
}

// A stop while the step runs: the row is neither counted nor recorded, even
// though the platform may have it.
TEST_F(PublishRunEdges, StopDuringTheStep) {
    write_sheet(sheet_, video_rows(2));
    sandbox().set_switch("upload_delay_ms", 1500);
    start(parameters());
    bool stopped = false;
    Messages m = collect(120, [&](const Json& one) {
        if (!stopped && contains(json_text(one, "message"), "已选择视频，等待上传")) {
            stopped = true;
            controller_->stop();
        }
    });
    expect_result(m, Json{{"account", ACCOUNT}, {"success", 0}, {"failed", 0}, {"not_run", 2}});
    EXPECT_TRUE(m.logged("【acct1】第 1 条已停止，没有计入发布成功")) << m.dump_logs();
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(m.of("progress").size(), 1u);
}

// A pause set while a row is published holds the run before the next row
// until resume; the row in progress is not touched.
TEST_F(PublishRunEdges, PauseHeldBeforeTheNextRow) {
    write_sheet(sheet_, video_rows(2));
    // The pause between the rows (2 s here) leaves no doubt that the flag is
    // set before the next row's check.
    start(parameters(Json{{"interval", "20-20"}}));
    std::vector<Json> seen;
    auto begun = Clock::now();
    bool first_done = false;
    // Polls by hand because collect() returns only when the run is over, and the pause has to be
    // set in between.
    while (!first_done && seconds_since(begun) < 60) {
        for (Json& one : controller_->poll_messages()) {
            seen.push_back(one);
            if (contains(json_text(one, "message"), "第 1 条发布成功")) first_done = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(first_done) << Messages{seen}.dump_logs();
    controller_->pause();
    auto paused_at = Clock::now();
    // Five seconds are well beyond the 2-second wait between the rows, so a run that ignored the
    // pause would have started row 2 within this time.
    while (seconds_since(paused_at) < 5) {
        for (Json& one : controller_->poll_messages()) seen.push_back(one);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Messages held{seen};
    EXPECT_FALSE(held.logged("准备第 2 条")) << held.dump_logs();
    EXPECT_EQ(held.of("finished").size(), 0u);
    EXPECT_EQ(sandbox().posts().size(), 1u);
    controller_->resume();
    // Holds only the messages sent since the resume, but the final result covers the whole run and
    // counts both rows.
    Messages rest = collect(120);
    expect_result(rest, Json{{"account", ACCOUNT}, {"success", 2}, {"failed", 0}});
    EXPECT_TRUE(rest.logged("【acct1】准备第 2 条：clip1.mp4"));
    EXPECT_EQ(sandbox().posts().size(), 2u);
}

// Cloud media: downloaded from the HTTPS service when its row comes, and its
// cache file removed after the confirmed post; the sheet row stays.
TEST_F(PublishRunEdges, CloudMediaDownloadedPublishedAndUncached) {
    // The server uses a locally made certificate. The worker can verify it only because the
    // matching CA file is passed in the cloud settings below.
    const ot::LocalCertificates& certs = ot::local_certificates();
    httplib::SSLServer server(certs.cert.c_str(), certs.key.c_str());
    const std::string bytes = video_bytes(42);
    // The handler runs on a server thread while the test reads the counter, so it has to be
    // atomic.
    std::atomic<int> downloads{0};
    server.Get("/v/cloud.mp4", [&](const httplib::Request&, httplib::Response& res) {
        ++downloads;
        res.set_content(bytes, "video/mp4");
    });
    // Binding is separate from listening because the port must be known before the address is
    // written into the task.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v/cloud.mp4";
    // The sheet names the cache file as its media although it does not exist yet; the worker has
    // to download it when the row comes up.
    const fs::path cache = app_ / "云端素材缓存" / "t9" / "0001-cache.mp4";
    write_sheet(sheet_, {{ACCOUNT, cache.string(), "云端一条", "", "", "", "立即发布"}});
    // Links the sheet row to its download: row_index picks the row, remote_url is the source and
    // cache_path is the target, the same path as in the sheet.
    Json item{{"task_id", "t9"}, {"task_name", "云任务"}, {"detail_index", 0}, {"remote_url", url},
              {"cache_path", cache.string()}, {"row_index", 0}};
    WorkerParameters p = parameters(Json{{"source_type", "cloud"}, {"cloud_items", Json::array({item})}});
    p.cloud = Json{{"cloud_service_url", "https://127.0.0.1:" + std::to_string(port) + "/prod-api/apis"},
                   {"cloud_service_ca_file", certs.ca.string()}};
    start(p);
    Messages m = collect(120);
    // The server is stopped and its thread joined before the first assertion. A failed ASSERT
    // returns from the test, and destroying a thread that is still joinable would end the whole
    // program.
    server.stop();
    serving.join();

    expect_result(m, Json{{"account", ACCOUNT}, {"success", 1}, {"failed", 0}});
    // One request means the file was neither fetched again nor downloaded a second time for the
    // verification.
    EXPECT_EQ(downloads.load(), 1);
    EXPECT_TRUE(m.logged("【acct1】第 1 条云端素材下载完成：0001-cache.mp4")) << m.dump_logs();
    EXPECT_TRUE(m.logged("【acct1】发布成功后已清理云端素材缓存：0001-cache.mp4"));
    ASSERT_EQ(sandbox().posts().size(), 1u);
    EXPECT_EQ(sandbox().posts()[0].sha256, sha256_hex(bytes));
    EXPECT_FALSE(fs::exists(cache));
    // No partial download may remain beside the cache file either.
    EXPECT_FALSE(fs::exists(cache.string() + ".part"));
    std::vector<std::vector<std::string>> cells = read_cells(sheet_);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[1][0], ACCOUNT);  // cloud rows stay
}

// ---- kills ------------------------------------------------------------------

// One moment of a row at which the worker is killed with SIGKILL: a log line
// it sent (the kill follows it at once), or a sandbox event (the kill happens
// inside the request, while the worker waits for its answer).
struct KillMoment {
    // Each entry sets either log_part or event, never both, and that choice decides which of the
    // two kill paths in kill_then_rerun is used.
    const char* name;
    const char* log_part;  // a log line containing this, or nullptr
    const char* event;     // a sandbox event, or nullptr
    int occurrence;        // which occurrence of the line or event (1-based)
    bool refuse = false;   // at "post_received": the submission is lost as well
};

// The order matters: the tests below pick their part by position, 0 to 8 for the first row, 9 to
// 16 for the second and 17 to 19 for the third. Adding an entry means adjusting those bounds. An
// occurrence of 2 or 3 selects the row for events that come once per row, so the second
// post_received belongs to row 2.
const std::vector<KillMoment> KILL_MOMENTS = {
    {"before_any_row", "登录验证通过", nullptr, 1},
    {"r1_before_upload", "准备第 1 条", nullptr, 1},
    {"r1_upload_started", nullptr, "upload_started", 1},
    {"r1_upload_received", nullptr, "upload_received", 1},
    {"r1_click_lost", nullptr, "post_received", 1, true},
    {"r1_click_goes_through", nullptr, "post_received", 1},
    {"r1_accepted", nullptr, "post_accepted", 1},
    {"r1_content_page", nullptr, "content_page", 1},
    {"r1_confirmed", "第 1 条发布成功", nullptr, 1},
    {"r2_before_upload", "准备第 2 条", nullptr, 1},
    {"r2_during_upload", "已选择视频，等待上传", nullptr, 2},
    {"r2_upload_received", nullptr, "upload_received", 2},
    {"r2_click_lost", nullptr, "post_received", 2, true},
    {"r2_accepted", nullptr, "post_accepted", 2},
    {"r2_content_page", nullptr, "content_page", 2},
    {"r2_submitted", "第 2 条已提交", nullptr, 1},
    {"r2_confirmed", "第 2 条发布成功", nullptr, 1},
    {"r3_click_goes_through", nullptr, "post_received", 3},
    {"r3_accepted", nullptr, "post_accepted", 3},
    {"r3_confirmed", "第 3 条发布成功", nullptr, 1},
};

class PublishRunKill : public PublishRunFixture {
public:
    // The window's side of one run: progress messages applied as they come.
    void apply(JsonStore& store, const Json& m) {
        if (m["type"] != "progress") return;
        // The message carries the full list of completed rows, so it can simply replace the old
        // one. The daily increment is a difference and is added, so applying the same message
        // twice would count its rows twice.
        std::set<int> done(m["completed"].begin(), m["completed"].end());
        store.set_task_progress(json_text(m, "task_name"), done, m["total"].get<int>());
        store.add_task_daily_published(json_text(m, "task_name"), m["daily_increment"].get<int>(), ACCOUNT);
    }

    void kill_then_rerun(const KillMoment& k) {
        SCOPED_TRACE(k.name);
        sandbox().reset();
        for (const auto& entry : fs::directory_iterator(app_.path())) fs::remove_all(entry.path());
        fs::create_directories(sheet_.parent_path());
        shas_.clear();
        write_sheet(sheet_, video_rows(3, k.name));
        JsonStore store(app_ / "assets" / "config.json");
        auto begun = Clock::now();

        std::atomic<int> pid{0};
        std::atomic<int> seen{0};
        std::atomic<bool> killed{false};
        if (k.event) {
            sandbox().set_event_hook([&, k](const std::string& event) {
                if (event != k.event || killed) return true;
                if (++seen != k.occurrence) return true;
                killed = true;
                ::kill(pid.load(), SIGKILL);
                return !k.refuse;
            });
        }
        WorkerParameters p = parameters();
        start(p);
        pid = controller_->pid();
        int lines = 0;
        Messages first = collect(120, [&](const Json& m) {
            apply(store, m);
            if (k.log_part && !killed && contains(json_text(m, "message"), k.log_part) && ++lines == k.occurrence) {
                killed = true;
                ::kill(pid.load(), SIGKILL);
            }
        });
        sandbox().set_event_hook({});
        ASSERT_TRUE(killed.load()) << first.dump_logs();
        ASSERT_FALSE(first.all.empty());
        EXPECT_NE(first.last()["type"], "finished");
        controller_->close(true);
        EXPECT_EQ(controller_->exit_code(), -SIGKILL);
        controller_.reset();

        // The queue replays the pair's journal before it starts the pair again.
        replay_pair_journal(store, app_.path(), sheet_.string(), ACCOUNT);
        WorkerParameters again = parameters();
        again.completed = store.task_progress("任务一.xlsx", 3).completed;
        start(again);
        Messages second = collect(150, [&](const Json& m) { apply(store, m); });
        controller_->close(true);
        controller_.reset();
        std::printf("[ kill ] %s %.1f s\n", k.name, seconds_since(begun));

        ASSERT_FALSE(second.all.empty());
        ASSERT_EQ(second.last()["type"], "finished") << second.last().dump() << "\n" << second.dump_logs();
        if (k.refuse) {
            // The click went out and its answer never came: nobody knows
            // whether the platform has the post, so nothing is uploaded
            // again until the operator says it is not there.
            const int row = k.name[1] - '1';
            EXPECT_EQ(json_int(second.last()["result"][0], "pending_verification"), 1) << second.dump_logs();
            EXPECT_EQ(posted_shas().count(shas_[row]), 0u);
            dismiss_open_attempt(app_.path(), sheet_.string(), ACCOUNT, row);
            replay_pair_journal(store, app_.path(), sheet_.string(), ACCOUNT);
            WorkerParameters third = parameters();
            third.completed = store.task_progress("任务一.xlsx", 3).completed;
            start(third);
            Messages last = collect(150, [&](const Json& m) { apply(store, m); });
            controller_->close(true);
            controller_.reset();
            ASSERT_EQ(last.last()["type"], "finished") << last.dump_logs();
        }
        EXPECT_EQ(posted_shas(), std::multiset<std::string>(shas_.begin(), shas_.end()))
            << first.dump_logs() << "\n----\n" << second.dump_logs();
        replay_pair_journal(store, app_.path(), sheet_.string(), ACCOUNT);
        EXPECT_EQ(store.task_progress("任务一.xlsx", 3).completed, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(store.task_daily_published("任务一.xlsx", 0, ACCOUNT), 3);
        // Each posted row has one success record, whichever process wrote it.
        std::map<long long, int> successes;
        for (const PublishRecord& r : records())
            if (r.status == PUBLISH_STATUS_SUCCESS) ++successes[r.row_index];
        EXPECT_EQ(successes, (std::map<long long, int>{{0, 1}, {1, 1}, {2, 1}}))
            << first.dump_logs() << "\n----\n" << second.dump_logs();
    }
};

TEST_F(PublishRunKill, MomentsOfTheFirstRow) {
    // The first nine entries, up to r1_confirmed.
    for (size_t i = 0; i < 9; ++i) kill_then_rerun(KILL_MOMENTS[i]);
}

TEST_F(PublishRunKill, MomentsOfTheSecondRow) {
    // The eight entries of the second row. Here the first row is already confirmed, so its result
    // has to survive the kill too.
    for (size_t i = 9; i < 17; ++i) kill_then_rerun(KILL_MOMENTS[i]);
}

TEST_F(PublishRunKill, MomentsOfTheThirdRow) {
    // The remaining entries. After r3_confirmed no row is left, and the second worker must finish
    // without posting anything.
    for (size_t i = 17; i < KILL_MOMENTS.size(); ++i) kill_then_rerun(KILL_MOMENTS[i]);
}

// ---- success records that the worker could not write

// strace attached to a running worker: `filter` selects the calls it acts on
// (a path and a call), `action` what it does to them. Ends (detaching) when
// the object goes away or the worker dies.
class Tracer {
public:
    Tracer(int pid, const std::vector<std::string>& filter, const std::string& action) {
        std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-p", std::to_string(pid)};
        argv.insert(argv.end(), filter.begin(), filter.end());
        argv.push_back("-e");
        argv.push_back(action);
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (std::string& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp("strace", args.data());
            ::_exit(127);
        }
        // Attached once the kernel names a tracer for the worker.
        const auto begun = Clock::now();
        while (seconds_since(begun) < 20 && tracer_of(pid) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        attached_ = tracer_of(pid) != 0;
    }
    ~Tracer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool attached() const { return attached_; }

    static int tracer_of(int pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10);
        return 0;
    }

private:
    int pid_ = -1;
    bool attached_ = false;
};

class PublishRunRecords : public PublishRunKill {};

// The success of a confirmed row is journalled before the record is
// written; what goes wrong between the two (the worker killed at the record
// database's first open after the line; a full disk at every write of the
// database; another process holding the database past the 20 s busy wait)
// no longer loses the record: the worker or the next start writes it, once.
// Afterwards each video is on the platform once, each row has one "成功"
// record and today's count equals the posts.
TEST_F(PublishRunRecords, AKillAFullDiskOrABusyDatabaseNeverLosesTheSuccessRecord) {
    ORVANE_REQUIRE(ot::Requirement::strace);
    enum class Trouble { killed_after_the_line, disk_full, database_held };
    struct Case {
        const char* name;
        Trouble trouble;
    };
    const Case cases[] = {{"killed_after_the_line", Trouble::killed_after_the_line},
                          {"disk_full", Trouble::disk_full},
                          {"database_held", Trouble::database_held}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sandbox().reset();
        for (const auto& entry : fs::directory_iterator(app_.path())) fs::remove_all(entry.path());
        fs::create_directories(sheet_.parent_path());
        shas_.clear();
        write_sheet(sheet_, video_rows(3, k.name));
        const fs::path db = app_ / "assets" / "publish_records.db";
        JsonStore store(app_ / "assets" / "config.json");
        start(parameters());
        const int pid = controller_->pid();
        std::unique_ptr<Tracer> tracer;
        sqlite3* holder = nullptr;
        Messages first = collect(240, [&](const Json& m) {
            apply(store, m);
            const std::string text = json_text(m, "message");
            if (contains(text, "登录验证通过")) {
                if (k.trouble == Trouble::killed_after_the_line)
                    tracer = std::make_unique<Tracer>(pid, std::vector<std::string>{"-P", db.string(), "-e", "trace=openat"},
                                                      "inject=openat:signal=SIGKILL:when=1");
                if (k.trouble == Trouble::disk_full)
                    tracer = std::make_unique<Tracer>(
                        pid, std::vector<std::string>{"-P", db.string() + "-wal", "-P", db.string(), "-e", "trace=pwrite64"},
                        "inject=pwrite64:error=ENOSPC");
                if (tracer) ASSERT_TRUE(tracer->attached());
                if (k.trouble == Trouble::database_held) {
                    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
                    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
                }
            }
            if (holder && contains(text, "发布已完成，但写入发布记录失败")) {
                sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
                sqlite3_close(holder);
                holder = nullptr;
            }
        });
        tracer.reset();
        if (holder) sqlite3_close(holder);
        ASSERT_FALSE(first.all.empty());
        if (k.trouble == Trouble::killed_after_the_line) {
            EXPECT_NE(first.last()["type"], "finished") << first.dump_logs();
            controller_->close(true);
            EXPECT_EQ(controller_->exit_code(), -SIGKILL);
        } else {
            ASSERT_EQ(first.last()["type"], "finished") << first.dump_logs();
            EXPECT_TRUE(first.logged("发布已完成，但写入发布记录失败")) << first.dump_logs();
            EXPECT_TRUE(first.logged("的成功记录已保存在发布日志中")) << first.dump_logs();
            controller_->close();
        }
        if (k.trouble == Trouble::database_held)
            EXPECT_TRUE(first.logged("【acct1】已从发布日志补写 1 条发布成功记录")) << first.dump_logs();
        controller_.reset();

        // The window's next start, then the pair's next run for what is left.
        replay_run_journals(store, app_.path());
        WorkerParameters again = parameters();
        again.completed = store.task_progress("任务一.xlsx", 3).completed;
        if (again.completed.size() < 3) {
            start(again);
            Messages second = collect(240, [&](const Json& m) { apply(store, m); });
            ASSERT_EQ(second.last()["type"], "finished") << second.dump_logs() << "\n" << second.last().dump();
            controller_->close();
            controller_.reset();
        }
        replay_run_journals(store, app_.path());

        EXPECT_EQ(posted_shas(), std::multiset<std::string>(shas_.begin(), shas_.end())) << first.dump_logs();
        std::map<long long, int> successes;
        for (const PublishRecord& r : records())
            if (r.status == PUBLISH_STATUS_SUCCESS) ++successes[r.row_index];
        EXPECT_EQ(successes, (std::map<long long, int>{{0, 1}, {1, 1}, {2, 1}})) << first.dump_logs();
        EXPECT_EQ(store.task_progress("任务一.xlsx", 3).completed, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(store.task_daily_published("任务一.xlsx", 0, ACCOUNT), 3);
        for (const auto& item : fs::directory_iterator(app_ / "assets" / RUN_JOURNAL_FOLDER))
            EXPECT_NE(item.path().extension(), ".tmp") << item.path();
    }
}

// A killed worker takes its publishing Chrome along: nothing is left with
// its debugging port open and its proxy pointed at the dead worker's bridge.
TEST_F(PublishRunKill, AKilledWorkerTakesItsBrowserAlong) {
    write_sheet(sheet_, video_rows(2));
    start(parameters());
    const int pid = controller_->pid();
    bool killed = false;
    collect(120, [&](const Json& m) {
        if (!killed && contains(json_text(m, "message"), "已选择视频，等待上传")) {
            ASSERT_FALSE(profile_chrome_processes(shared().profile.string()).empty());
            killed = true;
            ::kill(pid, SIGKILL);
        }
    });
    ASSERT_TRUE(killed);
    // Nobody closes the profile's Chrome here: it must end by itself.
    const auto begun = Clock::now();
    while (!profile_chrome_processes(shared().profile.string()).empty() && seconds_since(begun) < 15)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(profile_chrome_processes(shared().profile.string()).empty());
    EXPECT_FALSE(BrowserLauncher::_devtools_ready(shared().port));
    controller_->close(true);
    controller_.reset();
}

// A proxy with credentials that refuses them, or that never answers, ends
// the run at its login check as a proxy failure naming the proxy; the
// account is not reported signed in and nothing is posted.
TEST_F(PublishRunFixture, ProxiesThatRefuseOrStallAreNamedAsTheCause) {
    ORVANE_REQUIRE(ot::Requirement::tinyproxy);
    ot::TempDir keys;
    const char* old_data_home = std::getenv("XDG_DATA_HOME");
    const std::string saved = old_data_home ? old_data_home : "";
    // The worker inherits the key that protects the proxy's password.
    ::setenv("XDG_DATA_HOME", keys.path().c_str(), 1);
    ot::TempDir folder;
    ot::Tinyproxy tinyproxy(folder.path(), "user", "right");
    ot::SilentListener stalled;
    struct Case {
        const char* name;
        int port;
        const char* password;
        const char* cause;  // in the reason
    };
    const Case cases[] = {
        {"wrong_password", tinyproxy.port(), "wrong", "ERR_"},
        {"stalled_upstream", stalled.port(), "right", "ERR_TUNNEL_CONNECTION_FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox().reset();
        write_sheet(sheet_, video_rows(1, c.name));
        WorkerParameters p = parameters();
        p.browser.platform_web_url = "https://studio.invalid";
        p.browser.creator_center_host = "studio.invalid";
        ProxyEndpoint proxy = ot::upstream_proxy("http", c.port, "user", c.password);
        proxy.name = std::string("线路-") + c.name;
        p.proxy = proxy;
        Messages m = run_worker(p, 90);
        ASSERT_FALSE(m.all.empty());
        ASSERT_EQ(m.last()["type"], "failed") << m.dump_logs();
        const std::string error = json_text(m.last(), "error");
        const std::string reason = error.substr(error.find(": ", error.rfind('\n') + 1) + 2);
        EXPECT_TRUE(contains(reason, "代理连接失败：账号“acct1”经代理“线路-" + std::string(c.name) + "”")) << error;
        EXPECT_TRUE(contains(reason, c.cause)) << error;
        EXPECT_FALSE(contains(reason, "right")) << "no password in the text";
        EXPECT_EQ(explain_publish_failure(reason).stage, "代理");
        EXPECT_FALSE(m.logged("登录验证通过"));
        EXPECT_TRUE(m.of("account_update").empty());
        EXPECT_TRUE(sandbox().posts().empty());
    }
    if (old_data_home)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

// A submission that two verifications did not see may still reach the
// platform: the next run of the pair looks before it uploads again.
TEST_F(PublishRunKill, UnconfirmedSubmissionIsLookedForBeforeTheNextUpload) {
    write_sheet(sheet_, video_rows(2));
    JsonStore store(app_ / "assets" / "config.json");
    sandbox().set_switch("drop_submissions", true);
    Messages first = run_worker(parameters());
    for (const Json& m : first.all) apply(store, m);
    ASSERT_EQ(first.last()["type"], "finished");
    EXPECT_EQ(first.last()["result"][0]["pending_verification"], 1);
    // Every row of the account is a success, a failure, unknown or untried.
    const Json& tally = first.last()["result"][0];
    EXPECT_EQ(json_int(tally, "success") + json_int(tally, "failed") + json_int(tally, "pending_verification") +
                  json_int(tally, "not_run"),
              2);
    sandbox().set_switch("drop_submissions", false);
    sandbox().list_dropped_posts();

    replay_pair_journal(store, app_.path(), sheet_.string(), ACCOUNT);
    WorkerParameters again = parameters();
    again.completed = store.task_progress("任务一.xlsx", 2).completed;
    Messages second = run_worker(again);
    for (const Json& m : second.all) apply(store, m);
    ASSERT_EQ(second.last()["type"], "finished") << second.dump_logs();
    EXPECT_EQ(second.last()["result"][0]["success"], 2);
    EXPECT_EQ(json_int(second.last()["result"][0], "not_run"), 0);
    EXPECT_TRUE(second.logged("【acct1】第 1 条上次执行已开始但没有结果，正在先检查作品时间线，避免重复发布"));
    EXPECT_TRUE(second.logged("【acct1】第 1 条已在作品时间线中确认，无需重复上传"));
    EXPECT_EQ(posted_shas(), std::multiset<std::string>(shas_.begin(), shas_.end()));
    EXPECT_EQ(store.task_progress("任务一.xlsx", 2).completed, (std::vector<int>{0, 1}));
}

// A stop while the content page is read after a submission leaves the
// outcome unknown: nothing is recorded or offered for a retry, the journal's
// attempt stays open, and the next run finds the work instead of uploading it
// again.
TEST_F(PublishRunKill, StopDuringTheFirstVerification) {
    write_sheet(sheet_, video_rows(2));
    JsonStore store(app_ / "assets" / "config.json");
    // The work is not listed yet, so the look cannot end by itself.
    sandbox().set_switch("drop_submissions", true);
    start(parameters());
    bool stopped = false;
    Messages first = collect(120, [&](const Json& one) {
        apply(store, one);
        if (!stopped && contains(json_text(one, "message"), "第 1 条已提交，正在读取第一条非置顶作品进行首次核验")) {
            stopped = true;
            controller_->stop();
        }
    });
    controller_->close();
    ASSERT_TRUE(stopped) << first.dump_logs();
    expect_result(first, Json{{"account", ACCOUNT}, {"success", 0}, {"failed", 0}, {"not_run", 1},
                              {"pending_verification", 1}});
    EXPECT_TRUE(first.logged("【acct1】第 1 条已停止，没有计入发布成功")) << first.dump_logs();
    EXPECT_TRUE(first.logged("【acct1】第 1 条已提交但尚未核验，结果未知")) << first.dump_logs();
    EXPECT_FALSE(first.logged("发布核验")) << first.dump_logs();
    EXPECT_FALSE(first.logged("第 2 次复核")) << first.dump_logs();
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(sandbox().posts().size(), 1u);
    RunJournalContents journal = read_run_journal(run_journal_path(app_.path(), sheet_.string(), ACCOUNT));
    EXPECT_EQ(journal.open_attempts().count(0), 1u);

    sandbox().set_switch("drop_submissions", false);
    sandbox().list_dropped_posts();
    replay_pair_journal(store, app_.path(), sheet_.string(), ACCOUNT);
    WorkerParameters again = parameters();
    again.completed = store.task_progress("任务一.xlsx", 2).completed;
    EXPECT_TRUE(again.completed.empty());
    Messages second = run_worker(again);
    for (const Json& m : second.all) apply(store, m);
    ASSERT_EQ(second.last()["type"], "finished") << second.dump_logs();
    EXPECT_EQ(second.last()["result"][0]["success"], 2);
    EXPECT_TRUE(second.logged("【acct1】第 1 条上次执行已开始但没有结果，正在先检查作品时间线，避免重复发布"));
    EXPECT_TRUE(second.logged("【acct1】第 1 条已在作品时间线中确认，无需重复上传"));
    EXPECT_EQ(posted_shas(), std::multiset<std::string>(shas_.begin(), shas_.end()));
}

// The window dies while its worker publishes: the worker ends within a
// second, and the next start brings the store up to date from the journal.
TEST_F(PublishRunKill, WindowKilledWhileItsWorkerPublishes) {
    write_sheet(sheet_, video_rows(3));
    WorkerParameters p = parameters();
    std::atomic<bool> second_upload{false};
    std::atomic<int> uploads{0};
    sandbox().set_event_hook([&](const std::string& event) {
        if (event == "upload_started" && ++uploads == 2) second_upload = true;
        return true;
    });
    const std::string command = std::string(PUBLISH_WORKER) + " --parent '" + dump_compact(p.to_json()) + "'";
    FILE* pipe = ::popen(("exec " + command).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    int worker = 0;
    ASSERT_EQ(std::fscanf(pipe, "%d", &worker), 1);
    ProcessInfo info;
    ASSERT_TRUE(read_process(worker, info));
    auto begun = Clock::now();
    while (!second_upload && seconds_since(begun) < 60) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sandbox().set_event_hook({});
    ASSERT_TRUE(second_upload.load());
    ASSERT_TRUE(kill_process(info.parent_pid));
    // It would otherwise publish the rest of the sheet; the bound only keeps
    // a loaded machine from failing the test.
    EXPECT_TRUE(wait_processes_exit({worker}, 10.0).empty());
    ::pclose(pipe);

    JsonStore store(app_ / "assets" / "config.json");
    std::vector<RunJournalReplay> replayed = replay_run_journals(store, app_.path());
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_EQ(replayed[0].applied, std::vector<int>{0});
    EXPECT_EQ(replayed[0].unresolved, 1);
    EXPECT_EQ(store.task_progress("任务一.xlsx", 3).completed, std::vector<int>{0});
    EXPECT_EQ(store.task_daily_published("任务一.xlsx", 0, ACCOUNT), 1);

    // The next run finishes the sheet without a second post of any video.
    WorkerParameters again = parameters();
    again.completed = store.task_progress("任务一.xlsx", 3).completed;
    Messages m = run_worker(again);
    ASSERT_EQ(m.last()["type"], "finished") << m.dump_logs();
    if (json_int(m.last()["result"][0], "pending_verification") > 0) {
        // The kill came after the post button was pressed and the platform
        // never got the post: unknown, so nothing goes up again until the
        // operator says it is not there.
        EXPECT_EQ(posted_shas().count(shas_[1]), 0u) << m.dump_logs();
        dismiss_open_attempt(app_.path(), sheet_.string(), ACCOUNT, 1);
        replay_run_journals(store, app_.path());
        WorkerParameters third = parameters();
        third.completed = store.task_progress("任务一.xlsx", 3).completed;
        Messages last = run_worker(third);
        ASSERT_EQ(last.last()["type"], "finished") << last.dump_logs();
    }
    EXPECT_EQ(posted_shas(), std::multiset<std::string>(shas_.begin(), shas_.end()));
}

}  // namespace

namespace {
// Profiles signed in moments ago (their session only in the browser's
// memory: Chrome writes its cookie store every 30 s and when it ends in
// order) and closed together by the program, as a stop or the end of many
// runs closes them on a busy machine: every session reaches its profile.
TEST(ClosingProfileBrowsers, ManyClosedTogetherRightAfterASignInKeepTheirSessions) {
    ORVANE_REQUIRE(ot::Requirement::chromium);
    StudioSandbox& sandbox = shared().sandbox;
    constexpr int COUNT = 10;
    ot::TempDir dir;
    std::vector<fs::path> profiles;
    std::vector<std::unique_ptr<ot::ChromiumProcess>> browsers;
    for (int i = 0; i < COUNT; ++i) {
        profiles.push_back(dir / ("p" + std::to_string(i)));
        ot::ChromiumOptions o;
        o.user_data_dir = profiles.back();
        o.port = ot::free_loopback_port();
        browsers.push_back(std::make_unique<ot::ChromiumProcess>(o));
        auto cdp = CdpBrowser::attach(browsers.back()->port(), Millis(10000));
        auto page = cdp->latest_page(Millis(10000));
        ASSERT_TRUE(ot::reach_studio(*page, ot::sandbox_signin_url(sandbox.base_url(), "x" + std::to_string(i))));
    }
    const auto begun = Clock::now();
    std::vector<std::thread> closing;
    for (const fs::path& profile : profiles)
        closing.emplace_back([profile] { BrowserLauncher::_close_profile_chrome(profile.string()); });
    for (auto& t : closing) t.join();
    RecordProperty("close_seconds", std::to_string(seconds_since(begun)));
    browsers.clear();
    int kept = 0;
    for (const fs::path& profile : profiles) {
        const bool in = ot::detail::with_profile_browser(profile, [&](CdpPage& page) {
            try {
                page.navigate(sandbox.base_url() + "/tiktokstudio", LoadMode::eager, Millis(15000));
            } catch (const std::exception&) {
            }
            for (int k = 0; k < 50; ++k) {
                try {
                    const std::string url = page.url(Millis(5000));
                    if (contains(url, "/login")) return false;
                    if (contains(url, "/tiktokstudio")) return true;
                } catch (const std::exception&) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        });
        EXPECT_TRUE(in) << profile;
        kept += in ? 1 : 0;
    }
    std::printf("[ close ] %d of %d sessions kept, closing took %.1f s\n", kept, COUNT, seconds_since(begun));
}

// ---- a row is confirmed only by its own work --------------------------------

// Two tasks of one account run back to back, as the queue runs them, each
// sheet with its own generation; the store applies their messages.
class PublishRunOwnWork : public PublishRunKill {
public:
    void fresh() {
        sandbox().reset();
        for (const auto& entry : fs::directory_iterator(app_.path())) fs::remove_all(entry.path());
        fs::create_directories(sheet_.parent_path());
        shas_.clear();
        store_ = std::make_unique<JsonStore>(app_ / "assets" / "config.json");
    }
    fs::path sheet_a() const { return sheet_; }
    fs::path sheet_b() const { return sheet_.parent_path() / "任务二.xlsx"; }

    // Rows of one task: "{tag}-{i}" captions, videos with their own bytes.
    std::vector<SheetRow> task_rows(const std::string& tag, int count) {
        std::vector<SheetRow> rows;
        for (int i = 0; i < count; ++i) {
            const std::string name = tag + std::to_string(i) + ".mp4";
            shas_.push_back(make_video(name, static_cast<int>(shas_.size()) + 1));
            rows.push_back({ACCOUNT, video(name), tag + " 第" + std::to_string(i) + "条", "", "", "", "立即发布"});
        }
        return rows;
    }

    WorkerParameters params_for(const fs::path& sheet, const std::string& generation, const Json& settings = Json::object()) {
        const fs::path saved = sheet_;
        sheet_ = sheet;
        WorkerParameters p = parameters(settings);
        sheet_ = saved;
        p.sheet_generation = generation;
        p.completed = store_->task_progress(sheet.filename().string(), p.total).completed;
        return p;
    }

    // One run to its last message, its messages applied to the store as the
    // window applies them (after a replay of the pair's journal).
    Messages run_pair(const WorkerParameters& p) {
        replay_pair_journal(*store_, app_.path(), p.sheet_path, ACCOUNT);
        WorkerParameters given = p;
        given.completed = store_->task_progress(fs::path(p.sheet_path).filename().string(), p.total).completed;
        Messages m = run_worker(given, 240);
        for (const Json& one : m.all) apply(*store_, one);
        controller_.reset();
        // Every run of these tables ends with a result.
        if (m.all.empty() || m.last()["type"] != "finished") {
            ADD_FAILURE() << (m.all.empty() ? std::string("no message") : m.last().dump()) << "\n" << m.dump_logs();
            m.all.push_back(Json{{"type", "finished"}, {"result", Json::array({Json::object()})}});
        }
        return m;
    }

    // The latest record of a row of a sheet.
    std::optional<PublishRecord> latest(const fs::path& sheet, int row) {
        std::optional<PublishRecord> found;
        for (const PublishRecord& r : records())
            if (r.task_name == sheet.stem().string() && r.row_index == row) found = r;
        return found;
    }
    int queue_pending_rows() { return static_cast<int>(pending_attempts(app_.path()).size()); }
    int posts_of(const std::string& sha) {
        int n = 0;
        for (const SandboxPost& p : sandbox().posts()) n += p.sha256 == sha;
        return n;
    }

    std::unique_ptr<JsonStore> store_;
};

struct OwnWorkCase {
    const char* name;
    const char* title_form;
    // Arranges task B's first row to fail (or does nothing for a control).
    std::function<void(PublishRunOwnWork&, std::vector<SheetRow>&)> break_row;
    // What B's first row must read afterwards: "成功", "失败" or "待核验".
    const char* b_status;
};

TEST_F(PublishRunOwnWork, BackToBackTasksNeverConfirmAFailedRowByTheOtherTasksWork) {
    const OwnWorkCase cases[] = {
        {"control", "full", [](PublishRunOwnWork&, std::vector<SheetRow>&) {}, "成功"},
        {"control_without_titles", "none", [](PublishRunOwnWork&, std::vector<SheetRow>&) {}, "成功"},
        {"missing_file", "full",
         [](PublishRunOwnWork& t, std::vector<SheetRow>& rows) { rows[0][1] = t.video("gone.mp4"); }, "失败"},
        {"no_post_button", "full",
         [](PublishRunOwnWork& t, std::vector<SheetRow>&) { t.sandbox().set_switch("no_post_button", true); }, "失败"},
        {"no_post_button_without_titles", "none",
         [](PublishRunOwnWork& t, std::vector<SheetRow>&) { t.sandbox().set_switch("no_post_button", true); }, "失败"},
        {"no_upload_entry", "full",
         [](PublishRunOwnWork& t, std::vector<SheetRow>&) { t.sandbox().set_switch("no_upload_entry", true); }, "失败"},
        {"submission_dropped", "full",
         [](PublishRunOwnWork& t, std::vector<SheetRow>&) { t.sandbox().set_switch("drop_submissions", true); },
         "待核验"},
        {"submission_dropped_without_titles", "none",
         [](PublishRunOwnWork& t, std::vector<SheetRow>&) { t.sandbox().set_switch("drop_submissions", true); },
         "待核验"},
    };
    for (const OwnWorkCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto begun = Clock::now();
        sandbox().set_switch("title_form", c.title_form);
        write_sheet(sheet_a(), task_rows("甲", 1));
        std::vector<SheetRow> b = task_rows("乙", 2);
        Messages first = run_pair(params_for(sheet_a(), "a#0"));
        ASSERT_EQ(first.last()["result"][0]["success"], 1) << first.dump_logs();
        c.break_row(*this, b);
        write_sheet(sheet_b(), b);
        Messages second = run_pair(params_for(sheet_b(), "b#0"));
        std::printf("[ case ] %s %.1f s\n", c.name, seconds_since(begun));
        ASSERT_EQ(second.last()["type"], "finished") << second.dump_logs();
        const Json& tally = second.last()["result"][0];
        const bool control = std::string(c.b_status) == "成功";
        EXPECT_EQ(json_int(tally, "success"), control ? 2 : 0) << second.dump_logs();
        std::optional<PublishRecord> row0 = latest(sheet_b(), 0);
        ASSERT_TRUE(row0) << second.dump_logs();
        EXPECT_EQ(row0->status, c.b_status) << second.dump_logs();
        const std::vector<int> done = store_->task_progress("任务二.xlsx", 2).completed;
        EXPECT_EQ(done, control ? std::vector<int>({0, 1}) : std::vector<int>{}) << second.dump_logs();
        EXPECT_FALSE(second.logged("第 1 条已在作品时间线中确认")) << second.dump_logs();
        // The first task's video went up once; the second's only as far as its row got.
        EXPECT_EQ(posts_of(shas_[0]), 1);
        const bool submitted = control || std::string(c.b_status) == "待核验";
        EXPECT_EQ(posts_of(shas_[1]), submitted ? 1 : 0);
        if (std::string(c.b_status) == "待核验") {
            EXPECT_EQ(json_int(tally, "pending_verification"), 1);
            EXPECT_EQ(json_int(tally, "not_run"), 1) << "the untried second row only";
            EXPECT_TRUE(second.logged("【acct1】第 1 条待核验：")) << second.dump_logs();
        }
    }
}

// An open attempt of one task, then another task's post, then a new run of
// the first: it looks and never uploads again on its own; a late listing is
// found, the operator's "确认未发布" lets it upload again; a sheet deleted or
// made again at the same path inherits nothing.
TEST_F(PublishRunOwnWork, OpenAttemptsAcrossTasksAndGenerations) {
    struct Case {
        const char* name;
        std::function<void(PublishRunOwnWork&)> between;  // after B's open attempt and A's post
        const char* generation_after;                     // B's generation for the new run
        int b_posts;                                      // posts of B's video at the end
        const char* status;                               // B's row 0 at the end
    };
    const Case cases[] = {
        {"still_unlisted_stays_pending", [](PublishRunOwnWork&) {}, "b#0", 1, "待核验"},
        {"listed_late_is_found", [](PublishRunOwnWork& t) { t.sandbox().list_dropped_posts(); }, "b#0", 1, "成功"},
        {"operator_says_not_published",
         [](PublishRunOwnWork& t) { dismiss_open_attempt(t.app_.path(), t.sheet_b().string(), ACCOUNT, 0); }, "b#0", 2,
         "成功"},
        {"sheet_made_again_at_the_path", [](PublishRunOwnWork&) {}, "b#1", 2, "成功"},
        {"sheet_deleted_and_made_again",
         [](PublishRunOwnWork& t) { EXPECT_EQ(remove_sheet_journals(t.app_.path(), t.sheet_b().string()), 1); }, "b#1",
         2, "成功"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto begun = Clock::now();
        std::vector<SheetRow> b = task_rows("乙", 1);
        write_sheet(sheet_b(), b);
        write_sheet(sheet_a(), task_rows("甲", 1));
        sandbox().set_switch("drop_submissions", true);
        Messages open = run_pair(params_for(sheet_b(), "b#0"));
        ASSERT_EQ(json_int(open.last()["result"][0], "pending_verification"), 1) << open.dump_logs();
        sandbox().set_switch("drop_submissions", false);
        Messages other = run_pair(params_for(sheet_a(), "a#0"));
        ASSERT_EQ(other.last()["result"][0]["success"], 1) << other.dump_logs();
        c.between(*this);
        Messages again = run_pair(params_for(sheet_b(), c.generation_after));
        std::printf("[ case ] %s %.1f s\n", c.name, seconds_since(begun));
        ASSERT_EQ(again.last()["type"], "finished") << again.dump_logs();
        EXPECT_EQ(posts_of(shas_[0]), c.b_posts) << again.dump_logs();
        EXPECT_EQ(posts_of(shas_[1]), 1);
        std::optional<PublishRecord> row0 = latest(sheet_b(), 0);
        ASSERT_TRUE(row0);
        EXPECT_EQ(row0->status, c.status) << again.dump_logs();
        const bool looks = std::string(c.generation_after) == "b#0" && c.b_posts == 1;
        EXPECT_EQ(again.logged("【acct1】第 1 条上次执行已开始但没有结果"), looks) << again.dump_logs();
    }
}

// ---- unknown stays unknown until it is known --------------------------------

// The worker is killed at once after the platform accepted the post, the
// listing lags behind by the given time (on the run's clock, which goes ten
// times faster than the sandbox's), and the operator starts the task again
// at once. Whatever the lag, the video reaches the sandbox once; a row not
// found reads "待核验" and is found by "重新核验" once it is listed.
TEST_F(PublishRunOwnWork, KillAfterThePostClickWithListingLags) {
    struct Case {
        const char* name;
        int lag_s;       // on the run's clock
        bool dropped;    // never listed until told
        bool kill;       // kill -9 right after the post is accepted
    };
    const Case cases[] = {
        {"lag_0", 0, false, true},     {"lag_10", 10, false, true},   {"lag_25", 25, false, true},
        {"lag_40", 40, false, true},   {"lag_150", 150, false, true}, {"dropped", 0, true, true},
        {"no_kill_lag_150", 150, false, false},
    };
    // The check's budget on the run's clock: 45 s, looked at twice.
    constexpr int CHECK_S = 2 * 45;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto begun = Clock::now();
        write_sheet(sheet_a(), task_rows("甲", 2));
        sandbox().set_switch("listing_delay_ms", c.lag_s * 100);
        sandbox().set_switch("drop_submissions", c.dropped);
        std::atomic<int> pid{0};
        std::atomic<bool> killed{false};
        if (c.kill)
            sandbox().set_event_hook([&](const std::string& event) {
                if (event == "post_accepted" && !killed.exchange(true)) ::kill(pid.load(), SIGKILL);
                return true;
            });
        replay_pair_journal(*store_, app_.path(), sheet_a().string(), ACCOUNT);
        start(params_for(sheet_a(), "a#0"));
        pid = controller_->pid();
        Messages first = collect(240, [&](const Json& m) { apply(*store_, m); });
        controller_->close(true);
        controller_.reset();
        sandbox().set_event_hook({});
        ASSERT_EQ(killed.load(), c.kill);
        // The lag and the loss are the first post's; later posts list at once.
        sandbox().set_switches(Json{{"listing_delay_ms", 0}, {"drop_submissions", false}});

        // 开始 again at once.
        Messages again = run_pair(params_for(sheet_a(), "a#0"));
        ASSERT_EQ(again.last()["type"], "finished") << again.dump_logs();
        std::optional<PublishRecord> row0 = latest(sheet_a(), 0);
        // A lag well inside the check's budget is found by the run started
        // at once; a dropped post never is. Longer lags may go either way,
        // depending on how long the new run takes to come up.
        const bool pending = row0 && row0->status == "待核验";
        if (c.kill && !c.dropped && c.lag_s <= 40) EXPECT_FALSE(pending) << again.dump_logs();
        if (c.dropped) EXPECT_TRUE(pending) << again.dump_logs();
        if (pending) {
            EXPECT_EQ(queue_pending_rows(), 1);
            EXPECT_EQ(json_int(again.last()["result"][0], "success"), 0) << again.dump_logs();
            // The lag has passed; "重新核验" looks only.
            if (c.dropped) sandbox().list_dropped_posts();
            sandbox().list_lagging_posts();
            Messages look =
                run_pair(params_for(sheet_a(), "a#0", Json{{"verify_only", true}, {"retry_row_indices", Json::array({0})}}));
            ASSERT_EQ(look.last()["type"], "finished") << look.dump_logs();
            EXPECT_EQ(look.last()["result"][0]["success"], 1) << look.dump_logs();
            EXPECT_EQ(sandbox().posts().size(), 1u) << "a look uploads nothing";
            Messages rest = run_pair(params_for(sheet_a(), "a#0"));
            ASSERT_EQ(rest.last()["type"], "finished") << rest.dump_logs();
        }
        (void)CHECK_S;
        std::printf("[ lag ] %s %.1f s\n", c.name, seconds_since(begun));
        EXPECT_EQ(posted_shas(), std::multiset<std::string>(shas_.begin(), shas_.end()))
            << first.dump_logs() << "\n----\n" << again.dump_logs();
        for (int row : {0, 1}) {
            std::optional<PublishRecord> r = latest(sheet_a(), row);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, "成功") << row;
        }
        EXPECT_EQ(store_->task_progress("任务一.xlsx", 2).completed, (std::vector<int>{0, 1}));
        EXPECT_EQ(queue_pending_rows(), 0);
    }
}

// Two rows of one account with the same caption, published in one minute:
// the second is told apart from the first by how many such works the page
// lists, with titles shown and without.
TEST_F(PublishRunOwnWork, SameCaptionRowsInOneMinuteAreToldApart) {
    for (const char* form : {"full", "none"}) {
        SCOPED_TRACE(form);
        fresh();
        sandbox().set_switch("title_form", form);
        std::vector<SheetRow> rows = task_rows("同", 3);
        for (SheetRow& r : rows) r[2] = "同一句描述 #同款";
        write_sheet(sheet_a(), rows);
        Messages m = run_pair(params_for(sheet_a(), "a#0"));
        ASSERT_EQ(m.last()["type"], "finished") << m.dump_logs();
        EXPECT_EQ(m.last()["result"][0]["success"], 3) << m.dump_logs();
        EXPECT_EQ(posted_shas(), std::multiset<std::string>(shas_.begin(), shas_.end())) << m.dump_logs();
        const std::vector<ConfirmedWork> works =
            read_account_works(account_works_path(app_.path(), shared().profile.string()));
        ASSERT_EQ(works.size(), 3u);
        // Within one minute the three share a marker and are its works 1,
        // 2 and 3; across a minute's edge fewer share one. No work is
        // counted twice either way.
        std::set<std::pair<std::string, int>> distinct;
        for (const ConfirmedWork& w : works) distinct.insert({w.marker, w.occurrence});
        EXPECT_EQ(distinct.size(), 3u);
        int counted = 0;
        for (const auto& [marker, count] : known_work_markers(works)) counted += count;
        EXPECT_EQ(counted, 3);
    }
}

}  // namespace
