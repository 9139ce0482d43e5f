// A BSDIFF40 patch from an update package, applied to a small old file:
// every length and offset in it comes from outside. Applying it either
// writes the new file or fails with the updater's message; it never reads
// or writes past a block.
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "updater/update_apply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path dir = orvane::fuzzing::work_folder("bsdiff");
    static const bool old_written = [&] {
        std::string old;
        for (int i = 0; i < 4096; ++i) old.push_back(static_cast<char>(i * 7));
        orvane::fuzzing::write_file(dir / "old.bin", old);
        return true;
    }();
    (void)old_written;
    orvane::fuzzing::write_file(dir / "patch.bin", orvane::fuzzing::as_text(data, size));
    try {
        updater::apply_bsdiff(dir / "old.bin", dir / "patch.bin", dir / "new.bin");
    } catch (const updater::UpdateApplyError&) {
    }
    return 0;
}
