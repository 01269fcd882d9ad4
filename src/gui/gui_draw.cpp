/*
 * Draws the window anew on each call of update(): ImGui keeps no widgets, so each render function
 * submits its items from the KestGuiApp it is handed. Text fields and checkboxes edit the app's
 * members in place, while START, LOAD, the GPU box and the stop dialog call functions of gui_app.h
 * that change the state. Small helpers wrap ImGui's push and pop pairs and do layout by cursor
 * arithmetic, so the order of calls decides where things land. The helpers expect an open ImGui
 * frame. Apart from the app, what lasts between frames is ImGui's own state and the height of the
 * one-directory panel.
 */
#include "gui/gui_draw.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "gui/folder_chooser.h"
#include "system/text.h"

namespace kest {

namespace {

// Takes channels from 0 to 255 and gives ImGui's range of 0 to 1; without a fourth argument the
// colour is opaque. An alpha of 120 becomes about 0.47.
ImVec4 rgb(float r, float g, float b, float a = 255) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }

const ImVec4 ACCENT = rgb(254, 254, 23);
const ImVec4 TEXT = rgb(254, 254, 254);
const ImVec4 DARK_TEXT = rgb(17, 17, 17);
const ImVec4 HASHING_BAR = rgb(254, 23, 223);
const ImVec4 WRITING_BAR = rgb(0, 153, 255);
const ImVec4 LOG_TEXT = rgb(0, 255, 0);
const ImVec4 ERROR_TEXT = rgb(255, 100, 100);
const ImVec4 WARNING_TITLE = rgb(255, 180, 50);
const ImVec4 FIELD_BACKGROUND = rgb(254, 254, 254);
// The part after "##" is an ID and is never shown. The same string must reach IsPopupOpen,
// OpenPopup and BeginPopupModal, which find the popup by it.
constexpr const char* STOP_DIALOG = "##stop_confirmation";
const ImVec4 KEEP_FILL = ImVec4(40 / 255.0f, 110 / 255.0f, 190 / 255.0f, 1.0f);
constexpr float MIN_LOG_HEIGHT = 90;                // five lines: the whole log panel fits in the window's first size
// Adds up to 30 points. The 6 is the inset of group_frame and the 8 the space that
// render_central_panel puts after the log, so a change to either must be made here too, or the
// body starts to scroll by the difference.
constexpr float LOG_BOTTOM_MARGIN = 6 + 8 + 2 * 8;  // the frame's inner margin, the space below it, item spacing

// The sRGB transfer curve, with its inverse below: a straight piece near black, a power curve
// above it. The two thresholds belong together, 0.04045 / 12.92 being about 0.0031308.
float to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float to_srgb(float c) { return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; }

// A colour scaled in linear light, alpha included.
ImVec4 scaled_linear(ImVec4 c, float factor) {
    // Scaling in linear light darkens less in sRGB values than the factor suggests: a channel of
    // 1.0 at factor 0.2 comes out near 0.48. The alpha is simply multiplied, here to 0.2, so what
    // lies behind shows through as well.
    return ImVec4(to_srgb(to_linear(c.x) * factor), to_srgb(to_linear(c.y) * factor), to_srgb(to_linear(c.z) * factor),
                  c.w * factor);
}

// Writes into ImGui's global style, which lasts from frame to frame; update() therefore needs to
// run it once. StyleColorsDark comes first because it sets the whole palette and would overwrite
// the colours chosen after it.
void install_theme() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    ImVec4* colors = style.Colors;
    colors[ImGuiCol_WindowBg] = rgb(17, 17, 17);
    // Alpha 0 leaves child windows transparent, so the panel behind them shows. The log wants a
    // black ground and pushes its own colour for that.
    colors[ImGuiCol_ChildBg] = rgb(17, 17, 17, 0);
    colors[ImGuiCol_PopupBg] = rgb(35, 35, 35);
    colors[ImGuiCol_MenuBarBg] = rgb(30, 30, 30);
    colors[ImGuiCol_TableRowBgAlt] = rgb(30, 30, 30);
    colors[ImGuiCol_ScrollbarBg] = rgb(17, 17, 17);
    colors[ImGuiCol_TitleBg] = rgb(35, 35, 35);
    colors[ImGuiCol_TitleBgActive] = rgb(45, 45, 45);
    colors[ImGuiCol_FrameBg] = rgb(45, 45, 45);
    colors[ImGuiCol_Button] = rgb(45, 45, 45);
    colors[ImGuiCol_FrameBgHovered] = rgb(60, 60, 60);
    colors[ImGuiCol_ButtonHovered] = rgb(60, 60, 60);
    colors[ImGuiCol_HeaderHovered] = rgb(60, 60, 60);
    const ImVec4 active = scaled_linear(ACCENT, 0.2f);
    colors[ImGuiCol_FrameBgActive] = active;
    colors[ImGuiCol_ButtonActive] = active;
    colors[ImGuiCol_HeaderActive] = active;
    const ImVec4 selection = scaled_linear(ACCENT, 0.3f);
    colors[ImGuiCol_Header] = selection;
    colors[ImGuiCol_TextSelectedBg] = selection;
    colors[ImGuiCol_CheckMark] = ACCENT;
    colors[ImGuiCol_NavHighlight] = ACCENT;
    colors[ImGuiCol_ModalWindowDimBg] = rgb(0, 0, 0, 120);
    style.FrameRounding = 2.0f;
    style.GrabRounding = 2.0f;
}

