/*
 * Runs the playback of a recording inside the client's frame loop. playbackFrame takes the place
 * of the simulation step. It advances the rec::Playback, by the frame time or, when taking a
 * picture, by one recorded frame per drawn frame. It reports when playback leaves the recorded
 * battle and copies the recorded tick phase, view angles and open overlays into the frame.
 * playbackKey and the bar's button and slider change pause, speed and position on the same
 * Playback. app.freeCam and app.follow choose the camera, which playbackCamera applies.
 * drawRecordingsList lets the login screen pick a file through app.wantPlay.
 */
#include "tools/replayview.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "cmdline.h"
#include "faction.h"
#include "frameloop.h"
#include "input.h"
#include "world.h"

namespace vrel {

namespace {

constexpr double kSeekStep = 10.0;     // s per Left or Right
constexpr float kFreeCamSpeed = 40.0f;  // m/s of the free camera
constexpr size_t kListMax = 50;         // recordings listed on the login screen

// The other player followed now, null when none is (any more) in view.
const GameNet::Remote* followed(const AppState& app, const std::vector<GameNet::Remote>& remotes) {
  // A negative follow means nobody is followed; ids are compared as uint32_t.
  if (app.follow < 0) return nullptr;
  for (const GameNet::Remote& r : remotes)
    if (r.id == uint32_t(app.follow)) return &r;
  // The followed player is not among this frame's remotes, so playbackCamera falls back to the
  // recording player's own camera.
  return nullptr;
}

}  // namespace

std::string clockText(double seconds) {
  // The value is rounded to the nearest second, with negatives treated as 0. Minutes do not wrap
  // at an hour: 754.6 gives "12:35" and 3725 gives "62:05".
  const long s = std::lround(std::max(seconds, 0.0));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

void playbackFrame(FrameState& fs) {
  AppState& app = *fs.app;
  rec::Playback& pb = *app.playback;
  // While a playback runs, any pending choice from the recordings list is dropped.
  if (!app.wantPlay.empty()) app.wantPlay.clear();
  if (fs.opts && !fs.opts->shotPath.empty()) {
    // Unattended pictures: one recorded frame per frame drawn, with its own
    // length, so that the picture shows exactly the recorded frame.
    fs.playPictureDue = false;
    // step() returns null once the recording has no more frames.
    if (const rec::Frame* f = pb.step()) {
      // The drawn frame takes the recorded frame's own length, so the animations match the picture
      // that was recorded.
      fs.dt = double(f->view.dt);
      for (const rec::Event& e : f->events)
        if (e.kind == rec::Event::Ui && e.a == rec::UiPicture) fs.playPictureDue = true;
    } else {
      // Reaching the end is only a failure if no picture was requested before it; in that case the
      // run stops and is flagged as failed.
      if (!fs.shotRequested) {  // the end without the marked frame: no picture
        fs.running = false;
        std::printf("[client] screenshot %s: FAILED (no picture was taken in the recording)\n",
                    fs.opts->shotPath.c_str());
        fs.shotFailed = true;
      }
    }
  } else {
    pb.advance(fs.dt);
    // Effects and animations advance by the played time. When paused that is 0; at 2x a 16 ms
    // frame animates 32 ms.
    fs.dt *= double(pb.paused ? 0.0f : pb.speed);  // animations follow the played time
  }
  // takeMismatch returns an empty string when nothing diverged. Any message is shown to the player
  // and also printed.
  const std::string mismatch = pb.takeMismatch();
  if (!mismatch.empty()) {
    say(app, "The playback left the recorded battle: " + mismatch);
    std::printf("[client] playback: %s\n", mismatch.c_str());
  }
  const rec::View& v = pb.view();
  // The clamped recorded phase within a tick becomes the accumulator: an alpha of 0.5 means half a
  // kSimTick.
  fs.acc = double(std::clamp(v.alpha, 0.0f, 1.0f)) * double(kSimTick);
  if (app.freeCam) {
    // Flown with the movement keys; the mouse turns it (see the events step).
    const InputSnapshot in = InputSnapshot::current();
    const Vec3 fwd = viewForward(app.freeCamYaw, app.freeCamPitch);
    // right is horizontal and perpendicular to fwd, so A and D strafe level with the ground.
    const Vec3 right = normalize(cross(fwd, Vec3{0, 1, 0}));
    Vec3 move{0, 0, 0};
    if (in.held(SDL_SCANCODE_W)) move += fwd;
    if (in.held(SDL_SCANCODE_S)) move -= fwd;
    if (in.held(SDL_SCANCODE_D)) move += right;
    if (in.held(SDL_SCANCODE_A)) move -= right;
    // Space only rises. The ground clamp below keeps the camera from going under the terrain.
    if (in.held(SDL_SCANCODE_SPACE)) move += Vec3{0, 1, 0};
    // fs.dt has already been scaled by the playback speed, so the camera flies faster at higher
    // speeds and stands still while paused.
    app.freeCamPos += move * (kFreeCamSpeed * float(fs.dt));
    const float ground = world::terrainHeight(app.freeCamPos.x, app.freeCamPos.z) + 0.5f;
    // The free camera stays at least 0.5 m above the terrain under it.
    app.freeCamPos.y = std::max(app.freeCamPos.y, ground);
  } else if (fs.look) {
    // The camera looks where the recording player looked.
    fs.look->yaw = v.yaw;
    fs.look->pitch = v.pitch;
  }
  // The recorded overlays the player had open are shown as they were.
  app.mapOpen = (v.overlays & rec::OvMap) != 0;
  app.invOpen = (v.overlays & rec::OvInventory) != 0;
}

bool playbackKey(AppState& app, SDL_Scancode key, const std::vector<GameNet::Remote>& remotes) {
  // Without a playback every key goes to normal handling.
  if (!app.playback) return false;
  rec::Playback& pb = *app.playback;
  switch (key) {
    case SDL_SCANCODE_SPACE:
      // Returning false lets Space reach the free camera's rise.
      if (app.freeCam) return false;  // the free camera rises with it
      pb.paused = !pb.paused;
      return true;
    case SDL_SCANCODE_EQUALS:
    case SDL_SCANCODE_KP_PLUS:
      // Each press doubles the speed up to kMaxSpeed; minus halves it down to kMinSpeed.
      pb.speed = std::min(pb.speed * 2.0f, rec::Playback::kMaxSpeed);
      return true;
    case SDL_SCANCODE_MINUS:
    case SDL_SCANCODE_KP_MINUS:
      pb.speed = std::max(pb.speed * 0.5f, rec::Playback::kMinSpeed);
      return true;
    case SDL_SCANCODE_LEFT:
      // Seeks 10 s from the current position.
      pb.seek(pb.position() - kSeekStep);
      return true;
    case SDL_SCANCODE_RIGHT:
      pb.seek(pb.position() + kSeekStep);
      return true;
    case SDL_SCANCODE_HOME:
      pb.seek(0.0);
      return true;
    case SDL_SCANCODE_H:
      app.hudHidden = !app.hudHidden;
      return true;
    case SDL_SCANCODE_F:
      app.freeCam = !app.freeCam;
      // Turning the free camera on starts it 3 m above the player's predicted position with the
      // recorded angles, and stops following. Turning it off returns to the recording player's
      // eyes, because follow was already cleared.
      if (app.freeCam && app.game) {
        app.freeCamPos = app.game->predicted().pos + Vec3{0, 3.0f, 0};
        app.freeCamYaw = pb.view().yaw;
        app.freeCamPitch = pb.view().pitch;
        app.follow = -1;
      }
      return true;
    case SDL_SCANCODE_N: {
      // The next other player by id after the one followed now.
      std::vector<uint32_t> ids;
      for (const GameNet::Remote& r : remotes) ids.push_back(r.id);
      // Ids are sorted so the cycle order is stable. upper_bound finds the first id after the
      // followed one and wraps to the smallest. Example with ids {3, 7, 12}: following 7 gives 12,
      // 12 gives 3, none gives 3, and a vanished 5 gives 7.
      std::sort(ids.begin(), ids.end());
      // With no other players nothing changes, but the key is still consumed.
      if (ids.empty()) return true;
      auto it = app.follow < 0 ? ids.begin()
                               : std::upper_bound(ids.begin(), ids.end(), uint32_t(app.follow));
      app.follow = int(it == ids.end() ? ids.front() : *it);
      app.freeCam = false;
      return true;
    }
    case SDL_SCANCODE_O:
      // Back to the recording player's own eyes.
      app.follow = -1;
      app.freeCam = false;
      return true;
    case SDL_SCANCODE_ESCAPE:
      stopPlayback(app);
      return true;
    default:
      return false;
  }
}

bool playbackCamera(FrameState& fs) {
  AppState& app = *fs.app;
  if (!app.playback) return false;
  Vec3 eye;
  float yaw = 0, pitch = 0;
  // The free camera takes precedence over following.
  if (app.freeCam) {
    eye = app.freeCamPos;
    yaw = app.freeCamYaw;
    pitch = app.freeCamPitch;
  } else if (const GameNet::Remote* r = followed(app, fs.remotes)) {
    // From the followed player's eyes, with his interpolated view.
    eye = r->st.pos + Vec3{0, 1.7f, 0};
    yaw = r->st.yaw;
    pitch = r->st.pitch;
  } else {
    // Neither mode is active, so the caller keeps the recorded camera.
    return false;
  }
  fs.eye = eye;
  fs.camPos = eye;
  const Vec3 fwd = viewForward(yaw, pitch);
  fs.view = lookAt(eye, eye + fwd, Vec3{0, 1, 0});
  // right comes from fwd × world up, and up is then right × fwd, so both stay perpendicular to the
  // view direction.
  fs.fxRight = normalize(cross(fwd, Vec3{0, 1, 0}));
  fs.fxUp = cross(fs.fxRight, fwd);
  return true;
}

void drawPlaybackBar(AppState& app) {
  if (!app.playback) return;
  rec::Playback& pb = *app.playback;
  const ImGuiIO& io = ImGui::GetIO();
  const float fh = ImGui::GetFontSize();
  // The bar sits 4.5 font heights above the bottom edge, inset one font height on each side; a
  // height of 0 lets ImGui size it.
  ImGui::SetNextWindowPos(ImVec2(fh, io.DisplaySize.y - 4.5f * fh));
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x - 2 * fh, 0));
  ImGui::SetNextWindowBgAlpha(0.6f);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoFocusOnAppearing;
  if (ImGui::Begin("##playback", nullptr, flags)) {
    if (ImGui::SmallButton(pb.paused ? "Play" : "Pause")) pb.paused = !pb.paused;
    ImGui::SameLine();
    ImGui::Text("%s / %s  %gx  %s", clockText(pb.position()).c_str(),
                clockText(pb.length()).c_str(), double(pb.speed),
                app.freeCam        ? "free camera"
                : app.follow >= 0 ? "following another player"
                                  : "own eyes");
    ImGui::SameLine();
    ImGui::TextDisabled("Space pause  +/- speed  arrows seek  F free  N follow  O own  H HUD  Esc back");
    // Dragging shows where; the seek happens on release (it may play the
    // whole file again from its start).
    static float dragAt = -1.0f;
    float at = dragAt >= 0.0f ? dragAt : float(pb.position());
    ImGui::SetNextItemWidth(-FLT_MIN);
    // A minimum range of 0.001 s keeps the slider usable for an empty recording.
    ImGui::SliderFloat("##seek", &at, 0.0f, float(std::max(pb.length(), 0.001)), "");
    // Seeking happens once, on release after an edit; while the handle is held, only dragAt
    // follows it.
    if (ImGui::IsItemDeactivatedAfterEdit()) {
      pb.seek(double(at));
      dragAt = -1.0f;
    } else {
      dragAt = ImGui::IsItemActive() ? at : -1.0f;
    }
  }
  // ImGui requires End even when Begin returns false.
  ImGui::End();
}

