/*
 * Records a play session to a compressed file and plays it back through a fresh GameNet to check
 * that prediction and correction come out the same. The file starts with an 8-byte lead, the mark
 * and the little-endian format version, followed by zstd-compressed records. Each record is a
 * one-byte tag, a four-byte little-endian length and that many payload bytes. The header record
 * comes first; then each frame is a start record, its event records and an end record. Recorder
 * builds each frame in frame_ on the caller's thread and hands finished frames through a
 * byte-capped queue to a writer thread that compresses them. Reader decodes records on demand,
 * Replayer feeds frames into GameNet and compares state digests, and Playback ties these together
 * for seeking and stepping.
 */
#include "net/recording.h"

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace vrel::rec {

namespace {

constexpr char kMagic[4] = {'V', 'R', 'E', 'C'};
// Event records use their Event::Kind value as the tag, so in Reader::next an event whose kind
// equalled kTagEnd would read as the end of the frame.
constexpr uint8_t kTagHeader = 'H';
constexpr uint8_t kTagFrame = 'F';
constexpr uint8_t kTagEnd = 'E';
// The writer wakes at this interval, or at once on close, to compress whatever frames have been
// queued.
constexpr auto kFlushEvery = std::chrono::milliseconds(500);

// --- Little-endian packing ------------------------------------------------------

struct Out {
  // Appends to a buffer the caller owns. Integers go least significant byte first; for example,
  // u16(0x1234) appends 0x34 and then 0x12.
  std::vector<uint8_t>& v;
  void u8(uint8_t x) { v.push_back(x); }
  void u16(uint16_t x) { for (int i = 0; i < 2; ++i) v.push_back(uint8_t(x >> (8 * i))); }
  void u32(uint32_t x) { for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i))); }
  void u64(uint64_t x) { for (int i = 0; i < 8; ++i) v.push_back(uint8_t(x >> (8 * i))); }
  // A float is stored as its raw bit pattern, so it round-trips exactly.
  void f32(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    u32(b);
  }
  void f64(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    u64(b);
  }
  // A longer string is cut to kMaxText bytes, and the kept length is written as the 16-bit prefix.
  void str(const std::string& s) {
    const size_t n = std::min(s.size(), kMaxText);
    u16(uint16_t(n));
    v.insert(v.end(), s.begin(), s.begin() + long(n));
  }
};

// Reads fail softly: past the end every value is 0 and ok is false.
struct In {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool ok = true;
  bool take(size_t k) {
    // Written as n - at < k rather than at + k > n, so a large k cannot overflow. at never exceeds
    // n, so the subtraction cannot wrap.
    if (!ok || n - at < k) {
      ok = false;
      return false;
    }
    return true;
  }
  uint64_t le(int bytes) {
    if (!take(size_t(bytes))) return 0;
    uint64_t x = 0;
    for (int i = 0; i < bytes; ++i) x |= uint64_t(p[at + size_t(i)]) << (8 * i);
    at += size_t(bytes);
    return x;
  }
  uint8_t u8() { return uint8_t(le(1)); }
  uint16_t u16() { return uint16_t(le(2)); }
  uint32_t u32() { return uint32_t(le(4)); }
  uint64_t u64() { return le(8); }
  float f32() {
    uint32_t b = u32();
    float x;
    std::memcpy(&x, &b, 4);
    return x;
  }
  double f64() {
    uint64_t b = u64();
    double x;
    std::memcpy(&x, &b, 8);
    return x;
  }
  std::string str() {
    const size_t k = u16();
    // A length above kMaxText cannot come from Out::str, so it marks the payload damaged.
    if (k > kMaxText || !take(k)) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(p + at), k);
    at += k;
    return s;
  }
  // done also requires every byte to be consumed, so trailing bytes make a payload count as
  // damaged.
  bool done() const { return ok && at == n; }
};

// The Cmd layout is buttons 4, moveX 1, moveZ 1, yaw 4, pitch 4, weapon 1, loadout 4 and spawn 2
// bytes, 21 in all; getCmd reads the fields in the same order.
void putCmd(Out& o, const sim::Cmd& c) {
  o.u32(c.buttons);
  // getCmd casts the movement bytes back to int8_t, so -1 is written as 255 and read back as -1.
  o.u8(uint8_t(c.moveX));
  o.u8(uint8_t(c.moveZ));
  o.f32(c.yaw);
  o.f32(c.pitch);
  o.u8(c.weapon);
  o.u32(c.loadout);
  o.u16(c.spawn);
}

