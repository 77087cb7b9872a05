// A desktop's sound server that answers but never plays, on the PipeWire rig: with its
// session manager gone, PipeWire's Pulse server still names itself and takes streams,
// but links none to a sink, and the audio library waits half a minute for the stream
// it asked for. The web application's requests must not wait with it.
#include <gtest/gtest.h>

#include <json/writer.h>  // prints Json::Value in failure messages

#include <chrono>
#include <string>

#include "tests/support/HeardPerformance.h"
#include "tests/support/TestClient.h"
#include "tests/support/TestPipeWire.h"
#include "tests/support/TestRig.h"
#include "tests/support/TestService.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const int kBeats = 4;
// The output is given up on after 2 s; the rest is room for a loaded machine, far
// below the audio library's own half minute.
const milliseconds kAnsweredWithin{10000};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST(SoundServerFault, AnOutputThatNeverOpensHoldsUpNeitherTheCountOffNorThePlayCommand) {
  TestRig rig(TestRig::Kind::PipeWire);
  ASSERT_TRUE(rig.start());
  rig.service().setSoundFonts(TestService::SoundFonts::Visible);
  ASSERT_TRUE(rig.startService());
  ASSERT_TRUE(rig.connectWebApplication());
  ASSERT_TRUE(rig.pipeWire()->stopServer("wireplumber"));
  TestClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_EQ(client.call(6, cacheSongData(1, heard::offBeatSong(kBeats)))["data"]["code"], 0);

  // The built-in synthesizer wants the output: the count-off command answers, and the
  // accompaniment goes to the first MIDI destination instead.
  Clock::time_point asked = Clock::now();
  Json::Value prepared =
      client.call(9, countOffData(heard::offBeatExcerpt(kBeats)), "test-client", kAnsweredWithin);
  EXPECT_EQ(prepared["responseCode"], 0) << prepared << " after " << secondsSince(asked) << " s";
  EXPECT_LT(Clock::now() - asked, kAnsweredWithin);

  // The words find no output: the performance goes on without them and the play
  // command answers when its count-off is over, not half a minute later.
  asked = Clock::now();
  Json::Value played = client.call(12, playData(startTimeText(milliseconds(600)), 100, 80),
                                   "test-client", kAnsweredWithin + milliseconds(2600));
  EXPECT_EQ(played["responseCode"], 0) << played << " after " << secondsSince(asked) << " s";
  EXPECT_LT(Clock::now() - asked, kAnsweredWithin + milliseconds(2600));
  client.call(10);

  const std::string log = rig.service().log();
  EXPECT_NE(log.find("[SoundOutput] no audio output: the output did not open within 2000 ms"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[CvCountOffSound] can not open wave file"), std::string::npos) << log;
}
