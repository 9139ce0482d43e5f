// Our BSDIFF40 encoder, judged by the two decoders that must read its
// patches: the updater's own and Debian's bspatch.

#include "release/bsdiff_encoder.h"

#include "support/requirements.h"
#include "support/test_support.h"
#include "updater/package_fixture.h"
#include "updater/update_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace fs = std::filesystem;
using updater_testing::get;
using updater_testing::put;

namespace {

// The generator is seeded explicitly, so equal arguments give equal bytes and both encoder tests
// get the same inputs from patch_cases(). Values run from 0 to alphabet - 1: an alphabet of 2
// yields the bytes 0 and 1, not letters. Keep it between 1 and 256.
std::string random_bytes(size_t size, unsigned seed, int alphabet = 256) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, alphabet - 1);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(byte(generator));
    return data;
}

// The reference answer sorts all offsets by the text that begins at each. For "banana" that gives
// 5, 3, 1, 0, 4, 2. No two suffixes have the same length, so there are no ties and the order is
// unique although std::sort is not stable. An empty text gives an empty array.
std::vector<std::int32_t> naive_suffix_array(const std::string& text) {
    std::vector<std::int32_t> sa(text.size());
    for (size_t i = 0; i < sa.size(); ++i) sa[i] = static_cast<std::int32_t>(i);
    std::sort(sa.begin(), sa.end(), [&](std::int32_t a, std::int32_t b) {
        // string_view compares characters as unsigned, so 0xff sorts after 0 even where char is
        // signed, and its substr copies nothing.
        return std::string_view(text).substr(a) < std::string_view(text).substr(b);
    });
    return sa;
}

TEST(SuffixArray, SortsEverySuffixLikeAPlainSort) {
    // Repetitive texts drive the sort through several levels of its
    // recursion; bytes 0 and 255 sit at the edges of the alphabet.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"empty", ""},
        {"one byte", "a"},
        {"banana", "banana"},
        {"mississippi", "mississippi"},
        {"one letter repeated", std::string(300, 'a')},
        {"two letters alternating", [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "ab";
             return s;
         }()},
        {"edge bytes", std::string("\0\xff\0\0\xff\xff\0", 7) + std::string(50, '\0')},
        {"random over two letters", random_bytes(3000, 7, 2)},
        {"random over all bytes", random_bytes(4000, 8)},
        {"a text with long repeats", [] {
             std::string s;
             // The number wraps after five entries of 9 bytes, so a 45-byte block occurs eight
             // times.
             for (int i = 0; i < 40; ++i) s += "entry " + std::to_string(i % 5) + "; ";
             return s;
         }()},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        EXPECT_EQ(release::suffix_array(text), naive_suffix_array(text));
    }
}

// The name labels failures and is also matched as text by SmallChangesMakeSmallPatches: rename a
// case in both places, or that test skips it silently.
struct PatchCase {
    const char* name;
    std::string old_data;
    std::string new_data;
};

std::vector<PatchCase> patch_cases() {
    const std::string big = random_bytes(1 << 20, 1);
    std::string scattered = big;
    // XOR with a non-zero value changes a byte whatever it was. The stride leaves 293 single-byte
    // changes spread over 1 MiB.
    for (size_t i = 4096; i < scattered.size(); i += 3571) scattered[i] = static_cast<char>(scattered[i] ^ 0x5a);

    std::string moved;
    const size_t block = big.size() / 8;
    // Each of the eight 131072-byte blocks is used once, so the content is the same and only its
    // order differs.
    for (size_t b : {5, 2, 7, 0, 3, 6, 1, 4}) moved += big.substr(b * block, block);

    // Code whose addresses all moved by one page: every word differs from
    // the old one by the same amount.
    std::string code_old;
    std::string code_new;
    for (unsigned i = 0; i < 50000; ++i) {
        for (unsigned shift : {0u, 4096u}) {
            unsigned word = 0x401000u + i * 24u + shift;
            std::string& out = shift ? code_new : code_old;
            // The length is explicit because the word contains zero bytes, at which appending a C
            // string would stop.
            out.append(reinterpret_cast<const char*>(&word), 4);
            out += "\x48\x8b\x05";
        }
    }

    std::string runs_old = std::string(100000, '\0') + "marker" + std::string(100000, '\0');
    // The marker moves from offset 100000 to 70000 and gains a byte, between runs where nearly
    // every position matches many others.
    std::string runs_new = std::string(70000, '\0') + "marker!" + std::string(130000, '\0');

    return {
        {"both empty", "", ""},
        {"from nothing", "", random_bytes(5000, 2)},
        {"to nothing", random_bytes(5000, 3), ""},
        {"identical", big, big},
        {"bytes changed all over a large file", big, scattered},
        {"bytes inserted at the front", big.substr(0, 200000), "new header" + big.substr(0, 200000)},
        {"a file cut short", big, big.substr(0, 300001)},
        {"a file grown at the end", big.substr(0, 300000), big.substr(0, 300000) + random_bytes(20000, 4)},
        {"blocks moved around", big, moved},
        {"addresses shifted", code_old, code_new},
        {"long runs of one byte", runs_old, runs_new},
        {"nothing in common", random_bytes(100000, 5), random_bytes(120000, 6)},
    };
}

TEST(BsdiffEncoder, PatchesApplyInTheUpdaterAndInDebiansBspatch) {
    orvane::testing::TempDir dir;
    // An empty answer means bspatch can be run. Without it a local run still checks the updater's
    // decoder, while CI fails instead of skipping half the test.
    const bool peer = orvane::testing::missing_requirement(orvane::testing::Requirement::bsdiff).empty();
    if (!peer && orvane::testing::running_under_ci()) FAIL() << "bspatch is required under CI";
    for (const PatchCase& c : patch_cases()) {
        SCOPED_TRACE(c.name);
        put(dir / "old", c.old_data);
        put(dir / "patch", release::encode_bsdiff(c.old_data, c.new_data));
        // All cases share one directory, so the previous output must go first or it could pass for
        // this case's result.
        fs::remove(dir / "new");
        updater::apply_bsdiff(dir / "old", dir / "patch", dir / "new");
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
        EXPECT_TRUE(get(dir / "new") == c.new_data) << "the updater's decoder";
        if (peer) {
            fs::remove(dir / "peer");
            // bspatch takes the old file, the output and then the patch, unlike apply_bsdiff,
            // which takes the output last.
            auto result = orvane::testing::run_command(
                {"bspatch", (dir / "old").string(), (dir / "peer").string(), (dir / "patch").string()});
            EXPECT_EQ(result.exit_code, 0) << result.output;
            EXPECT_TRUE(get(dir / "peer") == c.new_data) << "Debian's bspatch";
        }
    }
}

TEST(BsdiffEncoder, SmallChangesMakeSmallPatches) {
    // The point of a patch: a size that follows the change, not the file.
    for (const PatchCase& c : patch_cases()) {
        const std::string name = c.name;
        if (name != "identical" && name != "bytes changed all over a large file" && name != "blocks moved around" &&
            name != "addresses shifted") {
            continue;
        }
        SCOPED_TRACE(name);
        const size_t patch = release::encode_bsdiff(c.old_data, c.new_data).size();
        // The limit is 2% of the new file: 20971 bytes for the 1 MiB cases, 7000 for the 350000
        // bytes of shifted addresses.
        EXPECT_LT(patch, c.new_data.size() / 50) << "patch of " << patch << " bytes for " << c.new_data.size();
    }
}

}  // namespace