// ImGui adds its item spacing after the dummy as after any item, so the gap seen is larger than
// `points`. Even space(0) is an item, which gives a following same_line_space something to attach
// to.
void space(float points) { ImGui::Dummy(ImVec2(points, points)); }
void same_line_space(float points) { ImGui::SameLine(0.0f, points); }

// Unformatted output, so a percent sign in a path or message is shown as it is. A null font means
// the current one, here and in the helpers below.
void text(const std::string& line, ImVec4 colour, ImFont* font = nullptr) {
    if (font) ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(line.c_str());
    ImGui::PopStyleColor();
    if (font) ImGui::PopFont();
}

void centered_text(const std::string& line, ImVec4 colour, ImFont* font = nullptr) {
    if (font) ImGui::PushFont(font);
    const float width = ImGui::CalcTextSize(line.c_str()).x;
    // The font is already pushed when the width is measured, otherwise the line would sit off
    // centre. The maximum keeps a line wider than the window from starting left of its edge: its
    // end is cut, not its beginning.
    ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetWindowWidth() - width) * 0.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(line.c_str());
    ImGui::PopStyleColor();
    if (font) ImGui::PopFont();
}

// `min_size` is a lower bound: a label that needs more room widens the button, and a height of 0
// gives the label's height plus padding. Returns true in the frame of the click.
bool button(const char* label, ImVec4 text_colour, ImVec4 fill, ImVec2 min_size, ImFont* font = nullptr) {
    if (font) ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, text_colour);
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(fill.x * 0.9f, fill.y * 0.9f, fill.z * 0.9f, fill.w));
    const ImVec2 label_size = ImGui::CalcTextSize(label);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    // CalcTextSize measures in the current font, so this must stay between PushFont and PopFont.
    // With a label 90 wide and a padding of 4, a minimum of 80 yields a button of 98.
    const ImVec2 size(std::max(min_size.x, label_size.x + 2 * padding.x),
                      std::max(min_size.y, label_size.y + 2 * padding.y));
    const bool clicked = ImGui::Button(label, size);
    ImGui::PopStyleColor(3);
    if (font) ImGui::PopFont();
    return clicked;
}

// Edits `value` in place through the std::string overload of InputText, which grows the string as
// needed. The background is the same in all three states, because the theme's dark hover and
// active colours would make the dark text hard to read.
void text_field(const char* id, std::string& value, float width) {
    ImGui::PushStyleColor(ImGuiCol_Text, DARK_TEXT);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, FIELD_BACKGROUND);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, FIELD_BACKGROUND);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, FIELD_BACKGROUND);
    ImGui::SetNextItemWidth(width);
    ImGui::InputText(id, &value);
    ImGui::PopStyleColor(4);
}

// An outlined frame, 6 points inside, as wide as the space left.
template <class Body>
void group_frame(Body body) {
    // The frame's height is known only after the body has been laid out, so the outline is drawn
    // last, from the rectangle of the group just closed. Nothing may be submitted between EndGroup
    // and GetItemRectMax. A body 100 points tall gives a frame of 112.
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(start.x + 6, start.y + 6));
    ImGui::BeginGroup();
    body();
    ImGui::EndGroup();
    const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + 6);
    ImGui::GetWindowDrawList()->AddRect(start, end, ImGui::GetColorU32(ImGuiCol_Border), 4.0f);
    // Goes back to the corner and lays one dummy over the whole frame, so that the layout counts
    // the margins too and the next item starts below the outline instead of on it.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, end.y - start.y));
}

// A row of space 5 and a column that starts with a heading and space 5.
template <class Body>
void section(const char* heading, ImFont* heading_font, Body body) {
    // The empty item opens a new line and SameLine then moves 5 points to its right: together they
    // indent the group. Without the item, SameLine would attach the section to whatever was drawn
    // before.
    space(0);
    same_line_space(5);
    ImGui::BeginGroup();
    text(heading, ACCENT, heading_font);
    space(5);
    body();
    ImGui::EndGroup();
}

// The angle comes from ImGui's clock, 6 radians a second or about one turn, so the speed does not
// depend on the frame rate. The arc of 4.2 radians leaves a gap of about a third of the circle.
void spinner(float radius, ImVec4 colour) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(radius * 2, radius * 2));
    const ImVec2 centre(pos.x + radius, pos.y + radius);
    const float start = float(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius - 2, start, start + 4.2f, 24);
    draw->PathStroke(ImGui::GetColorU32(colour), false, 2.0f);
}

