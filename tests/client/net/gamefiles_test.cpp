/*
 * Tests the client's game-file sync step, its download progress title and the per-user data
 * directory. The fixture moves the process into a scratch directory and records every error
 * message box in shown_ instead of displaying it. serve() writes files into a served folder and
 * starts a local asset server whose port becomes cfg_.port, so it must run before a sync that is
 * expected to download. TearDown stops the server and restores the working directory before tmp_
 * is destroyed.
 */
#include "net/gamefiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assetserver.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// Runs every case in a scratch working directory two levels deep, so neither
// "assets/models" nor "../../assets/models" exists unless a case creates it.
class GameFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would make root_ the current directory, so the case stops before anything is
    // created or the working directory changes.
    ASSERT_FALSE(tmp_.path.empty());
    root_ = tmp_.path;
    work_ = root_ / "a/b";
    fs::create_directories(work_);
    // Saved so TearDown can put the process back where the other suites expect it.
    oldCwd_ = fs::current_path();
    fs::current_path(work_);
    ui_.showError = [this](const std::string& text) { shown_.push_back(text); };
    // Returns the user directory with a trailing slash; the sync case expects the assets directory
    // to be this string followed by "assets".
    ui_.userDataDir = [this] { return (root_ / "user").string() + "/"; };
  }
  void TearDown() override {
    server_.stop();
    fs::current_path(oldCwd_);
  }
  void serve(const std::vector<std::string>& files) {
    fs::create_directories(root_ / "srv");
    for (const std::string& f : files) {
      fs::create_directories((root_ / "srv" / f).parent_path());
      // Each served file holds "content of <name>", so downloaded files are never empty.
      std::ofstream(root_ / "srv" / f) << "content of " << f;
    }
    vrel::AssetServerOptions o;
    o.dir = (root_ / "srv").string();
    o.bindAddress = "127.0.0.1";
    // Port 0 lets the system choose a port, which is read back into cfg_.port once the server has
    // started.
    o.port = 0;
    std::string err;
    ASSERT_TRUE(server_.start(o, err)) << err;
    cfg_.port = server_.port();
  }
  vrel::test::TempDir tmp_{"vrel_gamefiles"};
  fs::path root_, work_, oldCwd_;
  vrel::AssetServer server_;
  vrel::GameFilesConfig cfg_;
  vrel::GameFilesUi ui_;
  std::vector<std::string> shown_;
};

TEST_F(GameFiles, OffAndDeveloperTreeSkipTheNetwork) {
  // Nothing listens on this port, so any network attempt in "off" mode or with a developer tree
  // would fail the case.
  cfg_.port = vrel::test::freePort();
  cfg_.mode = "off";
  vrel::GameFilesOutcome off = vrel::syncGameFiles(cfg_, "127.0.0.1", ui_);
  EXPECT_TRUE(off.proceed);
  EXPECT_FALSE(off.setAssets) << "the assets key keeps its configured value";

  cfg_.mode = "auto";
  fs::create_directories(root_ / "assets/models");  // ../../assets/models from the work dir
  vrel::GameFilesOutcome dev = vrel::syncGameFiles(cfg_, "127.0.0.1", ui_);
  EXPECT_TRUE(dev.proceed);
  EXPECT_FALSE(dev.setAssets);
  EXPECT_TRUE(shown_.empty());
}

TEST_F(GameFiles, SyncsIntoTheUserDirectoryAndPointsPropsThere) {
  serve({"models/m.glb", "props.layout"});
  bool synced = false;
  ui_.synced = [&] { synced = true; };
  // The host keeps its game port, but the download uses cfg_.port; the unreachable case's message
  // shows the same pattern with that port replacing 27960.
  vrel::GameFilesOutcome out = vrel::syncGameFiles(cfg_, "127.0.0.1:27960", ui_);
  ASSERT_TRUE(out.proceed) << out.failure;
  EXPECT_TRUE(synced);
  std::string dir = (root_ / "user").string() + "/assets";
  EXPECT_TRUE(out.setAssets);
  EXPECT_EQ(out.assetsDir, dir);
  EXPECT_EQ(out.propsPath, dir + "/props.layout");
  EXPECT_TRUE(fs::exists(dir + "/models/m.glb"));

  cfg_.props = "my.layout";  // a configured layout wins
  vrel::GameFilesOutcome again = vrel::syncGameFiles(cfg_, "127.0.0.1", ui_);
  EXPECT_TRUE(again.proceed);
  EXPECT_EQ(again.propsPath, "");
}