sim::Cmd getCmd(In& in) {
  sim::Cmd c;
  c.buttons = in.u32();
  c.moveX = int8_t(in.u8());
  c.moveZ = int8_t(in.u8());
  c.yaw = in.f32();
  c.pitch = in.f32();
  c.weapon = in.u8();
  c.loadout = in.u32();
  c.spawn = in.u16();
  return c;
}

// Field order here and in getHeader must match. The reader accepts only files whose version equals
// kFormatVersion, so the layout and the version change together.
void putHeader(std::vector<uint8_t>& v, const Header& h) {
  Out o{v};
  o.u32(h.format);
  o.str(h.clientVersion);
  o.u64(uint64_t(h.startedUnix));
  o.u64(h.propsChecksum);
  o.u32(h.playerId);
  o.u8(h.faction);
  o.u16(h.udpPort);
  o.f32(h.spawn.x);
  o.f32(h.spawn.y);
  o.f32(h.spawn.z);
  o.f32(h.spawnYaw);
  o.f64(h.interpDelay);
  o.u8(h.interpAuto ? 1 : 0);
  o.u8(h.blastPrediction ? 1 : 0);
}

// False if any field ran past the payload or any bytes remain after the last field.
bool getHeader(const std::vector<uint8_t>& v, Header& h) {
  In in{v.data(), v.size()};
  h.format = in.u32();
  h.clientVersion = in.str();
  h.startedUnix = int64_t(in.u64());
  h.propsChecksum = in.u64();
  h.playerId = in.u32();
  h.faction = in.u8();
  h.udpPort = in.u16();
  h.spawn.x = in.f32();
  h.spawn.y = in.f32();
  h.spawn.z = in.f32();
  h.spawnYaw = in.f32();
  h.interpDelay = in.f64();
  h.interpAuto = in.u8() != 0;
  h.blastPrediction = in.u8() != 0;
  return in.done();
}

// FNV-1a over the bytes of each value.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  // The raw in-memory bytes are hashed, so digests agree only between machines with the same float
  // layout and byte order.
  void f(float x) { bytes(&x, 4); }
  void v(Vec3 x) {
    f(x.x);
    f(x.y);
    f(x.z);
  }
  void u(uint32_t x) { bytes(&x, 4); }
};

}  // namespace

// Condenses the predicted movement state and the network counters into one number. It is recorded
// with each Tick and Poll event, and Replayer compares it, so a difference in any of these values
// shows up as a mismatch. Adding, removing or reordering a field changes every digest, and older
// recordings then mismatch.
uint64_t netDigest(const GameNet& net) {
  const sim::State& s = net.predicted();
  Digest d;
  d.v(s.pos);
  d.v(s.vel);
  d.f(s.yaw);
  d.f(s.pitch);
  d.f(s.energy);
  d.f(s.impact);
  d.f(s.traction);
  d.v(s.groundN);
  d.u(s.armor);
  d.u(sim::packFlags(s));
  d.u(s.ticksSinceContact);
  d.u(s.landLock);
  d.u(net.health());
  d.u(net.weapons());
  d.u(uint32_t(net.pendingCount()));
  d.u(uint32_t(net.ghostCount()));
  d.u(net.teleports());
  d.u(net.snapshots());
  d.u(net.lastServerTick());
  return d.h;
}

// Names the file from UTC time; for example, 0 gives "19700101-000000.vrec". Two recordings
// started in the same second get the same name.
std::string fileNameFor(int64_t unixTime) {
  std::time_t t = std::time_t(unixTime);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S.vrec", &tm);
  return buf;
}

// --- Recorder --------------------------------------------------------------------------

Recorder::~Recorder() {
  close();
}