void display_logo(const LogoTexture& logo, const WindowFonts& fonts) {
    const ImVec2 size(40, 40);
    if (logo.texture) {
        ImGui::Image(logo.texture, size);
        return;
    }
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The draw list does not move the cursor, so the dummy reserves the place. The badge thus
    // takes the same 40 by 40 points as the image, and the header's layout is the same in both
    // cases.
    ImGui::Dummy(size);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), ImGui::GetColorU32(ACCENT), 8.0f);
    ImGui::PushFont(fonts.badge);
    const char* monogram = "KH";
    const ImVec2 text_size = ImGui::CalcTextSize(monogram);
    draw->AddText(ImVec2(pos.x + (size.x - text_size.x) / 2, pos.y + (size.y - text_size.y) / 2),
                  ImGui::GetColorU32(DARK_TEXT), monogram);
    ImGui::PopFont();
}

void render_header(KestGuiApp& app, const WindowFonts& fonts, const LogoTexture& logo) {
    // Taken before the first item, while the cursor is still at the left margin; the buttons are
    // then placed backwards from this edge.
    const float right_edge = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
    display_logo(logo, fonts);
    same_line_space(5);
    ImGui::BeginGroup();
    space(2);
    text("KEST Hasher", ACCENT, fonts.title);
    text("Hash files for proof of capacity", TEXT, fonts.small);
    ImGui::EndGroup();

    ImGui::SameLine();
    if (!app.is_hashing) {
        // The window's two kinds of job: files in one directory, or a plan's part.
        ImGui::SetCursorPosX(right_edge - 100 - 10 - 110);
        // The label names the mode a click leads to, not the present one. The button exists only
        // while no job runs, so the mode cannot be switched from here under a running job.
        if (button(app.plan_mode ? "ONE DIRECTORY" : "PLAN PART", ACCENT, rgb(45, 45, 45), ImVec2(110, 35),
                   fonts.small))
            app.plan_mode = !app.plan_mode;
        ImGui::SameLine();
        ImGui::SetCursorPosX(right_edge - 100);
        if (button("START", DARK_TEXT, ACCENT, ImVec2(100, 35), fonts.large)) start_hashing(app);
        return;
    }
    // While the job winds down after a stop it can be neither stopped again nor followed by another.
    const char* state = app.stopping ? "Stopping..." : "Running...";
    ImGui::PushFont(fonts.large);
    // Measured in the large font, in which the text is drawn below, so that the group ends at the
    // right place whichever of the two words it shows.
    const float running_width = ImGui::CalcTextSize(state).x;
    ImGui::PopFont();
    // Counted back from the right edge: 100 for STOP, a gap of 10, 16 for the spinner of radius 8,
    // and 8 between the spinner and the text.
    ImGui::SetCursorPosX(right_edge - 100 - 10 - 16 - 8 - running_width);
    // Lowers the text and the spinner by 9 points towards the middle of the 35-point button.
    // SameLine keeps that lowered line, so the 9 must be taken off again before STOP is placed.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 9);
    text(state, ACCENT, fonts.large);
    ImGui::SameLine();
    spinner(8, ACCENT);
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 9);
    ImGui::SetCursorPosX(right_edge - 100);
    ImGui::BeginDisabled(app.stopping);
    if (button("STOP", DARK_TEXT, ERROR_TEXT, ImVec2(100, 35), fonts.large)) stop_hashing(app);
    ImGui::EndDisabled();
}

void checkbox_with_tip(const char* label, bool& value, const char* tip) {
    ImGui::PushStyleColor(ImGuiCol_Text, TEXT);
    ImGui::Checkbox(label, &value);
    ImGui::PopStyleColor();
    // Asks about the item submitted last, so no other item may come between the checkbox and this
    // line. The tip goes in as an argument, not as the format, so that a percent sign in it is
    // harmless.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip);
}

// The staging disk, as the command line's --stage takes it (empty: none), up to `right_edge`.
void stage_field(KestGuiApp& app, float right_edge) {
    ImGui::AlignTextToFramePadding();
    text("Staging:", TEXT);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s",
                          "A fast disk (SSD) for a hard disk and little memory: DIR or DIR:SIZE (e.g. "
                          "/mnt/ssd:128GiB). The nonces are hashed into slabs there, and each slab goes into "
                          "the file with one write per scoop row. Empty: none.");
    ImGui::SameLine();
    // `right_edge` is a position in the window, not a width: with the cursor at 300 and the edge
    // at 500 the field is 200 wide. In a narrow window it keeps 80 points and runs past the edge.
    text_field("##stage", app.stage_input, std::max(right_edge - ImGui::GetCursorPosX(), 80.0f));
}

