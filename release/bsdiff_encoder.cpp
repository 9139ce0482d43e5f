#include "release/bsdiff_encoder.h"

#include "release/release_error.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>

namespace release {

namespace {

// Induced sorting of suffixes on a text whose last symbol is a unique
// sentinel smaller than every other symbol. `s` has n symbols from [0, k);
// `sa` receives the n suffix positions. The reduced problem of the recursion
// is kept inside `sa` itself, so the whole sort needs the text, `sa`, a type
// bit per symbol and one bucket table per level.
class InducedSort {
public:
    static void sort(const std::int32_t* s, std::int32_t* sa, std::int32_t n, std::int32_t k) {
        std::vector<bool> s_type(static_cast<size_t>(n));
        s_type[n - 1] = true;
        for (std::int32_t i = n - 2; i >= 0; --i) {
            s_type[i] = s[i] < s[i + 1] || (s[i] == s[i + 1] && s_type[i + 1]);
        }
        auto is_lms = [&](std::int32_t i) { return i > 0 && s_type[i] && !s_type[i - 1]; };
        std::vector<std::int32_t> bucket(static_cast<size_t>(k));

        // Left-most S positions at the ends of their buckets, then both
        // induction passes sort the substrings between them.
        bucket_bounds(s, n, bucket, true);
        std::fill(sa, sa + n, -1);
        for (std::int32_t i = 1; i < n; ++i) {
            if (is_lms(i)) sa[--bucket[s[i]]] = i;
        }
        induce(s, sa, n, s_type, bucket);

        // The sorted substrings, packed to the front, each named by its rank
        // (equal substrings share a name).
        std::int32_t lms_count = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            if (is_lms(sa[i])) sa[lms_count++] = sa[i];
        }
        std::fill(sa + lms_count, sa + n, -1);
        std::int32_t names = 0;
        std::int32_t previous = -1;
        for (std::int32_t i = 0; i < lms_count; ++i) {
            const std::int32_t position = sa[i];
            bool differs = false;
            for (std::int32_t d = 0; d < n; ++d) {
                if (previous == -1 || s[position + d] != s[previous + d] ||
                    s_type[position + d] != s_type[previous + d]) {
                    differs = true;
                    break;
                }
                if (d > 0 && (is_lms(position + d) || is_lms(previous + d))) break;
            }
            if (differs) {
                ++names;
                previous = position;
            }
            // Two LMS positions are never neighbours, so position / 2 is a
            // free slot of the upper half.
            sa[lms_count + position / 2] = names - 1;
        }
        for (std::int32_t i = n - 1, j = n - 1; i >= lms_count; --i) {
            if (sa[i] >= 0) sa[j--] = sa[i];
        }

        // The order of the LMS suffixes: directly when every name is unique,
        // else by sorting the string of names.
        std::int32_t* reduced = sa + n - lms_count;
        if (names < lms_count) {
            sort(reduced, sa, lms_count, names);
        } else {
            for (std::int32_t i = 0; i < lms_count; ++i) sa[reduced[i]] = i;
        }

        // Back from ranks to positions, then the final induction from the
        // LMS suffixes in their true order.
        for (std::int32_t i = 1, j = 0; i < n; ++i) {
            if (is_lms(i)) reduced[j++] = i;
        }
        for (std::int32_t i = 0; i < lms_count; ++i) sa[i] = reduced[sa[i]];
        std::fill(sa + lms_count, sa + n, -1);
        bucket_bounds(s, n, bucket, true);
        for (std::int32_t i = lms_count - 1; i >= 0; --i) {
            const std::int32_t position = sa[i];
            sa[i] = -1;
            sa[--bucket[s[position]]] = position;
        }
        induce(s, sa, n, s_type, bucket);
    }

private:
    static void bucket_bounds(const std::int32_t* s, std::int32_t n, std::vector<std::int32_t>& bucket, bool ends) {
        std::fill(bucket.begin(), bucket.end(), 0);
        for (std::int32_t i = 0; i < n; ++i) ++bucket[s[i]];
        std::int32_t sum = 0;
        for (auto& b : bucket) {
            sum += b;
            b = ends ? sum : sum - b;
        }
    }

