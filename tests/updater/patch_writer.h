#pragma once

// Test side of the patch format: writes BSDIFF40 patches, either from given
// control triples and blocks (to build hostile patches) or by a small
// matcher of our own that finds shared runs between two files.

#include <cstdint>
#include <string>
#include <vector>

namespace updater_testing {

struct Triple {
    std::int64_t add = 0;
    std::int64_t copy = 0;
    std::int64_t seek = 0;
};

std::string bzip2(const std::string& data);
// Eight bytes in the patch's sign-magnitude form.
std::string offset_bytes(std::int64_t value);
std::string control_bytes(const std::vector<Triple>& triples);

// Header plus the three blocks, each compressed here.
std::string make_patch(const std::vector<Triple>& triples, const std::string& diff, const std::string& extra,
                       std::int64_t new_size);
// Header plus already compressed blocks, taken as they are.
std::string make_raw_patch(const std::string& control_bz, const std::string& diff_bz, const std::string& extra_bz,
                           std::int64_t new_size);

// A real (if simple) encoder: exact runs found through an index of the old
// file, neighbouring runs on one diagonal merged so that the diff block holds
// differing bytes too, everything else in the extra block.
std::string encode_patch(const std::string& old_data, const std::string& new_data);

}  // namespace updater_testing