void render_basic_parameters(KestGuiApp& app, float field_width) {
    ImGui::BeginGroup();
    text("Account ID:", TEXT);
    text_field("##numeric_id", app.numeric_id_input, field_width);
    ImGui::EndGroup();
    same_line_space(10);
    ImGui::BeginGroup();
    // The size comes from the last number that parsed, so it stays put while the field is empty or
    // half typed. The initial 4096 nonces show as 1 GiB.
    text(fmt::format("Nonces per file (~{}):", size_text(app.nonce_count)), TEXT);
    text_field("##nonces", app.nonces_input, field_width);
    ImGui::EndGroup();

    space(15);

    ImGui::BeginGroup();
    text(app.auto_hashing ? "Number of files:" : "Start Nonce:", TEXT);
    // Two ids for two strings: ImGui treats them as separate fields, and the cursor and undo
    // history of one do not carry over to the other when the checkbox swaps them.
    text_field(app.auto_hashing ? "##file_count" : "##start_nonce",
               app.auto_hashing ? app.file_count_input : app.start_nonce_input, field_width);
    ImGui::PushStyleColor(ImGuiCol_Text, TEXT);
    ImGui::Checkbox("Auto-hashing sequential files", &app.auto_hashing);
    ImGui::PopStyleColor();
    ImGui::EndGroup();
    same_line_space(10);
    ImGui::BeginGroup();
    // The left edge of the right column, kept because the staging field further down starts in
    // mid-line yet must end where a field of full width would.
    const float column = ImGui::GetCursorPosX();
    text("Output Directory:", TEXT);
    if (button("Browse...", ACCENT, rgb(45, 45, 45), ImVec2(80, 0))) {  // as tall as a field: the rows line up
        // A choice without a folder leaves the directory as it was. An error goes to the log and
        // not to the Error window.
        const FolderChoice choice = choose_folder(app.output_dir);
        if (choice.folder) app.output_dir = *choice.folder;
        if (!choice.error.empty()) app.logs.push_back("Cannot open the folder chooser: " + choice.error);
    }
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    // Replaced for display alone, since a path may hold bytes that are not UTF-8; app.output_dir
    // keeps its own bytes.
    text(replace_invalid_utf8(app.output_dir), TEXT);
    checkbox_with_tip("Allow overlap", app.allow_overlap,
                      "Make a new file even where it overlaps another file of this account: the nonces both hold "
                      "are hashed twice but count once.");
    ImGui::SameLine();
    stage_field(app, column + field_width);
    ImGui::EndGroup();
}

