#include "unit_fixture.h"

using namespace ddms_test;

class Smoke : public ScriptedTest {};

TEST_F(Smoke, TransportSwitchGoesThroughTheScriptedServer) {
  server.add(onDevice("ABC"));
  EXPECT_EQ(CddmsTestPeer::connectToADB(client, fresh(), 5500), S_OK);
}
