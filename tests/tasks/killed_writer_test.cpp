#include "tasks/task_generation.h"
#include "tasks/task_service.h"

#include "common/app_info.h"
#include "platform/file_replace.h"
#include "tasks/workbook_examination.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::accounts_named;
using orvane::testing::TempDir;

using orvane::testing::names_in;

namespace {


// Runs `action` in a child process whose file writes are cut off after a few
// hundred bytes: the system ends it (SIGXFSZ) in the middle of writing, as a
// kill at the worst moment would. Returns the signal that ended it.
int killed_mid_write(const std::function<void()>& action) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit {400, 400};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            action();
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

// A row clearer killed while it writes leaves its temporary behind; the task
// list must not show it as a task, whatever it is named.
TEST(KilledWriter, AClearersLeftoverIsNeverListedAsATask) {
    TempDir dir;
    TaskService service(dir.path());
    TaskGeneration in;
    in.accounts = accounts_named({"账号A"});
    in.scanned_files = std::vector<std::string>{"/v/一.mp4", "/v/二.mp4"};
    in.task_name = "任务K";
    const std::string sheet = generate_task_sheet(task_sheets_dir(dir.path()), in, make_local_time(2026, 3, 1, 10, 0))
                                  .begin()
                                  ->second;
    const std::vector<std::string> before = service.task_files();
    ASSERT_EQ(before, std::vector<std::string>{sheet});

    ASSERT_EQ(killed_mid_write([&] { TaskService::clear_task_row_contents(sheet, 0, "账号A", "/v/一.mp4"); }), SIGXFSZ);
    const std::vector<std::string> left = names_in(task_sheets_dir(dir.path()));
    ASSERT_EQ(left.size(), 3u) << "expected the sheet, its lock file and one leftover";
    EXPECT_EQ(service.task_files(), before);
    EXPECT_EQ(TaskService::read_task(sheet).size(), 2u);  // the sheet itself is untouched

    // The same for a new sheet whose writer is killed: nothing is listed.
    in.task_name = "任务L";
    ASSERT_EQ(killed_mid_write([&] { generate_task_sheet(task_sheets_dir(dir.path()), in, make_local_time(2026, 3, 1, 10, 0)); }),
              SIGXFSZ);
    EXPECT_EQ(service.task_files(), before);
    EXPECT_FALSE(fs::exists(task_sheets_dir(dir.path()) / path_from_text("任务L.xlsx")));

    // The writers are gone, so their leftovers are stale.
    EXPECT_EQ(remove_stale_temporaries(task_sheets_dir(dir.path())), 2);
    EXPECT_EQ(names_in(task_sheets_dir(dir.path())), (std::vector<std::string>{"任务K.xlsx", "任务K.xlsx.lock"}));
}
