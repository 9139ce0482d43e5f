/*
 * Builds what the updater's tests feed in and records what they find on disk. make_installation
 * lays out a folder tree, build_package writes a ZIP archive field by field, and tree_state turns
 * a folder into a map that can be compared before and after a run. File contents go through put
 * and get, which handle whole files in binary mode so that line ends stay as they are.
 */
#include "updater/package_fixture.h"

#include "support/test_support.h"

#include "common/app_info.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace updater_testing {

namespace {

// Appends the low bytes of value, least significant first, as ZIP fields need them: 0x800 in two
// bytes becomes 00 08. bytes may be at most 4, since a wider shift of a 32-bit value is undefined.
void le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string raw_deflate(const std::string& data) {
    z_stream z{};
    // Negative window bits give a bare deflate stream without zlib's header and checksum, which is
    // the form a ZIP member holds.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound makes room for the worst case, so a single deflate call with Z_FINISH can reach
    // the end.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

}  // namespace

// The archive is written here with zlib alone, independently of the ZIP
// library the updater reads it with, and on either system: names exactly as
// given (hostile ones included), Unix modes in the external attributes, as
// a packer on Linux writes them.
void build_package(const fs::path& out, const std::vector<Member>& members, const nlohmann::json& manifest) {
    std::vector<Member> all;
    // A null manifest, the default, adds no member. An entry of the same name in members is still
    // written, so an archive can hold the name twice.
    if (!manifest.is_null()) all.emplace_back("manifest.json", manifest.dump(2));
    all.insert(all.end(), members.begin(), members.end());
    // 2026-01-02 03:04:06 in MS-DOS form.
    const std::uint32_t dos_time = (3u << 11) | (4u << 5) | (6u / 2);
    // Years count from 1980, so 2026 is stored as 46 and the whole date becomes 0x5C22.
    const std::uint32_t dos_date = ((2026u - 1980u) << 9) | (1u << 5) | 2u;
    std::string archive, directory;
    for (const Member& m : all) {
        std::string data;
        std::uint32_t mode;
        if (!m.symlink.empty()) {
            data = m.symlink;
            mode = 0120777;
        } else {
            data = m.file.empty() ? m.text : get(orvane::path_from_text(m.file));
            mode = 0100000 | (m.executable ? 0755 : 0644);
        }
        // A name ending in a slash is a folder entry: stored with method 0 instead of deflated,
        // and marked with the DOS directory bit 0x10.
        const bool folder = !m.name.empty() && m.name.back() == '/';
        const std::string packed = folder ? data : raw_deflate(data);
        const std::uint32_t method = folder ? 0 : 8;
        // The Unix mode sits in the upper 16 bits: 0100755 gives 0x81ED0000.
        std::uint32_t external = mode << 16;
        if (folder) external |= 0x10;
        bool ascii = true;
        for (unsigned char c : m.name) ascii = ascii && c < 0x80;
        const std::uint32_t flags = ascii ? 0 : 0x800;  // the name is UTF-8
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        // Taken before the local header is appended, because the directory must point at that
        // header's first byte; the first member gets 0.
        const auto offset = static_cast<std::uint32_t>(archive.size());
        // These 24 bytes are the same in the local header and the directory entry, so they are
        // built once.
        std::string common;
        le(common, flags, 2);
        le(common, method, 2);
        le(common, dos_time, 2);
        le(common, dos_date, 2);
        le(common, crc, 4);
        le(common, static_cast<std::uint32_t>(packed.size()), 4);
        le(common, static_cast<std::uint32_t>(data.size()), 4);
        le(common, static_cast<std::uint32_t>(m.name.size()), 2);
        le(common, 0, 2);  // extra field
        le(archive, 0x04034b50, 4);
        le(archive, 20, 2);  // version needed
        archive += common + m.name + packed;
        le(directory, 0x02014b50, 4);
        le(directory, (3u << 8) | 20u, 2);  // made by Unix
        le(directory, 20, 2);
        directory += common;
        le(directory, 0, 2);  // comment
        le(directory, 0, 2);  // disk
        le(directory, 0, 2);  // internal attributes
        le(directory, external, 4);
        le(directory, offset, 4);
        directory += m.name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    // End record: two disk numbers, the entry count for this disk and in total, the directory's
    // size and offset, and an empty comment.
    le(archive, 0x06054b50, 4);
    le(archive, 0, 2);
    le(archive, 0, 2);
    le(archive, static_cast<std::uint32_t>(all.size()), 2);
    le(archive, static_cast<std::uint32_t>(all.size()), 2);
    le(archive, static_cast<std::uint32_t>(directory.size()), 4);
    le(archive, directory_offset, 4);
    le(archive, 0, 2);
    put(out, archive);
}

std::string sha256_text(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* HEX = "0123456789abcdef";
    std::string text;
    // Two lower-case digits for each byte, high half first: 0xAF gives af, and the 32 bytes give
    // 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 15]);
    }
    return text;
}

void put(const fs::path& path, const std::string& data) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> tree_state(const fs::path& root, const std::vector<std::string>& skip) {
    std::map<std::string, std::string> state;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        bool skipped = false;
        // A plain prefix test: skipping assets also leaves out assets2 or assets.txt.
        for (const std::string& s : skip) skipped = skipped || rel.rfind(s, 0) == 0;
        if (skipped) {
            // Everything below shares the prefix, so there is no need to walk into it.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Asked first, since is_directory follows a link and would describe its target.
        if (it->is_symlink()) {
            state[rel] = "link:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            state[rel] = "dir";
        } else {
            bool exec = (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none;
            // The write time is part of the value, so a file rewritten later with identical bytes
            // still shows as changed.
            state[rel] = std::string(exec ? "x:" : "f:") + sha256_text(get(it->path())) + ":" +
                         std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
        }
    }
    return state;
}

void make_installation(const fs::path& root) {
    put(root / "zezirod.exe", "#!/bin/sh\necho old\n");
    fs::permissions(root / "zezirod.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::string library;
    // Gives 4000 different numbers in scattered order, as 10007 is prime: 0, 7919, 5831 and so on.
    for (int i = 0; i < 4000; ++i) library += "entry " + std::to_string(i * 7919 % 10007) + ";";
    put(root / "lib" / "core.bin", library);
    put(root / "readme.txt", "old readme\n");
    put(root / "obsolete.txt", "to be deleted\n");
    put(root / "assets" / "config.json", "{\"accounts\": []}\n");
    put(root / "assets" / "publish_records.db", "records");
    put(root / "assets" / "app_icon.ico", "icon");
    put(root / fs::path(u8"账号文件夹") / "a" / "Default" / "Cookies", "cookies");
}

}  // namespace updater_testing
