// The installed programs: where an installed client keeps its configuration,
// how programs find their installed files, and the interface's fonts and text
// fitting at the smallest and the default window size, checked on real
// screenshots. The packages themselves are checked by scripts/package_test.sh.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmdline.h"
#include "config.h"
#include "picture.h"
#include "testutil.h"
#include "render/textures.h"

namespace {

namespace fs = std::filesystem;
using vrel::UserConfig;

TEST(UserConfigPath, FollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  };
  const Case cases[] = {
      {"/x/cfg", "/home/a", "/x/cfg/velocitor/client.cfg"},
      {nullptr, "/home/a", "/home/a/.config/velocitor/client.cfg"},
      {"", "/home/a", "/home/a/.config/velocitor/client.cfg"},
      {"relative/cfg", "/home/a", "/home/a/.config/velocitor/client.cfg"},  // must be absolute
      {nullptr, nullptr, ""},
      {nullptr, "not/absolute", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vrel::userConfigPath(c.xdg, c.home), c.want)
        << "XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)")
        << " HOME=" << (c.home ? c.home : "(unset)");
}

// Calls ensureUserConfig where neither the configuration nor its directory exists yet, and expects
// it to report Created and copy the template byte for byte.
TEST(UserConfig, FirstStartCopiesTheDefaultOwnerOnlyDirectory) {
  vrel::test::TempDir dir;
  const std::string tmpl = (dir.path / "share" / "client.cfg").string();
  ASSERT_TRUE(vrel::test::writeFile(tmpl, "# defaults\nwidth = 1600\nkey.jet = Space\n"));
  const std::string path = (dir.path / "config" / "velocitor" / "client.cfg").string();
  std::string error;
  EXPECT_EQ(vrel::ensureUserConfig(path, tmpl, error), UserConfig::Created) << error;
  EXPECT_EQ(vrel::test::readFile(path), vrel::test::readFile(tmpl));
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "config" / "velocitor").c_str(), &st), 0);
  // The mask 0777 keeps only the permission bits of st_mode, so the file-type bits don't affect
  // the comparison; 0700 means only the owner may enter the directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the saved login will live in this directory";
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path / "config" / "velocitor")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  // The saved login is expected as login.cfg in the same directory as client.cfg, which is the
  // directory checked for 0700 above.
  EXPECT_EQ(vrel::savedLoginPathFor(path),
            (dir.path / "config" / "velocitor" / "login.cfg").string());
}

// The template says width 1600 and the user's file says 800; Present must come back and the 800
// must stay.
TEST(UserConfig, AnExistingConfigurationIsNeverReplaced) {
  vrel::test::TempDir dir;
  const std::string tmpl = (dir.path / "client.cfg.default").string();
  const std::string path = (dir.path / "client.cfg").string();
  ASSERT_TRUE(vrel::test::writeFile(tmpl, "width = 1600\n"));
  ASSERT_TRUE(vrel::test::writeFile(path, "width = 800\n"));
  std::string error;
  EXPECT_EQ(vrel::ensureUserConfig(path, tmpl, error), UserConfig::Present);
  EXPECT_EQ(vrel::test::readFile(path), "width = 800\n");
}

