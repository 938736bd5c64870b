// The lobby wire contract: type ids, section sizes, field positions and enum
// values as the generated schema nodes report them.
#include <capnp/message.h>
#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.capnp.h"
#include "lobby.capnp.h"

namespace {

using capnp::StructSchema;
using vrel::wire::Account;
using vrel::wire::Gateway;

// One expected struct layout: the schema node, its 64-bit type id and its section sizes in data
// words and pointers.
struct StructCase {
  const char* name;
  StructSchema schema;
  uint64_t id;
  uint16_t dataWords;
  uint16_t pointers;
};

// Parameter and result structs are schema nodes of their own, reached through the interface by
// method name.
StructSchema params(capnp::InterfaceSchema iface, const char* method) {
  return iface.getMethodByName(method).getParamType();
}
StructSchema results(capnp::InterfaceSchema iface, const char* method) {
  return iface.getMethodByName(method).getResultType();
}

TEST(Wire, FileIds) {
  // A top-level struct's scope id is the id of the file that declares it. Vec3 therefore stands
  // for common.capnp and Profile for lobby.capnp.
  auto common = capnp::Schema::from<vrel::wire::Vec3>().getProto().getScopeId();
  auto lobby = capnp::Schema::from<vrel::wire::Profile>().getProto().getScopeId();
  EXPECT_EQ(common, 0x8ffe73a4d237b6ceull);
  EXPECT_EQ(lobby, 0x8833d1fab1a75e25ull);
}

// Ids and section sizes are part of what peers see on the wire; any change here breaks
// compatibility with existing builds.
TEST(Wire, StructIdsAndSizes) {
  auto gw = capnp::Schema::from<Gateway>();
  auto acc = capnp::Schema::from<Account>();
  const std::vector<StructCase> cases = {
      {"Vec3", capnp::Schema::from<vrel::wire::Vec3>(), 0xa4bc7bb7f6f4453a, 2, 0},
      {"ServerInfo", capnp::Schema::from<vrel::wire::ServerInfo>(), 0xec366ccd7ea9491d, 4, 1},
      {"Profile", capnp::Schema::from<vrel::wire::Profile>(), 0xb3a5346aed3d90e8, 1, 1},
      {"JoinResult", capnp::Schema::from<vrel::wire::JoinResult>(), 0xa744fabc69ca56cf, 3, 1},
      {"Gateway.hello$Params", params(gw, "hello"), 0xb1eaf8bd1f658062, 1, 0},
      {"Gateway.hello$Results", results(gw, "hello"), 0xbb1702a8de547616, 0, 1},
      {"Gateway.signup$Params", params(gw, "signup"), 0xbda865a03a79afa5, 0, 2},
      {"Gateway.signup$Results", results(gw, "signup"), 0x9f4c6d8f1c4a5214, 1, 0},
      {"Gateway.login$Params", params(gw, "login"), 0xbf2f7a30364d2f24, 0, 2},
      {"Gateway.login$Results", results(gw, "login"), 0xe94747b4247c0d2f, 1, 1},
      {"Account.profile$Params", params(acc, "profile"), 0x92c600583cad0362, 0, 0},
      {"Account.profile$Results", results(acc, "profile"), 0xd5eaf34fb28c1928, 0, 1},
      {"Account.chooseFaction$Params", params(acc, "chooseFaction"), 0xc77bf81c3f45591c, 1, 0},
      {"Account.chooseFaction$Results", results(acc, "chooseFaction"), 0xe360187f3e467ed2, 1, 1},
      {"Account.join$Params", params(acc, "join"), 0xa6cb3c403c87d3c1, 0, 0},
      {"Account.join$Results", results(acc, "join"), 0xce43730bf7e9c501, 0, 1},
  };
  for (const auto& c : cases) {
    auto proto = c.schema.getProto();
    EXPECT_EQ(proto.getId(), c.id) << c.name;
    EXPECT_EQ(proto.getStruct().getDataWordCount(), c.dataWords) << c.name;
    EXPECT_EQ(proto.getStruct().getPointerCount(), c.pointers) << c.name;
  }
}

// Where a field lives: the first bit in the data section, or a pointer index.
struct FieldCase {
  StructSchema schema;
  const char* field;
  // The explicit @n number from the schema.
  uint16_t ordinal;
  bool pointer;
  uint32_t position;  // bit offset for data fields, index for pointers
};

// Gives the width in bits of a data-section type and 0 for every other type. Cap'n Proto counts
// slot offsets in units of the field's own size, so this width turns an offset into a bit
// position.
uint32_t bitsOf(capnp::schema::Type::Which t) {
  using W = capnp::schema::Type::Which;
  switch (t) {
    case W::BOOL:
      return 1;
    case W::INT8:
    case W::UINT8:
      return 8;
    case W::INT16:
    case W::UINT16:
    case W::ENUM:
      return 16;
    case W::INT32:
    case W::UINT32:
    case W::FLOAT32:
      return 32;
    case W::INT64:
    case W::UINT64:
    case W::FLOAT64:
      return 64;
    default:
      return 0;  // pointer types
  }
}

TEST(Wire, FieldPositions) {
  auto gw = capnp::Schema::from<Gateway>();
  auto acc = capnp::Schema::from<Account>();
  auto vec = capnp::Schema::from<vrel::wire::Vec3>();
  auto info = capnp::Schema::from<vrel::wire::ServerInfo>();
  auto prof = capnp::Schema::from<vrel::wire::Profile>();
  auto join = capnp::Schema::from<vrel::wire::JoinResult>();
  // Later fields fill earlier holes. For example, JoinResult.udpPort (ordinal 3) sits at bit 16,
  // before playerId at 32, and ServerInfo.tickRate (ordinal 5) sits at bit 48.
  const std::vector<FieldCase> cases = {
      {vec, "x", 0, false, 0},
      {vec, "y", 1, false, 32},
      {vec, "z", 2, false, 64},
      {info, "protocolVersion", 0, false, 0},
      {info, "compatible", 1, false, 32},
      {info, "name", 2, true, 0},
      {info, "onlinePlayers", 3, false, 64},
      {info, "maxPlayers", 4, false, 96},
      {info, "tickRate", 5, false, 48},
      {info, "snapshotRate", 6, false, 128},
      {info, "propsChecksum", 7, false, 192},
      {prof, "username", 0, true, 0},
      {prof, "faction", 1, false, 0},
      {prof, "factionLocked", 2, false, 16},
      {join, "status", 0, false, 0},
      {join, "ticket", 1, false, 64},
      {join, "playerId", 2, false, 32},
      {join, "udpPort", 3, false, 16},
      {join, "spawn", 4, true, 0},
      {join, "spawnYaw", 5, false, 128},
      {params(gw, "hello"), "clientProtocol", 0, false, 0},
      {results(gw, "hello"), "info", 0, true, 0},
      {params(gw, "signup"), "username", 0, true, 0},
      {params(gw, "signup"), "password", 1, true, 1},
      {results(gw, "signup"), "status", 0, false, 0},
      {params(gw, "login"), "username", 0, true, 0},
      {params(gw, "login"), "password", 1, true, 1},
      {results(gw, "login"), "status", 0, false, 0},
      {results(gw, "login"), "account", 1, true, 0},
      {results(acc, "profile"), "profile", 0, true, 0},
      {params(acc, "chooseFaction"), "faction", 0, false, 0},
      {results(acc, "chooseFaction"), "ok", 0, false, 0},
      {results(acc, "chooseFaction"), "profile", 1, true, 0},
      {results(acc, "join"), "result", 0, true, 0},
  };
  for (const auto& c : cases) {
    std::string where = std::string(c.schema.getProto().getDisplayName().cStr()) + "." + c.field;
    auto field = c.schema.getFieldByName(c.field);
    auto proto = field.getProto();
    EXPECT_EQ(proto.getOrdinal().getExplicit(), c.ordinal) << where;
    ASSERT_TRUE(proto.isSlot()) << where;
    auto slot = proto.getSlot();
    uint32_t bits = bitsOf(slot.getType().which());
    // A type width of 0 must mean a pointer field and a non-zero width a data field; a mismatch
    // flags a field whose kind changed.
    EXPECT_EQ(bits == 0, c.pointer) << where << " pointer/data kind";
    // For example, a 32-bit field at offset 3 lies at bit 96, while a pointer's offset is already
    // its index.
    uint32_t position = c.pointer ? slot.getOffset() : slot.getOffset() * bits;
    EXPECT_EQ(position, c.position) << where;
    // No field may declare a default, so zeroed data reads as zero.
    EXPECT_FALSE(slot.getHadExplicitDefault()) << where;
  }
}

TEST(Wire, EnumsAndInterfaces) {
  struct EnumCase {
    capnp::EnumSchema schema;
    uint64_t id;
    std::vector<std::string> names;  // in value order
  };
  const std::vector<EnumCase> cases = {
      {capnp::Schema::from<vrel::wire::Faction>(),
       0x986a2e3a4b648da9,
       {"unassigned", "voredIziva", "roderudEzaru", "zurudev"}},
      {capnp::Schema::from<vrel::wire::AuthStatus>(),
       0xf00739078e6ae11b,
       {"ok", "usernameTaken", "usernameInvalid", "passwordInvalid", "badCredentials", "busy",
        "serverError", "banned"}},
      {capnp::Schema::from<vrel::wire::JoinStatus>(),
       0xe31c2132d995ce96,
       {"ok", "noFaction", "serverFull", "serverError", "banned"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.schema.getProto().getId(), c.id) << c.schema.getProto().getDisplayName().cStr();
    auto enumerants = c.schema.getEnumerants();
    ASSERT_EQ(enumerants.size(), c.names.size());
    // Ordinal i must equal position i and carry the listed name, so values can only be added at
    // the end without renumbering.
    for (uint i = 0; i < enumerants.size(); ++i) {
      EXPECT_EQ(enumerants[i].getOrdinal(), i);
      EXPECT_EQ(std::string(enumerants[i].getProto().getName().cStr()), c.names[i]);
    }
  }

  struct MethodCase {
    capnp::InterfaceSchema iface;
    const char* name;
    uint16_t ordinal;
  };
  auto gw = capnp::Schema::from<Gateway>();
  auto acc = capnp::Schema::from<Account>();
  // Interface ids and method ordinals name the calls on the wire and are checked per interface.
  EXPECT_EQ(gw.getProto().getId(), 0xdd2cb16136009206ull);
  EXPECT_EQ(acc.getProto().getId(), 0xea92905fca59550full);
  const std::vector<MethodCase> methods = {{gw, "hello", 0},          {gw, "signup", 1},
                                           {gw, "login", 2},          {acc, "profile", 0},
                                           {acc, "chooseFaction", 1}, {acc, "join", 2}};
  for (const auto& m : methods)
    EXPECT_EQ(m.iface.getMethodByName(m.name).getOrdinal(), m.ordinal) << m.name;
}

// A result whose data section is shorter than a field reads that field's zero default.
TEST(Wire, ShortDataSectionReadsDefaults) {
  capnp::MallocMessageBuilder msg;
  // The root is built as HelloResults, which has 0 data words and 1 pointer, and then read as
  // JoinResult. Every data field lies past the section and reads as zero, so status is the first
  // enumerant, "ok", and ticket and udpPort read 0.
  msg.initRoot<Gateway::HelloResults>();  // no data words at all, one pointer
  auto join = msg.getRoot<vrel::wire::JoinResult>().asReader();
  EXPECT_EQ(join.getStatus(), vrel::wire::JoinStatus::OK);
  EXPECT_EQ(join.getTicket(), 0u);
  EXPECT_EQ(join.getUdpPort(), 0u);
}

}  // namespace
