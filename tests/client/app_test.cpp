/*
 * Tests the client's application flow. `handleLobbyEvent` moves between the Login, Faction,
 * Joining and Playing screens, saves the login, and opens the game connection. `handlePlayingKey`,
 * `stationTick`, `deathFrame`, `handleFocus` and `applyPauseRequests` manage the overlays and the
 * mouse-capture request. Other tests cover login-screen parsing and validation, headless ImGui
 * layout, a hidden real SDL window, and a full login against an in-process lobby server. Several
 * fixtures redirect the global `savedLoginPath` into a temporary directory and put back
 * "config/login.cfg" afterwards, so no test writes the real saved-login file.
 */
#include "app.h"
#include "cmdline.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>

#include "input.h"
#include "lobbyserver.h"
#include "testutil.h"
#include "tickets.h"
#include "ui/ui.h"

using namespace vrel;

namespace {

// Builds a bare event of one kind and result. Every other field keeps its default, which the
// handler must tolerate.
LobbyEvent event(LobbyEvent::Kind kind, bool ok, const std::string& message = "") {
  LobbyEvent ev;
  ev.kind = kind;
  ev.ok = ok;
  ev.message = message;
  return ev;
}

// The message is ignored on success: LoginSuccessMovesToFactionAndSavesTheLogin expects an empty
// status afterwards.
LobbyEvent loginOk(const std::string& name, world::Faction f, bool locked) {
  LobbyEvent ev = event(LobbyEvent::Login, true, "Welcome back.");
  ev.profile.username = name;
  ev.profile.faction = f;
  ev.profile.locked = locked;
  return ev;
}

// An AppState with the saved-login file pointed into a private directory.
class AppFlow : public ::testing::Test {
 protected:
  // The path is empty when the directory could not be made, and SetUp refuses to run in that case.
  vrel::test::TempDir tmp{"vrel_app"};
  std::filesystem::path dir;
  AppState app;
  MouseLook look;

  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    dir = tmp.path;
    // `savedLoginPath` is global. Pointing it into the temporary directory keeps every save in
    // this fixture away from the real config file.
    savedLoginPath = (dir / "login.cfg").string();
    // These values must appear verbatim in the saved file that
    // LoginSuccessMovesToFactionAndSavesTheLogin reads back.
    setField(app.server, "10.0.0.5:27960");
    setField(app.user, "pilot");
    setField(app.pass, "password1");
  }
  void TearDown() override { savedLoginPath = "config/login.cfg"; }
  // A null window makes the handlers run all screen logic without touching SDL.
  void handle(const LobbyEvent& ev) { handleLobbyEvent(app, ev, nullptr, look); }
  bool savedLoginExists() const { return std::filesystem::exists(savedLoginPath); }
};

}  // namespace

// On a fresh AppState, a `vgsPage` of -1 means the voice menu is closed, and a negative
// `deathStart` means the player is not dead.
TEST_F(AppFlow, StartsOnLoginWithTheBuiltInServer) {
  AppState fresh;
  EXPECT_EQ(fresh.screen, Screen::Login);
  EXPECT_STREQ(fresh.server, "127.0.0.1:27960");
  EXPECT_EQ(fresh.vgsPage, -1);
  EXPECT_LT(fresh.deathStart, 0);
  EXPECT_EQ(fresh.autoplay.faction, world::VoredIziva);
}

TEST_F(AppFlow, ConnectedStoresTheGreeting) {
  // `g_propsChecksum` is the client's own checksum. It is global, so it is reset to 0 at the end
  // for the tests that follow.
  g_propsChecksum = 0x1234;
  LobbyEvent ev = event(LobbyEvent::Connected, true);
  ev.server.name = "Main";
  ev.server.online = 3;
  ev.server.maxPlayers = 64;
  ev.server.propsChecksum = 0x9999;
  handle(ev);
  EXPECT_TRUE(app.connected);
  EXPECT_EQ(app.serverInfo.name, "Main");
  EXPECT_FALSE(app.serverPropsMatch) << "checksums differ";
  // The same event is sent again with matching checksums, which flips `serverPropsMatch` without a
  // reconnect.
  ev.server.propsChecksum = 0x1234;
  handle(ev);
  EXPECT_TRUE(app.serverPropsMatch);

  // A failed Connected event clears the connection and shows its message as an error.
  handle(event(LobbyEvent::Connected, false, "Cannot reach the lobby."));
  EXPECT_FALSE(app.connected);
  EXPECT_EQ(app.status, "Cannot reach the lobby.");
  EXPECT_TRUE(app.statusIsError);
  g_propsChecksum = 0;
}

TEST_F(AppFlow, LoginSuccessMovesToFactionAndSavesTheLogin) {
  handle(loginOk("pilot", world::RoderudEzaru, false));
  EXPECT_EQ(app.screen, Screen::Faction);
  EXPECT_EQ(app.profile.username, "pilot");
  EXPECT_EQ(app.selected, world::RoderudEzaru);
  EXPECT_TRUE(app.status.empty());
  ASSERT_TRUE(savedLoginExists());
  std::ifstream in(savedLoginPath);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The saved file holds "key = value" lines in the order server, user, pass.
  EXPECT_NE(text.find("server = 10.0.0.5:27960\nuser = pilot\npass = password1\n"),
            std::string::npos)
      << text;
}