bool Recorder::open(const std::string& path, const Header& h, uint64_t maxBytes,
                    std::string& err) {
  // Reopening finishes the current file first.
  if (open_) close();
  std::error_code ec;
  const std::filesystem::path p(path);
  // A directory error goes to ec and is not checked; fopen below reports the failure that follows.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    err = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  // A limit below 1024 bytes is raised to 1024; for example, 0 becomes 1024.
  maxBytes_ = std::max<uint64_t>(maxBytes, 1024);
  uint8_t lead[8];
  std::memcpy(lead, kMagic, 4);
  for (int i = 0; i < 4; ++i) lead[4 + i] = uint8_t(kFormatVersion >> (8 * i));
  // The lead is written uncompressed, so Reader::start can check it before decompressing anything;
  // written_ counts its 8 bytes.
  std::fwrite(lead, 1, sizeof lead, file_);
  written_ = sizeof lead;
  stopped_ = false;
  closing_ = false;
  noticeTaken_ = false;
  notice_.clear();
  frames_ = 0;
  std::vector<uint8_t> hv;
  putHeader(hv, h);
  frame_.clear();
  // The header is framed like any other record and queued as the first item, with queuedBytes_
  // restarted at its size.
  record(kTagHeader, hv.data(), hv.size());
  {
    std::lock_guard<std::mutex> lock(m_);
    queuedBytes_ = frame_.size();
    queue_.push_back(std::move(frame_));
  }
  frame_.clear();
  open_ = true;
  // The writer starts only after file_, path_, maxBytes_ and the queue are set, since it reads
  // them directly.
  writer_ = std::thread([this] { writerLoop(); });
  return true;
}

// Appends one record to frame_. For example, a 3-byte payload adds 8 bytes: the tag, 3,0,0,0, then
// the payload.
void Recorder::record(uint8_t tag, const uint8_t* payload, size_t size) {
  Out o{frame_};
  o.u8(tag);
  o.u32(uint32_t(size));
  frame_.insert(frame_.end(), payload, payload + size);
}

// t_ is stored even while stopped. The start record reserves 20 bytes of view after the time, so
// endFrame can patch them in place.
void Recorder::beginFrame(double t) {
  t_ = t;
  if (!open_ || stopped_) return;
  frame_.clear();
  std::vector<uint8_t> tmp;
  Out o{tmp};
  o.f64(t);
  o.f32(0.0f);  // the view, filled in by endFrame
  o.f32(0.0f);
  o.f32(0.0f);
  o.f32(0.0f);
  o.u32(0);
  record(kTagFrame, tmp.data(), tmp.size());
  inFrame_ = true;
}

void Recorder::endFrame(const View& v) {
  // inFrame_ is cleared even when stopped, so close does not end the same frame again.
  if (!open_ || !inFrame_) return;
  inFrame_ = false;
  if (stopped_) return;
  {
    std::vector<uint8_t> tmp;
    Out o{tmp};
    o.f32(v.yaw);
    o.f32(v.pitch);
    o.f32(v.alpha);
    o.f32(v.dt);
    o.u32(v.overlays);
    // The 20 view bytes overwrite the zeros that beginFrame wrote there.
    std::memcpy(frame_.data() + 5 + 8, tmp.data(), tmp.size());  // after tag, length and time
  }
  record(kTagEnd, nullptr, 0);
  {
    std::lock_guard<std::mutex> lock(m_);
    // queuedBytes_ counts bytes handed over but not yet taken; the writer resets it to 0 each time
    // it drains the queue.
    if (queuedBytes_ + frame_.size() > kMaxQueued) {
      // The disk has fallen far behind; the frame loop never waits for it.
      stopped_ = true;
      notice_ = "Recording stopped: the disk could not keep up (" + path_ + ")";
    } else {
      queuedBytes_ += frame_.size();
      queue_.push_back(std::move(frame_));
      frames_ += 1;
    }
  }
  cv_.notify_one();
  frame_.clear();
}

// Writes a whole Frame, as Reader::next returns them, re-encoding each event in the layout that
// Reader::next decodes.
void Recorder::appendFrame(const Frame& f) {
  if (!open_ || stopped_) return;
  beginFrame(f.t);
  for (const Event& e : f.events) {
    std::vector<uint8_t> tmp;
    Out o{tmp};
    switch (e.kind) {
      case Event::Datagram:
        tmp = e.bytes;
        break;
      case Event::Tick:
        putCmd(o, e.cmd);
        o.u64(e.digest);
        break;
      case Event::Poll:
        o.u64(e.digest);
        break;
      case Event::Say:
        o.u8(e.a);
        o.str(std::string(e.bytes.begin(), e.bytes.end()));
        break;
      case Event::Loadout:
        o.u8(e.a);
        o.u8(e.b);
        o.u8(e.c);
        break;
      case Event::Spawn:
        o.u16(uint16_t(e.value));
        break;
      case Event::Ui:
        o.u8(e.a);
        o.u32(uint32_t(e.value));
        break;
    }
    // Each payload is capped at kMaxRecord, the largest record Reader::record accepts.
    record(uint8_t(e.kind), tmp.data(), std::min(tmp.size(), kMaxRecord));
  }
  endFrame(f.view);
}

