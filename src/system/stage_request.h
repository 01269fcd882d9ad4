// A staging disk as users give it: "DIR" or "DIR:SIZE", on the command line
// (--stage) and in a plan's part ("stage"), read by one rule for both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kest {

// A staging disk: nonces are hashed into slabs there and each slab is moved
// into the file one scoop row per request. Empty `directory`: no staging.
struct StageRequest {
    std::string directory;
    // Bytes the slabs may take in the directory, shared by the files staged
    // there at once (two slabs each); 0: its free space less the reserve.
    uint64_t size = 0;
};

// "DIR" or "DIR:SIZE" (SIZE as --mem takes it, e.g. 64GiB): the text after
// the last colon is the size when it reads as one, else part of the
// directory. nullopt for an empty directory or a size of 0.
std::optional<StageRequest> parse_stage_request(std::string_view text);

// Why `text` is refused as a staging disk, for the caller to add its own example.
std::string stage_request_problem(std::string_view text);

}  // namespace kest