TEST_F(AppFlow, LoginFailuresAndDroppedResults) {
  handle(event(LobbyEvent::Login, false, "Wrong user name or password."));
  EXPECT_EQ(app.screen, Screen::Login);
  EXPECT_EQ(app.status, "Wrong user name or password.");
  EXPECT_TRUE(app.statusIsError);

  // Events flagged notConnected are dropped whole: the screen, the status and the saved file all
  // stay as they were.
  app.status = "Logging in...";
  LobbyEvent dropped = loginOk("pilot", world::VoredIziva, false);
  dropped.notConnected = true;
  handle(dropped);
  EXPECT_EQ(app.screen, Screen::Login) << "results without a connection are dropped";
  EXPECT_EQ(app.status, "Logging in...");
  EXPECT_FALSE(savedLoginExists());
}

TEST_F(AppFlow, SignupShowsTheLobbyMessage) {
  handle(event(LobbyEvent::Signup, true, "Account created."));
  EXPECT_EQ(app.status, "Account created.");
  EXPECT_FALSE(app.statusIsError);
  handle(event(LobbyEvent::Signup, false, "That name is taken."));
  EXPECT_TRUE(app.statusIsError);

  // This result would succeed, but it is dropped, so the earlier error status survives.
  LobbyEvent notConnected = event(LobbyEvent::Signup, true, "x");
  notConnected.notConnected = true;
  handle(notConnected);
  EXPECT_EQ(app.status, "That name is taken.");
  // Under automatic play, sign-up results never reach the status line.
  app.autoplay.enabled = true;
  handle(event(LobbyEvent::Signup, false, "That name is taken again."));
  EXPECT_EQ(app.status, "That name is taken.") << "automatic play hides sign-up results";
}

// Automatic play takes its faction from the autoplay settings, unless the account is locked.
// `joinAfterChoose` means a Choose request goes ahead of the Join.
TEST_F(AppFlow, AutoplayLoginDeploysAndNeverSaves) {
  app.autoplay.enabled = true;
  app.autoplay.faction = world::Zuruduv;
  handle(loginOk("bot", world::Unassigned, false));
  EXPECT_FALSE(savedLoginExists());
  EXPECT_EQ(app.selected, world::Zuruduv);
  EXPECT_EQ(app.screen, Screen::Joining);
  EXPECT_TRUE(app.joinAfterChoose);

  AppState locked;
  locked.autoplay.enabled = true;
  locked.autoplay.faction = world::Zuruduv;
  handleLobbyEvent(locked, loginOk("bot", world::RoderudEzaru, true), nullptr, look);
  EXPECT_EQ(locked.selected, world::RoderudEzaru) << "a locked account keeps its faction";
  EXPECT_EQ(locked.screen, Screen::Joining);
  EXPECT_FALSE(locked.joinAfterChoose) << "locked: join only, no choice";
}

// `deployAs` moves to Joining and clears the status. A successful Choose clears `joinAfterChoose`
// and adopts the returned profile. A failed Join returns to faction selection with an error.
TEST_F(AppFlow, ChooseThenJoin) {
  app.screen = Screen::Faction;
  app.selected = world::VoredIziva;
  app.status = "old";
  deployAs(app);
  EXPECT_EQ(app.screen, Screen::Joining);
  EXPECT_TRUE(app.status.empty());
  EXPECT_TRUE(app.joinAfterChoose);

  LobbyEvent chosen = event(LobbyEvent::Choose, true);
  chosen.profile = {"pilot", world::VoredIziva, true};
  handle(chosen);
  EXPECT_FALSE(app.joinAfterChoose);
  EXPECT_TRUE(app.profile.locked);
  EXPECT_EQ(app.screen, Screen::Joining);

  handle(event(LobbyEvent::Join, false, "The battle is full."));
  EXPECT_EQ(app.screen, Screen::Faction);
  EXPECT_EQ(app.status, "The battle is full.");
  EXPECT_TRUE(app.statusIsError);
}

TEST_F(AppFlow, FailedChoiceReturnsToFaction) {
  deployAs(app);
  handle(event(LobbyEvent::Choose, false, "Faction already chosen."));
  EXPECT_EQ(app.screen, Screen::Faction);
  EXPECT_FALSE(app.joinAfterChoose);
  EXPECT_TRUE(app.statusIsError);
}

TEST_F(AppFlow, JoinSuccessStartsPlaying) {
  // Both values of `devOpenMap` run against a fresh AppState and MouseLook, so neither pass sees
  // state left by the other.
  for (bool devOpenMap : {false, true}) {
    AppState a;
    a.connectedTo = "127.0.0.1:27960";
    a.devOpenMap = devOpenMap;
    a.menuOpen = true;
    a.screen = Screen::Joining;
    a.status = "Joining...";
    MouseLook l;
    l.pitch = 0.7f;
    LobbyEvent ev = event(LobbyEvent::Join, true);
    ev.join.spawnYaw = 2.0f;
    ev.join.udpPort = 27961;
    handleLobbyEvent(a, ev, nullptr, l);
    EXPECT_EQ(a.screen, Screen::Playing);
    EXPECT_NE(a.game, nullptr);
    EXPECT_FALSE(a.menuOpen);
    // Pitch is levelled to 0 and yaw is taken from the spawn yaw, so the player faces the spawn
    // direction.
    EXPECT_EQ(l.pitch, 0.0f);
    EXPECT_EQ(l.yaw, 2.0f);
    EXPECT_EQ(a.mapOpen, devOpenMap);
    // `captureRequested` reports the last capture request. With the map open on join, the mouse
    // stays free.
    EXPECT_EQ(captureRequested(), !devOpenMap) << "with --map the mouse stays free";
    EXPECT_TRUE(a.status.empty());
  }
}

