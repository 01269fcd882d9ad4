// The program's name and version. The version is the project's, set once in
// the top CMakeLists.txt and passed in by the build.
#pragma once

namespace kest {

inline constexpr const char* PROGRAM_NAME = "kest-hasher";
inline constexpr const char* PROGRAM_VERSION = KEST_VERSION;

}  // namespace kest
