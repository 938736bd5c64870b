// vrel_shape2glb: converts a source model in any format that Debian's libassimp
// imports (OBJ, glTF, Collada, FBX, 3DS, PLY, ...) into a game model (.glb) in the
// game's conventions, and optionally a collision mesh (.col) from the same
// triangles. Node transforms are baked into the vertices (the game reads meshes in
// their own space); skins and animations of the source are not carried over: the
// result is a static shape.
//
//   vrel_shape2glb SOURCE OUT.glb [--col OUT.col] [--collision auto|box|none]
//                  [--scale S] [--rotate X,Y,Z] [--tex MATERIAL=IMAGE]... [--stem PREFIX]
//
// Everything about the source is checked before anything is written; on any error
// the previous output files stay as they were and the exit status is 1.
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <stb_image.h>
#include <sys/resource.h>

#include <assimp/Importer.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "glb.h"
#include "text.h"

namespace {

using vrel::assetkit::GlbModel;

// These limits are checked before or while reading, so an oversized or hostile source fails with a
// message instead of exhausting memory.
constexpr size_t kMaxSourceBytes = 512u << 20;  // larger source files are refused unread
constexpr size_t kMaxImageBytes = 64u << 20;    // one texture file
constexpr size_t kMaxTriangles = 2000000;       // what the collision loader accepts
constexpr float kMaxCoordinate = 100000.0f;     // metres from the model's origin
constexpr int kMaxImageSide = 8192;             // pixels

// Filled from the command line by main and only read afterwards.
struct Options {
  std::string source, out, col;
  std::string collision = "auto";
  float scale = 1;
  float rotate[3] = {0, 0, 0};             // degrees about x, then y, then z
  std::map<std::string, std::string> tex;  // material name -> image file
  std::string stem;                        // prefix of the material stems
};

// Every fatal error goes through here and returns 1; run() hands it back to main as the exit
// status.
int fail(const std::string& message) {
  std::fprintf(stderr, "vrel_shape2glb: %s\n", message.c_str());
  return 1;
}

// A material stem is a texture key in the game: no '|' (the name separator), no
// blanks, lower case.
std::string stemOf(const std::string& prefix, const std::string& name) {
  // A material with no name gets "material". For prefix "crate." and name "Wood Top" the result is
  // "crate.wood_top", since blanks and '|' become '_' and the whole is lowered.
  std::string s = prefix + (name.empty() ? "material" : name);
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '|' || std::isspace(u) || u < 0x20) c = '_';
  }
  return vrel::lowerAscii(s);
}

// Succeeds only for a non-empty string that strtof consumes entirely and whose value is finite;
// "1e50" overflows to infinity and is refused, as are "nan" and "2x".
bool parseFloat(const std::string& s, float& out) {
  char* end = nullptr;
  out = std::strtof(s.c_str(), &end);
  return end && *end == '\0' && !s.empty() && std::isfinite(out);
}

// Decodes any image stb_image reads (PNG, JPEG, TGA, BMP, ...) and re-encodes it
// as PNG; empty with `error` set when it cannot.
std::string imageToPng(const unsigned char* data, size_t size, std::string& error) {
  int w = 0, h = 0, n = 0;
  // The size is checked before it is cast to int for stb_image, so a buffer over 64 MiB can never
  // be passed in truncated.
  if (size > kMaxImageBytes || size > static_cast<size_t>(INT32_MAX)) {
    error = "image too large";
    return {};
  }
  // stbi_info reads only the header, so an image claiming huge sides is refused before any pixel
  // memory is allocated.
  if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &n) || w <= 0 || h <= 0 ||
      w > kMaxImageSide || h > kMaxImageSide) {
    error = "not a readable image (or larger than 8192 pixels a side)";
    return {};
  }
  // Four channels are forced, so the buffer always holds w*h*4 bytes whatever the source's channel
  // count; at most 8192 x 8192 x 4 = 256 MiB.
  unsigned char* px = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &n, 4);
  if (!px) {
    error = "not a readable image";
    return {};
  }
  std::vector<uint8_t> rgba(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(px);
  return vrel::assetkit::encodePng(w, h, rgba);
}

std::string imageFileToPng(const std::string& path, std::string& error) {
  std::string bytes;
  if (!vrel::assetkit::readFile(path, bytes, kMaxImageBytes, error)) return {};
  std::string png =
      imageToPng(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), error);
  // The path is put in front of the decoder's reason; the caller adds the material name.
  if (png.empty()) error = path + ": " + error;
  return png;
}

