/*
 * Follows a publishing task from a folder of videos to a finished workbook: scanning, sharing
 * files out among accounts, naming the task, building its rows and writing the sheet. The first
 * tests call these steps one at a time, with a fixed current time where a schedule matters. The
 * later ones run generate_task_sheet in a temporary folder and read the result back, through
 * examine_workbook or the program's own TaskService. Failures are compared by their full message,
 * and generation tests also check that a failed run leaves the task folder as it was.
 */
#include "tasks/task_generation.h"
#include "tasks/task_service.h"

#include "common/app_error.h"
#include "platform/file_replace.h"
#include "tasks/workbook_examination.h"
#include "support/requirements.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::accounts_named;
using orvane::testing::TempDir;

using orvane::testing::error_of;
using orvane::testing::run_as_other_user;

namespace {

// The paths are made up and need not exist, because the steps that receive them treat them as
// text; files(2) gives /m/f0.mp4 and /m/f1.mp4.
std::vector<std::string> files(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("/m/f" + std::to_string(i) + ".mp4");
    return out;
}

// Creates missing parent folders too, so a test can name a nested file directly.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}


// The time of day matters as well as the date: at 10:30 a nine o'clock slot on the same day has
// already passed.
const LocalTime NOW = make_local_time(2026, 3, 1, 10, 30);

}  // namespace

TEST(Distribute, ConsecutiveRunsLargestFirst) {
    struct Case {
        int files;
        std::vector<size_t> sizes;
    };
    // The remainder goes to the first accounts: 10 files over 3 accounts is 3 each with one left,
    // hence 4, 3, 3. With 2 files the last account gets none but still appears in the result.
    for (const Case& c : std::vector<Case>{{10, {4, 3, 3}}, {2, {1, 1, 0}}, {0, {0, 0, 0}}, {3, {1, 1, 1}}}) {
        auto all = files(c.files);
        AccountFiles out = distribute_files(all, accounts_named({"A", "B", "C"}));
        ASSERT_EQ(out.size(), 3u);
        std::vector<std::string> joined;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].first, std::string(1, static_cast<char>('A' + i)));
            EXPECT_EQ(out[i].second.size(), c.sizes[i]) << c.files << " files, account " << i;
            joined.insert(joined.end(), out[i].second.begin(), out[i].second.end());
        }
        EXPECT_EQ(joined, all);  // list order is kept across the accounts
    }
    // Files without an account to take them are an error, not an empty distribution.
    EXPECT_EQ(error_of([] { distribute_files(files(2), {}); }), "至少选择一个账号。");
}

TEST(ScanVideos, DirectFilesFirstThenSubFolders) {
    TempDir dir;
    // Extensions must match whatever their case, and only the last one counts, so g.mp4.txt is no
    // video. The names are created in a different order from the expected one.
    for (const char* name : {"B.mp4", "a.MP4", "c.MOV", "d.Mp4", "e.flv", "f.jpg", "g.mp4.txt", "sub/aa.mp4",
                             "sub/deeper/x.webm", "Sub2/y.mkv", "sub/z.png"})
        touch(dir / name);
    auto found = scan_video_files(dir.path().string());
    std::vector<std::string> expected;
    // Order ignores case: a.MP4 precedes B.mp4 and sub precedes Sub2, where plain byte order would
    // put the capitals first.
    for (const char* name : {"a.MP4", "B.mp4", "c.MOV", "d.Mp4", "sub/aa.mp4", "sub/deeper/x.webm", "Sub2/y.mkv"})
        expected.push_back((dir / name).string());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(error_of([&] { scan_video_files((dir / "missing").string()); }), "素材文件夹不存在。");
    // A path that exists but is a file gets the same message as a missing folder.
    EXPECT_EQ(error_of([&] { scan_video_files((dir / "B.mp4").string()); }), "素材文件夹不存在。");
}

