# Writes OUTPUT: a C++ source that returns the text of INPUT from
# kest::kernel_source(), so that the program carries its kernel.
file(READ "${INPUT}" text)
string(FIND "${text}" ")kest_kernel\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}" "// Generated from ${INPUT} at build time.\n#include \"gpu/kernel_source.h\"\n\nnamespace kest {\n\nstd::string_view kernel_source() {\n    static constexpr char text[] = R\"kest_kernel(${text})kest_kernel\";\n    return {text, sizeof(text) - 1};\n}\n\n}  // namespace kest\n")
