// The login screen as the player sees it: the real client, started unattended
// under the test display, photographs its first screen and exits. The picture
// is read by colour: the interface style and the login window's own colours are
// fixed, so the title, the input fields and their contents can be found without
// a reference image.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "render/textures.h"
#include "testutil.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;

// Just larger than the login window (28 font-heights wide) so that nothing of
// it is cut off, and small enough for the software rasteriser.
constexpr int kWidth = 520;
constexpr int kHeight = 480;
// The interface font: 13 px scaled by 1.35 at display scale 1, rounded to whole pixels.
constexpr double kFontHeight = 18;

struct Rgb {
  int r, g, b;
};

// Colours as the interface draws them (float colours rounded to 8 bits).
constexpr Rgb kTitle{255, 217, 77};      // the "VELOCITOR" title
constexpr Rgb kLabel{128, 209, 158};     // "SERVER", "USERNAME", "PASSWORD"
constexpr Rgb kText{219, 242, 224};      // text typed into a field
constexpr Rgb kDisabled{140, 173, 148};  // hints and explanations
constexpr Rgb kTabOn{36, 158, 77};       // the selected mode tab
constexpr Rgb kBorder{61, 255, 120};     // frame border, drawn at alpha 0.75

Rgb pixel(const Image& img, int x, int y) {
  const unsigned char* p = &img.rgba[(static_cast<size_t>(y) * img.w + x) * 4];
  return Rgb{p[0], p[1], p[2]};
}

bool near(Rgb p, Rgb want, int tol = 14) {
  return std::abs(p.r - want.r) <= tol && std::abs(p.g - want.g) <= tol &&
         std::abs(p.b - want.b) <= tol;
}

// A frame border: three quarters of the border colour over the dark panel.
bool isBorder(Rgb p) {
  auto channel = [](int got, int full) {
    double base = 0.75 * full;
    return got >= base - 4 && got <= base + 0.25 * 80 + 4;
  };
  return channel(p.r, kBorder.r) && channel(p.g, kBorder.g) && channel(p.b, kBorder.b);
}

struct Box {
  int x0, y0, x1, y1;  // border lines, inclusive
};

int countIn(const Image& img, int x0, int y0, int x1, int y1, Rgb want) {
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, img.h); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, img.w); ++x)
      if (near(pixel(img, x, y), want)) ++n;
  return n;
}

// Full-width input fields: two long horizontal border lines with the same ends,
// one frame height apart (font height plus twice the frame padding), joined by
// border-coloured sides.
std::vector<Box> findFields(const Image& img) {
  struct Line {
    int y, x0, x1;
  };
  std::vector<Line> lines;
  const int minLen = img.w * 6 / 10;
  for (int y = 0; y < img.h; ++y) {
    int x = 0;
    while (x < img.w) {
      if (!isBorder(pixel(img, x, y))) {
        ++x;
        continue;
      }
      int start = x;
      while (x < img.w && isBorder(pixel(img, x, y))) ++x;
      if (x - start >= minLen) lines.push_back({y, start, x - 1});
    }
  }
  std::vector<Box> boxes;
  const int minH = static_cast<int>(kFontHeight) + 6, maxH = static_cast<int>(kFontHeight) + 16;
  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const Line& a = lines[i];
      const Line& b = lines[j];
      int h = b.y - a.y;
      if (h < minH) continue;
      if (h > maxH) break;
      // Rounded corners shorten a line by a pixel or two.
      if (std::abs(a.x0 - b.x0) > 3 || std::abs(a.x1 - b.x1) > 3) continue;
      int mid = (a.y + b.y) / 2;
      // The sides sit up to the corner radius outside the straight part of the lines.
      int left = -1, right = -1;
      for (int x = std::min(a.x0, b.x0) + 1; x >= std::max(std::min(a.x0, b.x0) - 4, 0); --x)
        if (isBorder(pixel(img, x, mid))) left = x;
      for (int x = std::max(a.x1, b.x1) - 1; x <= std::min(std::max(a.x1, b.x1) + 4, img.w - 1);
           ++x)
        if (isBorder(pixel(img, x, mid))) right = x;
      if (left < 0 || right < 0) continue;
      if (!boxes.empty() && a.y <= boxes.back().y1) continue;  // a line doubled by rounding
      boxes.push_back({left, a.y, right, b.y});
      break;
    }
  }
  return boxes;
}