void Recorder::uiEvent(uint8_t kind, int32_t value) {
  if (!inFrame_ || stopped_) return;
  // The value goes little endian after the kind, the same five bytes as the Ui case in
  // appendFrame; for example, kind 2 and value -1 give 2,255,255,255,255.
  uint8_t p[5] = {kind, uint8_t(value), uint8_t(uint32_t(value) >> 8),
                  uint8_t(uint32_t(value) >> 16), uint8_t(uint32_t(value) >> 24)};
  record(Event::Ui, p, sizeof p);
}

// These hooks record only between beginFrame and endFrame; calls outside a frame are dropped.
void Recorder::received(const uint8_t* data, size_t size) {
  if (!inFrame_ || stopped_) return;
  record(Event::Datagram, data, std::min(size, kMaxRecord));
}

void Recorder::ticked(const sim::Cmd& cmd, const GameNet& net) {
  if (!inFrame_ || stopped_) return;
  std::vector<uint8_t> tmp;
  tmp.reserve(32);
  Out o{tmp};
  putCmd(o, cmd);
  // This is the same payload as the Tick case in appendFrame: 21 Cmd bytes, then the 8-byte
  // digest, 29 in all, within the reserved 32.
  o.u64(netDigest(net));
  record(Event::Tick, tmp.data(), tmp.size());
}

void Recorder::polled(const GameNet& net) {
  if (!inFrame_ || stopped_) return;
  uint8_t p[8];
  const uint64_t d = netDigest(net);
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(d >> (8 * i));
  record(Event::Poll, p, sizeof p);
}

void Recorder::said(const std::string& text, bool team) {
  if (!inFrame_ || stopped_) return;
  std::vector<uint8_t> tmp;
  Out o{tmp};
  o.u8(team ? 1 : 0);
  o.str(text);
  record(Event::Say, tmp.data(), tmp.size());
}

void Recorder::loadoutRequested(uint8_t cls, uint8_t weaponMask, uint8_t pack) {
  if (!inFrame_ || stopped_) return;
  uint8_t p[3] = {cls, weaponMask, pack};
  record(Event::Loadout, p, sizeof p);
}

void Recorder::spawnRequested(uint16_t id) {
  if (!inFrame_ || stopped_) return;
  uint8_t p[2] = {uint8_t(id), uint8_t(id >> 8)};
  record(Event::Spawn, p, sizeof p);
}

// Called from the writer thread. The first reason set is the one takeNotice returns, and stopped_
// stops the frame loop from recording.
void Recorder::stopWith(const std::string& why) {
  std::lock_guard<std::mutex> lock(m_);
  if (notice_.empty()) notice_ = why;
  stopped_ = true;
}

// Owns the compressor for the life of the file. On each wake it moves the whole queue out under
// the lock, then compresses and writes outside it, so the frame loop only waits for that short
// swap.
void Recorder::writerLoop() {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  std::vector<uint8_t> out(ZSTD_CStreamOutSize());
  // After a failure the loop keeps draining and discarding frames until close, so queuedBytes_
  // stays low and nothing more is written.
  bool failed = cctx == nullptr;
  if (failed) stopWith("Recording stopped: the compressor could not start");
  // Compresses `in` with the given directive and writes what comes out.
  auto pump = [&](const uint8_t* data, size_t size, ZSTD_EndDirective mode) {
    ZSTD_inBuffer ib{data, size, 0};
    for (;;) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx, &ob, &ib, mode);
      if (ZSTD_isError(left)) {
        failed = true;
        stopWith("Recording stopped: compression failed");
        return;
      }
      if (ob.pos > 0) {
        if (std::fwrite(out.data(), 1, ob.pos, file_) != ob.pos) {
          failed = true;
          stopWith("Recording stopped: cannot write " + path_);
          return;
        }
        written_ += ob.pos;
      }
      // With ZSTD_e_continue the loop ends once all input is consumed; with ZSTD_e_end it repeats
      // until zstd reports nothing left to flush.
      if (mode == ZSTD_e_continue ? ib.pos == ib.size : left == 0) return;
    }
  };
  std::vector<std::vector<uint8_t>> batch;
  for (;;) {
    bool closing;
    {
      std::unique_lock<std::mutex> lock(m_);
      // Only close ends the wait early; a timed-out or spurious wake still drains whatever is
      // queued.
      cv_.wait_for(lock, kFlushEvery, [this] { return closing_; });
      closing = closing_;
      while (!queue_.empty()) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      queuedBytes_ = 0;
    }
    if (!failed) {
      for (const std::vector<uint8_t>& b : batch) {
        pump(b.data(), b.size(), ZSTD_e_continue);
        if (failed) break;
      }
      // Every batch ends a zstd frame, so that a crash loses at most the last batch.
      if (!failed && !batch.empty()) {
        pump(nullptr, 0, ZSTD_e_end);
        std::fflush(file_);
      }
      // The size check runs after a batch is written, so a file can pass maxBytes_ by up to one
      // batch. The shift by 20 shows whole megabytes; for example, 52428800 bytes shows as 50.
      if (!failed && written_ >= maxBytes_) {
        failed = true;
        stopWith("Recording stopped: " + path_ + " reached its size limit of " +
                 std::to_string(maxBytes_ >> 20) + " MB");
      }
    }
    batch.clear();
    // On close, the drain above has already written the last frames before the loop exits.
    if (closing) break;
  }
  ZSTD_freeCCtx(cctx);
}

