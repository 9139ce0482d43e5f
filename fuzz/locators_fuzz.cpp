// locators.json sits beside the program and is read by the window and every
// worker at start: whatever it holds, reading it either gives a table or
// refuses the file with its line and column. Any other exception would end
// the process.
#include "browser/page_locators.h"
#include "fuzz/fuzz_input.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        orvane::PageLocators table = orvane::PageLocators::parse(orvane::fuzzing::as_text(data, size));
        for (const auto& [name, entry] : table.entries())
            if (entry.kind != orvane::PageLocators::Kind::wait_ms && entry.list.empty()) std::abort();
    } catch (const orvane::LocatorFileError& e) {
        if (e.line() < 1 || e.column() < 1) std::abort();
    }
    return 0;
}
