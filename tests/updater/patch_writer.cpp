/*
 * Produces BSDIFF40 patches in memory. encode_patch finds runs shared by two files and turns them
 * into control triples, a diff block and an extra block; make_patch compresses these three, and
 * make_raw_patch puts the header in front. Tests can enter at either lower level to supply
 * inconsistent values, since neither checks them against each other.
 */
#include "updater/patch_writer.h"

#include <bzlib.h>

#include <stdexcept>
#include <unordered_map>

namespace updater_testing {

std::string bzip2(const std::string& data) {
    // Input that does not compress grows a little, hence the spare 1% and 1024 bytes. The call
    // replaces size with the length really written.
    unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 1024);
    std::string out(size, '\0');
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                      static_cast<unsigned int>(data.size()), 9, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed");
    out.resize(size);
    return out;
}

std::string offset_bytes(std::int64_t value) {
    // Adding 1 before negating keeps the lowest 64-bit value from overflowing. For -10 the
    // magnitude is 10, stored as 0a and seven zero bytes, and the sign bit then turns the last
    // byte into 80.
    std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<char>(magnitude & 0xff);
        magnitude >>= 8;
    }
    if (value < 0) out[7] = static_cast<char>(static_cast<unsigned char>(out[7]) | 0x80);
    return out;
}

std::string control_bytes(const std::vector<Triple>& triples) {
    std::string out;
    for (const Triple& t : triples) out += offset_bytes(t.add) + offset_bytes(t.copy) + offset_bytes(t.seek);
    return out;
}

std::string make_raw_patch(const std::string& control_bz, const std::string& diff_bz, const std::string& extra_bz,
                           std::int64_t new_size) {
    // The header is 32 bytes: the magic, the compressed control and diff lengths, and the new
    // size. The extra block has no length field, since it runs to the end.
    return "BSDIFF40" + offset_bytes(static_cast<std::int64_t>(control_bz.size())) +
           offset_bytes(static_cast<std::int64_t>(diff_bz.size())) + offset_bytes(new_size) + control_bz + diff_bz +
           extra_bz;
}

std::string make_patch(const std::vector<Triple>& triples, const std::string& diff, const std::string& extra,
                       std::int64_t new_size) {
    return make_raw_patch(bzip2(control_bytes(triples)), bzip2(diff), bzip2(extra), new_size);
}

namespace {

struct Run {
    std::int64_t new_start, old_start, length;
};

// Packs the 8 bytes from pos into one number for exact lookup. The caller guarantees that pos + 8
// lies within the string.
std::uint64_t key_at(const std::string& s, size_t pos) {
    std::uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k = (k << 8) | static_cast<unsigned char>(s[pos + i]);
    return k;
}

}  // namespace

std::string encode_patch(const std::string& old_data, const std::string& new_data) {
    const size_t BLOCK = 8;
    std::unordered_map<std::uint64_t, std::int64_t> index;
    // Only every eighth old offset is indexed, while the new file is probed at each offset, so a
    // shared run of 15 bytes or more always covers one indexed block. For repeated blocks emplace
    // keeps the first position.
    for (size_t p = 0; p + BLOCK <= old_data.size(); p += BLOCK) index.emplace(key_at(old_data, p), p);

    std::vector<Run> runs;
    size_t p = 0;
    while (p + BLOCK <= new_data.size()) {
        auto it = index.find(key_at(new_data, p));
        if (it == index.end()) {
            ++p;
            continue;
        }
        std::int64_t o = it->second;
        std::int64_t n = static_cast<std::int64_t>(p);
        // Grow backwards over bytes not yet taken, then forwards.
        std::int64_t floor_new = runs.empty() ? 0 : runs.back().new_start + runs.back().length;
        while (n > floor_new && o > 0 && new_data[n - 1] == old_data[o - 1]) --n, --o;
        // Starts with the bytes gained backwards; the loop then walks over the matched block
        // itself and beyond it.
        std::int64_t len = static_cast<std::int64_t>(p) - n;
        while (n + len < static_cast<std::int64_t>(new_data.size()) && o + len < static_cast<std::int64_t>(old_data.size()) &&
               new_data[n + len] == old_data[o + len]) {
            ++len;
        }
        // A shorter match is dropped, as a triple of its own costs 24 bytes of control data.
        if (len < 16) {
            ++p;
            continue;
        }
        // Same diagonal and a short gap: one run whose diff bytes differ.
        if (!runs.empty() && runs.back().new_start - runs.back().old_start == n - o &&
            n - (runs.back().new_start + runs.back().length) < 32) {
            // The run now also covers the gap. If a single byte was changed inside shared data,
            // the gap is 1 and that byte becomes one nonzero diff byte instead of a new triple.
            runs.back().length = n + len - runs.back().new_start;
        } else {
            runs.push_back({n, o, len});
        }
        p = static_cast<size_t>(n + len);
    }

    std::vector<Triple> triples;
    std::string diff, extra;
    std::int64_t old_pos = 0;
    std::int64_t new_pos = 0;
    auto first = runs.empty() ? static_cast<std::int64_t>(new_data.size()) : runs.front().new_start;
    {
        // Bytes before the first run have no old counterpart, so the opening triple adds nothing,
        // copies them and seeks to the run. Without runs it copies the whole new file.
        extra.append(new_data, 0, static_cast<size_t>(first));
        Triple t{0, first, runs.empty() ? 0 : runs.front().old_start};
        triples.push_back(t);
        old_pos += t.seek;
        new_pos = first;
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& r = runs[i];
        for (std::int64_t k = 0; k < r.length; ++k) {
            // The difference wraps modulo 256, and the reader's addition wraps back to the new
            // byte.
            diff.push_back(static_cast<char>(static_cast<unsigned char>(new_data[r.new_start + k]) -
                                             static_cast<unsigned char>(old_data[r.old_start + k])));
        }
        std::int64_t end = r.new_start + r.length;
        std::int64_t next = i + 1 < runs.size() ? runs[i + 1].new_start : static_cast<std::int64_t>(new_data.size());
        extra.append(new_data, static_cast<size_t>(end), static_cast<size_t>(next - end));
        std::int64_t old_after = r.old_start + r.length;
        // Relative to where the add left the old position: a run at old 100 of length 50 followed
        // by one at old 20 gives 20 - 150 = -130.
        std::int64_t seek = i + 1 < runs.size() ? runs[i + 1].old_start - old_after : 0;
        triples.push_back({r.length, next - end, seek});
        old_pos = old_after + seek;
        new_pos = next;
    }
    (void)old_pos;
    (void)new_pos;
    return make_patch(triples, diff, extra, static_cast<std::int64_t>(new_data.size()));
}

}  // namespace updater_testing
