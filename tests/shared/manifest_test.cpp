/*
 * Tests the asset manifest text format: "asset id kind source options" lines and "tex id material
 * source" lines. Parsing keeps every good line and reports one numbered message per bad line.
 * Assets are held in byte order of id, and ids equal apart from case count as duplicates. Texture
 * overrides stay sorted by material, with a later line replacing an earlier one. Serialize, save,
 * load and seed must all produce text that parses back to an equal manifest with the same
 * checksum, and a failed save must leave the existing file as it was.
 */
#include "manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "testutil.h"

namespace vrel::manifest {
// Readable failure output for override lists.
void PrintTo(const TexOverride& t, std::ostream* os) {
  *os << t.material << "=" << t.source;
}
}  // namespace vrel::manifest

namespace {

namespace fs = std::filesystem;
using namespace vrel::manifest;

// One parse expectation: the error list compared as a whole and the number of assets that took
// effect.
struct ErrorCase {
  const char* text;
  std::vector<std::string> errors;  // every message, in order
  size_t assets;                    // assets that took effect
};

TEST(Manifest, ErrorTextsAndLineNumbers) {
  const ErrorCase cases[] = {
      {"", {}, 0},
      {"# only a comment\n\n   \t\n# another\n", {}, 0},
      {"asset bunker interior\n", {"line 1: asset needs: id kind source"}, 0},
      {"\n\n\n\n\n\nasset a model a.obj\n", {"line 7: unknown kind 'model'"}, 0},
      {"asset a interior a.obj scale=0\n", {"line 1: scale must be positive"}, 0},
      {"asset a interior a.obj scale=-2\n", {"line 1: scale must be positive"}, 0},
      {"asset a interior a.obj scale=abc\n", {"line 1: scale must be positive"}, 0},
      {"asset a interior a.obj scale=1e60\n", {"line 1: scale must be positive"}, 0},
      {"asset a interior a.obj rotate=1\n", {"line 1: rotate needs x,y,z"}, 0},
      {"asset a interior a.obj rotate=1,2\n", {"line 1: rotate needs x,y,z"}, 0},
      {"asset a interior a.obj rotate=1,nan,3\n", {"line 1: rotate needs x,y,z"}, 0},
      {"asset a interior a.obj rotate=1,2,3\n", {}, 1},
      {"asset a interior a.obj collision\n", {"line 1: bad collision ''"}, 0},
      {"asset a interior a.obj collision=soft\n", {"line 1: bad collision 'soft'"}, 0},
      {"asset a interior a.obj collide=box\n", {"line 1: unknown option 'collide'"}, 0},
      {"asset a interior a.obj loud\n", {"line 1: unknown option 'loud'"}, 0},
      // The first failing option ends the line: the second bad one is never named.
      {"asset a interior a.obj collide=1 scale=0\n", {"line 1: unknown option 'collide'"}, 0},
      {"asset a interior a.obj\nasset a shape b.shape\n", {"line 2: duplicate asset 'a'"}, 1},
      {"tex a wall w.png\nasset a interior a.obj\n",
       {"line 1: tex refers to unknown asset 'a'"},
       1},
      {"asset a interior a.obj\ntex a wall\n", {"line 2: tex needs: id material source"}, 1},
      {"asset a interior a.obj\ntex a wall w.png extra\n",
       {"line 2: tex needs: id material source"},
       1},
      {"assets a interior a.obj\n", {"line 1: unknown line 'assets'"}, 0},
      {"asset a interior a.obj # the bunker\n", {}, 1},
      {"asset a interior a.obj#comment\n", {}, 1},
      {"asset a interior a.obj\r\nasset b texture b.png\r\n", {}, 2},
      // Errors never stop the parse; every bad line is named.
      {"bogus\nasset x interior x.obj\nasset y\ntex z m s\n",
       {"line 1: unknown line 'bogus'", "line 3: asset needs: id kind source",
        "line 4: tex refers to unknown asset 'z'"},
       1},
  };
  for (const ErrorCase& c : cases) {
    // A fresh error list per case keeps messages from earlier cases out of the comparison.
    std::vector<std::string> errors;
    Manifest m = Manifest::parse(c.text, &errors);
    EXPECT_EQ(errors, c.errors) << "for text: " << c.text;
    EXPECT_EQ(m.assets().size(), c.assets) << "for text: " << c.text;
  }
}

// Unset options default to collision Auto, scale 1 and no rotation. When an option repeats on one
// line, the last value wins.
TEST(Manifest, OptionsOverrideAndDefaults) {
  std::vector<std::string> errors;
  Manifest m = Manifest::parse(
      "asset plain interior p.obj\n"
      "asset bunker interior src/bunker.obj collision=box scale=1.5 scale=2 collision=none "
      "rotate=0,90,0\n",
      &errors);
  ASSERT_TRUE(errors.empty());
  const Asset* plain = m.find("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->kind, Kind::Interior);
  EXPECT_EQ(plain->collision, Collision::Auto);
  EXPECT_EQ(plain->scale, 1.0f);
  EXPECT_EQ(plain->rotate, (std::array<float, 3>{0, 0, 0}));
  const Asset* bunker = m.find("bunker");
  ASSERT_NE(bunker, nullptr);
  EXPECT_EQ(bunker->source, "src/bunker.obj");
  EXPECT_EQ(bunker->collision, Collision::None) << "a later option overrides an earlier one";
  EXPECT_EQ(bunker->scale, 2.0f);
  EXPECT_EQ(bunker->rotate, (std::array<float, 3>{0, 90, 0}));
  EXPECT_EQ(m.find("missing"), nullptr);
}

TEST(Manifest, DuplicateKeepsFirstDefinition) {
  std::vector<std::string> errors;
  // The second line has a different kind and source but is still dropped, so the first definition
  // stands unchanged.
  Manifest m = Manifest::parse("asset a interior first.obj\nasset a texture second.png\n", &errors);
  ASSERT_EQ(m.assets().size(), 1u);
  EXPECT_EQ(m.assets()[0].source, "first.obj");
  EXPECT_EQ(m.assets()[0].kind, Kind::Interior);
}

TEST(Manifest, TextureOverridesSortedLaterWins) {
  Manifest m = Manifest::parse(
      "asset a interior a.obj\n"
      "tex a wall w1.png\n"
      "tex a floor f.png\n"
      "tex a wall w2.png\n",
      nullptr);
  // Overrides end up sorted by material. The second "wall" line replaces the first in place
  // instead of adding an entry.
  const Asset* a = m.find("a");
  ASSERT_NE(a, nullptr);
  std::vector<TexOverride> want = {{"floor", "f.png"}, {"wall", "w2.png"}};
  EXPECT_EQ(a->textures, want);

  // setTexture refuses an unknown asset and inserts a new material at its sorted position.
  EXPECT_FALSE(m.setTexture("nope", "wall", "x.png"));
  EXPECT_TRUE(m.setTexture("a", "door", "d.png"));
  want.insert(want.begin(), TexOverride{"door", "d.png"});  // "door" sorts before "floor"
  EXPECT_EQ(m.find("a")->textures, want);
}

TEST(Manifest, AssetsInByteOrder) {
  Manifest m = Manifest::parse(
      "asset tower interior t.obj\nasset Bunker interior b.obj\nasset barn interior c.obj\n"
      "asset \xC3\xA9tage interior e.obj\nasset _pad interior p.obj\n",
      nullptr);
  std::vector<std::string> ids;
  for (const Asset& a : m.assets()) ids.push_back(a.id);
  // Byte order: capitals, then '_', then small letters, then bytes above 0x7F
  // (ids that differ only in case are one asset, see below).
  EXPECT_EQ(ids, (std::vector<std::string>{"Bunker", "_pad", "barn", "tower", "\xC3\xA9tage"}));
}

TEST(Manifest, SetRemoveAndEquality) {
  // set inserts in id order ("a" lands before "b" though added later) and replaces an asset with
  // the same id. Copies compare equal with equal checksums. remove succeeds once, then reports the
  // id gone, and the changed copy's checksum differs.
  Manifest m;
  Asset b;
  b.id = "b";
  b.source = "b.obj";
  m.set(b);
  Asset a = b;
  a.id = "a";
  m.set(a);
  ASSERT_EQ(m.assets().size(), 2u);
  EXPECT_EQ(m.assets()[0].id, "a");
  b.scale = 3;
  m.set(b);  // replaces
  ASSERT_EQ(m.assets().size(), 2u);
  EXPECT_EQ(m.find("b")->scale, 3.0f);

  Manifest other = m;
  EXPECT_EQ(other, m);
  EXPECT_EQ(other.checksum(), m.checksum());
  EXPECT_TRUE(other.remove("a"));
  EXPECT_FALSE(other.remove("a"));
  EXPECT_NE(other, m);
  EXPECT_NE(other.checksum(), m.checksum());
}

TEST(Manifest, SerializeParsesBackEqual) {
  // Values such as 0.333333343 and 1e-7 must survive the text round trip exactly. Serializing the
  // reparsed manifest must repeat the first output, so the output is stable.
  const char* text =
      "asset zed texture tex/zed.png\n"
      "asset bunker interior src/bunker.obj collision=box scale=1.5 rotate=0.1,-90,1e-7\n"
      "tex bunker wall textures/wall.png\n"
      "tex bunker floor textures/floor.png\n"
      "asset crate shape crate.shape collision=none scale=0.333333343\n";
  std::vector<std::string> errors;
  Manifest m = Manifest::parse(text, &errors);
  ASSERT_TRUE(errors.empty());
  ASSERT_EQ(m.assets().size(), 3u);
  std::string out = m.serialize();
  Manifest back = Manifest::parse(out, &errors);
  EXPECT_TRUE(errors.empty()) << out;
  EXPECT_EQ(back, m) << out;
  EXPECT_EQ(back.serialize(), out);
  EXPECT_EQ(back.checksum(), m.checksum());
}

TEST(Manifest, SaveReplacesAtomicallyAndLoadReadsBack) {
  vrel::test::TempDir dir;
  fs::path path = dir.path / "assets.manifest";
  Manifest m = Manifest::parse("asset a interior a.obj scale=2\ntex a wall w.png\n", nullptr);
  // Each header line is written with a "# " prefix before the assets.
  ASSERT_TRUE(m.save(path.string(), "Source assets\nedit by hand"));
  std::string text = vrel::test::readFile(path);
  EXPECT_EQ(text.rfind("# Source assets\n# edit by hand\nasset a interior a.obj", 0), 0u) << text;
  std::vector<std::string> errors;
  EXPECT_EQ(Manifest::load(path.string(), &errors), m);
  EXPECT_TRUE(errors.empty());

  // A word the format cannot hold is refused and the old file stays.
  Manifest bad = m;
  // An id containing a space could not be read back as one word, so save refuses the whole
  // manifest.
  Asset spaced;
  spaced.id = "two words";
  spaced.source = "x.obj";
  bad.set(spaced);
  EXPECT_FALSE(bad.save(path.string(), ""));
  EXPECT_EQ(vrel::test::readFile(path), text);

  // An unwritable folder leaves the old file intact.
  if (geteuid() != 0) {
    // Mode 0500 keeps the folder readable but forbids creating files in it. Access is restored
    // before reading so the temporary folder can still be removed.
    chmod(dir.path.c_str(), 0500);
    EXPECT_FALSE(m.save(path.string(), "new"));
    chmod(dir.path.c_str(), 0700);
    EXPECT_EQ(vrel::test::readFile(path), text);
  }

  errors.clear();
  // A missing file loads as an empty manifest with exactly one error.
  EXPECT_TRUE(Manifest::load((dir.path / "missing").string(), &errors).assets().empty());
  EXPECT_EQ(errors.size(), 1u);
}

TEST(Manifest, SeedListsSourcesByKind) {
  vrel::test::TempDir dir;
  // seed picks kind by extension, ignoring case: .obj and .fbx become interiors, .shape a shape,
  // .png a texture. Unknown extensions and names with spaces are skipped.
  ASSERT_TRUE(vrel::test::writeFile(dir.path / "interiors" / "Bunker.OBJ", "o"));
  ASSERT_TRUE(vrel::test::writeFile(dir.path / "other" / "bunker.fbx", "o"));
  ASSERT_TRUE(vrel::test::writeFile(dir.path / "crate.shape", "s"));
  ASSERT_TRUE(vrel::test::writeFile(dir.path / "tex" / "wall.png", "p"));
  ASSERT_TRUE(vrel::test::writeFile(dir.path / "notes.txt", "t"));
  ASSERT_TRUE(vrel::test::writeFile(dir.path / "with space.obj", "o"));
  Manifest m = Manifest::seed(dir.path.string());
  std::vector<std::string> got;
  for (const Asset& a : m.assets()) got.push_back(a.id + " " + kindWord(a.kind) + " " + a.source);
  // Ids come from the lower-cased file stem, and a repeated stem gets a _2 suffix. Sources are
  // paths relative to the seeded folder.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "bunker interior interiors/Bunker.OBJ", "bunker_2 interior other/bunker.fbx",
                     "crate shape crate.shape", "wall texture tex/wall.png"}));
  EXPECT_EQ(Manifest::parse(m.serialize(), nullptr), m);
  EXPECT_TRUE(Manifest::seed((dir.path / "missing").string()).assets().empty());
}