TEST_F(GameFiles, ExplicitDirectoryAndFallbackWithoutUserDirectory) {
  serve({"models/m.glb"});
  cfg_.mode = "verify";
  cfg_.assetDir = (root_ / "mine").string();
  // In "verify" mode with a configured directory, assetsDir comes back exactly as configured.
  vrel::GameFilesOutcome out = vrel::syncGameFiles(cfg_, "127.0.0.1", ui_);
  ASSERT_TRUE(out.proceed) << out.failure;
  EXPECT_EQ(out.assetsDir, cfg_.assetDir);

  cfg_.assetDir.clear();
  // An empty user directory falls back to the relative "assets", which resolves under work_.
  ui_.userDataDir = [] { return std::string(); };
  vrel::GameFilesOutcome fallback = vrel::syncGameFiles(cfg_, "127.0.0.1", ui_);
  ASSERT_TRUE(fallback.proceed) << fallback.failure;
  EXPECT_EQ(fallback.assetsDir, "assets");
  EXPECT_TRUE(fs::exists(work_ / "assets/models/m.glb"));
}

TEST_F(GameFiles, UnreachableServerIsToleratedOnlyWithGameFilesPresent) {
  int port = vrel::test::freePort();
  cfg_.port = port;
  // The failure text is a headline naming host and port, a blank line, then the connection error.
  std::string expected = "Cannot download the game files from 127.0.0.1:" + std::to_string(port) +
                         ".\n\ncannot connect to 127.0.0.1:" + std::to_string(port);
  vrel::GameFilesOutcome first = vrel::syncGameFiles(cfg_, "127.0.0.1:27960", ui_);
  EXPECT_FALSE(first.proceed);
  EXPECT_EQ(first.failure, expected);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], expected);

  // A models folder under user/assets counts as game files already present, so an unreachable
  // server no longer stops the game.
  fs::create_directories(root_ / "user/assets/models");
  vrel::GameFilesOutcome later = vrel::syncGameFiles(cfg_, "127.0.0.1", ui_);
  EXPECT_TRUE(later.proceed);
  EXPECT_TRUE(later.setAssets);
  EXPECT_EQ(shown_.size(), 1u) << "no message box when the old files are used";
}

TEST(GameFilesTitle, ThrottlesToTenPerSecondButAlwaysShowsTheEnd) {
  struct Case {
    // Times are in milliseconds: a title is due 100 after last, so now 50 with last 0 is withheld
    // and now 100 is shown. A finished download is shown at any time, including 0 of 0 bytes,
    // which reads as 100%. 3 MiB of 10 MiB reads as 30%, and the MB figure is the total.
    uint64_t now, last, done, total;
    size_t filesDone, filesTotal;
    bool shown;
    const char* title;
  } cases[] = {
      {50, 0, 10, 100, 0, 4, false, ""},
      {100, 0, 10, 100, 1, 4, true, "Velocitor - downloading game files: 10% (1 of 4 files, 0 MB)"},
      {150, 100, 100, 100, 4, 4, true,
       "Velocitor - downloading game files: 100% (4 of 4 files, 0 MB)"},
      {5, 0, 0, 0, 0, 0, true, "Velocitor - downloading game files: 100% (0 of 0 files, 0 MB)"},
      {400, 0, 3u << 20, 10u << 20, 2, 9, true,
       "Velocitor - downloading game files: 30% (2 of 9 files, 10 MB)"},
  };
  for (const Case& k : cases) {
    vrel::SyncProgress p;
    p.bytesDone = k.done;
    p.bytesTotal = k.total;
    p.filesDone = k.filesDone;
    p.filesTotal = k.filesTotal;
    // last is passed by reference and is set to now only when a title is produced.
    uint64_t last = k.last;
    std::string title;
    EXPECT_EQ(vrel::progressTitle(p, k.now, last, title), k.shown) << k.title;
    if (k.shown) {
      EXPECT_EQ(title, k.title);
      EXPECT_EQ(last, k.now);
    }
  }
}

}  // namespace

namespace {

// The real per-user directory: SDL's for our organisation and application, under
// the XDG data home on Linux.
TEST(GameFilesUserDir, IsTheOrganisationAndApplicationDirectory) {
  vrel::test::TempDir home("vrel_userdir");
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
  const std::string dir = vrel::sdlGameFilesUi(nullptr).userDataDir();
  // The variable is restored before the assertion, so a failing check cannot leave it pointing at
  // the temporary directory.
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  EXPECT_EQ(dir, (home.path / "brackenlode" / "Velocitor").string() + "/");
}

}  // namespace