// Links are followed at no level: two links to the chosen folder itself
// once listed its 8 videos three times (24 rows), and a link to a video
// listed it twice.
TEST(ScanVideos, LinksAreFollowedAtNoLevel) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link name → target, inside the folder
    };
    // Relative targets are resolved from the folder the link lies in, so "../.." in sub/deeper
    // leads back to the chosen folder, and a scan that followed it would go round in circles.
    const Case cases[] = {
        {"no_links", {}},
        {"two_links_to_the_folder_itself_directly_under_it", {{"again", "."}, {"once more", "."}}},
        {"link_to_a_sub_folder_directly_under_it", {{"sub_again", "sub"}}},
        {"link_up_from_deep_down", {{"sub/deeper/up", "../.."}}},
        {"link_to_a_video_directly_under_it", {{"copy.mp4", "a.mp4"}}},
        {"link_to_a_video_below", {{"sub/copy.mkv", "../a.mp4"}}},
        {"dangling_link", {{"gone.mp4", "missing.mp4"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> expected;
        // The expected list is the same for each case, since links must add nothing. Below the top
        // level, files and folders are ordered together by path: d.mp4, then the content of
        // deeper, then e.mp4.
        for (const char* name : {"a.mp4", "b.mp4", "c.mov", "sub/d.mp4", "sub/deeper/f.webm", "sub/deeper/g.mp4",
                                 "sub/e.mp4", "z/h.mkv"}) {
            touch(dir / name);
            expected.push_back((dir / name).string());
        }
        // A symbolic link can be created without its target existing, which is how the dangling
        // case comes about.
        for (const auto& [link, target] : c.links) fs::create_symlink(target, dir / link);
        EXPECT_EQ(scan_video_files(dir.path().string()), expected);
    }
}

// Tests run as root, who reads every folder; the scan runs in a child that
// has become another user, so the mode-000 folders an operator's disk can
// hold are closed to it. The child reports through a pipe: one "F path"
// line per file found, then "C n" for n closed sub-folders, or one
// "E message" line.
TEST(ScanVideos, UnreadableFoldersAsAnotherUser) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        // Paths are relative to the media folder; an empty one stands for the media folder itself.
        std::vector<const char*> locked;  // chmod 000
        std::vector<std::string> expected;
    };
    // A closed folder counts once, whatever lies in it: 子/锁 holds another folder, 更深, but the scan
    // cannot see it, so the count is 1.
    const std::vector<Case> cases = {
        {"an unreadable sub-folder is left out, its neighbours stay",
         {"a.mp4", "锁/b.mp4", "开/c.mp4"},
         {"锁"},
         {"F a.mp4", "F 开/c.mp4", "C 1"}},
        {"an unreadable folder deeper down is left out",
         {"子/d.mp4", "子/锁/e.mp4", "子/锁/更深/f.mp4"},
         {"子/锁"},
         {"F 子/d.mp4", "C 1"}},
        {"two closed folders are both counted",
         {"甲/a.mp4", "乙/b.mp4", "丙/c.mp4"},
         {"甲", "丙"},
         {"F 乙/b.mp4", "C 2"}},
        {"the chosen folder itself unreadable is an error, not an empty folder",
         {"a.mp4", "子/b.mp4"},
         {""},
         {"E 无法读取素材文件夹：没有访问权限。"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The other user must be able to pass through the temporary folder to reach the media
        // folder; otherwise every case would look like a closed root.
        fs::permissions(dir.path(), fs::perms(0755));
        const fs::path media = dir / "素材";
        for (const char* f : c.files) touch(media / fs::u8path(f));
        // Sets the modes explicitly so that they do not depend on the umask of the run, and the
        // listed folders are the only closed ones.
        for (auto it = fs::recursive_directory_iterator(media); it != fs::recursive_directory_iterator(); ++it)
            fs::permissions(it->path(), it->is_directory() ? fs::perms(0755) : fs::perms(0644));
        fs::permissions(media, fs::perms(0755));
        // Has to follow the loop above, which gives every folder mode 0755 and would open these
        // again.
        for (const char* l : c.locked) fs::permissions(std::string(l).empty() ? media : media / fs::u8path(l), fs::perms::none);

        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Changes made to variables in the child do not reach this process, so the findings travel
        // through the pipe and only the exit code comes back directly.
        const int code = run_as_other_user([&] {
            ::close(fds[0]);
            std::string out;
            try {
                const VideoScan scan = scan_video_folder(media.string());
                // Paths are made relative to the media folder, so the expected lines do not depend
                // on the name of the temporary folder.
                for (const auto& found : scan.files)
                    out += "F " + fs::path(found).lexically_relative(media).string() + "\n";
                if (scan.closed_folders) out += "C " + std::to_string(scan.closed_folders) + "\n";
            } catch (const std::exception& error) {
                out += std::string("E ") + error.what() + "\n";
            }
            // A short write would lose lines, so it turns into exit code 1. The parent reads only
            // after the child has ended, so the whole report must fit into the pipe's buffer; a
            // few short lines do.
            const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
            ::close(fds[1]);
            return written ? 0 : 1;
        });
        ::close(fds[1]);
        std::string text;
        char buffer[4096];
        // This loop ends only because the parent has closed its own write end as well; while any
        // write end is open, read waits for more instead of returning 0.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        ::close(fds[0]);
        EXPECT_EQ(code, 0);
        std::vector<std::string> lines;
        // Each line ends with a newline, so an empty report yields no lines, and text after the
        // last newline would be left out.
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        EXPECT_EQ(lines, c.expected);
        // Opens the folders again, so that removing the temporary tree does not meet a closed one.
        for (const char* l : c.locked) fs::permissions(std::string(l).empty() ? media : media / fs::u8path(l), fs::perms(0755));
    }
}

TEST(TaskNames, FileSafeNamesAndDefaults) {
    // Each forbidden or control character becomes one underscore, and spaces and dots are stripped
    // only at the ends, so v1.0 keeps its dot. The trailing tab is replaced as a control
    // character, not trimmed as white space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a/b:c  ", "a_b_c"},
        {"<>:\"/\\|?*", "_________"},
        {"名\x01字\t", "名_字_"},
        {" ..夏季推广.. ", "夏季推广"},
        {"v1.0", "v1.0"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(file_safe_task_name(in), out) << in;
    // A name with nothing left after stripping is refused, since it could not name a file.
    for (const char* bad : {" . . ", "", "..."})
        EXPECT_EQ(error_of([&] { file_safe_task_name(bad); }), "任务名称不能只包含文件名禁用字符。") << bad;
    // One account lends its name as it is; several give the first name and the number of accounts.
    EXPECT_EQ(default_task_name(accounts_named({"A"})), "A");
    EXPECT_EQ(default_task_name(accounts_named({"A", "B", "C"})), "A等3个账号");
}

TEST(TaskRows, DefaultsMediaDefaultsAndMusicRotation) {
    TaskGeneration in;
    in.accounts = accounts_named({"甲", "乙"});
    in.scanned_files = files(5);
    // Defaults are looked up by column header. The nickname column still takes the account of the
    // row, and a key that is no header has no effect.
    in.defaults = {{"视频描述(非必填)", "统一文案"},
                   {"添加位置(非必填)", "Tokyo"},
                   {"音乐", "random"},
                   {"TikTok昵称(必填)", "never used"},
                   {"not a header", "ignored"}};
    // Names are trimmed and blank ones dropped, which leaves X and Y; they take precedence over
    // the "random" default above.
    in.music_names = {" X ", "", "Y"};
    // The key is written /m/./f1.mp4 while the scanned file is /m/f1.mp4: paths must be normalised
    // before they are compared, or the second row would keep the general caption.
    in.per_media_defaults = {{"/m/./f1.mp4", {{"视频描述(非必填)", "第二条"}, {"视频标签(非必填)", "#t"}}}};
    auto rows = build_task_sheet_rows(in, NOW);
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> music, accounts, captions;
    for (const auto& r : rows) {
        music.push_back(r[5]);
        accounts.push_back(r[0]);
        captions.push_back(r[2]);
        EXPECT_EQ(r[4], "Tokyo");
        EXPECT_EQ(r[6], "立即发布");
        EXPECT_EQ(r[7], "本地发布");
    }
    // The second account's first row is the fourth of the task and gets Y; a rotation restarted
    // for each account would give it X.
    EXPECT_EQ(music, (std::vector<std::string>{"X", "Y", "X", "Y", "X"}));  // over the task, not per account
    EXPECT_EQ(accounts, (std::vector<std::string>{"甲", "甲", "甲", "乙", "乙"}));
    EXPECT_EQ(captions, (std::vector<std::string>{"统一文案", "第二条", "统一文案", "统一文案", "统一文案"}));
    EXPECT_EQ(rows[1][3], "#t");
    EXPECT_EQ(rows[3][1], "/m/f3.mp4");

    in.defaults = {{"发布时间", "监控发布"}, {"发布类型", "云发布"}};
    // With neither music names nor a music default the cell stays empty, while the publish time
    // and type now come from the defaults instead of the built-in values.
    in.music_names.clear();
    rows = build_task_sheet_rows(in, NOW);
    EXPECT_EQ(rows[0][5], "");
    EXPECT_EQ(rows[0][6], "监控发布");
    EXPECT_EQ(rows[0][7], "云发布");
}

TEST(TaskRows, TimedModeGivesEachAccountItsOwnSchedule) {
    TaskGeneration in;
    in.accounts = accounts_named({"甲", "乙"});
    in.scanned_files = files(3);
    // Of three files the first account gets two and the second one. At 10:30 the nine o'clock slot
    // of 1 March is over, so both schedules begin at 14, whose two places are 14:01 and 14:30; the
    // slot at 20 is not reached.
    in.task_settings = Json::parse(R"({"publish_mode": "定时发布", "timed_hour_counts": {"9": 1, "14": 2, "20": 1},
                                       "timed_start_date": "2026-03-01"})");
    auto rows = build_task_sheet_rows(in, NOW);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][6], "2026-03-01 14:01");
    EXPECT_EQ(rows[1][6], "2026-03-01 14:30");
    EXPECT_EQ(rows[2][6], "2026-03-01 14:01");  // the second account starts its own schedule
}

