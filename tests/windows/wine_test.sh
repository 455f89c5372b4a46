#!/usr/bin/env bash
# The Windows programs under wine, against the Linux build's:
#   wine_test.sh TOOLS SOURCE WORK CASE
# TOOLS holds exemusic, exemusic.exe and exemusic-player.exe; SOURCE is the
# source tree; WORK a folder of the build for the wine prefix and the files.
# CASE "prefix" makes a fresh wine prefix (once per test run), the others test:
#   render   exemusic.exe render gives the bytes of the Linux render
#   bundle   a Windows program bundled with --with-waves: banner, no-device
#            notice, the WAV of the Linux render, a damaged trailer, an
#            unwritable output
#   play     the playing path, on an ALSA null device
# ESC is not tested here: wine 8's console on a terminal (tmux) echoes it as
# ^[ and gives the program no key event, with or without a line feed after.
# Exits 77 (skipped) when wine64 is not installed.
set -uo pipefail

tools=$1 source=$2 work=$3 case=$4
wine=/usr/lib/wine/wine64
if [[ ! -x $wine ]]; then
  echo "skipped: wine64 is not installed (apt-get install wine64)"
  exit 77
fi
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers when the prefix is made; no sound card unless a
# case says otherwise.
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv,winepulse.drv,wineoss.drv=d"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_same() {  # FILE_A FILE_B WHAT
  if cmp -s "$1" "$2"; then echo "ok: $3"; else fail "$3: $1 and $2 differ"; fi
}
expect_in() {  # TEXT FILE WHAT
  if grep -qF -- "$1" "$2"; then echo "ok: $3"; else
    fail "$3: no '$1' in $2:"
    cat "$2"
  fi
}

if [[ $case == prefix ]]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$work"
  start=$(date +%s)
  "$wine" wineboot -i >/dev/null 2>&1 || fail "wineboot -i"
  /usr/lib/wine/wineserver -w
  echo "prefix made in $(($(date +%s) - start)) s"
  exit $((failures > 0))
fi
if [[ ! -d $WINEPREFIX ]]; then
  echo "no wine prefix: the WindowsPrefix test makes it"
  exit 1
fi

folder=$work/$case
rm -rf "$folder"
mkdir -p "$folder"
cd "$folder" || exit 1
songs=$source/tests/songs

case $case in
render)
  # The test songs render to the same bytes (their first two seconds), on one
  # thread here and on several below.
  for song in first_melody workout parallel; do
    "$tools/exemusic" render "$songs/$song.exms" --frames 88200 -o "$song-linux.wav" 2>/dev/null
    timeout 120 "$wine" "$tools/exemusic.exe" render "$songs/$song.exms" --frames 88200 \
      --threads 1 -o "$song-windows.wav" >windows.out 2>&1 ||
      fail "$song: exemusic.exe render failed: $(cat windows.out)"
    expect_same "$song-linux.wav" "$song-windows.wav" "exemusic.exe render $song.exms"
  done
  # On several threads, thirty times over (half a second each): the render
  # threads sleep and wake through the engine's own waits
  # (engine/atomic_wait.h). With the C++ library's atomic waits of mingw-w64's
  # GCC 12 a wake-up was lost now and then, and the program hung when its
  # render threads ended, in about one run of fifteen.
  "$tools/exemusic" render "$songs/parallel.exms" --frames 22050 -o short-linux.wav 2>/dev/null
  hung=0
  for run in $(seq 30); do
    rm -f short-threads.wav
    if ! timeout 20 "$wine" "$tools/exemusic.exe" render "$songs/parallel.exms" --frames 22050 \
      --threads 3 -o short-threads.wav >threads.out 2>&1 ||
      ! cmp -s short-linux.wav short-threads.wav; then
      hung=$((hung + 1))
    fi
  done
  if [[ $hung == 0 ]]; then
    echo "ok: exemusic.exe render --threads 3 ends with the Linux bytes, 30 runs of 30"
  else
    fail "exemusic.exe render --threads 3: $hung of 30 runs hung, failed or differed"
  fi
  # The embedded song, without the sampled sounds and speech, which come from
  # each system (wine has no gm.dls and its speech is silent).
  "$tools/exemusic" render --soundbank none --speech none --to 0:02 -o quenvale-linux.wav \
    2>/dev/null
  timeout 120 "$wine" "$tools/exemusic.exe" render --soundbank none --speech none --to 0:02 \
    --threads 1 -o quenvale-windows.wav >/dev/null 2>&1
  expect_same quenvale-linux.wav quenvale-windows.wav "exemusic.exe render of Quenvale's first 2 s"
  # Other formats need a library the Windows build lacks: refused before the
  # render as by a Linux build without it (a usage error), nothing written.
  timeout 120 "$wine" "$tools/exemusic.exe" render "$songs/first_melody.exms" --frames 4410 \
    --threads 1 -o out.flac >flac.out 2>&1
  code=$?
  [[ $code == 2 && ! -e out.flac ]] || fail "render -o out.flac: exit $code"
  expect_in "built without libsndfile: it writes WAV only" flac.out "FLAC refused with the reason"
  # A song names a bank by its file name in the system's folder: on Windows
  # neither a backslash nor a drive's colon may lead it elsewhere.
  for bank in '..\\evil.sf2' 'C:evil.sf2'; do
    { printf 'meta "soundbank" "%s"\n' "$bank"; cat "$songs/first_melody.exms"; } >named.exms
    timeout 120 "$wine" "$tools/exemusic.exe" render named.exms --frames 4410 --threads 1 \
      -o named.wav >named.out 2>&1
    expect_in "is not a file name in" named.out "the song's bank $(head -1 named.exms) is refused"
  done
  # The help names the synthesizer this build speaks with.
  "$wine" "$tools/exemusic.exe" render --help >help.out 2>&1
  expect_in "sapi (the system's own" help.out "render --help names sapi"
  # The banner of the command-line tool.
  "$wine" "$tools/exemusic.exe" --version >version.out 2>&1
  expect_in "exemusic" version.out "exemusic.exe --version"
  ;;

