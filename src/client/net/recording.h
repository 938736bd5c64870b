#pragma once
// Battle recordings (.vrec): what the game connection took in, with times, so
// that playing a file back runs the same GameNet code and shows the same battle.
//
// A file is the 4 bytes "VREC", the format version (u32, little-endian) and a
// zstd stream of records: tag (u8), payload length (u32) and payload. The first
// record is the header; then each frame is a 'F' record (time, view, overlays),
// its events in the order they happened (datagrams from the server, commands
// with the predicted state after them, ends of polls with the corrected state,
// requests, interface events) and an 'E' record. A file cut short plays up to
// its last whole frame.
//
// The Recorder is a GameNet::Tap and gives GameNet its clock: one time per
// frame, so that playback hands the code the same times. It compresses and
// writes from its own thread; a frame only appends bytes to a queue.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/gamenet.h"
#include "sim.h"

namespace vrel::rec {

inline constexpr uint32_t kFormatVersion = 1;
inline constexpr const char* kClientVersion = "0.4.1";  // the client's version, as the login screen shows it
inline constexpr size_t kMaxRecord = 65536;          // bytes of one record's payload
inline constexpr size_t kMaxFrameEvents = 20000;     // events in one frame
inline constexpr size_t kMaxFrameBytes = 8u << 20;   // payload bytes of one frame's events
inline constexpr size_t kMaxText = 1024;             // bytes of a header string or chat line
inline constexpr uint64_t kDefaultMaxBytes = 256ull << 20;  // file size cap
inline constexpr size_t kMaxQueued = 64u << 20;      // bytes waiting for the writer thread

// Settings of the recorded session that change what is computed or shown.
struct Header {
  uint32_t format = kFormatVersion;
  std::string clientVersion = kClientVersion;
  int64_t startedUnix = 0;    // seconds since 1970
  uint64_t propsChecksum = 0;  // of the props in use when recording began
  uint32_t playerId = 0;
  uint8_t faction = 0;
  uint16_t udpPort = 0;  // the game server's port (the ticket is never stored)
  Vec3 spawn;
  float spawnYaw = 0.0f;
  double interpDelay = 0.1;  // g_interpDelay at the start
  bool interpAuto = true;
  bool blastPrediction = true;  // "VREL_NO_BLAST_PREDICTION" was not set
};

// What the frame showed beyond the game state: view angles and overlays.
struct View {
  float yaw = 0.0f, pitch = 0.0f;
  float alpha = 0.0f;     // share of a tick owed after the frame's ticks (drawn in between)
  float dt = 0.0f;        // the frame's length, s (animations and effects step by it)
  uint32_t overlays = 0;  // Overlay bits
};
enum Overlay : uint32_t { OvMenu = 1, OvMap = 2, OvInventory = 4, OvChat = 8, OvDeath = 16 };
// Interface events (Event::Ui kinds).
enum UiKind : uint8_t {
  UiPicture = 1,  // an unattended picture was taken of this frame
};

struct Event {
  enum Kind : uint8_t {
    Datagram = 'D',
    Tick = 'C',
    Poll = 'P',
    Say = 'S',
    Loadout = 'L',
    Spawn = 'N',
    Ui = 'U',
  };
  Kind kind = Datagram;
  std::vector<uint8_t> bytes;  // datagram, or chat text
  sim::Cmd cmd;                // Tick
  uint64_t digest = 0;         // Tick, Poll: the state after it
  uint8_t a = 0, b = 0, c = 0;  // Say: a = team; Loadout: class, weapons, pack; Ui: a = kind
  int32_t value = 0;            // Spawn: id; Ui: value
};

struct Frame {
  double t = 0.0;
  View view;
  std::vector<Event> events;
};

// What a recorded frame's checks compare: the predicted body, health, the
// command queue and the snapshots taken in (their number and the newest tick).
// Equal digests mean the same prediction or correction.
uint64_t netDigest(const GameNet& net);

// Writes recordings. open() starts the writer thread; close() (or destruction)
// finishes the file. Every method but open() is cheap and never touches the disk.
class Recorder final : public GameNet::Tap {
 public:
  Recorder() = default;
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Creates the file (and its directory). False with a reason when it cannot.
  bool open(const std::string& path, const Header& h, uint64_t maxBytes, std::string& err);
  bool isOpen() const { return open_; }
  const std::string& path() const { return path_; }

  // One frame: its time (also the connection's clock until the next frame),
  // its events, and what it showed.
  void beginFrame(double t);
  void uiEvent(uint8_t kind, int32_t value);
  void endFrame(const View& v);
  double time() const { return t_; }

  // Finishes the file (an open frame is ended with an empty view); further
  // frames are ignored.
  void close();
  // Once, the line that says why recording stopped early (size cap, disk error); else "".
  std::string takeNotice();
  bool stopped() const { return stopped_.load(); }
  uint64_t bytesWritten() const { return written_.load(); }
  uint64_t framesRecorded() const { return frames_; }

  // A frame read from another recording, written as it is (cutting, repairing).
  void appendFrame(const Frame& f);

  // GameNet::Tap
  void received(const uint8_t* data, size_t size) override;
  void ticked(const sim::Cmd& cmd, const GameNet& net) override;
  void polled(const GameNet& net) override;
  void said(const std::string& text, bool team) override;
  void loadoutRequested(uint8_t cls, uint8_t weaponMask, uint8_t pack) override;
  void spawnRequested(uint16_t id) override;