TEST_F(AppFlow, JoinReplacesAnOldGame) {
  app.connectedTo = "127.0.0.1:27960";
  handle(event(LobbyEvent::Join, true));
  // This raw pointer is kept only to compare identities after the second join replaces the game.
  GameNet* first = app.game.get();
  ASSERT_NE(first, nullptr);
  handle(event(LobbyEvent::Join, true));
  EXPECT_NE(app.game.get(), nullptr);
  EXPECT_NE(app.game.get(), first);
  EXPECT_TRUE(playerView(app).game);
}

TEST_F(AppFlow, JoinWithoutAUsableGameHost) {
  // A bracketed IPv6 host cannot carry the game connection. The join falls back to faction
  // selection and no game object is kept.
  app.connectedTo = "[::1]:27960";  // the game connection is IPv4 only
  app.screen = Screen::Joining;
  handle(event(LobbyEvent::Join, true));
  EXPECT_EQ(app.screen, Screen::Faction);
  EXPECT_EQ(app.status, "Could not open the game connection.");
  EXPECT_TRUE(app.statusIsError);
  EXPECT_EQ(app.game, nullptr);
}

TEST_F(AppFlow, UnknownEventKindsAreIgnored) {
  // A kind value the handler does not recognise must leave the status and the screen untouched.
  LobbyEvent ev = event(LobbyEvent::Kind(7), false, "from the future");
  handle(ev);
  EXPECT_TRUE(app.status.empty());
  EXPECT_EQ(app.screen, Screen::Login);
}

TEST_F(AppFlow, SayKeepsTheNewestSix) {
  // Seven notices against a cap of six: "notice 0" is dropped and the order is kept, oldest first.
  for (int i = 0; i < 7; i++) say(app, "notice " + std::to_string(i));
  ASSERT_EQ(app.hudMessages.size(), 6u);
  EXPECT_EQ(app.hudMessages.front().text, "notice 1");
  EXPECT_EQ(app.hudMessages.back().text, "notice 6");
  EXPECT_GE(app.hudMessages.back().t, app.hudMessages.front().t);
}

namespace {

// The overlay state the key and focus tests look at.
struct Overlays {
  // Four overlay flags plus whether mouse capture is currently requested. `expect` checks all five
  // at once.
  bool menu, map, inv, chat, capture;
};

class KeyRules : public ::testing::Test {
 protected:
  AppState app;
  Bindings binds;
  // Both leading flags start true. Individual tests flip `pv.game`, `pv.alive` and `pv.station`.
  PlayerView pv{true, true, 0};
  // This flag records whether the pause menu was opened by focus loss. `handleFocus` reads it and
  // writes it.
  bool fromFocus = false;

  void SetUp() override {
    app.screen = Screen::Playing;
    // Each test starts with capture requested, as during normal play.
    setCapture(nullptr, true);
  }
  // Returns whether `handlePlayingKey` consumed the key.
  bool key(SDL_Scancode k, bool repeat = false) {
    return handlePlayingKey(app, k, repeat, binds, pv, nullptr, fromFocus);
  }
  void expect(const Overlays& o, const char* step) {
    EXPECT_EQ(app.menuOpen, o.menu) << step;
    EXPECT_EQ(app.mapOpen, o.map) << step;
    EXPECT_EQ(app.invOpen, o.inv) << step;
    EXPECT_EQ(app.chatOpen, o.chat) << step;
    EXPECT_EQ(captureRequested(), o.capture) << step;
  }
};

}  // namespace

// Escape peels overlays from the top: first the map, then it opens the menu, then it closes the
// menu. The map key is refused while the menu is open.
TEST_F(KeyRules, EscapeClosesTheTopmostOverlayFirst) {
  key(SDL_SCANCODE_M);
  expect({false, true, false, false, false}, "map opens, mouse free");
  key(SDL_SCANCODE_ESCAPE);
  expect({false, false, false, false, true}, "escape closes the map");
  key(SDL_SCANCODE_ESCAPE);
  expect({true, false, false, false, false}, "escape opens the menu");
  EXPECT_FALSE(key(SDL_SCANCODE_M)) << "no map while the menu is open";
  key(SDL_SCANCODE_ESCAPE);
  expect({false, false, false, false, true}, "escape closes the menu");
}

TEST_F(KeyRules, ChatTakesTheKeyboard) {
  // Leftover chat text must be cleared when the chat opens.
  strcpy(app.chatBuf, "stale");
  EXPECT_TRUE(key(SDL_SCANCODE_Y));
  expect({false, false, false, true, false}, "team chat opens");
  EXPECT_TRUE(app.chatTeam);
  EXPECT_TRUE(app.chatFocus);
  EXPECT_STREQ(app.chatBuf, "");
  // While chat has focus, the map and inventory keys are not handled.
  EXPECT_FALSE(key(SDL_SCANCODE_M)) << "typing does not open the map";
  EXPECT_FALSE(key(SDL_SCANCODE_E));
  strcpy(app.chatBuf, "typed");
  // Escape is accepted even as a repeat while typing. It closes the chat, empties the buffer and
  // recaptures the mouse.
  EXPECT_TRUE(key(SDL_SCANCODE_ESCAPE, true)) << "escape works even as a repeat while typing";
  expect({false, false, false, false, true}, "escape closes the chat");
  EXPECT_STREQ(app.chatBuf, "");

  // Keypad Enter opens the all-players chat, not the team chat.
  EXPECT_TRUE(key(SDL_SCANCODE_KP_ENTER));
  EXPECT_FALSE(app.chatTeam);

  pv.game = false;
  app.chatOpen = false;
  // Without a game, Return does nothing.
  EXPECT_FALSE(key(SDL_SCANCODE_RETURN)) << "no chat without a game";
}