// Text drawn inside a field: anything clearly brighter than the dark frame.
// The scaled font is smoothed, so glyph edges take every shade in between.
bool isInk(Rgb p) {
  return p.r + p.g + p.b > 3 * 70;
}

// The ink inside a box with its brightness (sum of the channels), positions
// relative to the box: the same text drawn at the same place gives the same list.
std::vector<std::pair<int, int>> inkPixels(const Image& img, const Box& b) {
  std::vector<std::pair<int, int>> out;
  for (int y = b.y0 + 2; y < b.y1 - 1; ++y)
    for (int x = b.x0 + 2; x < b.x1 - 1; ++x) {
      Rgb p = pixel(img, x, y);
      if (isInk(p)) out.push_back({(y - b.y0) * img.w + (x - b.x0), p.r + p.g + p.b});
    }
  return out;
}

// Last column inside the box holding ink, relative to the box's left edge; -1 when none.
int inkEnd(const Image& img, const Box& b) {
  int last = -1;
  for (int y = b.y0 + 2; y < b.y1 - 1; ++y)
    for (int x = b.x0 + 2; x < b.x1 - 1; ++x)
      if (isInk(pixel(img, x, y))) last = std::max(last, x - b.x0);
  return last;
}

class LoginScreenGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
    std::string tmpl = (fs::temp_directory_path() / "vrel_login_XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // No asset server in tests: the continent draws with its built-in fallbacks.
    std::ofstream cfg(dir_ + "/client.cfg");
    cfg << "asset_sync = off\nanisotropy = 1\nwidth = " << kWidth << "\nheight = " << kHeight << "\n";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The saved login beside the configuration fills the user and password fields.
  void saveLogin(const std::string& user, const std::string& pass) {
    std::ofstream saved(dir_ + "/login.cfg");
    saved << "user = " << user << "\npass = " << pass << "\n";
  }

  // Runs the client to its screenshot and decodes it; false with a message on failure.
  ::testing::AssertionResult shoot(const std::string& args, Image& img) {
    std::string cmd = "cd '" + dir_ + "' && " + test::kFewShotFrames +
                      " timeout 1200 '" VREL_BUILD_DIR "/vrel_client' client.cfg --shot out.png " +
                      args + " > run.log 2>&1";
    int raw = std::system(cmd.c_str());
    int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream log(dir_ + "/run.log");
    std::stringstream ss;
    ss << log.rdbuf();
    std::string output = ss.str();
    if (status != 0) return ::testing::AssertionFailure() << "exit " << status << "\n" << output;
    if (output.find("[client] screenshot out.png: saved") == std::string::npos)
      return ::testing::AssertionFailure() << "no saved line\n" << output;
    if (!loadPng(dir_ + "/out.png", img))
      return ::testing::AssertionFailure() << "undecodable picture\n" << output;
    if (img.w != kWidth || img.h != kHeight)
      return ::testing::AssertionFailure() << "picture " << img.w << "x" << img.h;
    return ::testing::AssertionSuccess();
  }

  std::string dir_;
};

