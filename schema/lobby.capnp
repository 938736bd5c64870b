@0x8833d1fab1a75e25;
# The lobby: accounts, faction choice and the ticket that admits a player to the
# game server. Field ordinals and types fix the wire layout; never renumber.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vrel::wire");

using Common = import "common.capnp";
using Faction = Common.Faction;
using Vec3 = Common.Vec3;

enum AuthStatus @0xf00739078e6ae11b {
  ok @0;
  usernameTaken @1;
  usernameInvalid @2;
  passwordInvalid @3;
  badCredentials @4;
  busy @5;
  serverError @6;
  banned @7;
}

enum JoinStatus @0xe31c2132d995ce96 {
  ok @0;
  noFaction @1;
  serverFull @2;
  serverError @3;
  banned @4;
}

# Answer to hello.
struct ServerInfo @0xec366ccd7ea9491d {
  protocolVersion @0 :UInt32;
  compatible @1 :Bool;       # the server accepts the client's protocol version
  name @2 :Text;
  onlinePlayers @3 :UInt32;  # players currently in the battle
  maxPlayers @4 :UInt32;
  tickRate @5 :UInt16;       # simulation steps per second
  snapshotRate @6 :UInt16;   # server frames per second
  propsChecksum @7 :UInt64;  # checksum of the server's prop layout
}

struct Profile @0xb3a5346aed3d90e8 {
  username @0 :Text;
  faction @1 :Faction;
  factionLocked @2 :Bool;    # committed; can no longer change
}

struct JoinResult @0xa744fabc69ca56cf {
  status @0 :JoinStatus;
  ticket @1 :UInt64;         # carried by every game datagram of this player
  playerId @2 :UInt32;       # the player's id in the game server's frames
  udpPort @3 :UInt16;        # game server port on the lobby server's host
  spawn @4 :Vec3;
  spawnYaw @5 :Float32;      # radians
}

# Bootstrap capability of a lobby connection: hello first, then signup/login.
interface Gateway @0xdd2cb16136009206 {
  hello @0 (clientProtocol :UInt32) -> (info :ServerInfo);
  signup @1 (username :Text, password :Text) -> (status :AuthStatus);
  login @2 (username :Text, password :Text) -> (status :AuthStatus, account :Account);
}

# A logged-in account; valid only on the connection whose login returned it.
interface Account @0xea92905fca59550f {
  profile @0 () -> (profile :Profile);
  chooseFaction @1 (faction :Faction) -> (ok :Bool, profile :Profile);
  join @2 () -> (result :JoinResult);
}
