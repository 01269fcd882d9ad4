// Hash file names met in a directory ("7_0_64", "7_0_64_old", anything else):
// any name gives its three numbers or none, never a crash; a name made from
// the numbers gives them back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hashfile/hash_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const auto parts = kest::hash_file_name_parts(name);
    if (!parts) return 0;
    const std::string made = kest::hash_file_name(parts->numeric_id, parts->start_nonce, parts->nonces);
    if (kest::hash_file_name_parts(made) != parts) std::abort();
    return 0;
}