bundle)
  # A half-second song with a sampled hit from a DLS bank and a spoken word.
  printf 'RIFF\x1c\x00\x00\x00DLS data\x10\x00\x00\x00' >tiny.dls
  printf '\x00\x40\x00\x20\x00\xe0\x00\xc0\x00\x10\x00\xf0\x00\x08\x00\x00' >>tiny.dls
  cat >tune.exms <<EOF
title "Windows Tune"
author "A. Tester"
tempo 120
length 22050

instrument hit {
  env = Envelope(0, 0.1, 1, 0.1, 1)
  smp = SamplePlayer(GmSample() wave=0, 0, 0, 0, 0, 1, 0)
  talk = SamplePlayer(say, 0, 0, 0, 0, 1, 0)
  out = VoiceRoot(Add(Add(smp, talk), Mul(VoiceNote(1), 0.1)), env, IsActive(env))
}

global say = Speech()
attach say "<pitch absmiddle=\"3\">Hi</pitch>"

channel 0 {
  hits = VoiceManager(hit, 0, 0, 0)
  ChannelRoot(ChannelInstruments(hits), 1)
}

pattern p step=1/4 vel=100 { c4~2 }
play 0 p at 0
EOF
  "$tools/exemusic" render tune.exms --soundbank tiny.dls -o linux.wav 2>/dev/null
  "$tools/exemusic" bundle --target windows tune.exms --with-waves --soundbank tiny.dls \
    -o tune.exe >bundle.out 2>&1 || fail "bundle --target windows: $(cat bundle.out)"
  "$wine" ./tune.exe >played.out 2>played.err
  code=$?
  [[ $code == 0 ]] || fail "tune.exe: exit $code: $(cat played.err)"
  expect_in "Song   : Windows Tune" played.out "the banner names the song"
  expect_in "you'll get a tune.wav file then" played.out "the banner names the file"
  expect_in "exemusic: no audio device (waveOutOpen" played.err "the one-line notice without a card"
  [[ $(grep -c . played.err) == 1 ]] || fail "more than the notice on standard error: $(cat played.err)"
  expect_in "######################################################################" played.out \
    "the bar is filled"
  expect_same linux.wav tune.wav "the bundled Windows program writes the Linux render"

  # From a SoundFont (the system's default bank), whose waves the Windows
  # program cannot resample: they travel converted, and sound the same.
  if [[ -r /usr/share/sounds/sf2/default-GM.sf2 ]]; then
    sed 's/wave=0/wave=16/' tune.exms >sampled.exms
    "$tools/exemusic" render sampled.exms -o sampled-linux.wav 2>/dev/null
    "$tools/exemusic" bundle --target windows sampled.exms --with-waves -o sampled.exe \
      >/dev/null 2>&1 || fail "bundle --target windows with a SoundFont"
    "$wine" ./sampled.exe >/dev/null 2>&1 || fail "sampled.exe failed"
    expect_same sampled-linux.wav sampled.wav "SoundFont waves bundled for Windows sound the same"
  else
    echo "not tested: SoundFont waves (no /usr/share/sounds/sf2/default-GM.sf2)"
  fi

  # The player for the other system, or no system, is refused before writing.
  "$tools/exemusic" bundle --target windows tune.exms -o wrong.exe \
    --player "$tools/exemusic-player" >wrong.out 2>&1
  code=$?
  [[ $code == 2 && ! -e wrong.exe ]] || fail "a Linux player for --target windows: exit $code"
  expect_in "is not a Windows program (--target windows)" wrong.out "a Linux stub is refused"
  "$tools/exemusic" bundle --target macos tune.exms -o wrong.exe >wrong.out 2>&1
  code=$?
  [[ $code == 2 ]] || fail "--target macos: exit $code"
  expect_in "--target must be linux, windows or web" wrong.out "an unknown target is refused"

  # A damaged trailer: the program says so and ends with 2.
  cp tune.exe damaged.exe
  size=$(stat -c %s damaged.exe)
  printf '\xff' | dd of=damaged.exe bs=1 seek=$((size - 40)) conv=notrunc 2>/dev/null
  "$wine" ./damaged.exe >damaged.out 2>&1
  code=$?
  [[ $code == 2 ]] || fail "damaged trailer: exit $code"
  expect_in "damaged: the song this program carries cannot be played" damaged.out \
    "a damaged trailer is refused"

  # An output that cannot be written: named by a folder. Exit 1, the reason.
  mkdir tune.wav.d && rm tune.wav && mv tune.wav.d tune.wav
  "$wine" ./tune.exe >unwritable.out 2>&1
  code=$?
  [[ $code == 1 ]] || fail "unwritable output: exit $code"
  expect_in "exemusic: cannot write tune.wav: " unwritable.out "an unwritable output is reported"
  timeout 120 "$wine" "$tools/exemusic.exe" render tune.exms --threads 1 \
    -o no/such/folder/out.wav >render.out 2>&1
  code=$?
  [[ $code == 1 ]] || fail "render into a missing folder: exit $code"
  expect_in "cannot write no/such/folder/out.wav: " render.out "render reports the path and reason"
  ;;

