/*
 * Glue between the lobby, the game connection and the client's screens, with every piece of state
 * held in AppState. Lobby results move the screen from Login through Faction and Joining to
 * Playing; deployAs either joins at once or chooses a faction first, and joinAfterChoose makes the
 * Choose result send the join. In-game keys, focus changes, station ticks and death frames flip
 * the overlay flags, and each flip decides whether the mouse stays captured. While recording is
 * on, the recorder is the connection's clock and tap, so stopRecording unhooks it before
 * destroying it.
 */
#include "app.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "cmdline.h"
#include "config.h"
#include "input.h"
#include "props.h"
#include "udp.h"
#include "voice.h"

// Spawned programs get the client's own environment unchanged.
extern char** environ;

namespace vrel {

std::string savedLoginPath = "config/login.cfg";
std::string g_assetsDir;
std::string g_propsPath;
uint64_t g_propsChecksum = 0;

AppState::AppState() {
  // setField cuts kDefaultServer to at most 127 characters plus the terminator.
  setField(server, kDefaultServer);
}

void say(AppState& app, const std::string& text) {
  // Pushing a seventh notice pops the oldest one from the front.
  app.hudMessages.push_back({text, nowSeconds()});
  while (app.hudMessages.size() > kMaxHudMessages) app.hudMessages.pop_front();
}

void deployAs(AppState& app) {
  // Joining shows while the lobby request is in flight; the Choose or Join result moves the screen
  // on.
  app.screen = Screen::Joining;
  app.status.clear();
  if (app.profile.locked) {
    app.lobby.join();
  } else {
    // Consumed by the Choose handler, which sends the join only after the choice succeeds.
    app.joinAfterChoose = true;
    app.lobby.chooseFaction(app.selected);
  }
}

namespace {

void fail(AppState& app, const std::string& message) {
  app.status = message;
  app.statusIsError = true;
}

void onLogin(AppState& app, const LobbyEvent& ev, SDL_Window* window) {
  // A login attempted with no lobby connection changes nothing, not even the status line.
  if (ev.notConnected) return;
  if (!ev.ok) {
    fail(app, ev.message);
    return;
  }
  app.profile = ev.profile;
  app.selected = ev.profile.faction;
  app.status.clear();
  // Automatic play uses throw-away accounts: never remember them.
  if (!app.autoplay.enabled) writeSavedLogin(savedLoginPath, app.server, app.user, app.pass);
  std::string title = "Velocitor - " + ev.profile.username;
  if (window) SDL_SetWindowTitle(window, title.c_str());
  app.screen = Screen::Faction;
  if (app.autoplay.enabled) {
    // A locked account keeps its own faction even in automatic play.
    if (!app.profile.locked) app.selected = app.autoplay.faction;
    if (!app.autoplay.holdAtFaction) deployAs(app);
  }
}

void onJoin(AppState& app, const LobbyEvent& ev, SDL_Window* window, MouseLook& look) {
  if (!ev.ok) {
    // Every failure goes back to the faction screen so the player can try again.
    app.screen = Screen::Faction;
    fail(app, ev.message);
    return;
  }
  // The game server lives on the lobby's host.
  std::string host;
  uint16_t port = 0;
  // Only the host part is used; the game port comes from ev.join.
  splitHostPort(app.connectedTo, host, port);
  auto game = std::make_unique<GameNet>();
  if (!game->start(host, ev.join)) {
    app.screen = Screen::Faction;
    fail(app, "Could not open the game connection.");
    return;
  }
  // The recorder's clock and tap are removed while the old connection still exists, before the
  // move below destroys it.
  stopRecording(app);
  app.game = std::move(game);  // an older connection is closed here
  startRecording(app, ev.join);
  app.screen = Screen::Playing;
  app.menuOpen = false;
  look.pitch = 0;
  // The view starts level, facing the spawn direction the server gave.
  look.yaw = ev.join.spawnYaw;
  app.mapOpen = app.devOpenMap;
  // With devOpenMap the map opens and the mouse stays free for it.
  setCapture(window, !app.devOpenMap);
  app.status.clear();
}

// The open voice menu takes every key: top-row 1-9 pick, anything else closes.
bool voiceMenuKey(AppState& app, SDL_Scancode key) {
  // For example SDL_SCANCODE_3 gives 3; any key outside the top-row 1-9 gives 0.
  const int digit = key >= SDL_SCANCODE_1 && key <= SDL_SCANCODE_9 ? key - SDL_SCANCODE_1 + 1 : 0;
  if (digit != 0) app.voiceDigit = key;
  // A non-digit always closes; a page above kCategoryCount would index past voice::kMenu, so it
  // closes too.
  if (digit == 0 || app.vgsPage > voice::kCategoryCount) {
    app.vgsPage = -1;
  } else if (app.vgsPage == 0) {
    // Categories 1-7; 8 and 9 close the menu.
    app.vgsPage = digit <= voice::kCategoryCount ? digit : -1;
  } else {
    // The digit picks a line of the open category; an empty code or no connection sends nothing,
    // but the menu still closes.
    const voice::Line& line = voice::kMenu[app.vgsPage - 1].lines[digit - 1];
    if (line.code && line.code[0] && app.game) app.game->say(std::string("~") + line.code, true);
    app.vgsPage = -1;
  }
  // Always consumed, so no later rule sees a key pressed while the menu is open.
  return true;
}

}  // namespace

void handleLobbyEvent(AppState& app, const LobbyEvent& ev, SDL_Window* window, MouseLook& look) {
  // Only the variable's presence matters, not its value.
  if (std::getenv("VREL_LOBBY_LOG"))
    printf("[client] lobby event %d ok=%d %s\n", int(ev.kind), ev.ok ? 1 : 0, ev.message.c_str());
  switch (ev.kind) {
    case LobbyEvent::Connected:
      app.connected = ev.ok;
      if (!ev.ok) {
        fail(app, ev.message);
        break;
      }
      app.serverInfo = ev.server;
      // g_propsChecksum stays 0 until props load, so before that only a server reporting 0
      // matches.
      app.serverPropsMatch = ev.server.propsChecksum == g_propsChecksum;
      if (app.autoplay.enabled) {
        // Creates the account on first use; an existing one fails the sign-up harmlessly.
        app.lobby.signup(app.autoplay.user, app.autoplay.pass);
        // The login is sent right after the sign-up, without waiting for its result.
        app.lobby.login(app.autoplay.user, app.autoplay.pass);
      }
      break;
    case LobbyEvent::Signup:
      // Automatic play never shows sign-up results on the login screen.
      if (ev.notConnected || app.autoplay.enabled) break;
      app.status = ev.message;
      app.statusIsError = !ev.ok;
      break;
    case LobbyEvent::Login:
      onLogin(app, ev, window);
      break;
    case LobbyEvent::Choose:
      if (ev.ok) {
        app.profile = ev.profile;
        if (app.joinAfterChoose) {
          app.joinAfterChoose = false;
          app.lobby.join();
        }
      } else {
        // Clearing the flag here stops a later successful choice from joining by surprise.
        app.joinAfterChoose = false;
        app.screen = Screen::Faction;
        fail(app, ev.message);
      }
      break;
    case LobbyEvent::Join:
      onJoin(app, ev, window, look);
      break;
    default:
      break;  // kinds from a newer lobby client are not ours to handle
  }
}

bool handlePlayingKey(AppState& app, SDL_Scancode key, bool repeat, const Bindings& binds,
                      const PlayerView& pv, SDL_Window* window, bool& menuFromFocusLoss) {
  // False lets the caller hand keys from other screens to their own handling.
  if (app.screen != Screen::Playing) return false;
  // While typing, only Escape means anything here; the text goes to the chat field.
  if (app.chatOpen && key != SDL_SCANCODE_ESCAPE) return false;
  // Held-key repeats are dropped except while typing, and only Escape gets that far then.
  if (repeat && !app.chatOpen) return false;
  if (app.vgsPage >= 0) return voiceMenuKey(app, key);

  const bool overlay = app.menuOpen || app.mapOpen || app.invOpen;
  // Escape closes one layer at a time, innermost first: chat, inventory, map, and only then
  // toggles the pause menu; the mouse is captured again only when no other overlay stays open.
  if (key == SDL_SCANCODE_ESCAPE) {
    if (app.chatOpen) {
      app.chatOpen = false;
      app.chatBuf[0] = '\0';
      if (!app.menuOpen && !app.mapOpen) setCapture(window, true);
    } else if (app.invOpen) {
      app.invOpen = false;
      // invSuppressed stops stationTick from reopening it at once while the player still stands on
      // the station.
      app.invSuppressed = true;
      if (!app.menuOpen && !app.mapOpen) setCapture(window, true);
    } else if (app.mapOpen) {
      app.mapOpen = false;
      if (!app.menuOpen) setCapture(window, true);
    } else {
      app.menuOpen = !app.menuOpen;
      setCapture(window, !app.menuOpen);
      // A menu opened or closed by Escape is no longer one that regaining focus should close.
      menuFromFocusLoss = false;
    }
    return true;
  }
  if (key == binds.voice && !overlay && pv.game && pv.alive) {
    app.vgsPage = 0;
    return true;
  }
  // While dead, Enter belongs to the death screen (it drops the player); the
  // team-chat key still opens the box.
  const bool enter = key == SDL_SCANCODE_RETURN || key == SDL_SCANCODE_KP_ENTER;
  // A dead player's Enter is not consumed here, but the team-chat key still opens team chat.
  if (((enter && pv.alive) || key == binds.teamChat) && !overlay && pv.game) {
    app.chatOpen = true;
    app.chatTeam = key == binds.teamChat;
    app.chatFocus = true;
    app.chatBuf[0] = '\0';
    setCapture(window, false);
    return true;
  }
  // E closes an open inventory anywhere but opens one only on a station (station != 0); off a
  // station it is still consumed and recaptures the mouse.
  if (key == SDL_SCANCODE_E && !app.menuOpen && !app.mapOpen && pv.game) {
    if (app.invOpen) {
      app.invOpen = false;
      app.invSuppressed = true;
    } else if (pv.station != 0) {
      app.invOpen = true;
    }
    setCapture(window, !app.invOpen);
    return true;
  }
  // The map toggles even over the inventory; capture follows the map alone.
  if (key == binds.map && !app.menuOpen) {
    app.mapOpen = !app.mapOpen;
    setCapture(window, !app.mapOpen);
    return true;
  }
  return false;
}

PlayerView playerView(const AppState& app) {
  PlayerView pv;
  if (app.game) {
    pv.game = true;
    // A health of exactly zero counts as dead.
    pv.alive = app.game->health() != 0;
    pv.station = app.game->station();
  }
  return pv;
}

void handleFocus(AppState& app, bool gained, SDL_Window* window, bool& menuFromFocusLoss) {
  if (app.screen != Screen::Playing) return;
  if (!gained) {
    if (!app.menuOpen) {
      app.menuOpen = true;
      setCapture(window, false);
      // Marks the menu as opened by focus loss so that regaining focus closes it again.
      menuFromFocusLoss = true;
    }
  } else if (menuFromFocusLoss && app.menuOpen) {
    app.menuOpen = false;
    setCapture(window, true);
  }
}

void stationTick(AppState& app, uint8_t st, float speed, bool& inStation, SDL_Window* window) {
  constexpr float kTick = 0.032f;       // s per simulation tick
  constexpr float kStillSpeed = 4.0f;   // m/s; slower counts as standing still
  constexpr float kDwellToOpen = 0.4f;  // s of standing still before the inventory opens
  // Leaving every station closes the inventory and takes the mouse back if nothing else is open.
  if (app.invOpen && st == 0) {
    app.invOpen = false;
    if (!app.menuOpen && !app.mapOpen) setCapture(window, true);
  }
  if (st == 1) {
    if (speed >= kStillSpeed) {
      app.stationDwell = 0;
    } else if (!app.invOpen && !app.invSuppressed && !app.menuOpen && !app.mapOpen) {
      // At 0.032 s per tick, 12 still ticks reach 0.384 s and the 13th reaches 0.416 s, so the
      // inventory opens on the 13th.
      app.stationDwell += kTick;
      if (app.stationDwell >= kDwellToOpen) {
        app.invOpen = true;
        setCapture(window, false);
        say(app, "Station access on");
      }
    }
  }
  // Announced only on the tick the player steps onto such a station, not on every tick while on
  // it.
  if (st >= 2 && !inStation)
    say(app, st == 2 ? "Station has no power" : st == 3 ? "Station is disabled" : "Enemy station");
  if (st != 1) {
    app.stationDwell = 0;
    // Stepping off an own powered station lets the inventory open again on the next visit.
    app.invSuppressed = false;
  }
  if (st == 0 && inStation) say(app, "Station access off");
  inStation = st != 0;
}

void deathFrame(AppState& app, bool dead, SDL_Window* window) {
  // A negative deathStart doubles as the alive marker, so only the first dead frame sets it.
  if (dead && app.deathStart < 0) {
    app.deathStart = nowSeconds();
    setCapture(window, false);
  } else if (!dead && app.deathStart >= 0) {
    app.deathStart = -1;
    if (!app.menuOpen && !app.mapOpen) setCapture(window, true);
  }
}

void applyPauseRequests(AppState& app, SDL_Window* window) {
  if (app.wantResume) {
    app.wantResume = false;
    app.menuOpen = false;
    setCapture(window, true);
  }
  if (app.wantLeave) {
    app.wantLeave = false;
    app.game.reset();  // closes the socket; nothing is sent to the server
    stopRecording(app);
    app.menuOpen = false;
    // playback is checked before its reset below: leaving a recording goes to login, leaving a
    // battle goes to the faction screen.
    app.screen = app.playback ? Screen::Login : Screen::Faction;
    app.playback.reset();
    setCapture(window, false);
  }
}

int runProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // posix_spawn takes non-const pointers; the strings in argv outlive the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // args[0] is used as a path as given, with no PATH search.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int ws = 0;
  // A wait interrupted by a signal is retried; any other error gives -1.
  while (waitpid(pid, &ws, 0) < 0)
    if (errno != EINTR) return -1;
  // A child ended by a signal reports -1, like one that never ran.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::vector<std::string> rebuildAssetsArgs(const std::string& toolDir,
                                           const std::string& manifestPath,
                                           const std::string& assetsDir) {
  // The manifest tool is run as: build, manifest, output directory, then the shape tool's path.
  return {toolDir + "vrel_manifest", "build", manifestPath, assetsDir, toolDir + "vrel_shape2glb"};
}

