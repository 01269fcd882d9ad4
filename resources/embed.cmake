# Writes OUTPUT: a C++ source holding the bytes of INPUT as kest::logo_png.
file(READ "${INPUT}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT} at build time.\n#include <cstddef>\n#include <cstdint>\n\nnamespace kest {\n\nextern const uint8_t logo_png[] = {${bytes}};\nextern const size_t logo_png_size = sizeof(logo_png);\n\n}  // namespace kest\n")