    static void induce(const std::int32_t* s, std::int32_t* sa, std::int32_t n, const std::vector<bool>& s_type,
                       std::vector<std::int32_t>& bucket) {
        bucket_bounds(s, n, bucket, false);
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t j = sa[i] - 1;
            if (sa[i] > 0 && !s_type[j]) sa[bucket[s[j]]++] = j;
        }
        bucket_bounds(s, n, bucket, true);
        for (std::int32_t i = n - 1; i >= 0; --i) {
            const std::int32_t j = sa[i] - 1;
            if (sa[i] > 0 && s_type[j]) sa[--bucket[s[j]]] = j;
        }
    }
};

// Eight bytes in the format's sign-magnitude form, least significant first.
void put_offset(std::string& out, std::int64_t value) {
    std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-value) : static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>(magnitude & 0xff));
        magnitude >>= 8;
    }
    if (value < 0) out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) | 0x80);
}

std::string bzip2(const std::string& data) {
    // bzip2's documented bound for the compressed size.
    unsigned int capacity = static_cast<unsigned int>(data.size() + data.size() / 100 + 601);
    std::string out(capacity, '\0');
    int status = BZ2_bzBuffToBuffCompress(out.data(), &capacity, const_cast<char*>(data.data()),
                                          static_cast<unsigned int>(data.size()), 9, 0, 0);
    if (status != BZ_OK) throw ReleaseError("bzip2 压缩失败（" + std::to_string(status) + "）。");
    out.resize(capacity);
    return out;
}

// Length of the common prefix of two byte ranges.
std::int64_t common_prefix(const unsigned char* a, std::int64_t a_size, const unsigned char* b, std::int64_t b_size) {
    const std::int64_t limit = std::min(a_size, b_size);
    std::int64_t i = 0;
    while (i < limit && a[i] == b[i]) ++i;
    return i;
}

struct Match {
    std::int64_t position = 0;
    std::int64_t length = 0;
};

// The longest prefix of `target` found anywhere in the old data, by binary
// search over its sorted suffixes: the longest match is a neighbour of the
// place where `target` would be sorted in.
Match longest_match(const std::vector<std::int32_t>& sa, const unsigned char* old_data, std::int64_t old_size,
                    const unsigned char* target, std::int64_t target_size) {
    if (sa.empty()) return {};
    std::int64_t low = 0;
    std::int64_t high = static_cast<std::int64_t>(sa.size()) - 1;
    while (high - low > 1) {
        const std::int64_t middle = low + (high - low) / 2;
        const std::int64_t start = sa[middle];
        const std::int64_t length = std::min(old_size - start, target_size);
        if (std::memcmp(old_data + start, target, static_cast<size_t>(length)) < 0) {
            low = middle;
        } else {
            high = middle;
        }
    }
    const std::int64_t low_length = common_prefix(old_data + sa[low], old_size - sa[low], target, target_size);
    const std::int64_t high_length = common_prefix(old_data + sa[high], old_size - sa[high], target, target_size);
    return low_length >= high_length ? Match{sa[low], low_length} : Match{sa[high], high_length};
}

}  // namespace

std::vector<std::int32_t> suffix_array(std::string_view data) {
    if (data.size() >= MAX_PATCH_INPUT) throw ReleaseError("文件过大，无法生成二进制差分。");
    const auto n = static_cast<std::int32_t>(data.size());
    if (n == 0) return {};
    // Bytes shifted up by one, and the sentinel 0 at the end.
    std::vector<std::int32_t> text(static_cast<size_t>(n) + 1);
    for (std::int32_t i = 0; i < n; ++i) text[i] = static_cast<unsigned char>(data[i]) + 1;
    text[n] = 0;
    std::vector<std::int32_t> sa(static_cast<size_t>(n) + 1);
    InducedSort::sort(text.data(), sa.data(), n + 1, 257);
    // The sentinel's own suffix sorts first.
    sa.erase(sa.begin());
    return sa;
}

