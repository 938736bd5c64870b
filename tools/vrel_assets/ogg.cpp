/*
 * Turns mono float samples into an in-memory Ogg Vorbis byte string, and runs independent jobs
 * across threads. encodeOgg sets up libvorbis for VBR, puts the three header packets on their own
 * pages, then feeds samples in 1024-frame chunks and drains each finished block into packets and
 * pages that are appended to one string. A final zero-length write ends the stream. runParallel
 * hands out job indices from a shared atomic counter, and the calling thread works as one of the
 * pool.
 */
#include "ogg.h"

#include <vorbis/vorbisenc.h>

#include <atomic>
#include <thread>

namespace vrel::assets {

uint32_t serialFor(const std::string& name) {
  uint32_t h = 2166136261u;
  // Each byte is XORed in before the multiply, and unsigned overflow wraps, so the result depends
  // only on the name's bytes.
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return h;
}

std::string encodeOgg(const std::vector<float>& pcm, int rate, uint32_t serial) {
  std::string out;
  vorbis_info vi;
  vorbis_info_init(&vi);
  // One channel at VBR quality 0.2. If libvorbis rejects the rate, the info is cleared and an
  // empty string comes back.
  if (vorbis_encode_init_vbr(&vi, 1, rate, 0.2f) != 0) {
    vorbis_info_clear(&vi);
    return out;
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_comment_add_tag(&vc, "ENCODER", "vrel assets");
  vorbis_dsp_state vd;
  vorbis_block vb;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, static_cast<int>(serial));
  ogg_page og;
  ogg_packet op;
  // Appends the current page's header bytes, then its body bytes.
  auto page = [&out, &og]() {
    out.append(reinterpret_cast<const char*>(og.header), static_cast<size_t>(og.header_len));
    out.append(reinterpret_cast<const char*>(og.body), static_cast<size_t>(og.body_len));
  };
  {
    ogg_packet header, comments, codebooks;
    vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
    ogg_stream_packetin(&os, &header);
    ogg_stream_packetin(&os, &comments);
    ogg_stream_packetin(&os, &codebooks);
    while (ogg_stream_flush(&os, &og) != 0) page();
  }
  // Pulls every block libvorbis can analyse from the samples written so far. Only full pages are
  // emitted here; partial data stays buffered in the stream.
  auto drain = [&]() {
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      while (vorbis_bitrate_flushpacket(&vd, &op)) {
        ogg_stream_packetin(&os, &op);
        while (ogg_stream_pageout(&os, &og) != 0) page();
      }
    }
  };
  const size_t kChunk = 1024;
  for (size_t at = 0; at < pcm.size(); at += kChunk) {
    // For 2500 samples the chunks are 1024, 1024 and 452.
    const size_t n = std::min(kChunk, pcm.size() - at);
    float** buf = vorbis_analysis_buffer(&vd, static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
      float s = pcm[at + i];
      // Clamps to [-1, 1] before the encoder sees the sample.
      buf[0][i] = s > 1 ? 1 : s < -1 ? -1 : s;
    }
    vorbis_analysis_wrote(&vd, static_cast<int>(n));
    drain();
  }
  // A zero-length write marks end of input so the last blocks come out. The flush after it forces
  // the final partial page.
  vorbis_analysis_wrote(&vd, 0);
  drain();
  while (ogg_stream_flush(&os, &og) != 0) page();
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}

void runParallel(size_t count, int threads, const std::function<void(size_t)>& job) {
  if (threads < 1) threads = 1;
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    // next++ is an atomic fetch-add, so each index is claimed by exactly one thread. For count 0
    // no job runs.
    for (size_t i = next++; i < count; i = next++) job(i);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  // Joining before return matters because worker captures next, count and job by reference.
  for (std::thread& t : pool) t.join();
}

}  // namespace vrel::assets