void Recorder::close() {
  if (!open_) return;
  // A frame left open is ended with a zero view, so its events are kept.
  if (inFrame_) endFrame(View{});
  {
    std::lock_guard<std::mutex> lock(m_);
    closing_ = true;
  }
  cv_.notify_one();
  if (writer_.joinable()) writer_.join();
  // The file is closed only after the writer has joined, since the writer uses file_ until then.
  if (file_) std::fclose(file_);
  file_ = nullptr;
  open_ = false;
}

std::string Recorder::takeNotice() {
  std::lock_guard<std::mutex> lock(m_);
  // A notice is returned once; later calls get an empty string even while the recording stays
  // stopped.
  if (noticeTaken_ || notice_.empty()) return {};
  noticeTaken_ = true;
  return notice_;
}

// --- Reader -----------------------------------------------------------------------------

Reader::Reader() = default;

Reader::~Reader() {
  if (file_) std::fclose(file_);
  if (ds_) ZSTD_freeDStream(static_cast<ZSTD_DStream*>(ds_));
}

// Keeps the first error and ends reading; it returns false so that callers can return fail(...)
// directly.
bool Reader::fail(const std::string& why) {
  if (error_.empty()) error_ = why;
  ended_ = true;
  return false;
}

bool Reader::open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) return fail("cannot open " + path + ": " + std::strerror(errno));
  return start();
}

bool Reader::openBytes(const uint8_t* data, size_t size) {
  // The bytes are copied, so the caller's buffer may go away after this call.
  mem_.assign(data, data + size);
  memPos_ = 0;
  return start();
}

bool Reader::start() {
  uint8_t lead[8];
  size_t got = 0;
  if (file_) {
    got = std::fread(lead, 1, sizeof lead, file_);
  } else {
    got = std::min(mem_.size(), sizeof lead);
    if (got > 0) std::memcpy(lead, mem_.data(), got);
    memPos_ = got;
  }
  // Fewer than 4 bytes or a wrong mark reads as a foreign file; 4 to 7 bytes read as a cut file.
  if (got < 4 || std::memcmp(lead, kMagic, 4) != 0) return fail("not a recording (no VREC mark)");
  if (got < 8) return fail("cut short before its header");
  const uint32_t version = uint32_t(lead[4]) | uint32_t(lead[5]) << 8 | uint32_t(lead[6]) << 16 |
                           uint32_t(lead[7]) << 24;
  if (version != kFormatVersion)
    return fail("recording format " + std::to_string(version) + ", this program reads format " +
                std::to_string(kFormatVersion));
  ds_ = ZSTD_createDStream();
  if (!ds_) return fail("the decompressor could not start");
  ZSTD_initDStream(static_cast<ZSTD_DStream*>(ds_));
  // Bounded window: a hostile frame cannot ask for more than 8 MB.
  ZSTD_DCtx_setParameter(static_cast<ZSTD_DStream*>(ds_), ZSTD_d_windowLogMax, 23);
  in_.resize(ZSTD_DStreamInSize());
  uint8_t tag = 0;
  // When input ends, record fails without setting an error, and here that means the file was cut
  // before its header.
  if (!record(tag, payload_)) {
    if (error_.empty()) return fail("cut short before its header");
    return false;
  }
  if (tag != kTagHeader) return fail("the first record is not the header");
  if (!getHeader(payload_, header_)) return fail("damaged header");
  // The header repeats the version, and both copies must agree.
  if (header_.format != kFormatVersion) return fail("damaged header (format mismatch)");
  return true;
}

