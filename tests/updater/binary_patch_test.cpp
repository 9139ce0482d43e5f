/*
 * Checks apply_bsdiff, which rebuilds a new file from an old file and a BSDIFF40 patch. Each test
 * writes the inputs into a temporary folder, runs the function and compares the output byte for
 * byte. Patches come from the command-line bsdiff, from encode_patch, or from make_patch and
 * make_raw_patch when the control data must be exact or deliberately wrong. A refused patch has to
 * raise UpdateApplyError with a fixed message and leave nothing in the output folder.
 */
#include "updater/update_apply.h"

#include "support/requirements.h"
#include "support/test_support.h"
#include "updater/package_fixture.h"
#include "updater/patch_writer.h"

#include <gtest/gtest.h>

#include <random>

namespace fs = std::filesystem;
using namespace updater_testing;
using updater::apply_bsdiff;
using updater::UpdateApplyError;

namespace {

// The generator is seeded, so a seed gives the same bytes on each run and a failure can be
// repeated. Such bytes hardly compress, which the size check on encoded patches relies on.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Old and new share most runs, moved around and with bytes changed inside.
std::pair<std::string, std::string> related_files() {
    std::string a = random_bytes(20000, 1), b = random_bytes(15000, 2), c = random_bytes(9000, 3);
    std::string old_data = a + b + c;
    std::string changed_b = b;
    // XOR with a nonzero value changes the byte for certain. Positions 100, 1097 and so on up to
    // 14058 give 15 isolated differences, which should end up in the diff block.
    for (size_t i = 100; i < changed_b.size(); i += 997) changed_b[i] = static_cast<char>(changed_b[i] ^ 0x5a);
    // The shared parts appear in the reverse of their old order (c, b, a), so a patch that reuses
    // them has to seek backwards in the old file.
    std::string new_data = c + "inserted text that the old file never had" + changed_b + a.substr(0, 12000) +
                           random_bytes(3000, 4);
    return {old_data, new_data};
}

struct Files {
    // Must stay the first member: the paths below are initialised from it. The "out" folder is not
    // created here, so apply_bsdiff has to create it.
    orvane::testing::TempDir dir;
    fs::path old_path = dir / "old.bin";
    fs::path patch_path = dir / "p.bsdiff";
    fs::path new_path = dir / "out" / "new.bin";
};

// A folder that was never created counts as empty, so callers need not check for it first.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

// The packages of a release are made by another BSDIFF40 writer than the
// test encoder: Debian's bsdiff. Its patches must apply, and the test
// encoder's patches must read back in Debian's bspatch, so that both sides
// speak the same format and not only each other's.
TEST(ApplyBsdiff, PatchesOfAnotherWriterApplyAndOursReadInAnotherReader) {
    ORVANE_REQUIRE(orvane::testing::Requirement::bsdiff);
    auto [old_data, new_data] = related_files();
    struct Case {
        const char* name;
        std::string old_bytes, new_bytes;
    } cases[] = {
        {"related files", old_data, new_data},
        // Debian's bsdiff maps both files and so cannot take an empty one.
        {"one-byte new file", old_data, "x"},
        {"one-byte old file", "x", new_data.substr(0, 5000)},
        {"identical files", old_data, old_data},
    };
    for (const Case& c : cases) {
        Files f;
        put(f.old_path, c.old_bytes);
        const fs::path new_source = f.dir / "new_source.bin";
        put(new_source, c.new_bytes);
        auto made = orvane::testing::run_command({"bsdiff", f.old_path.string(), new_source.string(), f.patch_path.string()});
        ASSERT_EQ(made.exit_code, 0) << c.name << ": " << made.output;
        apply_bsdiff(f.old_path, f.patch_path, f.new_path);
        EXPECT_TRUE(get(f.new_path) == c.new_bytes) << c.name;

        // The opposite direction: a patch from encode_patch is read by bspatch, against the same
        // old file.
        const fs::path ours = f.dir / "ours.bsdiff", read_back = f.dir / "read_back.bin";
        put(ours, encode_patch(c.old_bytes, c.new_bytes));
        auto applied = orvane::testing::run_command({"bspatch", f.old_path.string(), read_back.string(), ours.string()});
        ASSERT_EQ(applied.exit_code, 0) << c.name << ": " << applied.output;
        EXPECT_TRUE(get(read_back) == c.new_bytes) << c.name;
    }
}

TEST(ApplyBsdiff, EncodedPatchReproducesTheNewFile) {
    auto [old_data, new_data] = related_files();
    std::string patch = encode_patch(old_data, new_data);
    // Of the 39041 new bytes only 41 inserted and 3000 random ones are absent from the old file.
    // Random data does not shrink, so a patch under half the size is possible only if the shared
    // runs were found.
    ASSERT_LT(patch.size(), new_data.size() / 2) << "the encoder should find the shared runs";
    Files f;
    put(f.old_path, old_data);
    put(f.patch_path, patch);
    apply_bsdiff(f.old_path, f.patch_path, f.new_path);
    EXPECT_TRUE(get(f.new_path) == new_data);
    // Besides the right contents, no temporary file may remain beside the output.
    EXPECT_EQ(leftovers(f.new_path.parent_path()), std::vector<std::string>{"new.bin"});
}

TEST(ApplyBsdiff, EmptyNewFileAndEmptyOldFile) {
    Files f;
    put(f.old_path, "");
    put(f.patch_path, encode_patch("", "fresh"));
    apply_bsdiff(f.old_path, f.patch_path, f.new_path);
    EXPECT_EQ(get(f.new_path), "fresh");
    // No triples and a new size of 0 form a valid patch. The output still holds "fresh" from the
    // first call, so this also shows that an existing file is replaced.
    put(f.patch_path, make_patch({}, "", "", 0));
    apply_bsdiff(f.old_path, f.patch_path, f.new_path);
    EXPECT_EQ(get(f.new_path), "");
}

TEST(ApplyBsdiff, OldBytesBeyondTheOldFileCountAsZeroAndSeeksGoBackwards) {
    Files f;
    put(f.old_path, "ABCDEFGH");
    // Add 4 from old position 6 ("GH" then two bytes past the end), copy
    // "-", seek back by 10 to old position 0, add 3 ("ABC" + 1 each).
    std::string diff = std::string("\x01\x01\x30\x31", 4) + std::string("\x01\x01\x01", 3);
    // The seek of a triple takes effect after its add and copy, so the first triple does nothing
    // but move the old position to 6. After adding 4 it stands at 10, and -10 brings it back to 0.
    std::vector<Triple> triples = {{0, 0, 6}, {4, 1, -10}, {3, 0, 0}};
    put(f.patch_path, make_patch(triples, diff, "-", 8));
    apply_bsdiff(f.old_path, f.patch_path, f.new_path);
    EXPECT_EQ(get(f.new_path), std::string("HI01-BCD"));
}

struct HostilePatch {
    const char* name;
    std::string patch;
    std::string message;  // expected what(), or its beginning when it ends with "…"
};

TEST(ApplyBsdiff, HostilePatchesAreRefusedWithoutOutput) {
    const std::string old_data = "0123456789";
    // Adds 4 bytes and copies 2, which matches the new size of 6 used in most cases below, so each
    // case can spoil one thing at a time.
    const std::string good_control = control_bytes({{4, 2, 0}});
    // The random half keeps the compressed stream long, so cutting it in the middle loses block
    // data and not just the trailer.
    std::string truncated_diff = bzip2(std::string(4000, 'x') + random_bytes(4000, 9));
    truncated_diff.resize(truncated_diff.size() / 2);
    // In a bzip2 stream a 4-byte header and a 6-byte block marker come before the block checksum,
    // so byte 12 falls inside that checksum and decompression must report an error.
    std::string corrupt_diff = bzip2("abcd");
    corrupt_diff[12] = static_cast<char>(corrupt_diff[12] ^ 0xff);
    // Magic and one length make 16 bytes, half of the 32-byte header.
    std::string short_header = "BSDIFF40" + offset_bytes(0);
    std::string beyond = "BSDIFF40" + offset_bytes(1000) + offset_bytes(0) + offset_bytes(6) + bzip2(good_control);
    std::string negative_size = "BSDIFF40" + offset_bytes(0) + offset_bytes(0) + offset_bytes(-1);

    // Each case breaks one rule. With the huge lengths, a plain 64-bit sum of add and copy would
    // wrap to -2 and look smaller than the new size, so the limits have to be checked without
    // overflow. The partial triple has 20 of its 24 bytes.
    const std::vector<HostilePatch> cases = {
        {"too short", short_header, "主程序二进制差分格式错误。"},
        {"wrong magic", "BSDIFF41" + std::string(40, '\0'), "主程序二进制差分格式错误。"},
        {"negative new size", negative_size, "主程序二进制差分头无效。"},
        {"control length past the patch", beyond, "主程序二进制差分头无效。"},
        {"negative add length", make_patch({{-1, 2, 0}}, "abcd", "ef", 6), "主程序二进制差分范围无效。"},
        {"negative copy length", make_patch({{4, -2, 0}}, "abcd", "ef", 6), "主程序二进制差分范围无效。"},
        {"add and copy past the new size", make_patch({{4, 3, 0}}, "abcd", "efg", 6), "主程序二进制差分范围无效。"},
        {"huge lengths that overflow", make_patch({{INT64_MAX, INT64_MAX, 0}}, "abcd", "ef", 6),
         "主程序二进制差分范围无效。"},
        {"diff block shorter than the adds", make_patch({{4, 2, 0}}, "ab", "ef", 6), "主程序二进制差分范围无效。"},
        {"extra block shorter than the copies", make_patch({{4, 2, 0}}, "abcd", "e", 6), "主程序二进制差分范围无效。"},
        {"control block runs out", make_patch({{2, 0, 0}}, "abcd", "", 6), "主程序二进制差分控制块损坏。"},
        {"control block with a partial triple",
         make_raw_patch(bzip2(good_control.substr(0, 20)), bzip2("abcd"), bzip2("ef"), 6),
         "主程序二进制差分控制块损坏。"},
        {"seek that overflows the old position",
         make_patch({{1, 0, INT64_MAX}, {1, 0, INT64_MAX}, {4, 0, 0}}, "abcdef", "", 6), "主程序二进制差分范围无效。"},
        {"truncated bzip2 stream",
         make_raw_patch(bzip2(control_bytes({{8000, 0, 0}})), truncated_diff, bzip2(""), 8000),
         "主程序二进制差分数据不完整（bzip2 数据被截断）。"},
        {"corrupt bzip2 data", make_raw_patch(bzip2(good_control), corrupt_diff, bzip2("ef"), 6),
         "主程序二进制差分数据损坏（bzip2 错误…"},
    };
    for (const HostilePatch& c : cases) {
        SCOPED_TRACE(c.name);
        Files f;
        put(f.old_path, old_data);
        put(f.patch_path, c.patch);
        try {
            apply_bsdiff(f.old_path, f.patch_path, f.new_path);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateApplyError& e) {
            std::string what = e.what();
            const std::string ellipsis = "…";
            // The ellipsis takes several bytes in UTF-8, so its length comes from the string
            // itself. It marks messages whose tail, such as an error number, is not compared.
            if (c.message.size() > ellipsis.size() &&
                c.message.compare(c.message.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
                std::string prefix = c.message.substr(0, c.message.size() - ellipsis.size());
                EXPECT_EQ(what.substr(0, prefix.size()), prefix) << what;
            } else {
                EXPECT_EQ(what, c.message);
            }
        }
        EXPECT_FALSE(fs::exists(f.new_path));
        EXPECT_TRUE(leftovers(f.new_path.parent_path()).empty());
    }
}
