// assets/config.json may be hand-edited, old or damaged: loading either
// refuses it with a message and leaves the file alone, or repairs it into a
// document that saves and loads again to the same content.
#include "common/app_error.h"
#include "fuzz/fuzz_input.h"
#include "store/json_store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
fs::path work_dir() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("orvane-fuzz-config-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path path = work_dir() / "config.json";
    const std::string input(orvane::fuzzing::as_text(data, size));
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << input;
    }
    try {
        orvane::JsonStore store(path);
        store.load();
        std::string first = read_all(path);
        orvane::JsonStore again(path);
        again.load();
        if (read_all(path) != first) std::abort();  // a repaired document must be stable
    } catch (const orvane::AppError&) {
        if (read_all(path) != input) std::abort();  // a refused file stays as it was
    }
    return 0;
}