// Two failures, each reported as Failed with a non-empty error: a missing template, whose name
// must appear in the error and which leaves no configuration behind; and a path that must pass
// through a plain file.
TEST(UserConfig, FailuresSayWhyAndWriteNothing) {
  vrel::test::TempDir dir;
  std::string error;
  const std::string path = (dir.path / "cfg" / "client.cfg").string();
  EXPECT_EQ(vrel::ensureUserConfig(path, (dir.path / "missing.cfg").string(), error),
            UserConfig::Failed);
  EXPECT_NE(error.find("missing.cfg"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(path));

  // A directory where the configuration's directory should be.
  const std::string tmpl = (dir.path / "default.cfg").string();
  ASSERT_TRUE(vrel::test::writeFile(tmpl, "width = 1600\n"));
  // blocker is written as an ordinary file, so blocker/client.cfg cannot get a directory.
  ASSERT_TRUE(vrel::test::writeFile(dir.path / "blocker", "a file"));
  error.clear();
  EXPECT_EQ(vrel::ensureUserConfig((dir.path / "blocker" / "client.cfg").string(), tmpl, error),
            UserConfig::Failed);
  EXPECT_FALSE(error.empty());
}

// Eight threads make the first-start call at the same moment; none may fail, and the file must end
// up equal to the template.
TEST(UserConfig, StartsRacingForTheFirstStartLeaveOneWholeFile) {
  vrel::test::TempDir dir;
  const std::string tmpl = (dir.path / "default.cfg").string();
  std::string text;
  // Lines key0 to key1999 come to 30,890 bytes, so a partly written or interleaved copy would not
  // compare equal.
  for (int i = 0; i < 2000; ++i) text += "key" + std::to_string(i) + " = value\n";
  ASSERT_TRUE(vrel::test::writeFile(tmpl, text));
  const std::string path = (dir.path / "u" / "client.cfg").string();
  std::vector<std::thread> starts;
  // Every slot starts as Failed, so a thread that never stored its result would fail the check.
  // Each thread writes only its own index, and i is captured by value.
  std::vector<UserConfig> results(8, UserConfig::Failed);
  for (size_t i = 0; i < results.size(); ++i)
    starts.emplace_back([&, i] {
      std::string error;
      results[i] = vrel::ensureUserConfig(path, tmpl, error);
    });
  for (std::thread& t : starts) t.join();
  for (UserConfig r : results) EXPECT_NE(r, UserConfig::Failed);
  EXPECT_EQ(vrel::test::readFile(path), text);
}

// The data directory is only found once usr/share/velocitor exists next to usr/bin. An empty path,
// a build directory with no share tree beside it, and the real build tree all give "".
TEST(InstalledDataDir, OnlyBesideAnInstalledBinDirectory) {
  vrel::test::TempDir dir;
  fs::create_directories(dir.path / "usr" / "bin");
  fs::create_directories(dir.path / "build");
  EXPECT_EQ(vrel::installedDataDir((dir.path / "usr" / "bin").string()), "")
      << "no share/velocitor yet";
  fs::create_directories(dir.path / "usr" / "share" / "velocitor");
  EXPECT_EQ(vrel::installedDataDir((dir.path / "usr" / "bin").string()),
            (dir.path / "usr" / "share" / "velocitor").string());
  EXPECT_EQ(vrel::installedDataDir((dir.path / "build").string()), "");
  EXPECT_EQ(vrel::installedDataDir(""), "");
  EXPECT_EQ(vrel::installedDataDir(VREL_BUILD_DIR), "") << "a build tree is not an installation";
}

// Only a positional argument sets cfgGiven. In the first call "3" is the value of --frames, not a
// configuration name.
TEST(CommandLine, OnlyAnArgumentNamesTheConfigurationExplicitly) {
  const char* none[] = {"vrel_client", "--frames", "3"};
  EXPECT_FALSE(vrel::parseCommandLine(3, none).cfgGiven);
  const char* given[] = {"vrel_client", "mine.cfg"};
  vrel::StartOptions o = vrel::parseCommandLine(2, given);
  EXPECT_TRUE(o.cfgGiven);
  EXPECT_EQ(o.cfgPath, "mine.cfg");
}

// --- The interface's text on real screenshots ----------------------------------

struct Shot {
  // Result of the client run: its exit status and output.
  vrel::test::ProcessResult run;
  vrel::Image img;
  // img is only meaningful when loaded is true, that is, when shot.png could be read after the
  // run.
  bool loaded = false;
};

// vrel_client with the build's game files in a window of w x h, started in the
// given mode, photographed once its frames have settled.
Shot shoot(const vrel::test::TempDir& dir, int w, int h, const std::string& mode,
           std::vector<std::string> env = {}) {
  const std::string assets = VREL_BUILD_DIR "/assets";
  // Points the client at the build's game files with asset_sync off, so no asset server is needed
  // to take the picture.
  vrel::test::writeFile(dir.path / "client.cfg",
                        "width = " + std::to_string(w) + "\nheight = " + std::to_string(h) +
                            "\nasset_sync = off\nanisotropy = 1\nassets = " + assets +
                            "\nprops = " + assets + "/props.layout\n");
  Shot s;
  env.push_back(vrel::test::kFewShotFrames);
  std::vector<std::string> args = {"client.cfg", "--shot", "shot.png"};
  // The mode goes right after the configuration path, giving "client.cfg --viewer --shot
  // shot.png". An empty mode leaves the client on its login screen.
  if (!mode.empty()) args.insert(args.begin() + 1, mode);
  s.run = vrel::test::runProcess(VREL_BUILD_DIR "/vrel_client", args, dir.path, 900 * 1000, env);
  // A run that failed or wrote no picture leaves loaded false, and callers assert on it before
  // using img.
  s.loaded = vrel::loadPng((dir.path / "shot.png").string(), s.img);
  return s;
}

struct FitCase {
  const char* mode;
  int w, h;
};

class TextFitGui : public ::testing::TestWithParam<FitCase> {};

// Every window's contents fit inside it: the client lists any window whose
// contents run past its edge when it takes the picture.
TEST_P(TextFitGui, NoWindowCutsItsText) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  if (!fs::is_directory(VREL_BUILD_DIR "/assets/models")) GTEST_SKIP() << "no game files built";
  const FitCase c = GetParam();
  vrel::test::TempDir dir;
  Shot s = shoot(dir, c.w, c.h, c.mode, {"VREL_VIEWER_FX=1"});
  ASSERT_EQ(s.run.status, 0) << s.run.output;
  ASSERT_TRUE(s.loaded) << s.run.output;
  EXPECT_EQ(s.img.w, c.w);
  EXPECT_EQ(s.img.h, c.h);
  // The client prints "text cut" for a window whose contents run past its edge, so any such line
  // fails the case.
  EXPECT_EQ(s.run.output.find("text cut"), std::string::npos) << s.run.output;
  // Any "[client] font:" line means the proportional font fell back.
  EXPECT_EQ(s.run.output.find("[client] font:"), std::string::npos)
      << "DejaVu Sans did not load: " << s.run.output;
}

