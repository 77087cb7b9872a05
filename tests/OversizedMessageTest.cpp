// Messages at the size limit of 32000000 bytes and past it: a song of almost that
// size is stored and answered, a message one byte too long ends only its own
// connection (1009, "message too big", in the WebSocket library's words), other connections keep their answers all
// along, and the memory the big messages took is given back afterwards. The close
// frame ends the connection in order, never by a reset that could overtake it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/DeviceChecks.h"
#include "tests/support/TestClient.h"
#include "tests/support/TestClientPool.h"
#include "tests/support/TestHandshake.h"
#include "tests/support/TestService.h"

namespace {

using std::chrono::milliseconds;

const size_t kLimit = 32000000;
// What stays resident after the big messages, over what was resident before them:
// well under one message, so a kept copy of any of them shows.
const long kKeptKilobytesBound = 12 * 1024;

// A ping padded with a filler text to exactly size bytes.
std::string paddedPing(size_t size) {
  std::string head = R"({"methodName":1,"clientID":"big","data":{"filler":")";
  std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A song-save request of about size bytes: the song is bytes of every value.
std::string bigSong(size_t size, std::string* song) {
  song->resize((size - 200) / 4 * 3);
  for (size_t i = 0; i < song->size(); ++i) (*song)[i] = static_cast<char>((i * 7919) >> 3);
  return R"({"methodName":6,"clientID":"big","data":{"id":42,"lastMidiModified":"big","midiFile":")" +
         base64(*song) + "\"}}";
}

}  // namespace

TEST(OversizedMessages, AtTheLimitAnsweredPastItClosedAndTheMemoryGivenBack) {
  TestService service;
  ASSERT_TRUE(service.start());
  TestClient client;
  ASSERT_TRUE(client.connect());
  // Other connections ping all along; every one must be answered. Before the big
  // messages they ping flat out for a while, so that the event-loop threads have all
  // run a command and the memory that takes is in the baseline.
  Json::Value small;
  small["id"] = 1;
  small["midiFile"] = base64("MThd");
  small["lastMidiModified"] = "small";
  ASSERT_EQ(client.call(6, small)["data"]["code"], 0);
  TestClientPool others;
  ASSERT_EQ(others.connect(20), 20u);
  const TestClientPool::Script ping = [](size_t, size_t) {
    return std::string(R"({"methodName":1})");
  };
  const TestClientPool::Check pingAnswer = [](const std::string&, const std::string& answer) {
    return parseJson(answer)["data"]["pluginVersion"] == "0.0.4.0" ? "" : "not a ping answer";
  };
  long started = service.residentKilobytes();
  TestClientPool::Tally warm = others.run(ping, pingAnswer, milliseconds(5000), milliseconds(0));
  ASSERT_EQ(warm.answered, warm.sent);
  std::this_thread::sleep_for(milliseconds(500));
  long before = service.residentKilobytes();
  std::printf("VmRSS at start %ld KiB, after %ld pings %ld KiB\n", started, warm.answered, before);
  ASSERT_GT(before, 0);

  TestClientPool::Tally tally;
  std::thread pinging([&] {
    tally = others.run(ping, pingAnswer, milliseconds(20000), milliseconds(20));
  });

  std::string song;
  std::string save = bigSong(kLimit - 100000, &song);
  for (int round = 0; round < 3; ++round) {
    Json::Value answer = client.request(save, milliseconds(60000));
    ASSERT_EQ(answer["data"]["code"], 0) << "round " << round << ": " << answer;
  }
  EXPECT_TRUE(readFile(service.cachePath("42")) == song);

  // Exactly at the limit: answered.
  EXPECT_EQ(client.request(paddedPing(kLimit), milliseconds(60000))["data"]["pluginVersion"],
            "0.0.4.0");

  // One byte past it, text or binary: that connection alone is closed.
  for (bool binary : {false, true}) {
    TestClient tooBig;
    ASSERT_TRUE(tooBig.connect());
    if (binary) {
      tooBig.sendBinary(paddedPing(kLimit + 1));
    } else {
      tooBig.sendText(paddedPing(kLimit + 1));
    }
    EXPECT_TRUE(eventually([&] { return !tooBig.isOpen(); }, milliseconds(30000)));
    EXPECT_EQ(tooBig.remoteCloseCode(), 1009);
    EXPECT_EQ(tooBig.remoteCloseReason(), "A message was too large");
    EXPECT_FALSE(tooBig.receive(milliseconds(0)));
  }
  EXPECT_EQ(client.call(5, parseJson(R"({"id":42})"))["data"]["lastMidiModified"], "big");

  pinging.join();
  EXPECT_GT(tally.answered, 100);
  EXPECT_EQ(tally.answered, tally.sent);
  EXPECT_EQ(tally.wrong + tally.unanswered + tally.closed, 0);
  for (const std::string& fault : tally.faults) ADD_FAILURE() << fault;

  std::this_thread::sleep_for(milliseconds(1000));
  long after = service.residentKilobytes();
  std::printf("VmRSS before %ld KiB, after %ld KiB\n", before, after);
#if defined(PIANOCORVIDA_SANITIZED_SERVICE)
  // The sanitizer's allocator keeps freed blocks in quarantine and ignores the service's
  // allocator settings: the figure says nothing about the allocator learners run.
#else
  EXPECT_LT(after - before, kKeptKilobytesBound);
#endif
  EXPECT_TRUE(service.running());
  EXPECT_EQ(service.stop(), 0);
}

// A frame that announces more than the limit, with the start of its payload behind it
// and the rest never sent: the service answers the close frame with 1009 and then ends
// the connection in order (FIN), after reading what came. A reset, which a socket
// closed over unread bytes sends, could reach the client before the close frame,
// whatever the order they were sent in, and the client would see 1006.
TEST(OversizedMessages, PastTheLimitTheConnectionEndsInOrderAfterTheCloseFrame) {
  TestService service;
  ASSERT_TRUE(service.start());
  for (const char* address : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    CutShortFrame ending = sendFrameStart(address, kLimit + 1, 256 * 1024);
    ASSERT_TRUE(ending.opened);
    // 0x88: a final close frame, unmasked, with its code first.
    ASSERT_GE(ending.received.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(ending.received[0]), 0x88u);
    EXPECT_EQ(static_cast<unsigned char>(ending.received[2]) * 256 +
                  static_cast<unsigned char>(ending.received[3]),
              1009);
    EXPECT_EQ(ending.ended, CutShortFrame::kInOrder);
  }
  EXPECT_TRUE(service.running());
}