std::string encode_bsdiff(std::string_view old_view, std::string_view new_view) {
    if (new_view.size() >= MAX_PATCH_INPUT) throw ReleaseError("文件过大，无法生成二进制差分。");
    const auto* old_data = reinterpret_cast<const unsigned char*>(old_view.data());
    const auto* new_data = reinterpret_cast<const unsigned char*>(new_view.data());
    const auto old_size = static_cast<std::int64_t>(old_view.size());
    const auto new_size = static_cast<std::int64_t>(new_view.size());
    const std::vector<std::int32_t> sa = suffix_array(old_view);

    std::string control;
    std::string diff;
    std::string extra;
    diff.reserve(static_cast<size_t>(new_size));

    // The new file is walked once. `last_scan`/`last_position` is where the
    // previous region ended in the new and the old file; `last_offset` the
    // alignment between them that the previous region used.
    std::int64_t scan = 0;
    std::int64_t length = 0;
    std::int64_t position = 0;
    std::int64_t last_scan = 0;
    std::int64_t last_position = 0;
    std::int64_t last_offset = 0;
    while (scan < new_size) {
        // Look for a match that is clearly better than simply going on with
        // the old alignment: `aligned` counts the bytes that the old
        // alignment already gets right over the matched stretch.
        std::int64_t aligned = 0;
        std::int64_t counted_to = scan += length;
        for (; scan < new_size; ++scan) {
            const Match match = longest_match(sa, old_data, old_size, new_data + scan, new_size - scan);
            position = match.position;
            length = match.length;
            for (; counted_to < scan + length; ++counted_to) {
                const std::int64_t old_index = counted_to + last_offset;
                if (old_index >= 0 && old_index < old_size && old_data[old_index] == new_data[counted_to]) ++aligned;
            }
            // An exact match on the old alignment is not a new region; a
            // match eight bytes better than it is.
            if ((length == aligned && length != 0) || length > aligned + 8) break;
            const std::int64_t old_index = scan + last_offset;
            if (old_index >= 0 && old_index < old_size && old_data[old_index] == new_data[scan]) --aligned;
        }
        if (length == aligned && scan != new_size) continue;

        // How far the previous region reaches forwards (approximately: as
        // long as more bytes agree than differ) ...
        std::int64_t forward = 0;
        {
            std::int64_t agree = 0;
            std::int64_t best = 0;
            for (std::int64_t i = 0; last_scan + i < scan && last_position + i < old_size;) {
                if (old_data[last_position + i] == new_data[last_scan + i]) ++agree;
                ++i;
                if (agree * 2 - i > best * 2 - forward) {
                    best = agree;
                    forward = i;
                }
            }
        }
        // ... and how far the new match reaches backwards.
        std::int64_t backward = 0;
        if (scan < new_size) {
            std::int64_t agree = 0;
            std::int64_t best = 0;
            for (std::int64_t i = 1; scan >= last_scan + i && position >= i; ++i) {
                if (old_data[position - i] == new_data[scan - i]) ++agree;
                if (agree * 2 - i > best * 2 - backward) {
                    best = agree;
                    backward = i;
                }
            }
        }
        // Where the two overlap, the split point that keeps the most
        // agreeing bytes on each side.
        if (last_scan + forward > scan - backward) {
            const std::int64_t overlap = (last_scan + forward) - (scan - backward);
            std::int64_t score = 0;
            std::int64_t best = 0;
            std::int64_t split = 0;
            for (std::int64_t i = 0; i < overlap; ++i) {
                if (new_data[last_scan + forward - overlap + i] == old_data[last_position + forward - overlap + i]) {
                    ++score;
                }
                if (new_data[scan - backward + i] == old_data[position - backward + i]) --score;
                if (score > best) {
                    best = score;
                    split = i + 1;
                }
            }
            forward += split - overlap;
            backward -= split;
        }

        for (std::int64_t i = 0; i < forward; ++i) {
            diff.push_back(static_cast<char>(new_data[last_scan + i] - old_data[last_position + i]));
        }
        const std::int64_t copy = (scan - backward) - (last_scan + forward);
        extra.append(reinterpret_cast<const char*>(new_data + last_scan + forward), static_cast<size_t>(copy));
        put_offset(control, forward);
        put_offset(control, copy);
        put_offset(control, (position - backward) - (last_position + forward));

        last_scan = scan - backward;
        last_position = position - backward;
        last_offset = position - scan;
    }

    const std::string control_bz = bzip2(control);
    const std::string diff_bz = bzip2(diff);
    const std::string extra_bz = bzip2(extra);
    std::string patch = "BSDIFF40";
    put_offset(patch, static_cast<std::int64_t>(control_bz.size()));
    put_offset(patch, static_cast<std::int64_t>(diff_bz.size()));
    put_offset(patch, new_size);
    patch += control_bz;
    patch += diff_bz;
    patch += extra_bz;
    return patch;
}

}  // namespace release
