#pragma once
// The application state shared by the frame loop, the lobby event handler and
// every screen: which screen shows, the login fields, what the lobby said, the
// in-game overlays with their mouse-capture rules, HUD notices and the
// requests that interface buttons leave for the frame loop.

#include <SDL3/SDL.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/gamenet.h"
#include "hexmap.h"
#include "net/lobby.h"
#include "net/recording.h"

namespace vrel {

struct Bindings;
struct MouseLook;

enum class Screen : int32_t {
  Login = 0,
  Faction = 1,
  Joining = 2,
  Playing = 3,
  Editor = 4,
  Viewer = 5
};

// One HUD notice; the HUD fades it by age.
struct HudMessage {
  std::string text;
  double t = 0;  // nowSeconds() when queued
};

inline constexpr size_t kMaxHudMessages = 6;  // older notices are dropped

struct AppState {
  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Screen screen = Screen::Login;
  LobbyClient lobby;
  char server[128] = {};  // lobby "host" or "host:port" as edited; starts as the built-in address
  char user[32] = {};
  char pass[80] = {};
  std::string status;  // status or error line under the login and faction screens
  bool statusIsError = false;
  bool connected = false;   // the lobby reported a working connection
  std::string connectedTo;  // "host:port" the connection was made to
  ServerInfoData serverInfo;
  ProfileInfo profile;
  world::Faction selected = world::Unassigned;  // highlighted on the faction screen
  bool joinAfterChoose = false;                 // a faction choice is in flight; join after it
  std::unique_ptr<GameNet>
      game;  // the game-server connection, from a successful join until leaving
  bool menuOpen = false;
  bool mapOpen = false;
  bool invOpen = false;
  bool chatOpen = false;
  bool chatTeam = false;
  bool chatFocus = false;  // the chat input takes keyboard focus on its next draw
  char chatBuf[256] = {};
  int vgsPage = -1;            // voice menu: -1 closed, 0 categories, 1-7 one category's lines
  // The digit that last acted on the voice menu: weapon choice ignores it
  // until it is released, so picking a line does not also switch weapons.
  SDL_Scancode voiceDigit = SDL_SCANCODE_UNKNOWN;
  float stationDwell = 0;      // seconds standing still on a station that grants access
  bool invSuppressed = false;  // closed at this station; stays closed until it is left
  std::deque<HudMessage> hudMessages;       // oldest first, at most kMaxHudMessages
  std::vector<GameNet::Remote> remoteView;  // this frame's other players, for the map and HUD
  bool serverPropsMatch = true;
  bool devOpenMap = false;  // "--map": open the strategic map by itself on joining
  bool wantResume = false;
  bool wantLeave = false;
  bool quit = false;
  bool wantEditor = false;
  bool wantViewer = false;
  double deathStart = -1;   // nowSeconds() when last seen dead; negative while alive
  float reticleSpread = 0;  // chaingun wind-up, 0-1
  struct Auto {
    bool enabled = false;
    std::string user;
    std::string pass;
    world::Faction faction = world::VoredIziva;
    bool holdAtFaction = false;  // stays at the faction screen (for its test picture)
  } autoplay;
  float fps = 0;  // smoothed frames per second

  // Recording: "--record FILE" records this run's battle into FILE; "record = on"
  // records every battle into its own file in recordingsDir.
  std::string recordPath;
  bool recordAll = false;
  std::string recordingsDir;  // the per-user "recordings/" directory, "" when unknown
  uint64_t recordMaxBytes = rec::kDefaultMaxBytes;
  std::unique_ptr<rec::Recorder> recorder;  // the battle being recorded

