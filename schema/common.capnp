@0x8ffe73a4d237b6ce;
# Types shared by the lobby and the game protocol.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vrel::wire");

# Same numbering as the program's own faction enum; anything outside 1-3 read
# from the wire is treated as unassigned.
enum Faction @0x986a2e3a4b648da9 {
  unassigned @0;
  voredIziva @1;
  roderudEzaru @2;
  zurudev @3;
}

# World position in metres, y up.
struct Vec3 @0xa4bc7bb7f6f4453a {
  x @0 :Float32;
  y @1 :Float32;
  z @2 :Float32;
}
