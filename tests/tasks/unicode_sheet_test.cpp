// A task sheet whose name and rows are Chinese and emoji goes through the
// whole road on every system: written, listed, read, waited for while another
// process holds its edit lock, cleared. On Windows a path that met text in the
// ANSI code page anywhere on that road would name another file.
#include "common/app_info.h"
#include "platform/process.h"
#include "tasks/task_service.h"
#include "tasks/workbook_examination.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::accounts_named;
using orvane::testing::TempDir;
using orvane::testing::wait_until;
using namespace std::chrono_literals;

namespace {

const LocalTime NOW = make_local_time(2026, 3, 1, 10, 30);

TEST(UnicodeSheet, WrittenListedReadWaitedForAndClearedUnderItsOwnName) {
    TempDir dir;
    TaskService service(dir.path());
    const fs::path material = dir / "素材🎬";
    fs::create_directories(material);
    std::vector<std::string> videos;
    for (const char* name : {"视频一😀.mp4", "视频二 🚀.mp4"}) {
        std::ofstream(material / path_from_text(name)) << "x";
        videos.push_back(path_text(material / path_from_text(name)));
    }

    auto written = service.generate(path_text(material), accounts_named({"账号甲🌸"}), {}, {}, "任务A😀",
                                    Json::object(), std::nullopt, {}, NOW);
    ASSERT_EQ(written.size(), 1u);
    const std::string sheet = written.begin()->second;
    EXPECT_EQ(path_text(path_from_text(sheet).filename()), "任务A😀.xlsx");
    EXPECT_TRUE(fs::is_regular_file(path_from_text(sheet)));
    EXPECT_EQ(service.task_files(), std::vector<std::string>{sheet});
    EXPECT_EQ(orvane::testing::names_in(service.task_dir()), std::vector<std::string>{"任务A😀.xlsx"});

    TaskRows rows = TaskService::read_task(sheet);
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][ACCOUNT_NAME_HEADER], "账号甲🌸");
        EXPECT_EQ(rows[i][MEDIA_PATH_HEADER], videos[i]);
        // The media path names the file it was made from.
        EXPECT_TRUE(fs::is_regular_file(path_from_text(rows[i][MEDIA_PATH_HEADER].get<std::string>())));
    }

    // Another process holds the sheet's edit lock for a while: the clearing
    // waits for it instead of failing or writing past it.
    const fs::path held = dir / "held";
    const int holder = start_detached_process(
        {OS_HELPER, "hold-lock", sheet + WORKBOOK_LOCK_SUFFIX, "1500", path_text(held)});
    ASSERT_TRUE(wait_until([&] { return fs::exists(held); }, 30s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TaskService::clear_task_row_contents(sheet, 0, "账号甲🌸", videos[0]), 2);
    EXPECT_GT(std::chrono::steady_clock::now() - start, 300ms);
    wait_processes_exit({holder}, 10);

    rows = TaskService::read_task(sheet);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][MEDIA_PATH_HEADER], videos[1]);
    std::vector<std::string> names = orvane::testing::names_in(service.task_dir());
    EXPECT_EQ(names, (std::vector<std::string>{"任务A😀.xlsx", "任务A😀.xlsx.lock"}));
}

}  // namespace