int rebuildAssets(const std::string& manifestPath, const std::string& assetsDir) {
  const char* base = SDL_GetBasePath();  // ends with a separator; owned by SDL
  // Tool names are appended directly, so the fallback also ends with a separator.
  std::string dir = base ? base : "./";
  return runProgram(rebuildAssetsArgs(dir, manifestPath, assetsDir));
}

void startRecording(AppState& app, const JoinInfo& join) {
  stopRecording(app);
  // Nothing is recorded without a connection, or unless there is either a fixed path or record-all
  // with a known directory.
  if (!app.game || (app.recordPath.empty() && !(app.recordAll && !app.recordingsDir.empty())))
    return;
  rec::Header h;
  h.startedUnix = int64_t(std::time(nullptr));
  h.propsChecksum = world::PropSet::get().checksum();
  h.playerId = join.playerId;
  h.faction = uint8_t(app.selected);
  h.udpPort = join.udpPort;
  h.spawn = join.spawn;
  h.spawnYaw = join.spawnYaw;
  h.interpDelay = g_interpDelay;
  h.interpAuto = g_interpAuto;
  // Prediction is recorded as on unless VREL_NO_BLAST_PREDICTION is set to any value.
  h.blastPrediction = std::getenv("VREL_NO_BLAST_PREDICTION") == nullptr;
  // "--record FILE" names one file; a second battle of the run starts it afresh.
  const std::string path = !app.recordPath.empty()
                               ? app.recordPath
                               : app.recordingsDir + "/" + rec::fileNameFor(h.startedUnix);
  auto r = std::make_unique<rec::Recorder>();
  std::string err;
  // On failure no recorder is kept and the connection keeps its normal clock.
  if (!r->open(path, h, app.recordMaxBytes, err)) {
    say(app, "Not recording: " + err);
    printf("[client] not recording: %s\n", err.c_str());
    return;
  }
  printf("[client] recording the battle into %s\n", path.c_str());
  // One time per frame, so that a playback hands the connection the same times.
  rec::Recorder* rp = r.get();
  // The lambda holds a raw pointer that stays valid only while app.recorder owns it, which is why
  // stopRecording detaches it before the reset.
  app.game->setClock([rp] { return rp->time(); });
  app.game->setTap(rp);
  app.recorder = std::move(r);
}