TEST_F(KeyRules, RepeatsAreIgnoredOutsideChat) {
  // Outside chat, repeats are not consumed, so a held Escape cannot toggle the menu.
  EXPECT_FALSE(key(SDL_SCANCODE_ESCAPE, true));
  EXPECT_FALSE(app.menuOpen);
}

TEST_F(KeyRules, InventoryAtStations) {
  // Capture is turned off first, so E's one visible effect, recapturing the mouse, can be checked.
  setCapture(nullptr, false);
  EXPECT_TRUE(key(SDL_SCANCODE_E));
  expect({false, false, false, false, true}, "E away from a station only captures the mouse");

  // Station code 1 is the code that gives inventory access in these tests.
  pv.station = 1;
  key(SDL_SCANCODE_E);
  expect({false, false, true, false, false}, "E on a station opens the inventory");
  key(SDL_SCANCODE_E);
  expect({false, false, false, false, true}, "E again closes it");
  // Closing with E sets `invSuppressed`. `stationTick` uses it to keep the inventory shut on the
  // same station.
  EXPECT_TRUE(app.invSuppressed);

  // Suppression is cleared so E can reopen the inventory for the Escape check.
  app.invSuppressed = false;
  key(SDL_SCANCODE_E);
  key(SDL_SCANCODE_ESCAPE);
  expect({false, false, false, false, true}, "escape closes the inventory, not the menu");
  EXPECT_TRUE(app.invSuppressed);
}

TEST_F(KeyRules, MapKeyBoundToEWithoutAGame) {
  // With no game, the station rule for E does not apply, so a rebound E reaches the map rule. With
  // a game and the map open, E closes the map.
  binds.map = SDL_SCANCODE_E;
  pv.game = false;
  key(SDL_SCANCODE_E);
  EXPECT_TRUE(app.mapOpen) << "without a game, E falls through to the map rule";
  pv.game = true;
  key(SDL_SCANCODE_E);
  EXPECT_FALSE(app.mapOpen) << "with the map open, E is the map key";
}

TEST_F(KeyRules, VoiceMenuNeedsALivingPlayer) {
  // The voice menu opens only for a living player.
  pv.alive = false;
  EXPECT_FALSE(key(SDL_SCANCODE_V));
  EXPECT_EQ(app.vgsPage, -1);
  pv.alive = true;
  EXPECT_TRUE(key(SDL_SCANCODE_V));
  EXPECT_EQ(app.vgsPage, 0);
  EXPECT_TRUE(captureRequested()) << "the voice menu leaves the capture alone";
}

TEST_F(KeyRules, VoiceMenuTakesEveryKey) {
  struct Case {
    int page;
    SDL_Scancode key;
    int after;
  };
  // Page 0 digits 1–7 open the seven categories, and 8, 9, other keys and Escape close the menu.
  // On a category page every digit closes it. Every key is consumed, and Escape never opens the
  // pause menu.
  const Case cases[] = {
      {0, SDL_SCANCODE_3, 3},  {0, SDL_SCANCODE_7, 7},  {0, SDL_SCANCODE_8, -1},
      {0, SDL_SCANCODE_9, -1}, {0, SDL_SCANCODE_W, -1}, {0, SDL_SCANCODE_ESCAPE, -1},
      {2, SDL_SCANCODE_1, -1}, {2, SDL_SCANCODE_0, -1}, {7, SDL_SCANCODE_9, -1},
  };
  for (const Case& c : cases) {
    app.vgsPage = c.page;
    app.menuOpen = false;
    EXPECT_TRUE(key(c.key)) << "page " << c.page << " key " << int(c.key);
    EXPECT_EQ(app.vgsPage, c.after) << "page " << c.page << " key " << int(c.key);
    EXPECT_FALSE(app.menuOpen) << "escape only closes the voice menu";
  }
  app.vgsPage = 0;
  // A repeated digit is neither consumed nor acted on.
  EXPECT_FALSE(key(SDL_SCANCODE_3, true)) << "repeats are ignored";
  EXPECT_EQ(app.vgsPage, 0);
}

TEST_F(KeyRules, StandingOnAnOwnStationOpensTheInventory) {
  bool inStation = false;
  int ticks = 0;
  // The 100-tick cap keeps the loop from hanging if the inventory never opens.
  while (!app.invOpen && ticks < 100) {
    stationTick(app, 1, 1.0f, inStation, nullptr);
    ticks++;
  }
  // 13 ticks for 0.416 s works out to 32 ms per tick at a speed of 1.0.
  EXPECT_EQ(ticks, 13) << "0.416 s of standing still";
  expect({false, false, true, false, false}, "inventory open, mouse free");
  EXPECT_EQ(app.hudMessages.back().text, "Station access on");

  key(SDL_SCANCODE_ESCAPE);
  // After Escape, 50 still ticks on the same station do not reopen the inventory.
  for (int i = 0; i < 50; i++) stationTick(app, 1, 0.0f, inStation, nullptr);
  EXPECT_FALSE(app.invOpen) << "closed with escape: stays closed on this station";

  // Station 0 means leaving. It announces that access is off and clears `invSuppressed`.
  stationTick(app, 0, 0.0f, inStation, nullptr);
  EXPECT_EQ(app.hudMessages.back().text, "Station access off");
  EXPECT_FALSE(app.invSuppressed) << "leaving the station forgets the escape";
}

