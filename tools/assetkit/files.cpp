/*
 * Writes, reads and encodes the files of the asset tools. writeFileAtomic stages the bytes in a
 * sibling temporary file and renames it over the target, so the old file survives any failure.
 * readFile checks the size against a cap before loading anything. encodePng collects stb's PNG
 * output into a string through a callback, and encodeCollision lays out the collision mesh bytes.
 */
#include "files.h"

#include <stb_image_write.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vrel::assetkit {

bool writeFileAtomic(const std::string& path, const std::string& bytes, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // The process id keeps two builds writing into one directory from sharing a
  // temporary file.
  const std::string tmp = path + ".tmp" + std::to_string(static_cast<long>(::getpid()));
  {
    // Truncation empties any leftover temporary file of the same name from an earlier run that had
    // this process id.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = "cannot write " + tmp;
      return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the fail check surfaces errors from flushing buffered bytes; the temporary
    // file is removed so no partial file is left behind.
    out.close();
    if (out.fail()) {
      fs::remove(tmp, ec);
      error = "cannot write " + tmp;
      return false;
    }
  }
  // The rename stays within one directory, so on POSIX a reader of `path` sees either the whole
  // old file or the whole new one.
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    error = "cannot replace " + path;
    return false;
  }
  return true;
}

bool readFile(const std::string& path, std::string& out, size_t maxBytes, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    error = "cannot read " + path + ": no such file";
    return false;
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    error = "cannot read " + path;
    return false;
  }
  // The size is checked before any allocation, so an oversized file is never loaded; a file of
  // exactly maxBytes is accepted.
  if (size > maxBytes) {
    error = path + " is too large (" + std::to_string(size) + " bytes, at most " +
            std::to_string(maxBytes) + ")";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  out.assign(static_cast<size_t>(size), '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

// stb calls this for each piece of encoded output; context is the std::string that encodePng
// passes in.
static void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

std::string encodePng(int w, int h, const std::vector<uint8_t>& rgba) {
  std::string out;
  // Non-positive sizes or too few pixels give an empty string instead of a read past the buffer;
  // rows are w * 4 bytes apart.
  if (w <= 0 || h <= 0 || rgba.size() < static_cast<size_t>(w) * static_cast<size_t>(h) * 4)
    return out;
  stbi_write_png_to_func(appendTo, &out, w, h, 4, rgba.data(), w * 4);
  return out;
}

std::string encodeCollision(const std::vector<float>& tri) {
  // Whole triangles only: 20 floats give n = 2, and the last two floats are not written.
  const uint32_t n = static_cast<uint32_t>(tri.size() / 9);
  std::string out("VCOL");
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  u32(1);
  u32(n);
  for (size_t i = 0; i < static_cast<size_t>(n) * 9; ++i) {
    uint32_t bits;
    // memcpy copies the float's bit pattern into an integer, which is then written low byte first
    // like the header fields.
    std::memcpy(&bits, &tri[i], 4);
    u32(bits);
  }
  return out;
}

}  // namespace vrel::assetkit