  // Watching a recording instead of playing ("--play FILE" or the login screen's
  // list): the frames play into game.
  std::unique_ptr<rec::Playback> playback;
  int follow = -1;         // -1: the recording player's own eyes; else another player's id
  bool freeCam = false;    // a camera flown with the movement keys and the mouse
  Vec3 freeCamPos;
  float freeCamYaw = 0, freeCamPitch = 0;
  bool hudHidden = false;
  bool recordingsOpen = false;            // the login screen lists the recordings
  std::vector<rec::Summary> recordingList;  // newest first, read when the list opens
  std::string wantPlay;                   // a recording chosen from the list
};

// Path of the saved-login file; main points it beside the configuration file.
extern std::string savedLoginPath;
// Where the props were last loaded from, and the local layout's checksum
// (0 until props load); the lobby's checksum is compared against it.
extern std::string g_assetsDir;
extern std::string g_propsPath;
extern uint64_t g_propsChecksum;

// Copies text into a fixed field, cut to fit with a terminator.
template <size_t N>
void setField(char (&field)[N], const std::string& text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = '\0';
}

// Applies one lobby result: moves the screens on, saves the login, starts the
// game connection.
void handleLobbyEvent(AppState& app, const LobbyEvent& ev, SDL_Window* window, MouseLook& look);

// Sends the player into battle with app.selected: a faction choice first
// unless the account's faction is locked.
void deployAs(AppState& app);

// Queues a HUD notice, keeping the newest kMaxHudMessages.
void say(AppState& app, const std::string& text);

// What the overlay rules need to know about the battle this frame.
struct PlayerView {
  bool game = false;    // a game connection exists
  bool alive = false;   // the player's health is non-zero
  uint8_t station = 0;  // the station under the player (0 none)
};
// The view of app.game (all false without one).
PlayerView playerView(const AppState& app);

// One key press while playing, tried against the overlay rules in order.
// True when a rule consumed it. menuFromFocusLoss is the frame loop's mark of
// a pause menu opened by losing focus.
bool handlePlayingKey(AppState& app, SDL_Scancode key, bool repeat, const Bindings& binds,
                      const PlayerView& pv, SDL_Window* window, bool& menuFromFocusLoss);

// The window lost or regained focus while playing: losing it opens the pause
// menu; regaining it closes the menu only if losing it had opened it.
void handleFocus(AppState& app, bool gained, SDL_Window* window, bool& menuFromFocusLoss);

// One simulation tick's station rules. st is the station under the player
// (0 none, 1 own and powered, 2 unpowered, 3 disabled, more: enemy), speed
// the player's speed in m/s; inStation remembers the previous tick. Standing
// still on an own powered station for 0.4 s opens the inventory.
void stationTick(AppState& app, uint8_t st, float speed, bool& inStation, SDL_Window* window);

// Once a frame while playing: the first frame dead frees the mouse for the
// death screen; the first frame alive again takes it back.
void deathFrame(AppState& app, bool dead, SDL_Window* window);

// The pause menu's requests, carried out after the interface is built:
// "Resume" closes the menu, "Leave battle" ends the game connection.
void applyPauseRequests(AppState& app, SDL_Window* window);

// Starts recording the battle just joined when recording is on (see recordPath
// and recordAll); a file that cannot be created leaves a notice.
void startRecording(AppState& app, const JoinInfo& join);
// Ends the battle's recording (the file is finished).
void stopRecording(AppState& app);
// Opens a recording to watch: the screen becomes the battle, fed from the file.
// False (with a notice in status) when the file is refused.
bool startPlayback(AppState& app, const std::string& path);
// Back to the login screen from watching a recording.
void stopPlayback(AppState& app);
// The recordings in dir, newest first, at most max of them.
std::vector<rec::Summary> listRecordings(const std::string& dir, size_t max);

// Runs a program with an argument vector (never through a shell) and waits
// for it. Returns its exit status, or -1 when it could not run or was killed.
int runProgram(const std::vector<std::string>& argv);

// The asset rebuild: the manifest tool in toolDir builds manifestPath into
// assetsDir, converting shapes with the shape tool beside it.
std::vector<std::string> rebuildAssetsArgs(const std::string& toolDir,
                                           const std::string& manifestPath,
                                           const std::string& assetsDir);
// Runs that rebuild with the tools next to the running executable.
int rebuildAssets(const std::string& manifestPath, const std::string& assetsDir);

}  // namespace vrel
