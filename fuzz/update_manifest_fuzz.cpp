// The manifest of an update package: the input is manifest.json of a
// package that also carries one payload ("files/app.txt") and one patch
// ("patches/app.bsdiff"), applied to a small installation with its data in
// place. The application either succeeds or fails with the updater's
// message, and the program's data is never touched either way.
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "updater/update_apply.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// libzip reads the bytes when the archive is closed: they live in `kept`
// until then.
void add(zip_t* archive, const char* name, std::string bytes, std::vector<std::string>& kept) {
    kept.push_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(archive, kept.back().data(), kept.back().size(), 0);
    if (!source || zip_file_add(archive, name, source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path dir = orvane::fuzzing::work_folder("manifest");
    const fs::path install = dir / "install";
    std::error_code ec;
    fs::remove_all(install, ec);
    fs::create_directories(install / "assets");
    const std::vector<std::pair<std::string, std::string>> data_files = {
        {"assets/config.json", "{}"},
        {"assets/publish_records.db", "db"},
        {"assets/publish_records.db-wal", "wal"},
        {"assets/update_config.json", "{}"},
        {"assets/instance.lock", ""},
    };
    for (const auto& [name, bytes] : data_files) orvane::fuzzing::write_file(install / name, bytes);
    orvane::fuzzing::write_file(install / "app.txt", "old");

    const fs::path package = dir / "package.zip";
    fs::remove(package, ec);
    int code = 0;
    zip_t* archive = zip_open(package.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) std::abort();
    std::vector<std::string> kept;
    kept.reserve(3);
    add(archive, "manifest.json", std::string(orvane::fuzzing::as_text(data, size)), kept);
    add(archive, "files/app.txt", "new", kept);
    add(archive, "patches/app.bsdiff", "BSDIFF40", kept);
    if (zip_close(archive) != 0) std::abort();

    try {
        (void)updater::apply_update(package, install, 1000005);
    } catch (const updater::UpdateApplyError&) {
    }
    for (const auto& [name, bytes] : data_files)
        if (!fs::exists(install / name) || read_all(install / name) != bytes) std::abort();
    return 0;
}
