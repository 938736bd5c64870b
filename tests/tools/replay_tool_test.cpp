// vrel_replay as a program: info, verify's exit statuses and first differing
// frame, cut, and refused files, on the kept recording of the tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "net/recording.h"
#include "testutil.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runProcess;
using test::TempDir;
using test::writeFile;

// The tool is the vrel_replay program in the build directory, run as a child process.
const std::string kTool = std::string(VREL_BUILD_DIR) + "/vrel_replay";
const std::string kKept = std::string(VREL_SOURCE_DIR) + "/tests/recordings/lossy-bots-40s.vrec";

// Each run may take 300000 ms (five minutes); after that runProcess kills it and the result's
// status is -1.
test::ProcessResult replay(const std::vector<std::string>& args, const fs::path& dir) {
  return runProcess(kTool, args, dir, 300000);
}

TEST(ReplayTool, InfoAndVerifyOfTheKeptRecording) {
  TempDir tmp;
  const auto info = replay({"info", kKept}, tmp.path);
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("format 1"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find(" frames, "), std::string::npos) << info.output;
  const auto ok = replay({"verify", kKept}, tmp.path);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find("as recorded"), std::string::npos) << ok.output;
}

TEST(ReplayTool, AChangedDatagramIsReportedAtItsFrameWithStatusOne) {
  TempDir tmp;
  // Every frame is read into memory so one can be changed and the whole recording written back
  // under the same header.
  std::vector<rec::Frame> frames;
  rec::Reader r;
  ASSERT_TRUE(r.open(kKept)) << r.error();
  rec::Frame f;
  while (r.next(f)) frames.push_back(f);
  ASSERT_GT(frames.size(), 100u);
  // A datagram dropped half-way, as if it had been lost: the snapshot it held no
  // longer corrects the prediction, so some later check differs.
  size_t at = frames.size() / 2;
  // The search starts at the middle frame (say 500 of 1000) and walks forward to the first frame
  // that holds a Datagram event. Only that frame's first Datagram event is erased, and `at` keeps
  // its index.
  while (at < frames.size()) {
    auto& ev = frames[at].events;
    auto it = std::find_if(ev.begin(), ev.end(),
                           [](const rec::Event& e) { return e.kind == rec::Event::Datagram; });
    if (it != ev.end()) {
      ev.erase(it);
      break;
    }
    ++at;
  }
  // This fails when no frame from the middle onward holds a datagram.
  ASSERT_LT(at, frames.size());
  const fs::path changed = tmp.path / "changed.vrec";
  {
    // The recorder lives in its own block so it is gone before vrel_replay reads the changed file.
    rec::Recorder w;
    std::string err;
    ASSERT_TRUE(w.open(changed.string(), r.header(), rec::kDefaultMaxBytes, err)) << err;
    for (const rec::Frame& x : frames) w.appendFrame(x);
  }
  const auto bad = replay({"verify", changed.string()}, tmp.path);
  EXPECT_EQ(bad.status, 1) << bad.output;
  // Verify names the differing frame after ": frame ". Adding 8 skips those eight characters so
  // stoul parses the number. No check before the dropped datagram can differ, so the number is at
  // least `at`.
  const size_t pos = bad.output.find(": frame ");
  ASSERT_NE(pos, std::string::npos) << bad.output;
  EXPECT_GE(std::stoul(bad.output.substr(pos + 8)), at) << bad.output;
}

TEST(ReplayTool, RefusedFilesGiveOneLineAndStatusTwo) {
  TempDir tmp;
  const std::string whole = readFile(kKept);
  ASSERT_TRUE(writeFile(tmp.path / "text.vrec", "hello, not a recording\n"));
  std::string newer = whole;
  newer[4] = 9;
  ASSERT_TRUE(writeFile(tmp.path / "newer.vrec", newer));
  // There are three refused inputs: plain text, the kept file with byte 4 changed to 9, and a file
  // that does not exist. Each must exit with status 2 and print exactly one newline.
  for (const char* name : {"text.vrec", "newer.vrec", "missing.vrec"}) {
    const auto out = replay({"verify", (tmp.path / name).string()}, tmp.path);
    EXPECT_EQ(out.status, 2) << name << ": " << out.output;
    EXPECT_EQ(std::count(out.output.begin(), out.output.end(), '\n'), 1) << out.output;
  }
  // A missing file argument and an unknown command are refused with status 2 as well.
  EXPECT_EQ(replay({"verify"}, tmp.path).status, 2);
  EXPECT_EQ(replay({"frobnicate", kKept}, tmp.path).status, 2);
}

TEST(ReplayTool, CutKeepsTheFirstSecondsAndRepairsACutShortFile) {
  TempDir tmp;
  const fs::path part = tmp.path / "part.vrec";
  // A ten-second cut must last more than 9 and at most 10 seconds and still verify.
  const auto cut = replay({"cut", kKept, part.string(), "--seconds", "10"}, tmp.path);
  ASSERT_EQ(cut.status, 0) << cut.output;
  const rec::Summary s = rec::summarize(part.string());
  EXPECT_TRUE(s.error.empty()) << s.error;
  EXPECT_LE(s.seconds, 10.0);
  EXPECT_GT(s.seconds, 9.0);
  EXPECT_EQ(replay({"verify", part.string()}, tmp.path).status, 0);

  // The kept file cut in the middle of its bytes, then repaired by a cut.
  const std::string whole = readFile(kKept);
  // Only the first two thirds of the bytes are kept. Info must still exit 0 and report the file as
  // cut short.
  ASSERT_TRUE(writeFile(tmp.path / "crashed.vrec", whole.substr(0, whole.size() * 2 / 3)));
  const auto info = replay({"info", (tmp.path / "crashed.vrec").string()}, tmp.path);
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("cut short"), std::string::npos) << info.output;
  const fs::path fixed = tmp.path / "fixed.vrec";
  // A cut without --seconds must give a file that is not truncated, holds more than 100 frames and
  // verifies.
  ASSERT_EQ(replay({"cut", (tmp.path / "crashed.vrec").string(), fixed.string()}, tmp.path).status, 0);
  const rec::Summary f = rec::summarize(fixed.string());
  EXPECT_TRUE(f.error.empty()) << f.error;
  EXPECT_FALSE(f.truncated);
  EXPECT_GT(f.frames, 100u);
  EXPECT_EQ(replay({"verify", fixed.string()}, tmp.path).status, 0);
}

}  // namespace
}  // namespace vrel
