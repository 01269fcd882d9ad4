// The desktop's own folder chooser.
#pragma once

#include <optional>
#include <string>

namespace kest {

// Asks the user for a folder, starting at `start`. Empty when the user
// cancels or no chooser can be shown.
std::optional<std::string> choose_folder(const std::string& start);

}  // namespace kest
