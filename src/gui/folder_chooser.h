// The desktop's own folder chooser.
#pragma once

#include <optional>
#include <string>

namespace kest {

struct FolderChoice {
    std::optional<std::string> folder;  // empty: cancelled, or no chooser
    std::string error;                  // why no chooser could be shown
};

// Asks the user for a folder, starting at `start`.
FolderChoice choose_folder(const std::string& start);

}  // namespace kest
