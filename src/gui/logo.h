// The embedded logo: window icon and header badge.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kest {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // 8-bit RGBA, rows top to bottom
};

// The embedded PNG decoded, or the decoder's error text.
std::variant<RgbaImage, std::string> decode_logo();
std::variant<RgbaImage, std::string> decode_png(const uint8_t* bytes, size_t size);

}  // namespace kest
