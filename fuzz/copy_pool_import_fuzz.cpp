// Caption pool files the operator imports: the first byte picks the kind
// (xlsx, CSV or text), the rest is the file. An import either gives entries
// or refuses the file with a message.
#include "common/app_error.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "tasks/copy_pool.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const KINDS[] = {"pool.xlsx", "pool.csv", "pool.txt"};
    const std::filesystem::path path = fuzzing::work_folder("copy-pool") / KINDS[data[0] % 3];
    fuzzing::write_file(path, fuzzing::as_text(data + 1, size - 1));
    try {
        (void)import_copy_pool(path);
    } catch (const AppError&) {
    }
    return 0;
}
