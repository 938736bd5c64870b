#pragma once
// Watching a recording in the client: the frame loop's battle screens fed from
// the file. The recorded frames move the game connection on; the keys steer the
// playback: Space pauses, + and - halve or double the speed (0.25x-8x), Left
// and Right seek 10 s, Home starts again, F flies a free camera (movement keys
// and the mouse), N follows the next other player and O returns to the
// recording player's eyes, H hides the HUD, Escape goes back to the login
// screen. The bar at the bottom seeks by dragging.
#include <SDL3/SDL.h>

#include <string>

#include "app.h"
#include "math.h"

namespace vrel {

struct FrameState;

// One frame of playback in place of the simulation step: the played time moves
// on by the frame's length and the recorded view angles and tick phase are
// taken over (unless the free camera flies).
void playbackFrame(FrameState& fs);

// A key press while watching; true when it was a playback key.
bool playbackKey(AppState& app, SDL_Scancode key, const std::vector<GameNet::Remote>& remotes);

// The camera while following another player or flying free; false leaves the
// recording player's own camera.
bool playbackCamera(FrameState& fs);

// The playback bar (position, speed, what the camera shows), drawn inside the
// Dear ImGui frame.
void drawPlaybackBar(AppState& app);

// The login screen's list of recordings (date, length, faction); choosing one
// leaves its path in app.wantPlay.
void drawRecordingsList(AppState& app);

// "12:34" for a number of seconds.
std::string clockText(double seconds);

}  // namespace vrel