TEST(TaskRows, InputErrors) {
    TaskGeneration in;
    in.accounts = accounts_named({"甲"});
    in.scanned_files = std::vector<std::string>{};
    EXPECT_EQ(error_of([&] { build_task_sheet_rows(in, NOW); }), "所选文件夹及子文件夹内没有可发布的视频。");
    in.scanned_files = files(1);
    // The files are present this time, so only the missing accounts can cause the message.
    in.accounts.clear();
    EXPECT_EQ(error_of([&] { build_task_sheet_rows(in, NOW); }), "至少选择一个账号。");
}

class Generation : public ::testing::Test {
protected:
    fs::path task_dir() const { return dir_ / "任务表格目录"; }
    std::vector<fs::path> listing() const {
        std::vector<fs::path> out;
        // The fixture does not create the task folder, so a missing one counts as empty; a run
        // that fails before creating it can then be checked in the same way as one that fails
        // later.
        if (fs::exists(task_dir()))
            for (const auto& e : fs::directory_iterator(task_dir())) out.push_back(e.path().filename());
        return out;
    }
    TempDir dir_;
};

TEST_F(Generation, WorkbookOpensInOpenpyxlWithTheFullLayout) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TaskGeneration in;
    in.accounts = accounts_named({"账号A", "账号B"});
    in.scanned_files = std::vector<std::string>{"/v/一.mp4", "/v/二.mp4", "/v/三.mp4"};
    in.defaults = {{"视频描述(非必填)", "文案 & <标签>"}, {"发布时间", "立即发布"}};
    // The slash and the outer spaces test that the cleaned name is used both as the key of the
    // result and as the file name.
    in.task_name = " 夏季/推广 ";
    auto out = generate_task_sheet(task_dir(), in, NOW);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, "夏季_推广");
    EXPECT_EQ(out.begin()->second, (task_dir() / "夏季_推广.xlsx").string());
    EXPECT_EQ(listing(), std::vector<fs::path>{"夏季_推广.xlsx"});  // no temporary left behind

    Json seen = orvane::testing::examine_workbook(out.begin()->second);
    EXPECT_EQ(seen["sheets"], Json::array({"TikTok发布任务"}));
    EXPECT_EQ(seen["title"], "TikTok发布任务");
    EXPECT_EQ(seen["freeze_panes"], "A2");
    // One header row and three videos make four rows, and the filter must span exactly these.
    EXPECT_EQ(seen["auto_filter"], "A1:H4");
    // Widths are set for the columns A to M, five more than the eight that have a header.
    const double widths[] = {16, 52, 30, 26, 32, 32, 16, 22, 42, 24, 28, 34, 24};
    for (int i = 0; i < 13; ++i) {
        std::string letter(1, static_cast<char>('A' + i));
        ASSERT_TRUE(seen["widths"][letter].is_number()) << letter;
        // The writer stores the width with the font's padding, as Excel does.
        EXPECT_NEAR(seen["widths"][letter].get<double>(), widths[i], 0.72) << letter;
    }
    EXPECT_EQ(seen["header_bold"], Json::array({true, true, true, true, true, true, true, true}));
    ASSERT_EQ(seen["validations"].size(), 1u);
    Json v = seen["validations"][0];
    EXPECT_EQ(v["type"], "list");
    EXPECT_EQ(v["formula1"], "\"本地发布,云发布\"");
    // The drop-down reaches down to row 2000 however few rows are filled, so rows added by hand
    // offer the choice as well.
    EXPECT_EQ(v["sqref"], "H2:H2000");
    EXPECT_EQ(v["allow_blank"], true);
    EXPECT_EQ(v["error_style"], "stop");
    EXPECT_EQ(v["show_error"], true);
    EXPECT_EQ(v["error_title"], "无效选项");
    EXPECT_EQ(v["error"], "请从下拉选项中选择。");

    ASSERT_EQ(seen["rows"].size(), 4u);
    EXPECT_EQ(seen["rows"][0], Json::array({"TikTok昵称(必填)", "视频路径(必填)", "视频描述(非必填)", "视频标签(非必填)",
                                            "添加位置(非必填)", "音乐", "发布时间", "发布类型"}));
    // Cells without a value come back as null, not as empty text, and the ampersand and angle
    // brackets in the caption must survive the XML inside the workbook.
    EXPECT_EQ(seen["rows"][1], Json::array({"账号A", "/v/一.mp4", "文案 & <标签>", nullptr, nullptr, nullptr, "立即发布",
                                            "本地发布"}));
    // Row 0 is the header, so index 3 is the third video. Three files over two accounts give 账号A
    // two, which leaves this one for 账号B.
    EXPECT_EQ(seen["rows"][3][0], "账号B");
    EXPECT_EQ(seen["rows"][3][1], "/v/三.mp4");
}

