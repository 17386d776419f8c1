// The latency the programs ask PortAudio for: the device's default low latency, but never less
// than 100 ms, which keeps a loop through a sound server from slipping (PipeWire's loop delay is
// then about 1100 frames instead of about 130). A device that needs more gets what it needs.
#include <gtest/gtest.h>

#include "audio_session.h"

TEST(SuggestedLatency, AtLeastATenthOfASecond) {
  EXPECT_EQ(lmsview::suggested_latency(0.0), 0.1);
  EXPECT_EQ(lmsview::suggested_latency(0.0087), 0.1);   // PortAudio's default through ALSA
  EXPECT_EQ(lmsview::suggested_latency(0.1), 0.1);
  EXPECT_EQ(lmsview::suggested_latency(0.25), 0.25);    // a device whose least is longer
}