void stopRecording(AppState& app) {
  if (!app.recorder) return;
  if (app.game) {
    app.game->setTap(nullptr);
    // Connection time goes back to the wall clock.
    app.game->setClock(nowSeconds);
  }
  // Closed first so the reported frame and byte counts are final.
  app.recorder->close();
  printf("[client] recording finished: %s (%llu frames, %llu bytes)\n", app.recorder->path().c_str(),
         (unsigned long long)app.recorder->framesRecorded(),
         (unsigned long long)app.recorder->bytesWritten());
  app.recorder.reset();
}

bool startPlayback(AppState& app, const std::string& path) {
  stopRecording(app);
  auto pb = std::make_unique<rec::Playback>();
  // open receives app.game and may create the connection; on failure whatever it left there is
  // dropped.
  if (!pb->open(path, app.game)) {
    app.game.reset();
    fail(app, "Cannot play " + path + ": " + pb->error());
    printf("[client] cannot play %s: %s\n", path.c_str(), pb->error().c_str());
    return false;
  }
  // A props mismatch only warns; the playback still runs.
  if (pb->header().propsChecksum != world::PropSet::get().checksum())
    say(app, "These props differ from the recording's: the playback may differ from the battle");
  printf("[client] playing %s (%.1f s)\n", path.c_str(), pb->length());
  app.playback = std::move(pb);
  app.screen = Screen::Playing;
  app.menuOpen = app.mapOpen = app.invOpen = app.chatOpen = false;
  // -1 means watching through the recorded player's own eyes.
  app.follow = -1;
  app.freeCam = false;
  app.hudHidden = false;
  app.status.clear();
  return true;
}

void stopPlayback(AppState& app) {
  // The playback goes before the connection it feeds.
  app.playback.reset();
  app.game.reset();
  app.screen = Screen::Login;
  app.menuOpen = app.mapOpen = app.invOpen = app.chatOpen = false;
}

std::vector<rec::Summary> listRecordings(const std::string& dir, size_t max) {
  std::vector<std::string> paths;
  std::error_code ec;
  // The error_code overloads make an unreadable directory give a short or empty list instead of
  // throwing; iteration stops at the first error.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".vrec" && it->is_regular_file(ec)) paths.push_back(it->path().string());
  // The file names are start times: newest first by name.
  std::sort(paths.begin(), paths.end(), std::greater<>());
  // Cut after sorting, so the newest max recordings remain.
  if (paths.size() > max) paths.resize(max);
  std::vector<rec::Summary> out;
  // Only the kept files are opened for their summaries.
  for (const std::string& p : paths) out.push_back(rec::summarize(p));
  return out;
}

}  // namespace vrel
