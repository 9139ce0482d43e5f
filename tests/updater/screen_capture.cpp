/*
 * Grabs the root window of an X display into a plain RGB buffer and can write that buffer as a
 * PNG. capture_screen closes the display before it returns, so a Screenshot can be examined
 * without a connection. save_png assembles the PNG chunks itself and needs only zlib, for the
 * pixel data and the checksums.
 */
#include "updater/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace updater_testing {

int Screenshot::count(std::uint32_t colour, int x, int y, int w, int h) const {
    int n = 0;
    // The rectangle is clipped at the right and bottom edges only, so x and y must not be
    // negative.
    for (int j = y; j < y + h && j < height; ++j) {
        for (int i = x; i < x + w && i < width; ++i) n += pixel(i, j) == colour;
    }
    return n;
}

Screenshot capture_screen(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) throw std::runtime_error("cannot open display " + display);
    Window root = DefaultRootWindow(d);
    XWindowAttributes attributes;
    XGetWindowAttributes(d, root, &attributes);
    XImage* image = XGetImage(d, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    Screenshot shot;
    shot.width = attributes.width;
    shot.height = attributes.height;
    shot.rgb.resize(static_cast<size_t>(shot.width) * shot.height * 3);
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            size_t i = (static_cast<size_t>(y) * shot.width + x) * 3;
            // The shifts assume 8 bits per colour with red in bits 16 to 23, green in 8 to 15 and
            // blue in 0 to 7.
            shot.rgb[i] = static_cast<std::uint8_t>((p & image->red_mask) >> 16);
            shot.rgb[i + 1] = static_cast<std::uint8_t>((p & image->green_mask) >> 8);
            shot.rgb[i + 2] = static_cast<std::uint8_t>(p & image->blue_mask);
        }
    }
    XDestroyImage(image);
    XCloseDisplay(d);
    return shot;
}

namespace {

void chunk(std::ofstream& out, const char* type, const std::string& data) {
    auto be32 = [&](std::uint32_t v) {
        char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
        out.write(b, 4);
    };
    be32(static_cast<std::uint32_t>(data.size()));
    // The checksum covers type and data but not the length, so the two are joined first.
    std::string body = std::string(type, 4) + data;
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

void save_png(const Screenshot& shot, const std::filesystem::path& path) {
    std::string raw;
    for (int y = 0; y < shot.height; ++y) {
        // Each PNG row starts with a filter type; 0 means the bytes are stored unfiltered.
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(&shot.rgb[static_cast<size_t>(y) * shot.width * 3]),
                   static_cast<size_t>(shot.width) * 3);
    }
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    packed.resize(size);
    std::string header;
    for (std::uint32_t v : {static_cast<std::uint32_t>(shot.width), static_cast<std::uint32_t>(shot.height)}) {
        for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<char>(v >> s));
    }
    // Eight bits per channel, colour type 2 (RGB), then default compression, default filtering and
    // no interlacing. The explicit length is needed because the literal contains zero bytes.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("\x89PNG\r\n\x1a\n", 8);
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
}

}  // namespace updater_testing