// The material's texture as PNG bytes: an override, an embedded image, or a file
// next to the source. A texture that cannot be read is reported and left out.
std::string materialTexture(const aiScene* scene, const aiMaterial* mat, const std::string& name,
                            const Options& o, std::string& error) {
  // An override wins over anything the source names. Its failure is returned in error, and run()
  // treats that as fatal.
  auto it = o.tex.find(name);
  if (it != o.tex.end()) {
    std::string png = imageFileToPng(it->second, error);
    if (png.empty()) error = "texture for material '" + name + "': " + error;
    return png;
  }
  aiString path;
  // The diffuse slot is tried first and the base-colour slot second; a material with neither has
  // no texture and no warning.
  if (mat->GetTexture(aiTextureType_DIFFUSE, 0, &path) != AI_SUCCESS &&
      mat->GetTexture(aiTextureType_BASE_COLOR, 0, &path) != AI_SUCCESS)
    return {};
  // Failures of embedded or external textures go into warn, not error, so they only drop the
  // texture and the conversion goes on.
  std::string warn;
  std::string png;
  if (const aiTexture* t = scene->GetEmbeddedTexture(path.C_Str())) {
    // Height 0 marks a compressed image of mWidth bytes, which is decoded like a file; otherwise
    // pcData holds mWidth*mHeight texels.
    if (t->mHeight == 0) {
      png = imageToPng(reinterpret_cast<const unsigned char*>(t->pcData), t->mWidth, warn);
    } else if (t->mWidth <= static_cast<unsigned>(kMaxImageSide) &&
               t->mHeight <= static_cast<unsigned>(kMaxImageSide)) {
      // Uncompressed texels are copied by channel name into RGBA order; embedded images over 8192
      // a side are skipped, leaving png empty, so the warning below reports "unreadable".
      std::vector<uint8_t> rgba;
      rgba.reserve(static_cast<size_t>(t->mWidth) * t->mHeight * 4);
      for (size_t i = 0; i < static_cast<size_t>(t->mWidth) * t->mHeight; ++i)
        rgba.insert(rgba.end(), {t->pcData[i].r, t->pcData[i].g, t->pcData[i].b, t->pcData[i].a});
      png = vrel::assetkit::encodePng(static_cast<int>(t->mWidth), static_cast<int>(t->mHeight),
                                      rgba);
    }
  } else {
    // Backslash separators are turned into '/' so the path can be used on this platform; it is
    // then resolved against the source model's directory.
    std::string rel = path.C_Str();
    for (char& c : rel)
      if (c == '\\') c = '/';
    const std::filesystem::path file = std::filesystem::path(o.source).parent_path() / rel;
    png = imageFileToPng(file.string(), warn);
  }
  if (png.empty())
    std::fprintf(stderr, "vrel_shape2glb: warning: texture '%s' of material '%s' left out: %s\n",
                 path.C_Str(), name.c_str(), warn.empty() ? "unreadable" : warn.c_str());
  return png;
}

struct Xform {
  // Applied to a column vector: out = m * in.
  float m[9];  // row-major rotation times scale
  void apply(const float in[3], float out[3]) const {
    for (int r = 0; r < 3; ++r)
      out[r] = m[r * 3] * in[0] + m[r * 3 + 1] * in[1] + m[r * 3 + 2] * in[2];
  }
};

Xform makeXform(const Options& o) {
  // Angles are in degrees and converted to radians before the trigonometry.
  const float d = 3.14159265f / 180.0f;
  const float cx = std::cos(o.rotate[0] * d), sx = std::sin(o.rotate[0] * d);
  const float cy = std::cos(o.rotate[1] * d), sy = std::sin(o.rotate[1] * d);
  const float cz = std::cos(o.rotate[2] * d), sz = std::sin(o.rotate[2] * d);
  // R = Rz · Ry · Rx: turned about x first, then y, then z.
  const float rx[9] = {1, 0, 0, 0, cx, -sx, 0, sx, cx};
  const float ry[9] = {cy, 0, sy, 0, 1, 0, -sy, 0, cy};
  const float rz[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1};
  auto mul = [](const float* a, const float* b, float* out) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
  };
  float t[9];
  Xform x;
  // t = Ry·Rx, then m = Rz·t. Example: rotate 0,0,90 gives cz = 0 and sz = 1, so the x axis
  // (1,0,0) maps to (0,1,0). The matrix holds only the rotation; run() multiplies by the scale
  // before applying it.
  mul(ry, rx, t);
  mul(rz, t, x.m);
  return x;
}