TEST(Manifest, HostileInputIsReadWithErrors) {
  // NUL bytes are part of words, never the end of the text.
  std::string nul = std::string("asset a\0b interior a.obj\n", 25) + std::string("\0\0\0\n", 4) +
                    std::string("asset c interior c.obj scale=2\0junk\n", 36);
  std::vector<std::string> errors;
  Manifest m = Manifest::parse(nul, &errors);
  EXPECT_EQ(m.assets().size(), 2u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("line 2: unknown line '", 0), 0u);

  // One huge line: a single error that names it.
  std::string huge = "asset a interior a.obj " + std::string(4 << 20, 'x') + "\n";
  errors.clear();
  EXPECT_TRUE(Manifest::parse(huge, &errors).assets().empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("line 1: unknown option 'xxx", 0), 0u);

  // Absurd numbers.
  errors.clear();
  // Exponents and digit strings far beyond float range must produce the usual messages, not a
  // crash or an accepted value.
  Manifest::parse(
      "asset a interior a.obj scale=1e999999999999\n"
      "asset b interior b.obj rotate=1e99,1e99,1e99\n"
      "asset c interior c.obj scale=" +
          std::string(100000, '9') + "\n",
      &errors);
  EXPECT_EQ(errors, (std::vector<std::string>{"line 1: scale must be positive",
                                              "line 2: rotate needs x,y,z",
                                              "line 3: scale must be positive"}));

  // 100,000 assets in reverse order, each with an override.
  std::string many;
  // Ids from a1099999 down to a1000000 arrive in descending order. They must come out sorted from
  // front to back, and the large manifest must also survive a serialize round trip.
  for (int i = 99999; i >= 0; --i) {
    std::string id = "a" + std::to_string(1000000 + i);
    many += "asset " + id + " interior " + id + ".obj\ntex " + id + " wall w.png\n";
  }
  errors.clear();
  Manifest big = Manifest::parse(many, &errors);
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(big.assets().size(), 100000u);
  EXPECT_EQ(big.assets().front().id, "a1000000");
  EXPECT_EQ(big.assets().back().id, "a1099999");
  EXPECT_NE(big.find("a1050000"), nullptr);
  EXPECT_EQ(Manifest::parse(big.serialize(), nullptr), big);
}

}  // namespace