TEST_F(LoginScreenGui, ShowsTitleFieldsAndHints) {
  Image img;
  ASSERT_TRUE(shoot("", img));

  // Server, user name and password, top to bottom, all the window's width.
  std::vector<Box> fields = findFields(img);
  ASSERT_EQ(fields.size(), 3u) << "input fields found";
  for (const Box& b : fields) {
    EXPECT_NEAR(b.x1 - b.x0, 28 * kFontHeight - 28, 8) << "field at y " << b.y0;
    EXPECT_EQ(b.x0, fields[0].x0);
  }
  const Box& server = fields[0];
  const Box& user = fields[1];
  const Box& pass = fields[2];

  // The title, large and in its own colour, above everything else, starting at
  // the fields' left edge.
  int minX = img.w, maxX = -1, minY = img.h, maxY = -1, title = 0;
  for (int y = 0; y < server.y0; ++y) {
    for (int x = 0; x < img.w; ++x) {
      if (!near(pixel(img, x, y), kTitle)) continue;
      ++title;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
  }
  EXPECT_GT(title, 300) << "title pixels";
  EXPECT_NEAR(minX, server.x0, 8);
  EXPECT_GT(maxY - minY, kFontHeight) << "title is drawn large";
  EXPECT_LT(maxY - minY, 2.2 * kFontHeight);
  EXPECT_GT(maxX - minX, 9 * kFontHeight) << "nine large letters";
  EXPECT_EQ(countIn(img, 0, server.y1, img.w, img.h, kTitle), 0) << "title colour below";

  // Log-in mode: the left tab is lit, the right one is not.
  const int mid = (server.x0 + server.x1) / 2;
  const int tabTop = maxY, tabBottom = server.y0;
  EXPECT_GT(countIn(img, server.x0, tabTop, mid, tabBottom, kTabOn), 1000) << "LOG IN tab";
  EXPECT_EQ(countIn(img, mid, tabTop, server.x1, tabBottom, kTabOn), 0) << "CREATE ACCOUNT tab";

  // A label in its colour just above each field.
  const int band = static_cast<int>(kFontHeight * 1.6);
  for (const Box& b : fields)
    EXPECT_GT(countIn(img, b.x0, b.y0 - band, b.x1, b.y0, kLabel), 8) << "label above y " << b.y0;

  // The server field holds the built-in server as text. The others show their
  // hints in the disabled colour, which never reaches the brighter text colour.
  EXPECT_GT(countIn(img, server.x0, server.y0, server.x1, server.y1, kText), 15);
  for (const Box* b : {&user, &pass}) {
    EXPECT_EQ(countIn(img, b->x0, b->y0, b->x1, b->y1, kText), 0) << "text at y " << b->y0;
    EXPECT_GT(countIn(img, b->x0, b->y0, b->x1, b->y1, kDisabled), 25) << "hint at y " << b->y0;
  }
  // Below the server field, its explanation.
  EXPECT_GT(countIn(img, server.x0, server.y1, server.x1, user.y0 - band, kDisabled), 60)
      << "server explanation";
}

TEST_F(LoginScreenGui, ServerFromCommandLineFillsServerField) {
  // A user name spelled like the server address: both fields must then show the
  // same glyphs at the same place, which needs no reading of the text.
  const std::string server = "127.0.0.1:1";
  saveLogin(server, "secret-pass");
  Image img;
  ASSERT_TRUE(shoot("--server " + server, img));

  std::vector<Box> fields = findFields(img);
  ASSERT_EQ(fields.size(), 3u) << "input fields found";
  std::vector<std::pair<int, int>> inServer = inkPixels(img, fields[0]);
  std::vector<std::pair<int, int>> inUser = inkPixels(img, fields[1]);
  EXPECT_GT(inServer.size(), 100u);
  // Same pixels at the same places; their shades differ by a step or two where
  // the world shows faintly through the panel.
  size_t differing =
      inServer.size() == inUser.size() ? 0 : std::max(inServer.size(), inUser.size());
  for (size_t i = 0; i < inServer.size() && i < inUser.size(); ++i)
    if (inServer[i].first != inUser[i].first || std::abs(inServer[i].second - inUser[i].second) > 9)
      ++differing;
  EXPECT_EQ(differing, 0u) << "server field " << inServer.size() << " ink pixels, user field "
                           << inUser.size();
  // In DejaVu Sans a digit advances about 0.64 of the font height, '.' and ':'
  // about a third: "127.0.0.1:1" is seven digits and four marks wide, and the
  // built-in "127.0.0.1:27960" would reach four digits further right.
  const double digit = 0.64 * kFontHeight, mark = 0.33 * kFontHeight;
  const double expectedEnd = 7 * digit + 4 * mark;
  EXPECT_LT(inkEnd(img, fields[0]), expectedEnd + 2 * digit);
  EXPECT_GT(inkEnd(img, fields[0]), expectedEnd - 2 * digit);

  // The saved password is there, masked, instead of the hint.
  const Box& pass = fields[2];
  EXPECT_GT(countIn(img, pass.x0, pass.y0, pass.x1, pass.y1, kText), 0) << "masked password";
  EXPECT_GT(inkPixels(img, pass).size(), 30u) << "masked password";
}

}  // namespace
}  // namespace vrel