void drawRecordingsList(AppState& app) {
  const ImGuiIO& io = ImGui::GetIO();
  const float fh = ImGui::GetFontSize();
  // The pivot of (0.5, 0.5) centres the window on the screen.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(34 * fh, 22 * fh));
  bool open = true;
  if (ImGui::Begin("Recordings", &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    if (app.recordingsDir.empty())
      ImGui::TextDisabled("No per-user data directory: recordings cannot be listed.");
    else if (app.recordingList.empty())
      ImGui::TextDisabled("No recordings in %s yet (record = on in the configuration).",
                          app.recordingsDir.c_str());
    // At most 50 recordings are listed.
    for (size_t i = 0; i < app.recordingList.size() && i < kListMax; ++i) {
      const rec::Summary& s = app.recordingList[i];
      char date[40] = "?";
      std::time_t t = std::time_t(s.header.startedUnix);
      std::tm tm{};
      // If the start time cannot be converted, the date stays "?".
      if (localtime_r(&t, &tm)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &tm);
      char line[200];
      if (!s.error.empty())
        std::snprintf(line, sizeof line, "%s  (unreadable: %s)", s.path.c_str(), s.error.c_str());
      else
        std::snprintf(line, sizeof line, "%s  %s  %s%s", date, clockText(s.seconds).c_str(),
                      world::factionName(world::Faction(s.header.faction <= 3 ? s.header.faction : 0)),
                      s.truncated ? "  (cut short)" : "");
      // The index is pushed as an ID so that two identical lines remain separate selectables.
      ImGui::PushID(int(i));
      // Unreadable recordings are listed but disabled. Choosing a readable one leaves its path for
      // the caller.
      if (ImGui::Selectable(line, false, s.error.empty() ? 0 : ImGuiSelectableFlags_Disabled))
        app.wantPlay = s.path;
      ImGui::PopID();
    }
  }
  ImGui::End();
  // The window's close button clears open, which hides the list.
  if (!open) app.recordingsOpen = false;
}

}  // namespace vrel
