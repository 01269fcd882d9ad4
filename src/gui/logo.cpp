/*
 * Decodes PNG bytes held in memory into RGBA pixels, with a private copy of stb_image limited to
 * PNG.
 */
#include "gui/logo.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace kest {

extern const uint8_t logo_png[];
extern const size_t logo_png_size;

std::variant<RgbaImage, std::string> decode_png(const uint8_t* bytes, size_t size) {
    int width = 0;
    int height = 0;
    int channels = 0;
    // The final 4 asks for four channels whatever the PNG holds; the copy below relies on that for
    // its size.
    stbi_uc* pixels = stbi_load_from_memory(bytes, int(size), &width, &height, &channels, 4);
    if (pixels == nullptr) return std::string(stbi_failure_reason());
    RgbaImage image{width, height, std::vector<uint8_t>(pixels, pixels + size_t(width) * size_t(height) * 4)};
    stbi_image_free(pixels);
    return image;
}

std::variant<RgbaImage, std::string> decode_logo() { return decode_png(logo_png, logo_png_size); }

}  // namespace kest
