// Writes a benchmark case for bspatch_bench: an old file of SIZE_MB
// pseudo-random bytes, a new file with about CHANGED_KB of it rewritten in
// scattered places (plus a moved block), and the BSDIFF40 patch between them
// made by the test encoder.
//
// usage: make_bench_patch OLD NEW PATCH [SIZE_MB=40] [CHANGED_KB=1024]

#include "updater/patch_writer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace {

void write(const char* path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OLD NEW PATCH [SIZE_MB] [CHANGED_KB]\n", argv[0]);
        return 2;
    }
    const size_t size = (argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 40) * 1048576;
    const size_t changed = (argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1024) * 1024;
    std::mt19937_64 gen(40);
    std::string old_data(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t v = gen();
        for (int k = 0; k < 8; ++k) old_data[i + k] = static_cast<char>(v >> (8 * k));
    }
    std::string new_data = old_data;
    const size_t piece = 1024;
    for (size_t done = 0; done < changed; done += piece) {
        size_t at = gen() % (size - piece);
        for (size_t k = 0; k < piece; ++k) new_data[at + k] = static_cast<char>(gen());
    }
    // A block moved to the end, as a relinked program would have.
    new_data = new_data.substr(0, size / 3) + new_data.substr(size / 3 + 65536) + new_data.substr(size / 3, 65536);
    const std::string patch = updater_testing::encode_patch(old_data, new_data);
    write(argv[1], old_data);
    write(argv[2], new_data);
    write(argv[3], patch);
    std::printf("old=%zu new=%zu patch=%zu\n", old_data.size(), new_data.size(), patch.size());
    return 0;
}
