// The hash files of one account in a directory, found by their names.
#pragma once

#include <cstdint>
#include <string>

namespace kest {

// First nonce after every hash file of `numeric_id` named in `directory`
// ("{id}_{start}_{count}..."); 0 when there is none or the directory cannot be listed.
uint64_t first_nonce_after_account_files(const std::string& directory, uint64_t numeric_id);

}  // namespace kest
