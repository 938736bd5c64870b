/*
 * Checks only that the game server header compiles and links.
 */
#include <gtest/gtest.h>
#include "gameserver.h"
TEST(GameServer, Builds) {}