 private:
  void record(uint8_t tag, const uint8_t* payload, size_t size);
  void writerLoop();
  void stopWith(const std::string& why);

  bool open_ = false;
  std::string path_;
  uint64_t maxBytes_ = kDefaultMaxBytes;
  double t_ = 0.0;
  bool inFrame_ = false;
  uint64_t frames_ = 0;
  std::vector<uint8_t> frame_;  // the frame's records so far

  std::FILE* file_ = nullptr;
  std::thread writer_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queuedBytes_ = 0;
  bool closing_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> written_{0};
  std::string notice_;  // under m_
  bool noticeTaken_ = false;
};

// Reads recordings frame by frame with bounded memory. A hostile or damaged
// file is refused with one line in error(); a file cut short ends early with
// truncated() set and no error.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool open(const std::string& path);
  bool openBytes(const uint8_t* data, size_t size);  // the bytes are copied
  const Header& header() const { return header_; }

  // The next whole frame; false at the end, at a cut or at an error.
  bool next(Frame& f);
  const std::string& error() const { return error_; }
  bool truncated() const { return truncated_; }
  uint64_t framesRead() const { return frames_; }

 private:
  bool start();
  bool fill();  // more decompressed bytes into buf_; false at the end of input
  // One whole record from buf_ (tag, payload); false when more input is needed
  // or on an error.
  bool record(uint8_t& tag, std::vector<uint8_t>& payload);
  bool fail(const std::string& why);

  std::FILE* file_ = nullptr;
  std::vector<uint8_t> mem_;
  size_t memPos_ = 0;
  void* ds_ = nullptr;  // ZSTD_DStream
  std::vector<uint8_t> in_;
  size_t inPos_ = 0, inSize_ = 0;
  bool inputDone_ = false;
  bool streamEnded_ = true;  // the last zstd frame was complete
  std::vector<uint8_t> buf_;  // decompressed, not yet parsed
  size_t bufPos_ = 0;
  std::vector<uint8_t> payload_;
  Header header_;
  std::string error_;
  bool truncated_ = false;
  bool ended_ = false;
  uint64_t frames_ = 0;
};

// Plays frames into a GameNet started without a socket, with the recorded
// settings, and checks every prediction and correction against the file. The
// GameNet's clock becomes the played frames' time.
class Replayer {
 public:
  Replayer(const Header& h, GameNet& net);
  GameNet& net() { return net_; }
  double time() const { return *t_; }
  // Applies one frame. False at the first check that differs (see mismatch()).
  bool apply(const Frame& f);
  const std::string& mismatch() const { return mismatch_; }
  uint64_t checks() const { return checks_; }

 private:
  GameNet& net_;
  std::shared_ptr<double> t_;  // shared with the GameNet's clock
  std::string mismatch_;
  uint64_t checks_ = 0;
  uint64_t frame_ = 0;
};

// Watching a recording: the played time moves with the frames (paused, slower
// or faster), and a seek plays the file again from its start at full speed.
class Playback {
 public:
  static constexpr float kMinSpeed = 0.25f, kMaxSpeed = 8.0f;

  // Opens path and measures it; slot receives the GameNet the frames play into
  // (a new one at every seek). False with error().
  bool open(const std::string& path, std::unique_ptr<GameNet>& slot);
  // Moves the played time on by seconds times the speed (nothing while paused)
  // and applies every frame up to it.
  void advance(double seconds);
  // Plays from the start up to offset seconds, clamped to the recording.
  void seek(double offset);
  // Applies exactly the next frame (unattended pictures show one recorded frame
  // per frame drawn); null at the end.
  const Frame* step();

  double position() const { return pos_; }  // seconds since the first frame
  double clock() const { return replayer_ ? replayer_->time() : 0.0; }  // the last frame's time
  double length() const { return length_; }
  bool ended() const { return !haveNext_; }
  const View& view() const { return view_; }
  const Header& header() const { return header_; }
  const std::string& error() const { return error_; }
  // The first difference from the recording, once (then ""): the played battle
  // is no longer the recorded one.
  std::string takeMismatch();
  uint64_t framesPlayed() const { return played_; }

  bool paused = false;
  float speed = 1.0f;

 private:
  bool restart();
  void playUpTo(double offset);

  std::string path_;
  std::unique_ptr<GameNet>* slot_ = nullptr;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<Replayer> replayer_;
  Header header_;
  Frame next_;
  Frame applied_;  // the frame step() applied last
  bool haveNext_ = false;
  double first_ = 0.0, pos_ = 0.0, length_ = 0.0;
  View view_;
  std::string error_;
  std::string mismatch_;
  bool mismatchTaken_ = false;
  uint64_t played_ = 0;
};

// The file name of a new recording started at unixTime: "YYYYmmdd-HHMMSS.vrec".
std::string fileNameFor(int64_t unixTime);

// One line of a recording list: date, length and faction, read from the file
// (the whole file is read to measure its length).
struct Summary {
  std::string path;
  Header header;
  double seconds = 0.0;
  uint64_t frames = 0;
  bool truncated = false;
  std::string error;
};
Summary summarize(const std::string& path);

}  // namespace vrel::rec