TEST_F(KeyRules, MovingRestartsTheStationCount) {
  bool inStation = false;
  // Twelve ticks is one short of opening. A tick at speed 4.0 resets the dwell, while 3.9 still
  // counts as standing, so 13 more ticks are needed.
  for (int i = 0; i < 12; i++) stationTick(app, 1, 1.0f, inStation, nullptr);
  stationTick(app, 1, 4.0f, inStation, nullptr);
  EXPECT_EQ(app.stationDwell, 0.0f);
  for (int i = 0; i < 12; i++) stationTick(app, 1, 3.9f, inStation, nullptr);
  EXPECT_FALSE(app.invOpen);
  stationTick(app, 1, 3.9f, inStation, nullptr);
  EXPECT_TRUE(app.invOpen);
  // Stepping off closes the inventory and recaptures the mouse.
  stationTick(app, 0, 3.9f, inStation, nullptr);
  expect({false, false, false, false, true}, "walking off closes the inventory");
}

TEST_F(KeyRules, OtherStationsAreAnnouncedOnArrival) {
  struct Case {
    uint8_t st;
    const char* text;
  };
  // Each of these codes is announced once, on arrival. Twenty ticks still produce a single message
  // and never open the inventory.
  const Case cases[] = {
      {2, "Station has no power"}, {3, "Station is disabled"}, {4, "Enemy station"}};
  for (const Case& c : cases) {
    bool inStation = false;
    app.hudMessages.clear();
    for (int i = 0; i < 20; i++) stationTick(app, c.st, 0.0f, inStation, nullptr);
    ASSERT_EQ(app.hudMessages.size(), 1u) << "announced once, on arrival";
    EXPECT_EQ(app.hudMessages.back().text, c.text);
    EXPECT_FALSE(app.invOpen);
  }
}

TEST_F(KeyRules, DeathFreesTheMouseAndRespawnTakesItBack) {
  // The first dead frame stamps `deathStart` and frees the mouse. Later dead frames keep the
  // stamp. An alive frame resets it to negative and recaptures, unless the map is open.
  deathFrame(app, true, nullptr);
  EXPECT_GE(app.deathStart, 0);
  EXPECT_FALSE(captureRequested());
  double t = app.deathStart;
  deathFrame(app, true, nullptr);
  EXPECT_EQ(app.deathStart, t) << "the time of death is kept";
  deathFrame(app, false, nullptr);
  EXPECT_LT(app.deathStart, 0);
  EXPECT_TRUE(captureRequested());

  deathFrame(app, true, nullptr);
  app.mapOpen = true;
  deathFrame(app, false, nullptr);
  EXPECT_FALSE(captureRequested()) << "the open map keeps the mouse free";
}

TEST_F(KeyRules, OnlyWhilePlaying) {
  app.screen = Screen::Faction;
  EXPECT_FALSE(key(SDL_SCANCODE_ESCAPE));
  EXPECT_FALSE(app.menuOpen);
}

TEST_F(KeyRules, FocusLossMenuClosesOnReturnOnlyIfItOpenedIt) {
  // Focus loss opens the menu and sets `fromFocus`. Focus return closes the menu only when that
  // flag is set.
  handleFocus(app, false, nullptr, fromFocus);
  expect({true, false, false, false, false}, "focus lost opens the menu");
  handleFocus(app, true, nullptr, fromFocus);
  expect({false, false, false, false, true}, "focus back closes it");

  // Escape opens the menu first, so focus loss leaves `fromFocus` false and the menu stays open on
  // return.
  fromFocus = false;
  key(SDL_SCANCODE_ESCAPE);
  handleFocus(app, false, nullptr, fromFocus);
  EXPECT_FALSE(fromFocus) << "the menu was already open";
  handleFocus(app, true, nullptr, fromFocus);
  expect({true, false, false, false, false}, "a menu opened with escape stays open");
}

TEST_F(KeyRules, PauseMenuRequests) {
  app.menuOpen = true;
  app.wantResume = true;
  // Each request flag is consumed once it is applied.
  applyPauseRequests(app, nullptr);
  EXPECT_FALSE(app.wantResume);
  expect({false, false, false, false, true}, "resume");

  app.menuOpen = true;
  app.wantLeave = true;
  // A game object is set so that clearing it on leave can be checked.
  app.game = std::make_unique<GameNet>();
  applyPauseRequests(app, nullptr);
  EXPECT_FALSE(app.wantLeave);
  EXPECT_EQ(app.game, nullptr) << "leaving ends the game connection";
  EXPECT_EQ(app.screen, Screen::Faction);
  expect({false, false, false, false, false}, "leave");

  // `quit` is not consumed here.
  app.quit = true;
  applyPauseRequests(app, nullptr);
  EXPECT_TRUE(app.quit) << "quit is left for the frame loop";
}

