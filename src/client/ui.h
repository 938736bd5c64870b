#pragma once
// The user interface's look and the screens shown before play.

namespace vrel {

// The interface's green-on-black style, with sizes scaled by dpi (the display
// scale over the pixel density). Call once after the Dear ImGui context exists.
void applyStyle(float dpi);

}  // namespace vrel
