// The small song the authoring tests play, render, mute and edit.
#pragma once

namespace exm::test {

// Two channels playing the same little phrase a beat apart through a
// per-voice ramp; the master reads channel 1 twice, once through a filter, as
// a sidechain would.
inline constexpr char kTwoChannels[] = R"(title "Two"
tempo 120
length 88200

instrument ramp {
  env = Envelope(0, 0.2, 0.5, 0.2, 1)
  phase = Add(phase, VoiceFrequency(1))
  out = VoiceRoot(Mul(phase, 0.01), env, IsActive(env))
}

channel 0 {
  m0 = VoiceManager(ramp, 0, 0, 0) poly=8
  ChannelRoot(ChannelInstruments(m0), 0.5)
}

channel 1 {
  m1 = VoiceManager(ramp, 0, 0, 0) poly=8
  ChannelRoot(ChannelInstruments(m1), 0.5)
}

root = MasterOut(Sum(ch0, ch1, OnePole(ch1, 0.5)), 1)

pattern phrase step=1/2 { c3 e3 g3 c4 }
play 0 phrase at 0
play 1 phrase at 1 transpose=7
)";

}  // namespace exm::test
