/*
 * Sets up the Dear ImGui style used by every window: the dark base style, sizes scaled by the
 * display factor, and a green-on-black palette built from a few shared tones.
 */
#include "ui.h"

#include <imgui.h>

namespace vrel {

void applyStyle(float dpi) {
  ImGui::StyleColorsDark();
  ImGuiStyle& s = ImGui::GetStyle();
  // ScaleAllSizes multiplies the current sizes, so the fixed sizes set after it are multiplied by
  // dpi by hand.
  s.ScaleAllSizes(dpi);
  // Text is drawn 1.35 times the base size, times dpi.
  s.FontScaleMain = 1.35f * dpi;

  // Borders stay one pixel at any scale; everything else grows with the display.
  s.WindowBorderSize = 1;
  s.FrameBorderSize = 1;
  s.WindowTitleAlign = ImVec2(0.5f, 0.5f);
  // Example: at dpi 1.5 the corners are rounded by 3 pixels and the window padding is 21 by 18.
  const float round = 2 * dpi;
  s.WindowRounding = s.FrameRounding = s.PopupRounding = round;
  s.ScrollbarRounding = s.GrabRounding = s.TabRounding = round;
  s.WindowPadding = ImVec2(14 * dpi, 12 * dpi);
  s.ItemSpacing = ImVec2(10 * dpi, 7 * dpi);
  s.FramePadding = ImVec2(10 * dpi, 5 * dpi);

  // The shared tones rise from normal through hovered to active, each brighter and more opaque, so
  // buttons, headers and scrollbar grabs react alike.
  ImVec4* c = s.Colors;
  const ImVec4 panel(0.016f, 0.07f, 0.04f, 0.92f);
  const ImVec4 title(0.03f, 0.14f, 0.07f, 0.96f);
  const ImVec4 normal(0.06f, 0.30f, 0.15f, 0.85f);
  const ImVec4 hovered(0.10f, 0.45f, 0.22f, 0.95f);
  const ImVec4 active(0.14f, 0.62f, 0.30f, 1.00f);
  c[ImGuiCol_Text] = ImVec4(0.86f, 0.95f, 0.88f, 1.00f);
  c[ImGuiCol_TextDisabled] = ImVec4(0.55f, 0.68f, 0.58f, 1.00f);
  c[ImGuiCol_WindowBg] = panel;
  // Child windows only darken the panel slightly behind them.
  c[ImGuiCol_ChildBg] = ImVec4(0.00f, 0.00f, 0.00f, 0.15f);
  c[ImGuiCol_PopupBg] = panel;
  c[ImGuiCol_Border] = ImVec4(0.24f, 1.00f, 0.47f, 0.75f);
  c[ImGuiCol_FrameBg] = ImVec4(0.00f, 0.00f, 0.00f, 0.45f);
  c[ImGuiCol_FrameBgHovered] = ImVec4(0.06f, 0.22f, 0.12f, 0.80f);
  c[ImGuiCol_FrameBgActive] = ImVec4(0.08f, 0.30f, 0.16f, 0.90f);
  c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] = c[ImGuiCol_TitleBgCollapsed] = title;
  c[ImGuiCol_ScrollbarBg] = ImVec4(0.00f, 0.00f, 0.00f, 0.30f);
  c[ImGuiCol_ScrollbarGrab] = normal;
  c[ImGuiCol_ScrollbarGrabHovered] = hovered;
  c[ImGuiCol_ScrollbarGrabActive] = active;
  c[ImGuiCol_CheckMark] = ImVec4(0.45f, 1.00f, 0.60f, 1.00f);
  c[ImGuiCol_SliderGrab] = ImVec4(0.30f, 0.85f, 0.45f, 1.00f);
  c[ImGuiCol_SliderGrabActive] = ImVec4(0.50f, 1.00f, 0.65f, 1.00f);
  c[ImGuiCol_Button] = normal;
  c[ImGuiCol_ButtonHovered] = hovered;
  c[ImGuiCol_ButtonActive] = active;
  c[ImGuiCol_Header] = normal;
  c[ImGuiCol_HeaderHovered] = hovered;
  c[ImGuiCol_HeaderActive] = active;
  c[ImGuiCol_Separator] = ImVec4(0.24f, 1.00f, 0.47f, 0.35f);
  c[ImGuiCol_TextSelectedBg] = ImVec4(0.14f, 0.62f, 0.30f, 0.50f);
  c[ImGuiCol_NavCursor] = ImVec4(0.45f, 1.00f, 0.60f, 1.00f);
}

}  // namespace vrel
