/*
 * Rebuilds a new file from an old one and a BSDIFF40 patch. apply_bsdiff loads the patch and the
 * old file into memory, opens three BlockStreams on the patch's control, diff and extra blocks,
 * and lets the control triples decide how much to take from the other two. Output goes to a
 * temporary file beside the target and is renamed over it at the end, so a failure before that
 * leaves an existing target as it was. Errors found in the patch are thrown as UpdateApplyError.
 */
#include "updater/update_apply.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace updater {

namespace {

constexpr const char* BAD_FORMAT = "主程序二进制差分格式错误。";
constexpr const char* BAD_HEADER = "主程序二进制差分头无效。";
constexpr const char* BAD_CONTROL = "主程序二进制差分控制块损坏。";
constexpr const char* BAD_RANGE = "主程序二进制差分范围无效。";

// Eight bytes in sign-magnitude form, least significant byte first.
std::int64_t read_offset(const unsigned char* p) {
    // The top bit of the last byte is the sign and the other 63 bits are the magnitude, so
    // negating cannot overflow. A first byte of 5 and a last byte of 0x80, with zeros between,
    // give -5.
    std::uint64_t magnitude = p[7] & 0x7f;
    for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | p[i];
    auto value = static_cast<std::int64_t>(magnitude);
    return (p[7] & 0x80) ? -value : value;
}

std::vector<unsigned char> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UpdateApplyError("无法读取文件：" + path_text(path));
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    std::vector<unsigned char> data(static_cast<size_t>(size));
    if (size > 0) in.read(reinterpret_cast<char*>(data.data()), size);
    if (!in) throw UpdateApplyError("读取文件失败：" + path_text(path));
    return data;
}

// One bzip2-compressed block of the patch, decompressed as it is consumed:
// the diff and extra blocks are nearly as large as the new file, and holding
// them whole would more than double the memory the patch needs.
class BlockStream {
public:
    // Borrows the data, so the patch buffer must outlive the stream.
    BlockStream(const unsigned char* data, size_t size) {
        std::memset(&stream_, 0, sizeof(stream_));
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw UpdateApplyError("无法初始化 bzip2 解压。");
        stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
        remaining_in_ = size;
        feed();
    }
    ~BlockStream() { BZ2_bzDecompressEnd(&stream_); }
    BlockStream(const BlockStream&) = delete;
    BlockStream& operator=(const BlockStream&) = delete;

    // Fills up to n bytes; fewer only where the block's data ends.
    size_t read(unsigned char* out, size_t n) {
        size_t got = 0;
        while (got < n && !ended_) {
            // avail_out is 32 bits wide too, so a larger request is filled in several rounds.
            size_t want = std::min<size_t>(n - got, UINT_MAX);
            stream_.next_out = reinterpret_cast<char*>(out + got);
            stream_.avail_out = static_cast<unsigned int>(want);
            int rc = BZ2_bzDecompress(&stream_);
            size_t produced = want - stream_.avail_out;
            got += produced;
            if (rc == BZ_STREAM_END) {
                ended_ = true;
            } else if (rc != BZ_OK) {
                throw UpdateApplyError("主程序二进制差分数据损坏（bzip2 错误 " + std::to_string(rc) + "）。");
            } else if (stream_.avail_in == 0) {
                // All input handed over is used up. Either another slice follows, or the block is
                // exhausted; room left in the output then means that the compressed data stopped
                // before its end mark.
                if (remaining_in_ > 0) {
                    feed();
                } else if (stream_.avail_out > 0) {
                    throw UpdateApplyError("主程序二进制差分数据不完整（bzip2 数据被截断）。");
                }
            }
        }
        return got;
    }

private:
    // avail_in is 32 bits wide; longer blocks are handed over in slices.
    void feed() {
        size_t slice = std::min<size_t>(remaining_in_, UINT_MAX);
        // next_in is left alone: bzip2 has advanced it to the end of the last slice, where the
        // next one begins.
        stream_.avail_in = static_cast<unsigned int>(slice);
        remaining_in_ -= slice;
    }

    bz_stream stream_;
    size_t remaining_in_ = 0;
    bool ended_ = false;
};

// The same folder as the target keeps the final rename within one file system; the random suffix
// keeps leftovers of other runs apart.
fs::path temporary_sibling(const fs::path& target) {
    std::random_device rd;
    fs::path tmp = target;
    tmp += ".patching-" + std::to_string(rd() % 1000000000u);
    return tmp;
}

void write_all(std::ofstream& out, const unsigned char* data, size_t n, const fs::path& path) {
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!out) throw UpdateApplyError("写入文件失败：" + path_text(path));
}

}  // namespace

