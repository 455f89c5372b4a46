// Song texts shared by the song toolchain tests.
#pragma once

namespace exm::test {

// A song that uses every node kind, instruments, channels, constants, an
// arpeggio pattern, an attachment, note patterns and controllers.
inline constexpr const char* kEveryKindSong = R"(
title "Every kind"
author "song tests"
meta "comment" "a=b, with an equals sign"
tempo 138
length 441000

arpeggio up8 loop=4 { 127 . 100+12/2 . ~ 90-5/1.5 | 0x0012 127/3 }

instrument lead {
  env = Envelope(0.01, 0.2, 0.6, 0.3, 1) exponential
  lfo = Lfo(0.3, 0, 0.5, 1) wave=triangle bipolar tempo_sync
  osc = UnisonOscillator(VoiceFrequency(2), lfo, 0.5, 12st, 0, 0.4) wave=saw voices=3 follow_pitch random_phase
  noise = Noise(0.5, VoiceVelocity(0.1))
  mix = Add(osc, noise)
  filt = StateVariableFilter(mix, 0.6, 0.2) mode=peak stages=1 squared
  bq = Biquad(filt, 0.7, 0.1, 0.75) type=highshelf key_track stages=2
  shp = Shaper(bq, 0.3, 0.75) mode=sine
  gate = StepGate(Trigger(VoiceGate(1)), VoiceTrigger(1), 0, VoiceReserved(1)) left="x.x. xx.." right="x..." clock=6
  fm = Formula(env, VoiceNote(1)) expr="out = in0 * in0 * in0; v2 = sin(time * 440 * tau) - -0.5"
  formant = FormantFilter(shp, 0.5) vowel=o voice=3
  wobble = LinearDelay(Delay(formant, 0.01) length=samples, 0.5) length=short
  out = VoiceRoot(Mul(wobble, gate), fm, IsActive(env))
}

instrument drums {
  env = Envelope(0, 0.1, 0, 0.1, 1)
  smp = SamplePlayer(GmSample() wave=42, 0, 0, 0, 0.1, 0.9, 0.2) loop
  talk = SamplePlayer(say, 0, 0, 0, 0, 1, 0)
  out = VoiceRoot(Add(smp, talk), env, IsActive(env))
}

global say = Speech()
attach say "<pitch absmiddle=\"5\">Hello</pitch>"

channel 0 {
  lead_mgr = VoiceManager(lead, 0, 0, 0.5) keys=c3..c6 poly=16 arp=up octaves=2 pattern=up8 restart
  inst0 = ChannelInstruments(lead_mgr)
  echo = FeedbackDelay(inst0, 0.5, 0.4, 0.2, 0.3) length=sync swap
  ChannelRoot(Compressor(echo, echo, 0.7, -0.16, 0.1, 0.2), Controller(1) cc=7)
}

channel 1 {
  drum_mgr = VoiceManager(drums, -0.1875, 1, 0) keys=35..81 poly=8
  inst1 = ChannelInstruments(drum_mgr)
  ChannelRoot(Reverb(inst1, 1, 0.5, 0.3, 0.2, 1), 0.7)
}

glue = Crossfade(Overdrive(OneZero(ch0, 0.3), 0.2), Pan(OnePole(ch1, 0.5), (0.3, 0.7)), 0.5)
root = MasterOut(Clip(ThreeBandEq(Sum(glue, ch2), 0.75, 0.8, 0.7), 1), 0.9)

pattern bass step=1/4 vel=90 {
  c2 . c2~2 . [c2 g2]:110 . cc1=64 | e2:70~0.5 . . .
}
play 0 bass at 0 times=2
play 1 bass at 4 transpose=12 every=3
)";

}  // namespace exm::test
