/*
 * Checks the replay file format end to end: a Recorder writes a lead of "VREC" plus a
 * little-endian format version, then zstd-compressed records for the header and for frames of
 * events, and a Reader or openBytes parses them back. The tests cover an exact round trip, files
 * cut at many points, hand-built hostile files, the size cap and file naming. They also exercise
 * the app-level record, list and playback functions. A real GameServer on loopback is recorded and
 * then re-driven through Replayer and Playback, which must reproduce every check and seek to
 * identical state.
 */
#include "net/recording.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "app.h"
#include "gameserver.h"
#include "net/gamenet.h"
#include "testutil.h"
#include "tickets.h"
#include "world.h"

namespace vrel {
namespace {

using server::GameServer;
using server::TicketInfo;
using server::Tickets;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Fixed header values; the round-trip test compares them field by field, and headerRecords records
// this header to get real header bytes.
rec::Header sampleHeader() {
  rec::Header h;
  h.startedUnix = 1800000000;
  h.propsChecksum = 0x1122334455667788ull;
  h.playerId = 42;
  h.faction = 2;
  h.udpPort = 28000;
  h.spawn = Vec3{10.5f, 20.25f, -3.0f};
  h.spawnYaw = 1.25f;
  h.interpDelay = 0.12;
  h.interpAuto = false;
  h.blastPrediction = true;
  return h;
}

// A frame with one event of every kind, its values derived from i.
rec::Frame sampleFrame(int i) {
  rec::Frame f;
  // Times step by 0.016 per frame: frame 3 is at 100.048.
  f.t = 100.0 + 0.016 * i;
  f.view = rec::View{0.1f * float(i), -0.2f, 0.5f, 0.016f, uint32_t(i % 4)};
  rec::Event d;
  d.kind = rec::Event::Datagram;
  // Datagram lengths cycle 8, 16, 24, 32, 40 bytes, every byte set to i, so neighbouring frames
  // differ in size and content.
  d.bytes.assign(size_t(8 + (i % 5) * 8), uint8_t(i));
  f.events.push_back(d);
  rec::Event c;
  c.kind = rec::Event::Tick;
  c.cmd.buttons = uint32_t(i);
  // In C++ -i % 100 is zero or negative for i >= 0: frame 3 gets -3, frame 103 also -3.
  c.cmd.moveX = int8_t(-i % 100);
  c.cmd.moveZ = 77;
  c.cmd.yaw = 0.5f * float(i);
  c.cmd.pitch = -0.125f;
  c.cmd.weapon = 3;
  c.cmd.loadout = 0xABCD;
  c.cmd.spawn = 0xFFFF;
  // A different digest per frame: frame 0 gets the base value, frame 1 twice it.
  c.digest = 0x0102030405060708ull * uint64_t(i + 1);
  f.events.push_back(c);
  rec::Event p;
  p.kind = rec::Event::Poll;
  p.digest = ~uint64_t(i);
  f.events.push_back(p);
  rec::Event s;
  s.kind = rec::Event::Say;
  s.a = 1;
  const std::string text = "line " + std::to_string(i);
  s.bytes.assign(text.begin(), text.end());
  f.events.push_back(s);
  rec::Event l;
  l.kind = rec::Event::Loadout;
  // The comma operator sets all three fields in one statement.
  l.a = 1, l.b = 2, l.c = 3;
  f.events.push_back(l);
  rec::Event n;
  n.kind = rec::Event::Spawn;
  n.value = 513;
  f.events.push_back(n);
  rec::Event u;
  u.kind = rec::Event::Ui;
  u.a = 9;
  u.value = -5;
  f.events.push_back(u);
  return f;
}

// Every field the sample sets is compared exactly, floats included, so the format must carry them
// bit for bit; the size ASSERT keeps the loop from indexing past the shorter list.
void expectSameFrame(const rec::Frame& a, const rec::Frame& b) {
  EXPECT_EQ(a.t, b.t);
  EXPECT_EQ(a.view.yaw, b.view.yaw);
  EXPECT_EQ(a.view.pitch, b.view.pitch);
  EXPECT_EQ(a.view.alpha, b.view.alpha);
  EXPECT_EQ(a.view.dt, b.view.dt);
  EXPECT_EQ(a.view.overlays, b.view.overlays);
  ASSERT_EQ(a.events.size(), b.events.size());
  for (size_t i = 0; i < a.events.size(); ++i) {
    const rec::Event& x = a.events[i];
    const rec::Event& y = b.events[i];
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.bytes, y.bytes);
    EXPECT_EQ(x.digest, y.digest);
    EXPECT_EQ(x.a, y.a);
    EXPECT_EQ(x.b, y.b);
    EXPECT_EQ(x.c, y.c);
    EXPECT_EQ(x.value, y.value);
    EXPECT_EQ(x.cmd.buttons, y.cmd.buttons);
    EXPECT_EQ(x.cmd.moveX, y.cmd.moveX);
    EXPECT_EQ(x.cmd.moveZ, y.cmd.moveZ);
    EXPECT_EQ(x.cmd.yaw, y.cmd.yaw);
    EXPECT_EQ(x.cmd.pitch, y.cmd.pitch);
    EXPECT_EQ(x.cmd.weapon, y.cmd.weapon);
    EXPECT_EQ(x.cmd.loadout, y.cmd.loadout);
    EXPECT_EQ(x.cmd.spawn, y.cmd.spawn);
  }
}

// Writes n sample frames; the writer thread flushes a zstd frame per batch, so
// pausing between frames spreads them over several compressed frames.
std::string writeSample(const std::filesystem::path& path, int n, bool spread) {
  rec::Recorder r;
  std::string err;
  EXPECT_TRUE(r.open(path.string(), sampleHeader(), rec::kDefaultMaxBytes, err)) << err;
  for (int i = 0; i < n; ++i) {
    r.appendFrame(sampleFrame(i));
    // With spread, the writer pauses after frames 9, 19, 29 and 39, so the writer thread flushes
    // between groups.
    if (spread && i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  // The file is read only after close, once the written frames are on disk.
  r.close();
  return readFile(path);
}

// next fills f and returns false both at the end and on a failure; callers tell these apart
// through error() and truncated().
std::vector<rec::Frame> readAll(rec::Reader& r) {
  std::vector<rec::Frame> out;
  rec::Frame f;
  while (r.next(f)) out.push_back(f);
  return out;
}

TEST(Recording, EveryEventKindAndTheHeaderComeBackAsWritten) {
  TempDir dir;
  const std::string bytes = writeSample(dir.path / "a.vrec", 25, false);
  // More than the 8-byte lead, so something was compressed after it.
  ASSERT_GT(bytes.size(), 8u);
  rec::Reader r;
  ASSERT_TRUE(r.open((dir.path / "a.vrec").string())) << r.error();
  const rec::Header& h = r.header();
  const rec::Header w = sampleHeader();
  // Format and client version are filled in by the recorder, not taken from sampleHeader.
  EXPECT_EQ(h.format, rec::kFormatVersion);
  EXPECT_EQ(h.clientVersion, rec::kClientVersion);
  EXPECT_EQ(h.startedUnix, w.startedUnix);
  EXPECT_EQ(h.propsChecksum, w.propsChecksum);
  EXPECT_EQ(h.playerId, w.playerId);
  EXPECT_EQ(h.faction, w.faction);
  EXPECT_EQ(h.udpPort, w.udpPort);
  EXPECT_EQ(h.spawn.x, w.spawn.x);
  EXPECT_EQ(h.spawn.z, w.spawn.z);
  EXPECT_EQ(h.spawnYaw, w.spawnYaw);
  EXPECT_EQ(h.interpDelay, w.interpDelay);
  EXPECT_EQ(h.interpAuto, w.interpAuto);
  const std::vector<rec::Frame> frames = readAll(r);
  EXPECT_TRUE(r.error().empty()) << r.error();
  // A file closed normally is whole, not truncated.
  EXPECT_FALSE(r.truncated());
  ASSERT_EQ(frames.size(), 25u);
  for (int i = 0; i < 25; ++i) expectSameFrame(frames[size_t(i)], sampleFrame(i));
}

TEST(Recording, AFileCutAnywherePlaysUpToItsLastWholeFrame) {
  TempDir dir;
  const std::string whole = writeSample(dir.path / "a.vrec", 40, true);
  ASSERT_GT(whole.size(), 64u);
  size_t longest = 0;
  bool sawPartial = false;
  // The step is 1 + cut/40, so cuts are byte by byte near the start and sparser later: from 8 the
  // next is 9, from 400 it is 411.
  for (size_t cut = 8; cut < whole.size(); cut += 1 + cut / 40) {
    rec::Reader r;
    const auto* p = reinterpret_cast<const uint8_t*>(whole.data());
    if (!r.openBytes(p, cut)) {
      // Only a cut inside the header may refuse the file, and then as cut short.
      EXPECT_NE(r.error().find("cut short"), std::string::npos) << cut << ": " << r.error();
      // Once one cut could be opened, every longer cut must open too.
      EXPECT_EQ(longest, 0u) << "a cut at " << cut << " lost a header an earlier cut had";
      continue;
    }
    const std::vector<rec::Frame> frames = readAll(r);
    EXPECT_TRUE(r.error().empty()) << "cut at " << cut << ": " << r.error();
    // Any cut short of the whole file reads cleanly but reports itself truncated.
    EXPECT_TRUE(r.truncated()) << "cut at " << cut;
    ASSERT_LE(frames.size(), 40u);
    for (size_t i = 0; i < frames.size(); ++i) expectSameFrame(frames[i], sampleFrame(int(i)));
    // A longer prefix must never give fewer frames.
    EXPECT_GE(frames.size(), longest) << "a longer prefix gave fewer frames";
    longest = std::max(longest, frames.size());
    if (!frames.empty() && frames.size() < 40) sawPartial = true;
  }
  EXPECT_TRUE(sawPartial) << "no cut landed between whole frames";
}

// A zstd stream of raw record bytes behind a valid lead, for hand-made files.
std::string craft(const std::vector<uint8_t>& records, uint32_t version = rec::kFormatVersion) {
  std::string out = "VREC";
  // The version follows the magic as 4 bytes, low byte first.
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(version >> (8 * i))));
  std::vector<uint8_t> z(ZSTD_compressBound(records.size()));
  // Level 1 puts all the given record bytes in one zstd frame.
  const size_t n = ZSTD_compress(z.data(), z.size(), records.data(), records.size(), 1);
  out.append(reinterpret_cast<const char*>(z.data()), n);
  return out;
}

// A record is a tag byte, a 4-byte little-endian length, then the payload; len is written as
// given, apart from p.size(), so hostile cases can claim lengths their payload does not have.
void putRecord(std::vector<uint8_t>& v, uint8_t tag, uint32_t len, const std::vector<uint8_t>& p) {
  v.push_back(tag);
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(len >> (8 * i)));
  v.insert(v.end(), p.begin(), p.end());
}