void apply_bsdiff(const fs::path& old_path, const fs::path& patch_path, const fs::path& new_path) {
    const std::vector<unsigned char> patch = read_whole(patch_path);
    if (patch.size() < 32 || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) throw UpdateApplyError(BAD_FORMAT);
    const std::int64_t control_size = read_offset(&patch[8]);
    const std::int64_t diff_size = read_offset(&patch[16]);
    const std::int64_t new_size = read_offset(&patch[24]);
    if (control_size < 0 || diff_size < 0 || new_size < 0) throw UpdateApplyError(BAD_HEADER);
    // The two block lengths must lie inside the patch itself.
    const auto body = static_cast<std::uint64_t>(patch.size() - 32);
    // Subtracting instead of adding the two sizes avoids overflow. With a body of 100 and a
    // control block of 60, a diff block of 50 fails against the remaining 40. What remains after
    // both is the extra block.
    if (static_cast<std::uint64_t>(control_size) > body ||
        static_cast<std::uint64_t>(diff_size) > body - static_cast<std::uint64_t>(control_size)) {
        throw UpdateApplyError(BAD_HEADER);
    }

    // Read whole before any output is written, so old_path and new_path may name the same file.
    const std::vector<unsigned char> old_data = read_whole(old_path);
    const auto old_size = static_cast<std::int64_t>(old_data.size());

    const unsigned char* base = patch.data() + 32;
    BlockStream control(base, static_cast<size_t>(control_size));
    BlockStream diff(base + control_size, static_cast<size_t>(diff_size));
    BlockStream extra(base + control_size + diff_size, static_cast<size_t>(body - control_size - diff_size));

    if (new_path.has_parent_path()) fs::create_directories(new_path.parent_path());
    const fs::path temporary = temporary_sibling(new_path);
    try {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw UpdateApplyError("无法写入文件：" + path_text(new_path));

        std::vector<unsigned char> chunk(1u << 20);
        std::int64_t old_pos = 0;
        std::int64_t new_pos = 0;
        // A new size of 0 skips the loop and yields an empty file. A triple that adds and copies
        // nothing still consumes 24 control bytes, so the loop ends when the control block does.
        while (new_pos < new_size) {
            unsigned char triple[24];
            if (control.read(triple, 24) < 24) throw UpdateApplyError(BAD_CONTROL);
            const std::int64_t add = read_offset(triple);
            const std::int64_t copy = read_offset(triple + 8);
            const std::int64_t seek = read_offset(triple + 16);
            // Compared with the room left, so the sums cannot overflow: at 70 of 100 bytes with an
            // add of 20, copy may be at most 10. This also bounds the advance of new_pos below.
            if (add < 0 || copy < 0 || add > new_size - new_pos || copy > new_size - new_pos - add) {
                throw UpdateApplyError(BAD_RANGE);
            }

            for (std::int64_t left = add; left > 0;) {
                const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(left, chunk.size()));
                if (diff.read(chunk.data(), static_cast<size_t>(n)) < static_cast<size_t>(n)) {
                    throw UpdateApplyError(BAD_RANGE);
                }
                // Old bytes outside the old file count as 0.
                if (old_pos < old_size && old_pos > -n) {
                    // Clips the chunk to the part that overlaps the old file. With old_pos -3, n
                    // 10 and an old file of 5 bytes, from is 3 and to is 8, so old bytes 0 to 4
                    // are added to chunk bytes 3 to 7.
                    const std::int64_t from = std::max<std::int64_t>(0, -old_pos);
                    const std::int64_t to = std::min<std::int64_t>(n, old_size - old_pos);
                    const unsigned char* src = old_data.data() + (old_pos + from);
                    unsigned char* dst = chunk.data() + from;
                    // The cast keeps the sum modulo 256, which is how the differences are meant to
                    // be undone.
                    for (std::int64_t k = 0; k < to - from; ++k) dst[k] = static_cast<unsigned char>(dst[k] + src[k]);
                }
                write_all(out, chunk.data(), static_cast<size_t>(n), new_path);
                // The old position moves on even where nothing was added. Seeks come from the
                // patch and can bring it near the limits of 64 bits, hence the checked addition.
                if (__builtin_add_overflow(old_pos, n, &old_pos)) throw UpdateApplyError(BAD_RANGE);
                left -= n;
            }

            // Extra bytes are new content written as they are; the old position stays put.
            for (std::int64_t left = copy; left > 0;) {
                const auto n = static_cast<size_t>(std::min<std::uint64_t>(left, chunk.size()));
                if (extra.read(chunk.data(), n) < n) throw UpdateApplyError(BAD_RANGE);
                write_all(out, chunk.data(), n, new_path);
                left -= static_cast<std::int64_t>(n);
            }

            new_pos += add + copy;
            // The seek is relative to the position after the add step and may be negative, to
            // reach back in the old file.
            if (__builtin_add_overflow(old_pos, seek, &old_pos)) throw UpdateApplyError(BAD_RANGE);
        }
        // Forces buffered data out while an error can still be noticed, before the rename replaces
        // the target.
        out.flush();
        if (!out) throw UpdateApplyError("写入文件失败：" + path_text(new_path));
        out.close();
        fs::rename(temporary, new_path);
    } catch (...) {
        // The stream was closed when it left the try block, so the temporary file is no longer
        // held open here.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

}  // namespace updater
