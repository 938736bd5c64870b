@0xb319b2bf3a30c7c6;
# The game channel: one message per UDP datagram, a ClientFrame up every tick
# and a ServerFrame down every tick. Field ordinals and types fix the wire
# layout; never renumber. All defaults are zero.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vrel::wire");

using Common = import "common.capnp";
using Faction = Common.Faction;

# One tick of player input (mirrors sim::Cmd).
struct InputCmd @0xb22f7fad7feabc63 {
  seq @0 :UInt32;       # +1 per tick, first command 1
  buttons @1 :UInt32;   # sim::Buttons bits
  moveX @2 :Int8;       # strafe, -127 left .. 127 right
  moveZ @3 :Int8;       # forward, -127 back .. 127 forward
  yaw @4 :Float32;      # radians
  pitch @5 :Float32;    # radians
  weapon @6 :UInt8;     # selected weapon slot 0-7
  loadout @7 :UInt32;   # 0, or request bit 31 plus the loadout word
  spawn @8 :UInt16;     # 0 = none, 0xFFFF = respawn request
}

# Client to server, once per tick.
struct ClientFrame @0xb87c57457d71606d {
  ticket @0 :UInt64;          # from the lobby's join
  lastServerTick @1 :UInt32;  # newest serverTick accepted, 0 before the first
  cmds @2 :List(InputCmd);    # newest unacknowledged commands, oldest first
  chatSeq @3 :UInt32;         # chat line in flight, 0 = none
  chatText @4 :Text;
  chatTeam @5 :Bool;          # line for the player's faction only
  chatRecv @6 :UInt32;        # highest ChatLine.seq received in order
}

# Full movement and equipment state of one player.
struct PlayerState @0x9ce31562a0d8b941 {
  id @0 :UInt32;
  faction @1 :Faction;
  flags @2 :UInt16;             # sim::StateFlags bits
  health @3 :UInt16;            # 0 = dead
  x @4 :Float32;
  y @5 :Float32;
  z @6 :Float32;
  vx @7 :Float32;
  vy @8 :Float32;
  vz @9 :Float32;
  yaw @10 :Float32;
  pitch @11 :Float32;
  energy @12 :Float32;
  armor @13 :UInt8;
  ticksSinceContact @14 :UInt8;
  landLock @15 :UInt8;
  traction @16 :Float32;
  gx @17 :Float32;
  gy @18 :Float32;
  gz @19 :Float32;
  weapons @20 :UInt8;           # bit i = weapon slot i carried
  cls @21 :UInt8;               # classes::ClassId
  pack @22 :UInt8;              # bits 0-6 pack, bit 7 shield on
  grenades @23 :UInt8;
  kits @24 :UInt8;
  ammo @25 :UInt64;             # byte i = ammunition slot i, i = 0-5
}

struct ProjectileState @0x8319085bb415e3c5 {
  id @0 :UInt32;
  kind @1 :UInt8;       # 0-7 weapon shots, 8-15 thrown and turret kinds
  x @2 :Float32;
  y @3 :Float32;
  z @4 :Float32;
  vx @5 :Float32;
  vy @6 :Float32;
  vz @7 :Float32;
}

struct ExplosionEvent @0xc961e6c44fba0818 {
  id @0 :UInt32;        # increasing; repeated over several frames
  kind @1 :UInt8;
  x @2 :Float32;
  y @3 :Float32;
  z @4 :Float32;
  radius @5 :Float32;
}

struct StructureState @0x8c88a56806939329 {
  id @0 :UInt16;        # index into the world's structure list
  state @1 :UInt8;      # 0 working, 1 disabled, 2 destroyed
  hp @2 :UInt8;
}

struct DeployState @0xd308536855976a56 {
  id @0 :UInt16;
  kind @1 :UInt8;       # deploy::Kind
  team @2 :UInt8;       # owning faction
  x @3 :Float32;
  y @4 :Float32;
  z @5 :Float32;
  yaw @6 :Float32;
  pitch @7 :Float32;
  hp @8 :UInt8;
}

struct ChatLine @0xae286ae959593f29 {
  seq @0 :UInt32;       # per receiving client, from 1
  kind @1 :UInt8;       # 0 all, 1 team, 2 server notice
  faction @2 :UInt8;
  name @3 :Text;
  text @4 :Text;
}

# Server to client, once per tick: the world as this player sees it.
struct ServerFrame @0xa6dcd0749bd128e1 {
  serverTick @0 :UInt32;
  ackSeq @1 :UInt32;                      # newest applied command, 0 = none
  self @2 :PlayerState;
  others @3 :List(PlayerState);
  projectiles @4 :List(ProjectileState);
  events @5 :List(ExplosionEvent);
  structures @6 :List(StructureState);
  station @7 :UInt8;                      # loadout::StationStatus
  stationId @8 :UInt16;
  loadoutResult @9 :UInt8;                # loadout::Result
  loadoutAck @10 :UInt32;
  owners @11 :Data;                       # 2 bits per base, lowest first
  capBase @12 :UInt16;                    # 0xFFFF = none
  capProgress @13 :UInt8;                 # 0-255 meaning 0-1
  capFaction @14 :UInt8;
  cooldownTicks @15 :UInt8;
  spinTicks @16 :UInt8;
  throwTicks @17 :UInt8;
  primeTicks @18 :UInt8;                  # 0 = not priming, n = n - 1 ticks
  chatAck @19 :UInt32;
  chat @20 :List(ChatLine);
  deployed @21 :List(DeployState);
  sensed @22 :List(UInt32);
}