int run(const Options& o) {
  std::error_code ec;
  // The source and all override images are checked before the import, so missing files fail
  // quickly and nothing is written.
  if (!std::filesystem::is_regular_file(o.source, ec))
    return fail("cannot read " + o.source + ": no such file");
  const auto size = std::filesystem::file_size(o.source, ec);
  if (ec) return fail("cannot read " + o.source);
  if (size > kMaxSourceBytes)
    return fail(o.source + " is too large (" + std::to_string(size) + " bytes)");
  for (const auto& [material, image] : o.tex)
    if (!std::filesystem::is_regular_file(image, ec))
      return fail("texture for material '" + material + "': cannot read " + image +
                  ": no such file");

  Assimp::Importer importer;
  // Together with aiProcess_SortByPType, this removes point and line primitives, leaving only
  // triangles once Triangulate has split polygons.
  importer.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE,
                              aiPrimitiveType_POINT | aiPrimitiveType_LINE);
  // PreTransformVertices bakes the node transforms into the vertices. GenNormals fills normals
  // only where the source has none, and ValidateDataStructure rejects inconsistent scenes before
  // the loops below read them.
  const aiScene* scene = importer.ReadFile(
      o.source, aiProcess_Triangulate | aiProcess_PreTransformVertices | aiProcess_SortByPType |
                    aiProcess_GenNormals | aiProcess_ValidateDataStructure |
                    aiProcess_RemoveRedundantMaterials);
  if (!scene) {
    std::string why = importer.GetErrorString();
    // A scene that claims more data than the memory cap set in main makes assimp's allocation
    // fail; this message is clearer for the user.
    if (why.find("bad_alloc") != std::string::npos)
      why = "it claims more data than this converter will hold in memory";
    return fail("cannot import " + o.source + ": " + why);
  }
  if (!scene->HasMeshes()) return fail(o.source + " holds no triangle meshes");

  size_t triangles = 0;
  // Counted over all meshes before any vertex is copied, so an oversized model is refused before
  // the copy begins.
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) triangles += scene->mMeshes[i]->mNumFaces;
  if (triangles == 0) return fail(o.source + " holds no triangles");
  if (triangles > kMaxTriangles)
    return fail(o.source + " has " + std::to_string(triangles) + " triangles; at most " +
                std::to_string(kMaxTriangles) + " are supported");

  const Xform xf = makeXform(o);
  GlbModel model;
  // The scene's material index maps to its slot in model.materials, or -1 until a mesh uses it;
  // materials no mesh uses are never emitted.
  std::vector<int> matIndex(scene->mNumMaterials, -1);
  std::vector<bool> translucent(scene->mNumMaterials, false);
  std::vector<float> collision;
  // Bounding box of the transformed vertices, filled below and used for the summary line and the
  // box collision mesh.
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};

  for (unsigned mi = 0; mi < scene->mNumMeshes; ++mi) {
    const aiMesh* mesh = scene->mMeshes[mi];
    // Meshes with no triangles or no positions are skipped without a message.
    if (!(mesh->mPrimitiveTypes & aiPrimitiveType_TRIANGLE) || !mesh->mVertices) continue;
    const unsigned mat = mesh->mMaterialIndex;
    if (mat < scene->mNumMaterials && matIndex[mat] < 0) {
      const aiMaterial* m = scene->mMaterials[mat];
      aiString aname;
      m->Get(AI_MATKEY_NAME, aname);
      const std::string name = aname.C_Str();
      // Defaults used when the material has no diffuse colour or opacity; Get leaves the value
      // unchanged when the key is missing.
      aiColor4D diffuse(0.588f, 0.588f, 0.588f, 1);
      m->Get(AI_MATKEY_COLOR_DIFFUSE, diffuse);
      float opacity = 1;
      m->Get(AI_MATKEY_OPACITY, opacity);
      // Clamps to 0..1 and rounds: 0.5 gives 128, 2.0 gives 255. A non-finite component gives 150,
      // which is the default 0.588 * 255 + 0.5 = 150.4 rounded down.
      auto to8 = [](float v) {
        return static_cast<uint32_t>(std::isfinite(v) ? (v < 0   ? 0
                                                         : v > 1 ? 255
                                                                 : v * 255 + 0.5f)
                                                      : 150);
      };
      // Packed as 0xRRGGBB.
      const uint32_t rgb = (to8(diffuse.r) << 16) | (to8(diffuse.g) << 8) | to8(diffuse.b);
      // Below 0.99 opacity a material is marked translucent, and its triangles are kept out of the
      // collision mesh.
      translucent[mat] = opacity < 0.99f;
      std::string error;
      std::string png = materialTexture(scene, m, name, o, error);
      // Only a failed override texture sets error; the conversion stops here with status 1.
      if (!error.empty()) return fail(error);
      model.materials.push_back(
          {vrel::assetkit::materialName(stemOf(o.stem, name), rgb,
                                        translucent[mat] ? vrel::assetkit::kFlagTranslucent : 0),
           std::move(png)});
      matIndex[mat] = static_cast<int>(model.materials.size() - 1);
    }
    vrel::assetkit::Primitive prim;
    // A mesh whose material index is out of range gets -1.
    prim.material = mat < scene->mNumMaterials ? matIndex[mat] : -1;
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      const aiVector3D& p = mesh->mVertices[v];
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
        return fail(o.source + ": vertex " + std::to_string(v) + " of mesh " + std::to_string(mi) +
                    " is not a finite number");
      vrel::assetkit::Vert out;
      // The vertex is scaled before it is rotated; for the uniform scale this gives the same
      // result as rotating first.
      const float in[3] = {p.x * o.scale, p.y * o.scale, p.z * o.scale};
      xf.apply(in, out.p);
      for (int c = 0; c < 3; ++c) {
        // The limit applies after scaling and rotation, so a large --scale can push an otherwise
        // valid model past it.
        if (std::fabs(out.p[c]) > kMaxCoordinate)
          return fail(o.source + ": vertex " + std::to_string(v) + " of mesh " +
                      std::to_string(mi) + " lies more than " +
                      std::to_string(static_cast<int>(kMaxCoordinate)) + " m from the origin");
        lo[c] = std::min(lo[c], out.p[c]);
        hi[c] = std::max(hi[c], out.p[c]);
      }
      if (mesh->mNormals && std::isfinite(mesh->mNormals[v].x) &&
          std::isfinite(mesh->mNormals[v].y) && std::isfinite(mesh->mNormals[v].z)) {
        const float n[3] = {mesh->mNormals[v].x, mesh->mNormals[v].y, mesh->mNormals[v].z};
        // Normals get the same rotation and are then renormalised; one that comes out shorter than
        // 1e-12 becomes (0,0,0) instead of being divided by almost zero.
        xf.apply(n, out.n);
        const float len =
            std::sqrt(out.n[0] * out.n[0] + out.n[1] * out.n[1] + out.n[2] * out.n[2]);
        for (float& c : out.n) c = len > 1e-12f ? c / len : 0;
      }
      if (mesh->mTextureCoords[0] && std::isfinite(mesh->mTextureCoords[0][v].x) &&
          std::isfinite(mesh->mTextureCoords[0][v].y)) {
        out.uv[0] = mesh->mTextureCoords[0][v].x;
        // The vertical texture coordinate is flipped: a source v of 0.25 is stored as 0.75.
        out.uv[1] = 1.0f - mesh->mTextureCoords[0][v].y;  // glTF's v runs downwards
      }
      prim.verts.push_back(out);
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      // Faces that are not triangles are skipped; after Triangulate and SortByPType they are not
      // expected in a triangle mesh.
      if (face.mNumIndices != 3) continue;
      bool ok = true;
      // Every index is checked before any is used, so prim.verts below is never read out of range.
      for (int k = 0; k < 3; ++k) ok = ok && face.mIndices[k] < mesh->mNumVertices;
      if (!ok)
        return fail(o.source + ": face " + std::to_string(f) + " of mesh " + std::to_string(mi) +
                    " has a bad index");
      for (int k = 0; k < 3; ++k) {
        prim.indices.push_back(face.mIndices[k]);
        // Opaque and material-less triangles add their three corners to the collision list, 9
        // floats per triangle; vertices are already transformed, so the collision mesh matches the
        // model.
        if (!(mat < scene->mNumMaterials && translucent[mat]))
          collision.insert(collision.end(), prim.verts[face.mIndices[k]].p,
                           prim.verts[face.mIndices[k]].p + 3);
      }
    }
    if (!prim.indices.empty()) model.prims.push_back(std::move(prim));
  }
  // Reached when no mesh kept any face, for example a model made only of quads that failed to
  // triangulate.
  if (model.prims.empty()) return fail(o.source + " holds no triangles");

  std::string glb = vrel::assetkit::writeGlb(model);
  std::string col;
  if (!o.col.empty() && o.collision != "none") {
    // A box is used when asked for or when every triangle was translucent and the collision list
    // stayed empty.
    if (o.collision == "box" || collision.empty()) {
      // The bounding box as twelve triangles.
      collision.clear();
      // Bit 0 of the corner number picks the x bound, bit 1 the y bound and bit 2 the z bound:
      // corner 0 is lo,lo,lo and corner 7 is hi,hi,hi.
      auto corner = [&](int i) {
        return std::vector<float>{(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1],
                                  (i & 4) ? hi[2] : lo[2]};
      };
      const int faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
      for (const auto& f : faces)
        for (int k : f) {
          std::vector<float> c = corner(k);
          collision.insert(collision.end(), c.begin(), c.end());
        }
    }
    // Encoded only when a .col path was given and collision is not "none", so col stays empty
    // otherwise and no .col file is written.
    col = vrel::assetkit::encodeCollision(collision);
  }
  std::string error;
  // Both files were encoded above, so a conversion error cannot leave one of them half-updated;
  // each is written atomically.
  if (!vrel::assetkit::writeFileAtomic(o.out, glb, error)) return fail(error);
  if (!col.empty() && !vrel::assetkit::writeFileAtomic(o.col, col, error)) return fail(error);
  // The size is the extent of the bounding box in metres after scale and rotation.
  std::printf("[shape2glb] %s -> %s: %zu triangles, %zu materials, %.1f x %.1f x %.1f m%s%s\n",
              o.source.c_str(), o.out.c_str(), triangles, model.materials.size(), hi[0] - lo[0],
              hi[1] - lo[1], hi[2] - lo[2], col.empty() ? "" : ", collision ",
              col.empty() ? "" : o.col.c_str());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: vrel_shape2glb SOURCE OUT.glb [--col OUT.col] [--collision auto|box|none]\n"
               "                      [--scale S] [--rotate X,Y,Z] [--tex MATERIAL=IMAGE]... "
               "[--stem PREFIX]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(VREL_ADDRESS_SANITIZER)
  // A hostile file that claims billions of vertices must fail an allocation
  // rather than drive the machine into swapping: cap this process's memory.
  rlimit cap{8ull << 30, 8ull << 30};
  // 8 GiB of address space; the setrlimit result is not checked, so the limit only applies where
  // it can be set.
  setrlimit(RLIMIT_AS, &cap);