// Decompresses more bytes onto buf_. It returns true as soon as any output appears, and false at
// the end of input or on damage. Bytes already parsed are erased first, so buf_ holds only
// unparsed data.
bool Reader::fill() {
  if (ended_) return false;
  ZSTD_DStream* ds = static_cast<ZSTD_DStream*>(ds_);
  // Drop what was parsed before growing the buffer.
  if (bufPos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + long(bufPos_));
    bufPos_ = 0;
  }
  for (;;) {
    if (inPos_ == inSize_) {
      if (inputDone_) return false;
      if (file_) {
        inSize_ = std::fread(in_.data(), 1, in_.size(), file_);
      } else {
        inSize_ = std::min(in_.size(), mem_.size() - memPos_);
        if (inSize_ > 0) std::memcpy(in_.data(), mem_.data() + memPos_, inSize_);
        memPos_ += inSize_;
      }
      inPos_ = 0;
      if (inSize_ == 0) {
        inputDone_ = true;
        return false;
      }
    }
    const size_t before = buf_.size();
    // zstd writes straight into the new tail of buf_, and the tail is then trimmed back to what it
    // produced.
    buf_.resize(before + ZSTD_DStreamOutSize());
    ZSTD_inBuffer ib{in_.data(), inSize_, inPos_};
    ZSTD_outBuffer ob{buf_.data() + before, ZSTD_DStreamOutSize(), 0};
    const size_t r = ZSTD_decompressStream(ds, &ob, &ib);
    inPos_ = ib.pos;
    buf_.resize(before + ob.pos);
    if (ZSTD_isError(r)) {
      fail(std::string("damaged compressed data: ") + ZSTD_getErrorName(r));
      return false;
    }
    // r == 0 means the current zstd frame is complete. The writer ends one frame per batch, so
    // input that ends with this false was cut in the middle of a batch.
    streamEnded_ = r == 0;
    // A pass that consumed input but produced no output loops for more input.
    if (ob.pos > 0) return true;
  }
}

// Returns the next whole record, decompressing more as needed. For example, 'F',28,0,0,0 followed
// by 28 payload bytes makes one 33-byte frame start.
bool Reader::record(uint8_t& tag, std::vector<uint8_t>& payload) {
  for (;;) {
    const size_t have = buf_.size() - bufPos_;
    if (have >= 5) {
      const uint8_t* p = buf_.data() + bufPos_;
      const uint32_t len =
          uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 24;
      // The length is checked before waiting for the payload, so a damaged length cannot make the
      // reader buffer gigabytes.
      if (len > kMaxRecord)
        return fail("a record of " + std::to_string(len) + " bytes (at most " +
                    std::to_string(kMaxRecord) + ")");
      if (have >= 5 + size_t(len)) {
        tag = p[0];
        payload.assign(p + 5, p + 5 + len);
        bufPos_ += 5 + len;
        return true;
      }
    }
    if (!fill()) {
      if (error_.empty()) {
        ended_ = true;
        // Leftover bytes or an unfinished zstd frame: the file was cut short.
        if (buf_.size() > bufPos_ || !streamEnded_) truncated_ = true;
      }
      return false;
    }
  }
}