// Every file name comes back from the sheet as it went in, for this
// program's reader and for another program's; a name that is not UTF-8 is
// left out instead of refusing the whole sheet.
TEST_F(Generation, EveryFileNameRoundTripsThroughTheSheet) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    // openpyxl decodes escapes its own way: an escaped escape and control
    // characters are compared with this program's reader only.
    struct Name {
        std::string text;
        bool both_readers;
    };
    // In workbook text _xHHHH_ stands for the character with that hexadecimal code. A file name
    // that happens to contain such a sequence must have its first underscore written as _x005F_,
    // or a reader would turn it into another character.
    const std::vector<Name> named = {
        {"/v/_x000D_literal.mp4", true},      // read back as a carriage return before
        {"/v/_x005F_x000D_.mp4", false},      // an escaped escape stays itself
        {"/v/a_x0041_b_X0041_c.mp4", true},   // upper-case X is no escape
        {"/v/_x00_short_x12345_.mp4", true},  // not four digits: no escape
        {"/v/line\nbreak\ttab.mp4", true},
        {"/v/bell\x07.mp4", false},
        {"/v/😀_xD83D__xDE00_.mp4", true},
        {"/v/__x0000__.mp4", true},
    };
    std::vector<std::string> names;
    for (const Name& n : named) names.push_back(n.text);
    TaskGeneration in;
    in.accounts = accounts_named({"账号A"});
    std::vector<std::string> files = names;
    // The bytes ff and fe cannot occur in UTF-8. Placed in the middle of the list, the name also
    // shows that the rows after it move up without a gap.
    files.insert(files.begin() + 2, std::string("/v/bad\xff\xfe.mp4"));
    in.scanned_files = files;
    in.task_name = "文件名";
    auto out = generate_task_sheet(task_dir(), in, NOW);
    const std::string path = out.begin()->second;
    TaskRows rows = TaskService::read_task(path);
    // Stops the test here on a wrong count, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(rows.size(), names.size());
    Json seen = orvane::testing::examine_workbook(path);
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(json_text(rows[i], MEDIA_PATH_HEADER), names[i]);
        // The examined rows include the header, hence i + 1; column 1 is the video path.
        if (named[i].both_readers) EXPECT_EQ(seen["rows"][i + 1][1], names[i]);
    }
}

