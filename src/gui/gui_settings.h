// The window's inputs remembered from one use to the next: a JSON file in the
// user's configuration directory, written whole under a temporary name and
// renamed into place, so that a crash never leaves half a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kest {

// The inputs as the user left them, text fields as typed.
struct SavedInputs {
    std::string numeric_id;
    std::string nonces;
    std::string start_nonce;
    std::string file_count;
    std::string output_dir;
    std::string cpu_cores;
    std::string gpu_cores;
    std::string stage;      // the staging directory, DIR[:SIZE]; "" for none
    std::string plan_file;  // the plan whose part PLAN PART runs
    // The chosen device's "platform:device:units"; "" for No GPU; none before the
    // detection has offered any choice.
    std::optional<std::string> gpu_id;
    bool auto_hashing = true;
    bool allow_overlap = false;
    bool benchmark = false;
    bool low_priority = false;
    bool disable_direct_io = false;
    bool zero_copy = false;
};

// $XDG_CONFIG_HOME/kest-hasher/settings.json, or ~/.config/kest-hasher/settings.json
// when XDG_CONFIG_HOME is unset, empty or relative; none without either.
std::optional<std::filesystem::path> settings_file_path(const char* xdg_config_home, const char* home);

// The file's inputs; a key that is missing keeps the value of `defaults`.
struct LoadedInputs {
    std::optional<SavedInputs> inputs;  // none when there is no file or it cannot be used
    std::string problem;                // why a file that is there was not used; "" otherwise
};
LoadedInputs load_inputs(const std::filesystem::path& file, const SavedInputs& defaults);

// Writes the file (and its directory); the error's text when it cannot.
std::optional<std::string> save_inputs(const std::filesystem::path& file, const SavedInputs& inputs);

}  // namespace kest