bool Reader::next(Frame& f) {
  if (ended_) return false;
  uint8_t tag = 0;
  if (!record(tag, payload_)) return false;
  if (tag != kTagFrame) return fail("frame " + std::to_string(frames_) + ": expected a frame start");
  {
    In in{payload_.data(), payload_.size()};
    f.t = in.f64();
    f.view.yaw = in.f32();
    f.view.pitch = in.f32();
    f.view.alpha = in.f32();
    f.view.dt = in.f32();
    f.view.overlays = in.u32();
    // f.t == f.t is false only for NaN, so a NaN time marks the start record as damaged.
    if (!in.done() || !(f.t == f.t)) return fail("frame " + std::to_string(frames_) + ": damaged start");
  }
  f.events.clear();
  size_t bytes = 0;
  for (;;) {
    if (!record(tag, payload_)) {
      if (error_.empty()) truncated_ = true;  // a frame without its end: cut short
      return false;
    }
    if (tag == kTagEnd) break;
    // The limits on event count and total payload bytes bound the memory that one frame can take.
    if (f.events.size() >= kMaxFrameEvents)
      return fail("frame " + std::to_string(frames_) + ": more than " +
                  std::to_string(kMaxFrameEvents) + " events");
    bytes += payload_.size();
    if (bytes > kMaxFrameBytes)
      return fail("frame " + std::to_string(frames_) + ": more than " +
                  std::to_string(kMaxFrameBytes >> 20) + " MB of events");
    Event e;
    e.kind = Event::Kind(tag);
    In in{payload_.data(), payload_.size()};
    switch (tag) {
      case Event::Datagram:
        e.bytes = payload_;
        // A Datagram payload is opaque, so it is marked as fully read for the done check.
        in.at = in.n;
        break;
      case Event::Tick:
        e.cmd = getCmd(in);
        e.digest = in.u64();
        break;
      case Event::Poll:
        e.digest = in.u64();
        break;
      case Event::Say: {
        e.a = in.u8();
        const std::string s = in.str();
        e.bytes.assign(s.begin(), s.end());
        break;
      }
      case Event::Loadout:
        e.a = in.u8();
        e.b = in.u8();
        e.c = in.u8();
        break;
      case Event::Spawn:
        e.value = in.u16();
        break;
      case Event::Ui:
        e.a = in.u8();
        e.value = int32_t(in.u32());
        break;
      default:
        return fail("frame " + std::to_string(frames_) + ": unknown record '" +
                    std::to_string(tag) + "'");
    }
    // Each payload must be exactly the size of its kind; for example, a Poll record must hold
    // exactly 8 bytes.
    if (!in.done()) return fail("frame " + std::to_string(frames_) + ": damaged record");
    f.events.push_back(std::move(e));
  }
  // Only whole frames are counted, so framesRead excludes a cut final frame.
  frames_ += 1;
  return true;
}

// --- Replayer -------------------------------------------------------------------------

Replayer::Replayer(const Header& h, GameNet& net) : net_(net), t_(std::make_shared<double>(0.0)) {
  // The replay runs with the recorded interpolation and blast-prediction settings. These are
  // process-wide globals and an environment variable, so they stay set after the Replayer is gone.
  g_interpDelay = h.interpDelay;
  g_interpAuto = h.interpAuto;
  if (!h.blastPrediction)
    setenv("VREL_NO_BLAST_PREDICTION", "1", 1);
  else
    unsetenv("VREL_NO_BLAST_PREDICTION");
  JoinInfo j;
  j.playerId = h.playerId;
  j.udpPort = h.udpPort;
  j.spawn = h.spawn;
  j.spawnYaw = h.spawnYaw;
  // The clock reads through its own shared_ptr copy, so it stays valid even if GameNet keeps the
  // clock longer than this Replayer.
  std::shared_ptr<double> t = t_;
  net_.setClock([t] { return *t; });
  net_.startDetached(j);
}

// The clock is set to the frame's recorded time before any event is applied. Only Tick and Poll
// events carry a digest to compare.
bool Replayer::apply(const Frame& f) {
  *t_ = f.t;
  for (const Event& e : f.events) {
    const char* what = nullptr;
    switch (e.kind) {
      case Event::Datagram:
        // Recorded datagrams are fed in as if they came from the server endpoint.
        net_.receive(e.bytes.data(), e.bytes.size(), net_.serverEndpoint());
        break;
      case Event::Poll:
        net_.finishPoll();
        what = "correction";
        break;
      case Event::Tick:
        net_.tick(e.cmd);
        what = "prediction";
        break;
      case Event::Say:
        net_.say(std::string(e.bytes.begin(), e.bytes.end()), e.a != 0);
        break;
      case Event::Loadout:
        net_.requestLoadout(e.a, e.b, e.c);
        break;
      case Event::Spawn:
        net_.requestSpawn(uint16_t(e.value));
        break;
      case Event::Ui:
        break;
    }
    if (!what) continue;
    checks_ += 1;
    // Only the first mismatch is kept, but checks_ counts every comparison, and apply returns
    // false for every frame from the first mismatch on.
    if (mismatch_.empty() && netDigest(net_) != e.digest) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "frame %llu (t=%.3f s): the %s differs from the recording",
                    (unsigned long long)frame_, f.t, what);
      mismatch_ = buf;
    }
  }
  frame_ += 1;
  return mismatch_.empty();
}