play)
  # An ALSA null device, through a HOME of this folder: waveOutOpen opens it and
  # the position advances faster than real time.
  mkdir -p home
  echo 'pcm.!default { type null }' >home/.asoundrc
  cat >short.exms <<EOF
title "Short"
author "A. Tester"
tempo 120
length 88200

instrument tone {
  env = Envelope(0.05, 0.1, 0.5, 0.3, 1)
  out = VoiceRoot(VoiceNote(1), env, IsActive(env))
}

channel 0 {
  tones = VoiceManager(tone, 0, 0, 0)
  ChannelRoot(ChannelInstruments(tones), 1)
}

pattern two step=1/2 vel=100 { c4~2 g4~2 }
play 0 two at 0.25
EOF
  "$tools/exemusic" render short.exms -o linux.wav 2>/dev/null
  "$tools/exemusic" bundle --target windows short.exms -o short.exe >/dev/null ||
    fail "bundle --target windows"
  start=$(date +%s)
  HOME=$folder/home WINEDLLOVERRIDES="mscoree,mshtml=;winepulse.drv,wineoss.drv=d" \
    "$wine" ./short.exe >played.out 2>played.err
  code=$?
  echo "played in $(($(date +%s) - start)) s (10 s of precalc, then 2 s of song)"
  [[ $code == 0 ]] || fail "short.exe: exit $code"
  if grep -q "no audio device" played.err; then
    fail "the null device did not open: $(cat played.err)"
  else
    echo "ok: the wave-output device opened"
  fi
  expect_in "#" played.out "marks drawn while playing"
  expect_same linux.wav short.wav "the played program writes the Linux render"
  ;;

*)
  echo "unknown case $case"
  exit 2
  ;;
esac

echo "$failures failure(s)"
exit $((failures > 0))
