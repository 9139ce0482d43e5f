// A run journal as the window finds it at start: damaged, cut short or
// forged. Reading and replaying it must never crash the window, never take a
// row or time that no sheet or calendar has, and leave the store loadable.
#include "common/app_error.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "publishing/run_journal.h"
#include "store/json_store.h"

#include <cmath>
#include <cstdlib>

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path app = fuzzing::work_folder("journal");
    std::error_code ec;
    std::filesystem::remove_all(app / "assets", ec);
    const std::filesystem::path journal = run_journal_path(app, "s.xlsx", "a");
    std::filesystem::create_directories(journal.parent_path());
    fuzzing::write_file(journal, fuzzing::as_text(data, size));

    const RunJournalContents contents = read_run_journal(journal);
    if (contents.total < 0 || contents.total > MAX_TASK_ROW_COUNT) std::abort();
    for (const RunJournalEntry& e : contents.entries) {
        if (e.kind == "marker") continue;
        if (e.row < 0 || e.row > MAX_JOURNAL_ROW) std::abort();
        if (!std::isfinite(e.at) || e.at < 0 || e.at > MAX_JOURNAL_TIME) std::abort();
    }
    JsonStore store(app / "assets" / "config.json");
    try {
        replay_run_journals(store, app);
    } catch (const AppError&) {
    }
    return 0;
}
