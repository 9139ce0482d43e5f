// The window's start-up replay of the run journals and nothing else, for
// tests that kill it at a chosen system call and start it again: the same
// store, the same replay, the same record database as the window's start.
//
// usage: journal_replay_start APP_DIR
#include "common/app_info.h"
#include "publishing/run_journal.h"
#include "store/json_store.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    using namespace orvane;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s APP_DIR\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path dir = path_from_text(argv[1]);
        JsonStore store(config_file(dir));
        int applied = 0, written = 0;
        for (const RunJournalReplay& r : replay_run_journals(store, dir)) {
            applied += static_cast<int>(r.applied.size());
            written += r.records_written;
            if (!r.records_failure.empty()) std::fprintf(stderr, "records: %s\n", r.records_failure.c_str());
        }
        std::printf("applied %d written %d\n", applied, written);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