INSTANTIATE_TEST_SUITE_P(Screens, TextFitGui,
                         ::testing::Values(FitCase{"--viewer", 800, 450},
                                           FitCase{"--viewer", 1600, 900},
                                           FitCase{"--edit", 800, 450},
                                           FitCase{"--edit", 1600, 900},
                                           FitCase{"", 800, 450}),
                         [](const ::testing::TestParamInfo<FitCase>& info) {
                           // mode + 2 drops the leading "--", so {"--viewer", 800} is named
                           // viewer_800; the empty mode is named login_800. Each mode and width
                           // pair is distinct, so the names are unique.
                           std::string name = info.param.mode[0] ? info.param.mode + 2 : "login";
                           return name + "_" + std::to_string(info.param.w);
                         });

// Without the font files the built-in font draws the interface and one line
// says so; the login screen still shows its text.
TEST(FontsGui, MissingFontFallsBackToTheBuiltInFontWithOneLine) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  vrel::test::TempDir dir;
  // The font directory is a path inside the temporary directory that is never created, so the font
  // load must fail.
  Shot s = shoot(dir, 480, 270, "", {"VREL_FONT_DIR=" + (dir.path / "no-fonts").string()});
  ASSERT_EQ(s.run.status, 0) << s.run.output;
  ASSERT_TRUE(s.loaded) << s.run.output;
  // Counts every occurrence of the cannot-load line by searching again from one past each hit;
  // exactly one is allowed.
  size_t lines = 0;
  for (size_t at = s.run.output.find("[client] font: cannot load"); at != std::string::npos;
       at = s.run.output.find("[client] font: cannot load", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << s.run.output;
  // The login window in the middle holds text: many colours, not a flat panel.
  const vrel::test::Patch middle = vrel::test::patch(s.img, 140, 60, 340, 210);
  EXPECT_GT(middle.colours, 20u) << "the login screen's text";
}

// The proportional face draws the same screen differently from the built-in
// pixel font: the two pictures of the login screen differ.
TEST(FontsGui, DejaVuSansDrawsTheInterface) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  vrel::test::TempDir a, b;
  Shot dejavu = shoot(a, 480, 270, "");
  Shot builtin = shoot(b, 480, 270, "", {"VREL_FONT_DIR=/nonexistent"});
  ASSERT_TRUE(dejavu.loaded && builtin.loaded) << dejavu.run.output << builtin.run.output;
  EXPECT_EQ(dejavu.run.output.find("[client] font:"), std::string::npos) << dejavu.run.output;
  size_t differing = 0;
  // Steps one RGBA pixel at a time and compares only red and green. The loop stops at the shorter
  // image, so pictures of different sizes are never read past their end.
  for (size_t i = 0; i < dejavu.img.rgba.size() && i < builtin.img.rgba.size(); i += 4)
    if (dejavu.img.rgba[i] != builtin.img.rgba[i] || dejavu.img.rgba[i + 1] != builtin.img.rgba[i + 1])
      ++differing;
  // Fewer than 501 differing pixels means both fonts drew nearly the same picture.
  EXPECT_GT(differing, 500u) << "the login screen looks the same in both fonts";
}

}  // namespace