// Ids name files, and file names ignore case: an id differing from an earlier
// one only in case is a duplicate, and every id has one lower-case file stem.
TEST(Manifest, IdsThatDifferOnlyInCaseAreOneAsset) {
  std::vector<std::string> errors;
  // Case duplicates are reported with the id as written on their own line, and the first spelling,
  // "Bunker" with a.obj, is the one kept.
  const Manifest m = Manifest::parse(
      "asset Bunker interior a.obj\nasset bunker interior b.obj\nasset BUNKER shape c.obj\n"
      "asset tower interior t.obj\n",
      &errors);
  ASSERT_EQ(m.assets().size(), 2u);
  EXPECT_EQ(m.assets()[0].id, "Bunker");
  EXPECT_EQ(m.assets()[0].source, "a.obj");
  EXPECT_EQ(errors, (std::vector<std::string>{"line 2: duplicate asset 'bunker'",
                                              "line 3: duplicate asset 'BUNKER'"}));
  EXPECT_EQ(vrel::manifest::fileStem("Bunker"), "bunker");
  // The whole id is lower-cased, dots and suffixes included.
  EXPECT_EQ(vrel::manifest::fileStem("tower_2.B"), "tower_2.b");
}

// Texture overrides in any order end up sorted with the later line winning;
// 80,000 of them in descending order are read in one pass of sorted inserts.
TEST(Manifest, ManyTextureOverridesInDescendingOrder) {
  std::string text = "asset hall interior h.obj\n";
  const int n = 80000;
  // Materials m100000 to m100079 are added from the highest down.
  for (int i = n - 1; i >= 0; --i) text += "tex hall m" + std::to_string(100000 + i) + " t.png\n";
  // This repeat of m100005 must replace that entry's source without adding a new one.
  text += "tex hall m100005 later.png\n";
  std::vector<std::string> errors;
  const Manifest m = Manifest::parse(text, &errors);
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(m.assets().size(), 1u);
  const auto& tex = m.assets()[0].textures;
  ASSERT_EQ(tex.size(), size_t(n));
  for (size_t i = 0; i < tex.size(); ++i)
    ASSERT_EQ(tex[i].material, "m" + std::to_string(100000 + i)) << i;
  // Index 5 holds m100005, so the later line's source replaced the first.
  EXPECT_EQ(tex[5].source, "later.png");
}