// The header record's bytes as the recorder writes them.
std::vector<uint8_t> headerRecords() {
  TempDir dir;
  rec::Recorder r;
  std::string err;
  EXPECT_TRUE(r.open((dir.path / "h.vrec").string(), sampleHeader(), rec::kDefaultMaxBytes, err));
  r.close();
  const std::string file = readFile(dir.path / "h.vrec");
  // The 64 KiB buffer only needs to hold the header and lead-free records of an otherwise empty
  // recording.
  std::vector<uint8_t> out(1 << 16);  // the header is far smaller
  // Skips the 8-byte lead ("VREC" plus version) and inflates everything after it.
  const size_t n = ZSTD_decompress(out.data(), out.size(), file.data() + 8, file.size() - 8);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame record: a 28-byte payload whose first 8 bytes are the double 5.0 in this machine's byte
// order, the rest zero.
std::vector<uint8_t> frameStart() {
  std::vector<uint8_t> v;
  const double t = 5.0;
  uint8_t b[8];
  std::memcpy(b, &t, 8);
  std::vector<uint8_t> p(b, b + 8);
  p.resize(28, 0);
  putRecord(v, 'F', 28, p);
  return v;
}

TEST(Recording, HostileFilesAreRefusedWithOneClearLine) {
  const std::vector<uint8_t> head = headerRecords();
  ASSERT_FALSE(head.empty());
  // Real header records, then a frame start, then the hostile body, so each case fails at its body
  // and not earlier.
  auto withFrame = [&](const std::vector<uint8_t>& body) {
    std::vector<uint8_t> v = head;
    const std::vector<uint8_t> f = frameStart();
    v.insert(v.end(), f.begin(), f.end());
    v.insert(v.end(), body.begin(), body.end());
    return v;
  };
  std::vector<uint8_t> hugeRecord;
  // A length near the 32-bit maximum with no payload behind it; the error must name the limit ("at
  // most").
  putRecord(hugeRecord, 'D', 0xFFFFFFF0u, {});
  std::vector<uint8_t> unknown;
  putRecord(unknown, 'Z', 1, {0});
  std::vector<uint8_t> shortTick;
  putRecord(shortTick, 'C', 3, {1, 2, 3});
  std::vector<uint8_t> manyEvents;
  // The loop runs kMaxFrameEvents + 1 times, one poll record past the limit.
  for (size_t i = 0; i <= rec::kMaxFrameEvents; ++i) putRecord(manyEvents, 'P', 8, std::vector<uint8_t>(8, 0));
  std::vector<uint8_t> manyBytes;
  // Adds whole maximum-size records until their total passes kMaxFrameBytes: if that limit were
  // exactly two records, i would run 0, 1, 2 and write three.
  for (size_t i = 0; i * rec::kMaxRecord <= rec::kMaxFrameBytes; ++i)
    putRecord(manyBytes, 'D', uint32_t(rec::kMaxRecord), std::vector<uint8_t>(rec::kMaxRecord, 0));
  std::vector<uint8_t> longText;
  putRecord(longText, 'S', 3, {0, 0xFF, 0xFF});
  // A frame with no header record before it.
  std::vector<uint8_t> noHeader = frameStart();
  std::vector<uint8_t> badHeader;
  putRecord(badHeader, 'H', 3, {1, 0, 0});

  struct Case {
    const char* name;
    std::string bytes;
    const char* expect;  // part of the error line
  };
  // A valid compressed stream followed by 64 bytes that are not zstd data.
  std::string garbage = craft(head);
  garbage += std::string(64, '\x5a');
  const std::vector<Case> cases = {
      {"empty", "", "not a recording"},
      {"other magic", "PNG\x0d....", "not a recording"},
      {"lead only", "VREC", "cut short"},
      {"newer format", craft(head, rec::kFormatVersion + 1), "format 2"},
      {"huge record", craft(withFrame(hugeRecord)), "at most"},
      {"unknown record", craft(withFrame(unknown)), "unknown record"},
      {"short command", craft(withFrame(shortTick)), "damaged record"},
      {"absurd event count", craft(withFrame(manyEvents)), "events"},
      {"absurd frame size", craft(withFrame(manyBytes)), "MB of events"},
      {"absurd text length", craft(withFrame(longText)), "damaged record"},
      {"no header", craft(noHeader), "not the header"},
      {"damaged header", craft(badHeader), "damaged header"},
      {"garbage after a frame", garbage, "damaged compressed data"},
  };
  for (const Case& c : cases) {
    rec::Reader r;
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    // Some cases fail at openBytes (lead or header); others only while reading frames, so the
    // frames are read to the end before error() is checked.
    if (r.openBytes(p, c.bytes.size())) readAll(r);
    EXPECT_NE(r.error().find(c.expect), std::string::npos) << c.name << ": " << r.error();
    // Each refusal is one line, without a newline.
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << c.name;
  }
}

TEST(Recording, TheSizeCapStopsRecordingWithANotice) {
  TempDir dir;
  const auto path = dir.path / "big.vrec";
  rec::Recorder r;
  std::string err;
  // A 64 KiB cap; each frame carries 1200 random bytes, so compression cannot keep the file under
  // it for long.
  constexpr uint64_t kCap = 64 * 1024;
  ASSERT_TRUE(r.open(path.string(), sampleHeader(), kCap, err)) << err;
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(1200);
  std::string notice;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int frames = 0;
  // Runs until the recorder posts a notice, bounded by three minutes.
  while (notice.empty() && std::chrono::steady_clock::now() < until) {
    r.beginFrame(frames * 0.016);
    for (uint8_t& b : noise) b = uint8_t(rng());
    r.received(noise.data(), noise.size());  // incompressible
    r.endFrame(rec::View{});
    ++frames;
    notice = r.takeNotice();
    // A pause every 50 frames gives the writer thread a chance to write a batch and check the cap.
    if (frames % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(notice.find("size limit"), std::string::npos) << notice;
  EXPECT_TRUE(r.stopped());
  EXPECT_TRUE(r.takeNotice().empty()) << "the notice comes once";
  // Later frames are not written.
  for (int i = 0; i < 200; ++i) {
    // Frames from time 1000 on come after the stop; the read-back below must contain none of them.
    r.beginFrame(1000.0 + i);
    r.received(noise.data(), noise.size());
    r.endFrame(rec::View{});
  }
  r.close();
  const uint64_t size = std::filesystem::file_size(path);
  // The cap is checked after each batch; one batch may pass it.
  EXPECT_LT(size, kCap + 64u * 1024 * 1024);
  rec::Reader rd;
  ASSERT_TRUE(rd.open(path.string())) << rd.error();
  const std::vector<rec::Frame> got = readAll(rd);
  EXPECT_TRUE(rd.error().empty()) << rd.error();
  EXPECT_GT(got.size(), 0u);
  // Only frames from before the stop were written.
  for (const rec::Frame& f : got) EXPECT_LT(f.t, 1000.0);
}

TEST(Recording, FileNamesAreTheStartTimeInUtc) {
  // The name is the start time in UTC as year, month, day, a dash, then hours, minutes, seconds; 0
  // is the epoch start.
  EXPECT_EQ(rec::fileNameFor(0), "19700101-000000.vrec");
  EXPECT_EQ(rec::fileNameFor(1800000000), "20270115-080000.vrec");
}

// "record = on": each battle into its own file in the recordings directory,
// listed newest first with its faction and length; a damaged file is listed as
// unreadable, never played.
TEST(Recording, RecordOnKeepsEachBattleAndTheListShowsThem) {
  TempDir dir;
  const std::string recordings = (dir.path / "recordings").string();
  AppState app;
  app.recordAll = true;
  app.recordingsDir = recordings;
  // The faction reaches the recording's header, where the list shows it as 3.
  app.selected = world::Faction(3);
  JoinInfo j;
  j.playerId = 5;
  j.udpPort = test::freePort(SOCK_DGRAM);
  app.game = std::make_unique<GameNet>();
  ASSERT_TRUE(app.game->start("127.0.0.1", j));
  // With recordAll set, startRecording opens a new file in recordingsDir for this join.
  startRecording(app, j);
  ASSERT_TRUE(app.recorder);
  for (int i = 0; i < 10; ++i) {
    // Frame times run from 50.0 to 54.5 in 0.5 steps, so ten frames span 4.5 seconds, which the
    // list reports.
    app.recorder->beginFrame(50.0 + 0.5 * i);
    app.game->tick(sim::Cmd{});
    app.game->poll();
    app.recorder->endFrame(rec::View{});
  }
  const std::string path = app.recorder->path();
  stopRecording(app);
  EXPECT_FALSE(app.recorder);
  EXPECT_EQ(std::filesystem::path(path).parent_path().string(), recordings);
  // A valid lead followed by junk, named so it sorts before the real recording; it must be listed
  // as unreadable.
  ASSERT_TRUE(writeFile(std::filesystem::path(recordings) / "00000000-000000.vrec", "VREC\x01\0\0\0junk"));

  // Reads at most 50 entries from the directory.
  const std::vector<rec::Summary> list = listRecordings(recordings, 50);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, path) << "newest first";
  EXPECT_TRUE(list[0].error.empty()) << list[0].error;
  EXPECT_EQ(list[0].header.faction, 3);
  EXPECT_EQ(list[0].header.playerId, 5u);
  EXPECT_EQ(list[0].frames, 10u);
  EXPECT_DOUBLE_EQ(list[0].seconds, 4.5);
  EXPECT_FALSE(list[1].error.empty());
  // The unreadable file is refused and leaves app.playback empty.
  EXPECT_FALSE(startPlayback(app, list[1].path));
  EXPECT_FALSE(app.playback);
  EXPECT_TRUE(startPlayback(app, list[0].path)) << app.status;
  EXPECT_TRUE(app.playback);
  EXPECT_EQ(app.screen, Screen::Playing);
  stopPlayback(app);
  // Stopping playback returns to the login screen and drops the game connection.
  EXPECT_EQ(app.screen, Screen::Login);
  EXPECT_FALSE(app.game);
}

// A recorded session against the real game server replays with every prediction
// and correction as recorded; a changed command is found at its frame.
struct RecordedSession : ::testing::Test {
  Tickets tickets;
  GameServer server{tickets};
  TempDir dir;
  std::filesystem::path file;

  void SetUp() override {
    std::string err;
    ASSERT_TRUE(server.open(0, 0x7F000001u, &err)) << err;
    ASSERT_TRUE(server.start());
    file = dir.path / "session.vrec";
  }
  void TearDown() override { server.stop(); }

  // Plays about three seconds, moving and firing, and records it.
  void play() {
    const world::Base& b = world::WorldMap::get().bases()[0];
    // Spawns 40 m off the first base along x and z, half a metre above the terrain there.
    const Vec3 spawn{b.x + 40.0f, world::terrainHeight(b.x + 40.0f, b.z + 40.0f) + 0.5f, b.z + 40.0f};
    TicketInfo t;
    t.ticket = 0xBEEF;
    t.accountId = 7;
    t.playerId = 7;
    t.name = "recorder";
    t.faction = 1;
    t.spawnX = spawn.x;
    t.spawnY = spawn.y;
    t.spawnZ = spawn.z;
    // The ticket goes straight into the store the server shares, so GameNet can join with it
    // without a lobby.
    tickets.issue(t);
    JoinInfo j;
    j.ticket = t.ticket;
    j.playerId = 7;
    j.udpPort = server.port();
    j.spawn = spawn;

    GameNet net;
    ASSERT_TRUE(net.start("127.0.0.1", j));
    rec::Recorder r;
    rec::Header h;
    h.playerId = j.playerId;
    h.faction = 1;
    h.udpPort = j.udpPort;
    h.spawn = j.spawn;
    h.propsChecksum = world::PropSet::get().checksum();
    h.interpDelay = g_interpDelay;
    h.interpAuto = g_interpAuto;
    std::string err;
    ASSERT_TRUE(r.open(file.string(), h, rec::kDefaultMaxBytes, err)) << err;
    // GameNet takes its time from the recorder and reports its traffic to it, so the file holds
    // what a replay needs to reproduce this session.
    net.setClock([&r] { return r.time(); });
    net.setTap(&r);
    const auto start = std::chrono::steady_clock::now();
    uint32_t ticks = 0;
    // Until snapshots have come for a while, within a generous bound.
    while (std::chrono::steady_clock::now() - start < std::chrono::minutes(2) &&
           (net.snapshots() < 60 || ticks < 90)) {
      r.beginFrame(nowSeconds());
      sim::Cmd c;
      // Full forward for 20 of every 40 ticks, full left for 10 of every 30, fire on every 25th
      // tick, and one chat line at tick 10.
      c.moveZ = ticks % 40 < 20 ? 127 : 0;
      c.moveX = ticks % 30 < 10 ? -127 : 0;
      c.yaw = 0.02f * float(ticks);
      c.buttons = ticks % 25 == 0 ? uint32_t(sim::BtnFire1) : 0u;
      if (ticks == 10) net.say("hello", false);
      net.tick(c);
      ++ticks;
      // 32 ms per tick, the same dt written into each frame's view.
      std::this_thread::sleep_for(std::chrono::milliseconds(32));
      net.poll();
      r.endFrame(rec::View{c.yaw, 0.0f, 0.0f, 0.032f, 0});
    }
    r.close();
    ASSERT_GE(net.snapshots(), 60u);
  }
};

TEST_F(RecordedSession, PlaysBackExactlyAndAChangedCommandIsFoundAtItsFrame) {
  ASSERT_NO_FATAL_FAILURE(play());
  uint64_t datagrams = 0;
  std::vector<rec::Frame> frames;
  {
    rec::Reader rd;
    ASSERT_TRUE(rd.open(file.string())) << rd.error();
    GameNet net;
    // The Replayer feeds each frame to a fresh GameNet and compares the results with what was
    // recorded; apply returns false at the first difference.
    rec::Replayer rp(rd.header(), net);
    rec::Frame f;
    while (rd.next(f)) {
      EXPECT_TRUE(rp.apply(f)) << rp.mismatch();
      for (const rec::Event& e : f.events) datagrams += e.kind == rec::Event::Datagram;
      frames.push_back(f);
    }
    EXPECT_TRUE(rd.error().empty()) << rd.error();
    // At least two checks ran for each frame.
    EXPECT_GE(rp.checks(), 2 * frames.size());
    EXPECT_GE(net.snapshots(), 60u);
  }
  ASSERT_GE(datagrams, 60u);

  // The same file with one command changed half-way: the replay parts there.
  const size_t at = frames.size() / 2;
  for (rec::Event& e : frames[at].events)
    if (e.kind == rec::Event::Tick) e.cmd.moveX = e.cmd.moveX == 0 ? 100 : 0;
  const auto changed = dir.path / "changed.vrec";
  {
    rec::Reader rd;
    ASSERT_TRUE(rd.open(file.string()));
    rec::Recorder w;
    std::string err;
    ASSERT_TRUE(w.open(changed.string(), rd.header(), rec::kDefaultMaxBytes, err));
    // The same header with the edited frames; the scope ends w before changed.vrec is opened for
    // reading.
    for (const rec::Frame& f : frames) w.appendFrame(f);
  }
  rec::Reader rd;
  ASSERT_TRUE(rd.open(changed.string())) << rd.error();
  GameNet net;
  rec::Replayer rp(rd.header(), net);
  rec::Frame f;
  size_t index = 0;
  bool parted = false;
  while (rd.next(f)) {
    if (!rp.apply(f)) {
      parted = true;
      break;
    }
    ++index;
  }
  ASSERT_TRUE(parted);
  // Frames before the edit still replay identically, so the first difference falls exactly on the
  // edited frame.
  EXPECT_EQ(index, at);
  // The mismatch text names the frame as "frame N ".
  EXPECT_NE(rp.mismatch().find("frame " + std::to_string(at) + " "), std::string::npos)
      << rp.mismatch();
}

TEST_F(RecordedSession, PlaybackSeeksBackAndForthToTheSameState) {
  ASSERT_NO_FATAL_FAILURE(play());
  std::unique_ptr<GameNet> slot;
  rec::Playback pb;
  // On success, open fills slot with the GameNet the playback drives.
  ASSERT_TRUE(pb.open(file.string(), slot)) << pb.error();
  ASSERT_GT(pb.length(), 1.0);
  const double mid = pb.length() / 2;
  pb.seek(mid);
  const uint64_t atMid = rec::netDigest(*slot);
  const uint32_t snapsMid = slot->snapshots();
  pb.advance(pb.length());  // to the end
  EXPECT_TRUE(pb.ended());
  // A backward seek plays again from the start and must reach the same digest and snapshot count
  // as the first time.
  pb.seek(mid);  // backwards: played again from the start
  EXPECT_EQ(rec::netDigest(*slot), atMid);
  EXPECT_EQ(slot->snapshots(), snapsMid);
  // Paused, time does not move; at 8x it moves eight times as far.
  pb.paused = true;
  pb.advance(1.0);
  // Paused, advance leaves the position at mid.
  EXPECT_EQ(pb.position(), std::min(mid, pb.length()));
  pb.paused = false;
  pb.speed = 8.0f;
  pb.seek(0.0);
  pb.advance(0.1);
  // At speed 8, advancing 0.1 s moves 0.8 s, unless the recording is shorter.
  EXPECT_NEAR(pb.position(), std::min(0.8, pb.length()), 1e-9);
  EXPECT_TRUE(pb.takeMismatch().empty());

  // Stepping plays exactly one recorded frame each time.
  pb.seek(0.0);
  const uint64_t before = pb.framesPlayed();
  const rec::Frame* f = pb.step();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(pb.framesPlayed(), before + 1);
  EXPECT_GT(pb.position(), 0.0) << "seek(0) had played the first frame; this is the second";
  // The view of the stepped frame carries the 0.032 dt written by play().
  EXPECT_EQ(pb.view().dt, 0.032f);
}

}  // namespace
}  // namespace vrel