TEST(Tools, ProgramsGetTheirArgumentsVerbatim) {
  // Quotes, spaces and shell syntax reach the program untouched: no shell runs.
  const std::string tricky = "a \"b\" c; echo $HOME `id` | x";
  // `test` exits 0 when the two strings are equal and 1 when they differ. `runProgram` returns -1
  // when nothing can be started, including for an empty argument list.
  EXPECT_EQ(runProgram({"/usr/bin/test", tricky, "=", tricky}), 0);
  EXPECT_EQ(runProgram({"/usr/bin/test", tricky, "=", "a"}), 1);
  EXPECT_EQ(runProgram({"/nonexistent/tool"}), -1);
  EXPECT_EQ(runProgram({}), -1);
}

TEST(Tools, RebuildAssetsArguments) {
  // The tool directory is used as a prefix, trailing slash included. The manifest and the asset
  // directory, with its space, pass through unchanged.
  auto args = rebuildAssetsArgs("/opt/vrel/", "data/assets.manifest", "my assets");
  std::vector<std::string> want = {"/opt/vrel/vrel_manifest", "build", "data/assets.manifest",
                                   "my assets", "/opt/vrel/vrel_shape2glb"};
  EXPECT_EQ(args, want);
}

TEST(LoginScreen, SplitHostPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // With no colon the default port 27960 is used. A leading space or trailing junk around the
  // digits is accepted. Brackets stay in the host. Only ports 1–65535 pass, and an empty host
  // fails.
  const Case cases[] = {
      {"example.org", true, "example.org", 27960},
      {"example.org:4000", true, "example.org", 4000},
      {"10.0.0.1: 80", true, "10.0.0.1", 80},
      {"10.0.0.1:80abc", true, "10.0.0.1", 80},
      {"[::1]:27960", true, "[::1]", 27960},
      {"[fe80::1]:9", true, "[fe80::1]", 9},
      {"host:65535", true, "host", 65535},
      {"host:0", false, "", 0},
      {"host:70000", false, "", 0},
      {"host:", false, "", 0},
      {"host:-5", false, "", 0},
      {"host:x", false, "", 0},
      {":27960", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(splitHostPort(c.text, host, port), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(LoginScreen, Validation) {
  struct Case {
    bool create;
    const char* user;
    const char* pass;
    bool busy;
    bool canSubmit, tooShort;
  };
  // Login needs a user and a password and must not be busy. Creating an account also needs at
  // least 8 characters. The too-short flag is raised only when creating with a non-empty password,
  // even if the user is empty.
  const Case cases[] = {
      {false, "pilot", "x", false, true, false},
      {false, "", "secret", false, false, false},
      {false, "pilot", "", false, false, false},
      {false, "pilot", "secret", true, false, false},
      {true, "pilot", "1234567", false, false, true},
      {true, "pilot", "12345678", false, true, false},
      {true, "pilot", "", false, false, false},  // empty: no message, still disabled
      {true, "", "1234567", false, false, true},
  };
  for (const Case& c : cases) {
    LoginCheck r = checkLogin(c.create, c.user, c.pass, c.busy);
    EXPECT_EQ(r.canSubmit, c.canSubmit) << c.create << " '" << c.user << "' '" << c.pass << "'";
    EXPECT_EQ(r.passwordTooShort, c.tooShort) << c.create << " '" << c.pass << "'";
  }
}

TEST(LoginScreen, BeginAuthReusesTheConnection) {
  AppState app;
  setField(app.server, "127.0.0.1:1");
  setField(app.user, "pilot");
  setField(app.pass, "password1");
  // `connectedTo` records the address the lobby connection was opened for.
  beginAuth(app, false);
  EXPECT_EQ(app.connectedTo, "127.0.0.1:1");
  EXPECT_EQ(app.status, "Logging in...");
  EXPECT_FALSE(app.statusIsError);

  // Because the address is unchanged, the existing connection is kept instead of reconnecting.
  app.connected = true;  // as if the lobby had greeted us
  beginAuth(app, true);
  EXPECT_TRUE(app.connected) << "same server: the connection is reused";
  EXPECT_EQ(app.status, "Creating account...");

  // A different port drops the old connection.
  setField(app.server, "127.0.0.1:2");
  beginAuth(app, false);
  EXPECT_FALSE(app.connected) << "another port: a new connection";
  EXPECT_EQ(app.connectedTo, "127.0.0.1:2");

  // Port 0 fails parsing, so the error is shown and `connectedTo` keeps the last good address.
  setField(app.server, "127.0.0.1:0");
  beginAuth(app, false);
  EXPECT_EQ(app.status, "Server must look like host:port.");
  EXPECT_TRUE(app.statusIsError);
  EXPECT_EQ(app.connectedTo, "127.0.0.1:2");
}

namespace {

// A Dear ImGui context with a CPU-built font atlas: enough to build frames
// without a window or GPU.
struct HeadlessUi {
  HeadlessUi() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // A null ini filename stops ImGui from reading or writing an ini file during tests.
    io.IniFilename = nullptr;
    // A 1600×900 display puts the screen centre at (800, 450), which the layout tests check.
    io.DisplaySize = ImVec2(1600, 900);
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Building the atlas pixels on the CPU lets NewFrame run without a renderer.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    applyStyle(1.0f);
  }
  ~HeadlessUi() { ImGui::DestroyContext(); }
  template <class F>
  void frame(F&& draw) {
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }
};

}  // namespace

TEST(LoginScreen, ScreensBuildCentredWindows) {
  HeadlessUi ui;
  AppState app;
  app.status = "Wrong user name or password.";
  app.statusIsError = true;
  float fontSize = 0;
  // Two frames are built because ImGui windows can take a frame to settle their size and position.
  for (int i = 0; i < 2; i++)
    ui.frame([&] {
      fontSize = ImGui::GetFontSize();
      drawLogin(app);
    });
  ImGuiWindow* login = ImGui::FindWindowByName("##login");
  ASSERT_NE(login, nullptr);
  // 800 is half of the 1600-pixel display width.
  EXPECT_NEAR(login->Pos.x + login->Size.x * 0.5f, 800, 1.0f);
  EXPECT_NEAR(login->Size.x, 28 * fontSize, 1.0f) << "28 font-heights wide";

  app.profile = {"pilot", world::RoderudEzaru, true};
  for (int i = 0; i < 2; i++) ui.frame([&] { drawFactionSelect(app); });
  ImGuiWindow* faction = ImGui::FindWindowByName("##faction");
  ASSERT_NE(faction, nullptr);
  EXPECT_NEAR(faction->Pos.y + faction->Size.y * 0.5f, 450, 1.0f);
}

TEST(LoginScreen, NothingRunsPastThePanelsRightEdge) {
  HeadlessUi ui;
  AppState app;
  // Three frames give wrapped text and flowing rows time to settle.
  for (int i = 0; i < 3; i++) ui.frame([&] { drawLogin(app); });
  ImGuiWindow* login = ImGui::FindWindowByName("##login");
  ASSERT_NE(login, nullptr);
  // The tagline wraps and the offline-tools row flows onto further lines.
  const float inner = login->Size.x - 2 * ImGui::GetStyle().WindowPadding.x;
  EXPECT_LE(login->ContentSize.x, inner + 1.0f) << "something is clipped at the right edge";
}

TEST(LoginScreen, FactionColours) {
  struct Case {
    world::Faction f;
    int r, g, b;
  };
  const Case cases[] = {{world::VoredIziva, 205, 45, 45},
                        {world::RoderudEzaru, 60, 120, 225},
                        {world::Zuruduv, 235, 165, 35},
                        {world::Unassigned, 160, 160, 160}};
  for (const Case& c : cases) {
    // `factionVec` scales the colour by its factor and keeps alpha at 1. For example, red 205 at
    // 0.5 gives 205/255×0.5 ≈ 0.402.
    EXPECT_EQ(factionCol(c.f, 200), IM_COL32(c.r, c.g, c.b, 200)) << int(c.f);
    ImVec4 v = factionVec(c.f, 0.5f);
    EXPECT_FLOAT_EQ(v.x, c.r / 255.0f * 0.5f);
    EXPECT_FLOAT_EQ(v.w, 1.0f);
  }
}

// Against a real (hidden) window: title and mouse capture.

namespace {

class AppGui : public ::testing::Test {
 protected:
  SDL_Window* window = nullptr;

  void SetUp() override {
    // Tests are skipped without an X display instead of failing.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    // The window is hidden, but its title and relative mouse mode can still be read.
    window = SDL_CreateWindow("Velocitor", 320, 200, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};

}  // namespace

TEST_F(AppGui, AutoplayLoginSetsTheTitleWithoutSaving) {
  vrel::test::TempDir dir("vrel_appgui");
  ASSERT_FALSE(dir.path.empty());
  // Redirected here by hand and restored at the end, because this fixture has no saved-login
  // handling of its own.
  savedLoginPath = (dir.path / "login.cfg").string();

  AppState app;
  app.autoplay.enabled = true;
  MouseLook look;
  LobbyEvent ev;
  ev.kind = LobbyEvent::Login;
  ev.ok = true;
  ev.profile.username = "bot7";
  handleLobbyEvent(app, ev, window, look);
  // The title gets " - " plus the logged-in name.
  EXPECT_STREQ(SDL_GetWindowTitle(window), "Velocitor - bot7");
  EXPECT_FALSE(std::filesystem::exists(savedLoginPath));

  savedLoginPath = "config/login.cfg";
}

TEST_F(AppGui, CaptureFollowsTheScreens) {
  AppState app;
  app.connectedTo = "127.0.0.1:27960";
  MouseLook look;
  LobbyEvent ev;
  ev.kind = LobbyEvent::Join;
  ev.ok = true;
  handleLobbyEvent(app, ev, window, look);
  ASSERT_EQ(app.screen, Screen::Playing);
  // With a real window, capture shows up as relative mouse mode.
  EXPECT_TRUE(SDL_GetWindowRelativeMouseMode(window)) << "joining captures the mouse";

  app.wantLeave = true;
  applyPauseRequests(app, window);
  EXPECT_EQ(app.screen, Screen::Faction);
  EXPECT_FALSE(SDL_GetWindowRelativeMouseMode(window)) << "leaving frees it";
}

// The road of a login against our real lobby server on 127.0.0.1.
namespace {

namespace srv = vrel::server;

class AppLobby : public ::testing::Test {
 protected:
  vrel::test::TempDir tmp{"vrel_applobby"};
  std::filesystem::path dir;
  srv::Tickets tickets;
  srv::ServerStatus status;
  std::unique_ptr<srv::LobbyServer> server;
  uint16_t port = 0;

  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    dir = tmp.path;
    savedLoginPath = (dir / "login.cfg").string();
    srv::LobbyConfig config;
    // Port 0 lets the system pick a free port, which `port()` reports after start.
    config.port = 0;
    config.name = "Test Lobby";
    config.databasePath = (dir / "accounts.db").string();
    // The minimum hash cost keeps account creation fast in tests.
    config.hashCost = srv::kHashMinimum;  // fast account creation in tests
    // Every faction spawns with yaw 1.25, which CreateAccountLogInChooseAndJoin expects in the
    // view.
    config.spawnFor = [](uint8_t f) { return srv::SpawnPoint{10.0f * f, 20.0f, -30.0f, 1.25f}; };
    server = std::make_unique<srv::LobbyServer>(tickets, status);
    std::string error;
    ASSERT_TRUE(server->start(config, error)) << error;
    port = server->port();
  }
  void TearDown() override {
    // The server is stopped before the fixture's members, the temporary directory among them, are
    // destroyed.
    server.reset();
    savedLoginPath = "config/login.cfg";
  }

  // Feeds lobby results to the application, as the frame loop does, until
  // done() holds or 15 s pass.
  template <class Done>
  bool pump(AppState& app, MouseLook& look, Done done) {
    // Each pass drains every queued event before checking `done()`, then sleeps 2 ms. It gives up
    // after 15 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      while (std::optional<LobbyEvent> ev = app.lobby.poll())
        handleLobbyEvent(app, *ev, nullptr, look);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

}  // namespace

TEST_F(AppLobby, CreateAccountLogInChooseAndJoin) {
  AppState app;
  MouseLook look;
  setField(app.server, "127.0.0.1:" + std::to_string(port));
  setField(app.user, "pilot1");
  setField(app.pass, "password1");

  beginAuth(app, true);
  // Account creation is finished once the status leaves its in-progress text.
  ASSERT_TRUE(pump(app, look, [&] { return app.status != "Creating account..."; })) << app.status;
  EXPECT_TRUE(app.connected);
  EXPECT_EQ(app.serverInfo.name, "Test Lobby");
  EXPECT_FALSE(app.statusIsError) << app.status;

  beginAuth(app, false);
  // Logging in on the same connection lands on faction selection and saves the login.
  ASSERT_TRUE(pump(app, look, [&] { return app.screen == Screen::Faction; })) << app.status;
  EXPECT_EQ(app.profile.username, "pilot1");
  EXPECT_FALSE(app.profile.locked);
  EXPECT_TRUE(std::filesystem::exists(savedLoginPath));

  app.selected = world::RoderudEzaru;
  deployAs(app);
  // Both the Choose and the Join go over the network, and the test waits until Joining is left.
  ASSERT_TRUE(pump(app, look, [&] { return app.screen != Screen::Joining; })) << app.status;
  EXPECT_EQ(app.screen, Screen::Playing) << app.status;
  EXPECT_EQ(app.profile.faction, world::RoderudEzaru);
  EXPECT_TRUE(app.profile.locked);
  EXPECT_EQ(look.yaw, 1.25f) << "the view turns to the spawn yaw";
  EXPECT_NE(app.game, nullptr) << "the game connection is open";
}

TEST_F(AppLobby, WrongPasswordStaysOnLogin) {
  AppState app;
  MouseLook look;
  setField(app.server, "127.0.0.1:" + std::to_string(port));
  setField(app.user, "nobody");
  setField(app.pass, "password1");
  beginAuth(app, false);
  ASSERT_TRUE(pump(app, look, [&] { return app.statusIsError; }));
  EXPECT_EQ(app.screen, Screen::Login);
  EXPECT_FALSE(std::filesystem::exists(savedLoginPath));
}

TEST_F(AppLobby, AutomaticPlayReachesTheBattle) {
  AppState app;
  MouseLook look;
  setField(app.server, "127.0.0.1:" + std::to_string(port));
  app.autoplay.enabled = true;
  app.autoplay.user = "bot1";
  app.autoplay.pass = "botpassword";
  app.autoplay.faction = world::Zuruduv;
  setField(app.user, app.autoplay.user);
  // Only `beginAuth` is called. The event handler drives the rest of the chain up to Playing.
  beginAuth(app, false);
  ASSERT_TRUE(pump(app, look, [&] { return app.screen == Screen::Playing; })) << app.status;
  EXPECT_EQ(app.profile.faction, world::Zuruduv);
  EXPECT_FALSE(std::filesystem::exists(savedLoginPath)) << "automatic play never saves";
}

TEST_F(KeyRules, EnterWhileDeadIsTheDeathScreensAndTheTeamKeyStillChats) {
  pv.alive = false;
  // Enter is not consumed while dead, and it must not open the chat as well.
  EXPECT_FALSE(key(SDL_SCANCODE_RETURN));
  EXPECT_FALSE(key(SDL_SCANCODE_KP_ENTER));
  EXPECT_FALSE(app.chatOpen) << "Enter drops a dead player; it must not open the chat too";
  // The team-chat key still works while dead.
  EXPECT_TRUE(key(SDL_SCANCODE_Y));
  EXPECT_TRUE(app.chatOpen);
}

TEST_F(KeyRules, VoiceMenuRemembersTheDigitThatActed) {
  // `voiceDigit` records the scancode of the last digit that acted, both when choosing a page and
  // when picking a line.
  key(SDL_SCANCODE_V);
  ASSERT_EQ(app.vgsPage, 0);
  key(SDL_SCANCODE_2);
  EXPECT_EQ(app.vgsPage, 2);
  EXPECT_EQ(app.voiceDigit, SDL_SCANCODE_2);
  key(SDL_SCANCODE_4);  // picks a line (no game here, so nothing is sent) and closes
  EXPECT_EQ(app.vgsPage, -1);
  EXPECT_EQ(app.voiceDigit, SDL_SCANCODE_4);
}