// --- Playback ---------------------------------------------------------------------------

bool Playback::open(const std::string& path, std::unique_ptr<GameNet>& slot) {
  path_ = path;
  slot_ = &slot;
  const Summary s = summarize(path);
  // The whole file is scanned once first to learn its length in seconds; a file with no whole
  // frame is refused.
  if (!s.error.empty() || s.frames == 0) {
    error_ = s.error.empty() ? "no whole frame in " + path : s.error;
    return false;
  }
  length_ = s.seconds;
  return restart();
}

bool Playback::restart() {
  // Builds a new Reader, GameNet and Replayer, since GameNet state cannot run backwards. The old
  // Replayer is reset before the GameNet it refers to is replaced.
  reader_ = std::make_unique<Reader>();
  if (!reader_->open(path_)) {
    error_ = reader_->error();
    return false;
  }
  header_ = reader_->header();
  replayer_.reset();
  *slot_ = std::make_unique<GameNet>();
  replayer_ = std::make_unique<Replayer>(header_, **slot_);
  haveNext_ = reader_->next(next_);
  // first_ is the time of the first frame; pos_ and length_ are offsets from it.
  first_ = haveNext_ ? next_.t : 0.0;
  pos_ = 0.0;
  played_ = 0;
  return haveNext_;
}

void Playback::playUpTo(double offset) {
  // Plays every frame whose offset from the first is at or below pos_. For example, with the first
  // frame at 10.0 s and pos_ at 0.5, frames up to t = 10.5 s are played.
  pos_ = std::min(offset, length_);
  while (haveNext_ && next_.t - first_ <= pos_) {
    if (!replayer_->apply(next_) && mismatch_.empty()) mismatch_ = replayer_->mismatch();
    view_ = next_.view;
    played_ += 1;
    haveNext_ = reader_->next(next_);
  }
}

void Playback::advance(double seconds) {
  // !(seconds > 0.0) also rejects NaN. speed is clamped on every call, so 0.25 s at speed 2, if 2
  // is within the limits, moves 0.5 s.
  if (!replayer_ || paused || !(seconds > 0.0)) return;
  playUpTo(pos_ + seconds * double(std::clamp(speed, kMinSpeed, kMaxSpeed)));
}

void Playback::seek(double offset) {
  if (!slot_) return;
  offset = std::clamp(offset, 0.0, length_);
  // Seeking backwards replays from the start; seeking forwards continues from the current frame.
  if (offset < pos_ || !replayer_) {
    if (!restart()) return;
  }
  playUpTo(offset);
}

// Plays exactly one frame regardless of pause and speed. The frame is kept in applied_, so the
// returned pointer stays valid until the next step.
const Frame* Playback::step() {
  if (!replayer_ || !haveNext_) return nullptr;
  if (!replayer_->apply(next_) && mismatch_.empty()) mismatch_ = replayer_->mismatch();
  view_ = next_.view;
  pos_ = next_.t - first_;
  played_ += 1;
  std::swap(applied_, next_);
  haveNext_ = reader_->next(next_);
  return &applied_;
}

std::string Playback::takeMismatch() {
  if (mismatchTaken_ || mismatch_.empty()) return {};
  mismatchTaken_ = true;
  return mismatch_;
}

// --- Summaries --------------------------------------------------------------------------

Summary summarize(const std::string& path) {
  // Reads the whole file. A file that ends early still reports the frames read so far with
  // truncated set, and error holds any damage found.
  Summary s;
  s.path = path;
  Reader r;
  if (!r.open(path)) {
    s.error = r.error();
    return s;
  }
  s.header = r.header();
  Frame f;
  double first = 0.0, last = 0.0;
  while (r.next(f)) {
    if (r.framesRead() == 1) first = f.t;
    last = f.t;
  }
  s.frames = r.framesRead();
  // The duration runs from the first to the last frame time, so a single frame gives 0 seconds.
  s.seconds = s.frames > 0 ? last - first : 0.0;
  s.truncated = r.truncated();
  s.error = r.error();
  return s;
}

}  // namespace vrel::rec