// A plan file, its parts (this host's chosen when LOAD read it) and the chosen
// part's files, scrolled in the `height` of the one-directory panel (0: as
// tall as they are), so that nothing below moves between the two.
void render_plan_part(KestGuiApp& app, float width, float height) {
    const float top = ImGui::GetCursorPosY();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    text("Plan file (written by kest-hasher plan):", TEXT);
    text_field("##plan_file", app.plan_file_input, width - 90);
    ImGui::SameLine();
    if (button("LOAD", ACCENT, rgb(45, 45, 45), ImVec2(70, 0))) load_plan(app);
    if (app.plan) {
        text("Part:", TEXT);
        ImGui::SameLine();
        const auto entries = part_entries(app);
        ImGui::SetNextItemWidth(width - 50);
        // The test comes first because size() - 1 would wrap around for an empty list. The minimum
        // guards the index when the selection lies beyond the list: with 5 selected of 3 entries
        // the box shows the last one, and selected_part itself is not changed.
        if (!entries.empty() &&
            ImGui::BeginCombo("##part_select", entries[std::min(app.selected_part, entries.size() - 1)].c_str())) {
            for (size_t i = 0; i < entries.size(); ++i) {
                // The id comes from the index, so two entries with the same text remain two
                // separate choices.
                ImGui::PushID(int(i));
                if (ImGui::Selectable(entries[i].c_str(), i == app.selected_part)) app.selected_part = i;
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        stage_field(app, ImGui::GetCursorPosX() + width - 10);
        const std::vector<PartRow> rows = part_rows(app);
        const float rows_height = float(rows.size()) * ImGui::GetTextLineHeightWithSpacing();
        // What the fixed height leaves after the items above and one item spacing. With a height
        // of 200, 120 used and a spacing of 4, the list gets 76 points and scrolls inside them.
        // The maximum below grants at least one line.
        const float left = height > 0 ? height - (ImGui::GetCursorPosY() - top) - spacing : rows_height;
        ImGui::BeginChild("##part_files", ImVec2(width, std::max(left, ImGui::GetTextLineHeightWithSpacing())));
        for (const PartRow& row : rows) {
            text(fmt::format("{}  {}  ({} nonces, {})", replace_invalid_utf8(row.directory), row.file,
                             grouped(row.nonces), size_text(row.nonces)),
                 TEXT);
        }
        ImGui::EndChild();
    } else {
        text("LOAD lists the plan's parts; START runs the chosen part, its disks at once.", TEXT);
    }
    const float missing = height - (ImGui::GetCursorPosY() - top);
    // The dummy brings its own item spacing, so that is taken off first: 50 missing points with a
    // spacing of 4 make a dummy of 46. With a height of 0 the difference is negative and nothing
    // is added.
    if (missing > spacing) ImGui::Dummy(ImVec2(1, missing - spacing));
}

// What START will hash with, as the run will: a device left out is said here, before START.
// Two lines are kept for it, so that nothing below moves when it grows.
void planned_use_line(const KestGuiApp& app, float right_edge) {
    // A wrap position in window coordinates, at least 100 points right of the cursor, so that a
    // narrow window does not break the sentence after each few letters.
    const float wrap_at = std::max(right_edge, ImGui::GetCursorPosX() + 100);
    const std::string line = "START hashes with " + planned_use(app) + ".";
    // CalcTextSize wants a width where PushTextWrapPos wants a position, hence the subtraction.
    // Both must describe the same wrap, or the height reserved below would not fit the text drawn.
    const float height = ImGui::CalcTextSize(line.c_str(), nullptr, false, wrap_at - ImGui::GetCursorPosX()).y;
    ImGui::PushTextWrapPos(wrap_at);
    text(line, ACCENT);
    ImGui::PopTextWrapPos();
    // A text of one line leaves one line height to fill, a text of two leaves nothing, and a
    // longer one pushes the rest down. The threshold of 1 ignores rounding.
    const float missing = 2 * ImGui::GetTextLineHeight() - height;
    if (missing > 1) ImGui::Dummy(ImVec2(1, missing - ImGui::GetStyle().ItemSpacing.y));
}

void render_processing(KestGuiApp& app, float width, float field_width) {
    const float right_edge = ImGui::GetCursorPosX() + width - 10;  // where the GPU box ends
    ImGui::BeginGroup();
    text(fmt::format("CPU Cores (Total: {}, 0 = none):", shown_processor_count(app)), TEXT);
    text_field("##cpu_cores", app.cpu_cores_input, field_width);
    ImGui::EndGroup();
    same_line_space(10);
    ImGui::BeginGroup();
    text(gpu_cores_label(app), TEXT);
    text_field("##gpu_cores", app.gpu_cores_input, field_width);
    ImGui::EndGroup();

    space(10);
    // Until the detection has finished there is no list to choose from, so the box is left out and
    // the plan is shown beside the notice instead.
    if (!app.gpu_detection_done) {
        text("Detecting GPUs...", TEXT);
        ImGui::SameLine();
        planned_use_line(app, right_edge);
        return;
    }
    text("Select GPU:", TEXT);
    ImGui::SameLine();
    planned_use_line(app, right_edge);
    const auto entries = gpu_entries(app);
    ImGui::SetNextItemWidth(width - 10);
    // The list begins with "No GPU" even on a machine without devices, so size() - 1 does not wrap
    // here and needs no test for an empty list as the parts do.
    if (ImGui::BeginCombo("##gpu_select", entries[std::min(app.selected_gpu, entries.size() - 1)].c_str())) {
        for (size_t i = 0; i < entries.size(); ++i) {
            ImGui::PushID(int(i));
            if (ImGui::Selectable(entries[i].c_str(), i == app.selected_gpu)) select_gpu(app, i);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
}

void render_options(KestGuiApp& app) {
    // The wide spacing is what SameLine puts between the checkboxes; it must be popped at the end
    // or it would spread to the panels below.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(40, 10));
    checkbox_with_tip("Benchmark Mode", app.benchmark, "Measure hashing performance without writing nonces to disk.");
    ImGui::SameLine();
    checkbox_with_tip("Low Priority", app.low_priority,
                      "Reduce process priority to minimize impact on system performance.");
    ImGui::SameLine();
    checkbox_with_tip("Disable Direct I/O", app.disable_direct_io,
                      "Use buffered I/O instead of direct disk access - typically needed on LUKS on top of dm-crypt "
                      "with LVM for the root filesystem");
    ImGui::SameLine();
    checkbox_with_tip("Zero-Copy Buffers (iGPU)", app.zero_copy,
                      "Enable zero-copy memory transfers for integrated GPUs. Intel GPUs are automatically detected "
                      "and handled with fallback.");
    ImGui::PopStyleVar();
}

void render_inputs(KestGuiApp& app, const WindowFonts& fonts) {
    const float width = ImGui::GetContentRegionAvail().x - 20;
    // Half the width less 20 leaves room for two columns and the gap of 10 between them: a width
    // of 800 gives fields of 380, and 770 in all.
    const float field_width = width * 0.5f - 20;
    // The window opens on the one-directory panel, whose height the plan part's panel then takes.
    static float one_directory_height = 0;
    if (app.plan_mode) {
        // The lambdas capture by reference, which holds because section and group_frame call them
        // before they return and do not keep them.
        section("Plan Part", fonts.large,
                [&] { group_frame([&] { render_plan_part(app, width - 10, one_directory_height); }); });
    } else {
        section("Basic Hashing Parameters", fonts.large, [&] {
            group_frame([&] {
                const float top = ImGui::GetCursorPosY();
                render_basic_parameters(app, field_width);
                // Measured again in each frame that shows this panel, so the plan part's panel
                // takes the height last seen, also after a change of font or layout. Until the
                // first measurement it is 0, which render_plan_part reads as "as tall as needed".
                one_directory_height = ImGui::GetCursorPosY() - top;
            });
        });
    }
    space(10);
    section("Processing Configuration", fonts.large,
            [&] { group_frame([&] { render_processing(app, width, field_width); }); });
    space(10);
    section("Options", fonts.large, [&] { render_options(app); });
}

void progress_row(const char* label, float gap, float value, ImVec4 fill, bool animated, const WindowFonts& fonts,
                  const std::string& overlay) {
    ImGui::AlignTextToFramePadding();
    text(label, TEXT, fonts.large);
    same_line_space(gap);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, fill);
    ImGui::PushStyleColor(ImGuiCol_Text, TEXT);
    // Clamped for the bar and the band alone. The overlay is made by the caller from the unclamped
    // value.
    float shown = std::clamp(value, 0.0f, 1.0f);
    ImGui::ProgressBar(shown, ImVec2(ImGui::GetContentRegionAvail().x - 6, 0), overlay.c_str());
    if (animated) {
        // A light band sweeping over the filled part shows that the job is alive.
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        const float filled = (max.x - min.x) * shown;
        // The band is 12 points wide and must stay within the fill, so it waits until the fill is
        // wider than that. With 250 points filled and the phase at 0.5 it covers 119 to 131. One
        // sweep takes 1 / 0.6, about 1.7 seconds.
        if (filled > 12) {
            const float phase = float(std::fmod(ImGui::GetTime() * 0.6, 1.0));
            const float x = min.x + (filled - 12) * phase;
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(x, min.y), ImVec2(x + 12, max.y),
                                                      ImGui::GetColorU32(ImVec4(1, 1, 1, 0.25f)));
        }
    }
    ImGui::PopStyleColor(2);
}

std::string percent(float value) { return fmt::format("{:.1f}%", value * 100.0f); }

void render_progress(KestGuiApp& app, const WindowFonts& fonts) {
    section("Progress", fonts.large, [&] {
        const float width = ImGui::GetContentRegionAvail().x;
        // From the confirmed stop on, the bands stand still although the job is still winding down
        // and is_hashing is still set.
        const bool moving = app.is_hashing && !app.stopping;
        // The bars of a stopped or failed job stay where it ended, dimmed.
        const bool halted = app.stopping || (!app.is_hashing && app.last_end && *app.last_end != JobEnd::Completed);
        // Before the first job last_end is empty and after a completed one it is Completed, so
        // both keep the full colour. At 0.35 the alpha shrinks too and the bar fades into its
        // background.
        const float shade = halted ? 0.35f : 1.0f;
        // Asks the job and not the checkbox, which the user can change while the job runs or after
        // it has ended.
        const bool benchmark = job_is_benchmark(app);
        ImGui::PushItemWidth(width);
        progress_row("Hashing:", 10, app.hashing_progress, scaled_linear(HASHING_BAR, shade), moving, fonts,
                     percent(app.hashing_progress));
        space(8);
        progress_row("Writing:", 15, app.writing_progress, scaled_linear(WRITING_BAR, shade), moving && !benchmark,
                     fonts, benchmark ? "benchmark: nothing is written" : percent(app.writing_progress));
        // A part's disks, a bar each with the file it writes.
        for (size_t d = 0; d < app.disk_bars.size(); ++d) {
            const KestGuiApp::DiskBar& bar = app.disk_bars[d];
            space(4);
            const std::string label = fmt::format("Disk {}:", d + 1);
            // As long as no run has named its file, the disk's directory stands in for it.
            const std::string file = bar.file.empty() ? replace_invalid_utf8(bar.directory) : bar.file;
            progress_row(label.c_str(), 10, bar.written, scaled_linear(WRITING_BAR, shade), moving, fonts,
                         fmt::format("{}  {}", file, percent(bar.written)));
        }
        ImGui::PopItemWidth();
        space(10);
        text(fmt::format("Hashing Speed: {:.0f} nonces/min", app.hashing_speed), TEXT);
        same_line_space(20);
        text(benchmark ? std::string("Write Speed: none") : fmt::format("Write Speed: {:.2f} MiB/s", app.writing_speed),
             TEXT);
        same_line_space(20);
        text("ETA: " + app.eta_text, TEXT);
        same_line_space(20);
        text("Status: " + job_status(app), halted ? ERROR_TEXT : ACCENT);
    });
}

void render_logs(KestGuiApp& app, const WindowFonts& fonts) {
    space(0);
    same_line_space(5);
    ImGui::BeginGroup();
    const float right_edge = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
    space(0);
    same_line_space(5);
    ImGui::AlignTextToFramePadding();
    text("Logs", ACCENT, fonts.logs);
    ImGui::SameLine();
    const float clear_width = ImGui::CalcTextSize("Clear").x + 2 * ImGui::GetStyle().FramePadding.x;
    const float copy_width = ImGui::CalcTextSize("Copy").x + 2 * ImGui::GetStyle().FramePadding.x;
    // Right-aligned, so both widths must be known before the first button is drawn. They are
    // computed as ImGui sizes a button by default: the label plus the padding on both sides.
    ImGui::SetCursorPosX(right_edge - clear_width - 5 - copy_width);
    if (ImGui::Button("Copy")) {
        std::string all;
        // The line break goes in front of each line but the first, so the copied text does not end
        // with one.
        for (size_t i = 0; i < app.logs.size(); ++i) all += (i ? "\n" : "") + app.logs[i];
        ImGui::SetClipboardText(all.c_str());
    }
    same_line_space(5);
    // Clears before the lines are drawn below, so the log is already empty in the frame of the
    // click.
    if (ImGui::Button("Clear")) app.logs.clear();
    space(5);

    const float width = ImGui::GetContentRegionAvail().x - 30;
    // The log takes the height the window leaves it, below the frame's edge and the panel's margin.
    const float height = std::max(MIN_LOG_HEIGHT, ImGui::GetContentRegionAvail().y - LOG_BOTTOM_MARGIN);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, rgb(0, 0, 0));
    // The padding has to be pushed before BeginChild, which reads it, and a child without a border
    // ignores it unless AlwaysUseWindowPadding is given.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
    ImGui::BeginChild("##logs", ImVec2(width + 20, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PushFont(fonts.mono);
    ImGui::PushStyleColor(ImGuiCol_Text, LOG_TEXT);
    ImGui::PushTextWrapPos(0.0f);
    // Read before this frame's lines are added, while the maximum still describes the earlier
    // content. A view at the end thus follows new lines, and one scrolled up to read stays where
    // it is.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    // Passing the end as well shows the whole string even if it contains a zero byte.
    for (const auto& line : app.logs) ImGui::TextUnformatted(line.c_str(), line.c_str() + line.size());
    if (at_bottom) ImGui::SetScrollHereY(1.0f);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    ImGui::EndGroup();
}

void render_central_panel(KestGuiApp& app, const WindowFonts& fonts, const LogoTexture& logo) {
    // Fills the viewport's work area and is placed anew in each frame, so it follows a resize.
    // NoBringToFrontOnFocus keeps a click in the panel from covering the Error window.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::Begin("##central_panel", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    // The header stays in view, START and STOP with it; what is below scrolls in a short window.
    render_header(app, fonts, logo);
    space(15);
    // A scrollbar that is always there keeps the width constant. If it came and went, the widths
    // computed from the space left would jump with it.
    ImGui::BeginChild("##body", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysVerticalScrollbar);
    group_frame([&] { render_inputs(app, fonts); });
    space(10);
    group_frame([&] { render_progress(app, fonts); });
    space(10);
    // The log must come last, because it takes the height that the frames above have left over.
    group_frame([&] { render_logs(app, fonts); });
    space(8);
    ImGui::EndChild();
    ImGui::End();
}

// Without key repeat, so holding a key down acts once and does not also answer the dialog that
// comes next.
bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

// KEEP FILE is the default (Enter) and stands out; deleting is its own red
// choice that no key takes; Escape is CANCEL. After the job ended under the
// dialog only OK is left, in the place of KEEP FILE.
void render_stop_buttons(KestGuiApp& app) {
    const ImVec2 size(120, 40);
    // Three buttons of 120 and two gaps of 15 make 390, which starts 25 points from the left in
    // the dialog of 440. The row is centred as if it were full; dummies stand in for missing
    // buttons so that the others keep their places.
    const float row_width = 3 * size.x + 2 * 15;
    ImGui::SetCursorPosX((ImGui::GetWindowWidth() - row_width) * 0.5f);
    const bool keep = stop_can_keep(app) && !app.stop_dialog_ended;
    if (app.stop_dialog_ended) {
        ImGui::Dummy(size);
    } else if (button("CANCEL", rgb(230, 230, 230), rgb(60, 60, 70), size)) {
        cancel_stop(app);
    }
    same_line_space(15);
    // The thick white border is meant for the middle button alone, so it is pushed after CANCEL
    // and popped before the red button.
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 2.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, rgb(255, 255, 255));
    if (app.stop_dialog_ended) {
        if (button("OK", rgb(255, 255, 255), KEEP_FILL, size) || key_pressed(ImGuiKey_Enter) ||
            key_pressed(ImGuiKey_Escape)) {
            close_stop_dialog(app);
        }
    } else if (keep) {
        // Enter is read here and for OK. With no file to keep, neither branch is taken and
        // stopping is left to the red button.
        if (button("KEEP FILE", rgb(255, 255, 255), KEEP_FILL, size) || key_pressed(ImGuiKey_Enter)) {
            confirm_stop_keep_file(app);
        }
        ImGui::SetItemDefaultFocus();
    } else {
        ImGui::Dummy(size);
    }
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    if (app.stop_dialog_ended) return;
    same_line_space(15);
    // Both labels make the same call. "DELETE FILE" warns that a partial file goes with the job,
    // while "STOP" is shown when there is none to keep.
    if (button(keep ? "DELETE FILE" : "STOP", rgb(255, 255, 255), rgb(200, 60, 60), size)) confirm_stop(app);
    if (key_pressed(ImGuiKey_Escape)) cancel_stop(app);
}

void render_stop_confirmation(KestGuiApp& app, const WindowFonts& fonts) {
    const bool wanted = stop_dialog_shown(app);
    // Whether the dialog is wanted is the app's state, whether it is open is ImGui's; each frame
    // brings the second in line with the first. The test avoids opening anew a popup that is
    // already open.
    if (wanted && !ImGui::IsPopupOpen(STOP_DIALOG)) ImGui::OpenPopup(STOP_DIALOG);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(440, 250));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, rgb(35, 35, 40));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    if (ImGui::BeginPopupModal(STOP_DIALOG, nullptr,
                               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings)) {
        // The app may have dropped the request outside the dialog's buttons, so an open popup is
        // closed here without drawing its content.
        if (!wanted) {
            ImGui::CloseCurrentPopup();
        } else {
            space(30);
            centered_text(app.stop_dialog_ended ? "Job ended" : "\u26a0 Stop Hashing?", WARNING_TITLE, fonts.warning);
            space(15);
            const std::vector<std::string> lines = stop_dialog_lines(app);
            for (const std::string& line : lines) centered_text(line, TEXT);
            // The buttons stay in their place whether two or three lines are above them.
            space(lines.size() > 2 ? 13 : 30);
            render_stop_buttons(app);
            // Asked again because a button may just have answered the dialog: it then closes in
            // this frame instead of the next.
            if (!stop_dialog_shown(app)) ImGui::CloseCurrentPopup();
        }
        // Belongs inside the condition: EndPopup may be called only when BeginPopupModal returned
        // true, unlike End and EndChild, which always follow their Begin.
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
}

// The Error window: the message wrapped to the window's width (long words,
// such as paths, cut where they must be), scrolled when it is taller than the
// screen allows, and a Copy button that puts the whole text on the clipboard.
void render_error_window(KestGuiApp& app) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float width = std::min(600.0f, viewport->WorkSize.x - 20);
    const float wrap_width = width - 2 * ImGui::GetStyle().WindowPadding.x - 20;
    // Dereferences the message, so the caller must check that there is one. The lines are copies
    // and stay valid when OK clears the message further down.
    const auto lines = wrap_text(*app.error_message, wrap_width, [](std::string_view piece) {
        return ImGui::CalcTextSize(piece.data(), piece.data() + piece.size()).x;
    });
    // Sized here, not fitted by ImGui, which would hide the window's first
    // frame and leave it unseen until the next input wakes the window.
    const float line_height = ImGui::GetTextLineHeightWithSpacing();
    const float chrome = 150;  // title, spaces and the buttons' row
    // One line of 17 points gives 167 and is raised to 200; ten lines give 320. A long message
    // stops 20 points short of the work area's height and scrolls inside the child.
    const float height = std::clamp(chrome + line_height * float(lines.size()), 200.0f, viewport->WorkSize.y - 20);
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    ImGui::Begin("Error", nullptr,
                 ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings);
    // Focused when it appears, not in every frame: the log's Copy stays usable beside it.
    if (ImGui::IsWindowAppearing()) ImGui::SetWindowFocus();
    space(20);
    ImGui::BeginChild("##error_text", ImVec2(0, height - chrome + 10), false);
    for (const std::string& line : lines) {
        // A single line is centred like a title, several lines start at the left so that they read
        // as a paragraph.
        if (lines.size() == 1) {
            centered_text(line, ERROR_TEXT);
        } else {
            text(line, ERROR_TEXT);
        }
    }
    ImGui::EndChild();
    space(20);
    const float row_width = 2 * 100 + 15;
    ImGui::SetCursorPosX((ImGui::GetWindowWidth() - row_width) * 0.5f);
    // Ctrl+C copies and Enter or Escape closes, as in a desktop's message boxes.
    const auto pressed = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); };
    const bool copy_key = ImGui::GetIO().KeyCtrl && pressed(ImGuiKey_C);
    // Copies the message itself, not the wrapped lines, so a path that was cut for display arrives
    // whole.
    if (ImGui::Button("Copy", ImVec2(100, 40)) || copy_key) ImGui::SetClipboardText(app.error_message->c_str());
    same_line_space(15);
    const bool close_key = pressed(ImGuiKey_Enter) || pressed(ImGuiKey_Escape);
    // The last use of the message in this function; once it is reset, update() no longer draws the
    // window.
    if (ImGui::Button("OK", ImVec2(100, 40)) || close_key) app.error_message.reset();
    ImGui::End();
}

}  // namespace

// Draws one frame on the window's thread and returns whether another should follow without input.
// Detection results and job messages are applied first, so the frame shows the state they lead to.
bool update(KestGuiApp& app, const WindowFonts& fonts, const LogoTexture& logo) {
    poll_gpu_detection(app);
    if (!app.visuals_set) {
        // Must come before the first widget, or the first frame would appear in ImGui's own
        // colours.
        install_theme();
        app.visuals_set = true;
    }
    apply_progress_messages(app);
    // Reads the field before it is drawn, so the size label follows typed text one frame later.
    refresh_nonce_count(app);
    render_central_panel(app, fonts, logo);
    render_stop_confirmation(app, fonts);
    // Tested after the panel is drawn, so an error raised by a click on START or LOAD appears in
    // the same frame.
    if (app.error_message) render_error_window(app);
    return wants_periodic_redraw(app);
}

}  // namespace kest