#endif
  Options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given as the last argument has no value and falls through to the '-' case below,
    // which prints usage and gives 2.
    const bool hasValue = i + 1 < argc;
    if (a == "--col" && hasValue)
      o.col = argv[++i];
    else if (a == "--collision" && hasValue) {
      o.collision = argv[++i];
      if (o.collision != "auto" && o.collision != "box" && o.collision != "none")
        return fail("bad collision '" + o.collision + "' (auto, box or none)");
    } else if (a == "--scale" && hasValue) {
      if (!parseFloat(argv[++i], o.scale) || o.scale <= 0)
        return fail("scale must be a positive number");
    } else if (a == "--rotate" && hasValue) {
      std::string v = argv[++i];
      size_t c1 = v.find(','), c2 = c1 == std::string::npos ? c1 : v.find(',', c1 + 1);
      if (c2 == std::string::npos || !parseFloat(v.substr(0, c1), o.rotate[0]) ||
          !parseFloat(v.substr(c1 + 1, c2 - c1 - 1), o.rotate[1]) ||
          !parseFloat(v.substr(c2 + 1), o.rotate[2]))
        return fail("rotate needs x,y,z in degrees");
    } else if (a == "--tex" && hasValue) {
      std::string v = argv[++i];
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
        return fail("--tex needs MATERIAL=IMAGE");
      // A second --tex for the same material replaces the first.
      o.tex[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "--stem" && hasValue)
      o.stem = argv[++i];
    else if (a == "--help" || a == "-h")
      return usage(), 0;
    else if (!a.empty() && a[0] != '-')
      pos.push_back(a);
    else
      return usage();
  }
  // Exactly one source and one output are required; options may come before, between or after
  // them.
  if (pos.size() != 2) return usage();
  o.source = pos[0];
  o.out = pos[1];
  return run(o);
}
