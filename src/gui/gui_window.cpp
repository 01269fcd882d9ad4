// The native window and its frame loop: GLFW + OpenGL 3 under Dear ImGui.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "gui/gui.h"
#include "gui/gui_app.h"
#include "gui/gui_draw.h"
#include "gui/logo.h"

namespace kest {

namespace {

constexpr double REDRAW_INTERVAL = 0.3;  // seconds between frames while a job or a bar needs them
constexpr const char* WINDOW_TITLE = "KEST Hasher";
constexpr const char* TEXT_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* MONO_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

std::string glfw_error;

void remember_glfw_error(int code, const char* description) {
    glfw_error = std::string(description) + " (GLFW error " + std::to_string(code) + ")";
}

// The texts use a few characters beyond Latin-1: the em dash, the warning sign, the replacement character.
const ImWchar* glyph_ranges() {
    static ImVector<ImWchar> ranges;
    if (ranges.empty()) {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(ImGui::GetIO().Fonts->GetGlyphRangesDefault());
        for (ImWchar c : {ImWchar(0x2014), ImWchar(0x2026), ImWchar(0x26A0), ImWchar(0xFFFD)}) builder.AddChar(c);
        builder.BuildRanges(&ranges);
    }
    return ranges.Data;
}

// DejaVu when the system has it, the toolkit's own font otherwise.
ImFont* load_font(const char* file, float size) {
    ImGuiIO& io = ImGui::GetIO();
    if (std::filesystem::exists(file)) {
        if (ImFont* font = io.Fonts->AddFontFromFileTTF(file, size, nullptr, glyph_ranges())) return font;
    }
    ImFontConfig config;
    config.SizePixels = size;
    return io.Fonts->AddFontDefault(&config);
}

WindowFonts load_fonts() {
    WindowFonts fonts;
    fonts.regular = load_font(TEXT_FONT, 13);  // the first font is the default one
    fonts.small = load_font(TEXT_FONT, 12);
    fonts.logs = fonts.regular;
    fonts.large = load_font(TEXT_FONT, 14);
    fonts.title = load_font(TEXT_FONT, 17);
    fonts.badge = load_font(TEXT_FONT, 20);
    fonts.warning = load_font(TEXT_FONT, 22);
    fonts.mono = load_font(MONO_FONT, 13);
    return fonts;
}

GLuint make_texture(const RgbaImage& image) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    return texture;
}

void draw_frame(GLFWwindow* window, KestGuiApp& app, const WindowFonts& fonts, const LogoTexture& logo,
                bool& wants_redraw) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    wants_redraw = update(app, fonts, logo);
    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(17 / 255.0f, 17 / 255.0f, 17 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

// Sleeps in the event wait: until input arrives, or at most 300 ms while
// something on screen changes by itself. Input is followed by four more
// frames: Dear ImGui takes events that arrive together one per frame (a move,
// then the press, then the release), and a popup that a click opens (the GPU
// box's list) is sized unseen in its first frame and shown in the next.
void run_frame_loop(GLFWwindow* window, KestGuiApp& app, const WindowFonts& fonts, const LogoTexture& logo) {
    constexpr int SETTLE_FRAMES = 4;
    bool wants_redraw = true;
    int settle = SETTLE_FRAMES;
    while (true) {
        if (glfwWindowShouldClose(window)) {
            glfwSetWindowShouldClose(window, GLFW_FALSE);
            close_window(app);
        }
        if (window_may_close(app)) break;
        if (settle > 0) {
            glfwPollEvents();
            --settle;
        } else if (wants_redraw || ImGui::IsAnyMouseDown()) {
            // A held button is also watched on the timer: the frame that sees its
            // release must come even if no further event wakes the loop.
            const double before = glfwGetTime();
            glfwWaitEventsTimeout(REDRAW_INTERVAL);
            if (glfwGetTime() - before < REDRAW_INTERVAL * 0.9) settle = SETTLE_FRAMES;  // woken by input
        } else {
            glfwWaitEvents();
            settle = SETTLE_FRAMES;
        }
        draw_frame(window, app, fonts, logo, wants_redraw);
    }
}

}  // namespace

std::optional<std::string> launch(std::function<std::vector<GpuInfo>()> gpu_list) {
    auto decoded = decode_logo();
    const RgbaImage* icon = std::get_if<RgbaImage>(&decoded);
    if (!icon) std::fprintf(stderr, "Failed to load icon: %s\n", std::get<std::string>(decoded).c_str());

    glfwSetErrorCallback(remember_glfw_error);
    if (!glfwInit()) return glfw_error.empty() ? std::string("cannot open a display") : glfw_error;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, WINDOW_TITLE);  // the application's name for the desktop
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, WINDOW_TITLE);
    GLFWwindow* window = glfwCreateWindow(720, 800, WINDOW_TITLE, nullptr, nullptr);
    if (!window) {
        const std::string error = glfw_error.empty() ? "cannot create the window" : glfw_error;
        glfwTerminate();
        return error;
    }
    if (icon) {
        GLFWimage image{icon->width, icon->height, const_cast<unsigned char*>(icon->pixels.data())};
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // nothing is saved between runs
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    const WindowFonts fonts = load_fonts();

    KestGuiApp app = make_app(system_gui_services(std::move(gpu_list)), std::getenv("HOME"));
    LogoTexture logo;
    GLuint texture = 0;
    if (icon) {
        texture = make_texture(*icon);
        // ImGui carries an OpenGL texture's name as its texture pointer.
        logo.texture =
            reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture));  // NOLINT(performance-no-int-to-ptr)
    }

    run_frame_loop(window, app, fonts, logo);
    // The job has ended (the loop waits for it); its thread goes before the window.
    app.progress_receiver.reset();
    app.job_thread.join();
    if (const auto error = remember_inputs(app))
        std::fprintf(stderr, "The inputs cannot be remembered: %s\n", error->c_str());

    if (texture) glDeleteTextures(1, &texture);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return std::nullopt;
}

}  // namespace kest
