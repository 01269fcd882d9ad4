// Drawing one frame of the window from its state: thin by design, every
// decision lives in gui_app.
#pragma once

#include <optional>

#include <imgui.h>

#include "gui/gui_app.h"

namespace kest {

// The fonts of the window, one per text size it uses; any may be the default font.
struct WindowFonts {
    ImFont* regular = nullptr;  // the theme's size
    ImFont* small = nullptr;    // 12
    ImFont* logs = nullptr;     // 13, the log heading
    ImFont* large = nullptr;    // 14
    ImFont* badge = nullptr;    // 20
    ImFont* title = nullptr;    // 17
    ImFont* warning = nullptr;  // 22
    ImFont* mono = nullptr;     // log lines
};

struct LogoTexture {
    ImTextureID texture = nullptr;  // null: the fallback badge
};

// One frame: polls the GPU detection and the job, draws, handles the clicks.
// Returns true when the window wants to be drawn again after 300 ms.
bool update(KestGuiApp& app, const WindowFonts& fonts, const LogoTexture& logo);

}  // namespace kest
