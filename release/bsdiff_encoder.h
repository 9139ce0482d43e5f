#pragma once

// The publisher's side of the BSDIFF40 patch format that the updater applies:
// a 32-byte header, then the control, diff and extra blocks, each compressed
// with bzip2 on its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace release {

// Every suffix of `data`, in lexicographic order (each entry a start
// position). Linear in the size of the data (induced sorting).
std::vector<std::int32_t> suffix_array(std::string_view data);

// The largest file the encoder takes; larger files travel whole.
inline constexpr std::uint64_t MAX_PATCH_INPUT = 1u << 30;

// A patch that turns `old_data` into `new_data`. Regions of the new file
// that resemble a region of the old file (the same code moved, with
// addresses changed) become bytewise differences, which compress to almost
// nothing; the rest travels as it is in the extra block.
std::string encode_bsdiff(std::string_view old_data, std::string_view new_data);

}  // namespace release
