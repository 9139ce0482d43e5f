#pragma once

// What a PNG file shows, decoded by /usr/bin/python3 with nothing but its
// standard library (zlib and the PNG filters by hand): the size, how many
// distinct colours it holds and how many pixels come near given colours,
// over the whole picture and within rectangles.

#include "common/json.h"
#include "support/test_support.h"

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::testing {

struct PngRegion {
    int x = 0, y = 0, width = 0, height = 0;
};

struct PngProbe {
    int width = 0;
    int height = 0;
    int distinct_colours = 0;                  // of the whole picture
    std::vector<int> near_counts;              // per asked colour, whole picture
    std::vector<std::vector<int>> region_near;  // per region, per asked colour
    std::vector<int> region_pixels;             // pixels in each region
};

inline constexpr const char* PNG_PROBE_SCRIPT = R"PY(
import json, struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
ask = json.loads(sys.argv[2])
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
pos, idat, header = 8, [], None
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b'IHDR': header = struct.unpack('>IIBBBBB', body)
    elif kind == b'IDAT': idat.append(body)
    elif kind == b'IEND': break
    pos += 12 + length
width, height, depth, colour, _, _, interlace = header
assert depth == 8 and interlace == 0 and colour in (2, 6), 'unexpected PNG form %r' % (header,)
bpp = 3 if colour == 2 else 4
raw = zlib.decompress(b''.join(idat))
stride = width * bpp
rows, prev, at = [], bytearray(stride), 0
for _ in range(height):
    kind = raw[at]; line = bytearray(raw[at + 1:at + 1 + stride]); at += 1 + stride
    if kind == 1:
        for i in range(bpp, stride): line[i] = (line[i] + line[i - bpp]) & 255
    elif kind == 2:
        for i in range(stride): line[i] = (line[i] + prev[i]) & 255
    elif kind == 3:
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
    elif kind == 4:
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]; c = prev[i - bpp] if i >= bpp else 0
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            line[i] = (line[i] + pred) & 255
    rows.append(bytes(line)); prev = line
colours = [tuple(int(c[i:i + 2], 16) for i in (0, 2, 4)) for c in ask['colours']]
tolerance = ask.get('tolerance', 12)
def near(px, c): return abs(px[0] - c[0]) <= tolerance and abs(px[1] - c[1]) <= tolerance and abs(px[2] - c[2]) <= tolerance
def count(x0, y0, w, h):
    counts = [0] * len(colours); seen = set(); n = 0
    for y in range(max(0, y0), min(height, y0 + h)):
        row = rows[y]
        for x in range(max(0, x0), min(width, x0 + w)):
            px = row[x * bpp:x * bpp + 3]; n += 1
            if len(seen) < 100000: seen.add(px)
            for k, c in enumerate(colours):
                if near(px, c): counts[k] += 1
    return counts, len(seen), n
whole, distinct, _ = count(0, 0, width, height)
regions = [count(*r) for r in ask.get('regions', [])]
print(json.dumps({'width': width, 'height': height, 'distinct': distinct, 'near': whole,
                  'region_near': [r[0] for r in regions], 'region_pixels': [r[2] for r in regions]}))
)PY";

// Colours as "rrggbb"; a pixel is near a colour when every channel is within
// `tolerance`. Throws when the file is not a PNG python can decode.
inline PngProbe probe_png(const std::filesystem::path& file, const std::vector<std::string>& colours,
                          const std::vector<PngRegion>& regions = {}, int tolerance = 12) {
    Json ask{{"colours", colours}, {"tolerance", tolerance}, {"regions", Json::array()}};
    for (const PngRegion& r : regions) ask["regions"].push_back({r.x, r.y, r.width, r.height});
    CommandResult run = run_command({"/usr/bin/python3", "-c", PNG_PROBE_SCRIPT, file.string(), ask.dump()}, 120);
    if (run.exit_code != 0) throw std::runtime_error("PNG probe failed: " + run.output);
    Json out = Json::parse(run.output.substr(run.output.find('{')));
    PngProbe probe;
    probe.width = out["width"].get<int>();
    probe.height = out["height"].get<int>();
    probe.distinct_colours = out["distinct"].get<int>();
    probe.near_counts = out["near"].get<std::vector<int>>();
    probe.region_near = out["region_near"].get<std::vector<std::vector<int>>>();
    probe.region_pixels = out["region_pixels"].get<std::vector<int>>();
    return probe;
}

}  // namespace orvane::testing