TEST_F(Generation, OneRowStillFiltersDownToRowTwo) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    TaskGeneration in;
    in.accounts = accounts_named({"独"});
    in.scanned_files = files(1);
    auto out = generate_task_sheet(task_dir(), in, NOW);
    EXPECT_EQ(out.begin()->first, "独");
    EXPECT_EQ(orvane::testing::examine_workbook(out.begin()->second)["auto_filter"], "A1:H2");
}

TEST_F(Generation, SecondGenerationWithTheSameNameFailsAndKeepsTheFirst) {
    TaskGeneration in;
    // No task name is given, so the name comes from the accounts alone. The second run has
    // different files but the same accounts, and therefore collides.
    in.accounts = accounts_named({"A", "B", "C"});
    in.scanned_files = files(4);
    auto first = generate_task_sheet(task_dir(), in, NOW);
    EXPECT_EQ(first.begin()->first, "A等3个账号");
    // Keeping the bytes shows that the first workbook was not rewritten, which its mere presence
    // would not prove.
    std::string before = read_file_bytes(first.begin()->second);
    in.scanned_files = files(2);
    EXPECT_EQ(error_of([&] { generate_task_sheet(task_dir(), in, NOW); }),
              "任务“A等3个账号”已经存在。请更换任务名称，或先删除原任务。");
    EXPECT_EQ(read_file_bytes(first.begin()->second), before);
    EXPECT_EQ(listing().size(), 1u);
}

TEST_F(Generation, ScheduleThatDoesNotFitWritesNothing) {
    TaskGeneration in;
    in.accounts = accounts_named({"A"});
    in.scanned_files = files(3);
    in.task_name = "定时";
    // One video a day at 09:01: from 2026-03-14 only 03-14 and 03-15 remain
    // inside the fourteen days.
    in.task_settings = Json::parse(
        R"({"publish_mode": "定时发布", "timed_hour_counts": {"9": 1}, "timed_start_date": "2026-03-14"})");
    // The fourteen days run from the current time of 1 March and not from the start date, so a
    // late start shortens the schedule: two days with one video each cannot hold three.
    EXPECT_EQ(error_of([&] { generate_task_sheet(task_dir(), in, NOW); }),
              "当前时刻数量在未来 14 天只能安排 2 条，少于待发布的 3 条；请增加时刻发送数量。");
    // The schedule has to be settled before any file is created; a failure must leave neither a
    // workbook nor a temporary file.
    EXPECT_TRUE(listing().empty());
}
