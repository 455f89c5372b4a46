#!/usr/bin/python3
"""Measures a song part by part from renders of exemusic.

  measure_song.py tuning [--exemusic BIN] [--song SONG] [--window CH:FROM-TO]...
      Renders each tonal channel alone (--solo) over the bars where it plays
      and measures how far its spectral peaks (80 Hz - 4 kHz) lie from equal
      temperament at A4 = 440 Hz, per lane, in cents; also the share of its
      energy on the pitch classes of the key (--key, default D minor).
  measure_song.py key WAV
      The key a chroma profile of the whole file correlates with best.
  measure_song.py bars WAV [--first-bar N]
      Loudness per bar (K-weighted, as in integrated loudness, without gating)
      and the short-term loudness (3 s) at the end of each bar.
  measure_song.py bands WAV --from-bar A --to-bar B --band LO-HI
      Level in a frequency band per bar, for comparing stems.

Needs python3-numpy and python3-scipy. Bars are counted at the song's tempo
(--bpm, default 138) in 4/4.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.io import wavfile
from scipy.signal import lfilter

RATE = 44100
NOTE_NAMES = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]

# Where each tonal channel of Quenvale plays, as early in the song as it does
# (every render starts at frame 0): channel, first bar, bar after the last. Drums, noise, the ocean, the risers and the voice
# have no pitch to measure.
QUENVALE_WINDOWS = {
    1: (17, 25, "bass"),
    2: (17, 25, "pads"),
    3: (33, 41, "up arpeggio"),
    4: (25, 33, "lead"),
    7: (49, 57, "choir"),
    9: (49, 53, "glass arpeggio"),
    10: (65, 73, "stabs"),
    13: (41, 49, "bell"),
    15: (17, 25, "piano"),
}


def read_wav(path):
    rate, data = wavfile.read(path)
    if rate != RATE:
        sys.exit(f"{path}: {rate} Hz, expected {RATE}")
    if data.dtype.kind == "i":
        data = data.astype(np.float64) / float(np.iinfo(data.dtype).max)
    data = np.asarray(data, dtype=np.float64)
    if data.ndim == 1:
        data = data[:, None]
    return data


def bar_frames(bar, bpm):
    return int((bar - 1) * RATE * 240.0 / bpm)


def spectral_peaks(x, lo=80.0, hi=4000.0, size=16384, hop=4096, floor_db=-25.0):
    """Peaks of a Hann-windowed STFT: (frequency, power) pairs of local maxima
    within floor_db of the strongest in the band, refined by a parabola through
    the log magnitudes; frames 50 dB under the loudest are left out."""
    window = np.hanning(size)
    freqs = np.arange(size // 2 + 1) * RATE / size
    band = np.where((freqs >= lo) & (freqs <= hi))[0]
    starts = range(0, max(1, len(x) - size), hop)
    energies = np.array([np.sum(x[s:s + size] ** 2) for s in starts])
    if len(energies) == 0 or energies.max() <= 0:
        return np.zeros(0), np.zeros(0)
    loud = energies.max() * 1e-5
    out_f, out_p = [], []
    for s, e in zip(starts, energies):
        if e < loud:
            continue
        mag = np.abs(np.fft.rfft(x[s:s + size] * window))
        m = mag[band]
        top = m.max()
        if top <= 0:
            continue
        keep = (m[1:-1] > m[:-2]) & (m[1:-1] >= m[2:]) & (m[1:-1] > top * 10 ** (floor_db / 20))
        for k in np.where(keep)[0] + 1:
            i = band[k]
            a, b, c = np.log(mag[i - 1] + 1e-30), np.log(mag[i] + 1e-30), np.log(mag[i + 1] + 1e-30)
            d = a - 2 * b + c
            shift = 0.5 * (a - c) / d if d < 0 else 0.0
            out_f.append((i + shift) * RATE / size)
            out_p.append(mag[i] ** 2)
    return np.array(out_f), np.array(out_p)


def cents_off(freqs):
    """Offset of each frequency from the nearest equal-tempered note, -50..50."""
    c = 1200 * np.log2(freqs / 440.0)
    return (c + 50) % 100 - 50


def weighted_median(values, weights):
    order = np.argsort(values)
    cum = np.cumsum(weights[order])
    return values[order][np.searchsorted(cum, cum[-1] / 2)]


def tuning_of(x, key_classes):
    f, p = spectral_peaks(x)
    if len(f) == 0:
        return None
    off = cents_off(f)
    # A circular mean, so that peaks near +-50 cents do not cancel.
    angle = off / 100 * 2 * np.pi
    mean = math.atan2(np.sum(p * np.sin(angle)), np.sum(p * np.cos(angle))) / (2 * np.pi) * 100
    median = weighted_median(off, p)
    pc = np.round(12 * np.log2(f / 440.0) + 9).astype(int) % 12
    in_key = np.sum(p[np.isin(pc, key_classes)]) / np.sum(p)
    chroma = np.bincount(pc, weights=p, minlength=12)
    top = [NOTE_NAMES[k] for k in np.argsort(chroma)[::-1][:4]]
    return mean, median, in_key, top, len(f)


def key_classes(name):
    tonic, mode = name.split()
    t = NOTE_NAMES.index(tonic)
    steps = [0, 2, 3, 5, 7, 8, 10, 11] if mode == "minor" else [0, 2, 4, 5, 7, 9, 11]
    return [(t + s) % 12 for s in steps]


def cmd_tuning(args):
    windows = dict(QUENVALE_WINDOWS)
    for w in args.window:
        ch, bars = w.split(":")
        a, b = bars.split("-")
        windows[int(ch)] = (int(a), int(b), windows.get(int(ch), (0, 0, "channel " + ch))[2])
    classes = key_classes(args.key)
    print(f"| Channel | Part | Bars | Left (cents, mean / median) | Right (cents, mean / median) "
          f"| In {args.key} | Strongest pitch classes |")
    print("|---|---|---|---|---|---|---|")
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for ch, (a, b, name) in sorted(windows.items()):
            path = os.path.join(tmp, f"ch{ch:02d}.wav")
            subprocess.run([args.exemusic, "render", args.song, "--from", f"bar:{a}", "--to",
                            f"bar:{b}", "--solo", str(ch), "--threads", str(args.threads),
                            "-o", path], check=True, stdout=subprocess.DEVNULL)
            data = read_wav(path)
            cells, in_key, top = [], None, None
            for lane in range(data.shape[1]):
                r = tuning_of(data[:, lane], classes)
                if r is None:
                    cells.append("silent")
                    continue
                mean, median, in_key, top, _ = r
                worst = max(worst, abs(mean), abs(median))
                cells.append(f"{mean:+.1f} / {median:+.1f}")
            share = "-" if in_key is None else f"{100 * in_key:.0f} %"
            print(f"| {ch} | {name} | {a}-{b - 1} | {cells[0]} | {cells[-1]} | {share} "
                  f"| {' '.join(top or [])} |")
    print(f"\nlargest offset: {worst:.1f} cents")
    return 0 if worst <= args.limit else 1


# Key profiles (probe-tone ratings), major and minor, from C.
MAJOR = np.array([6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88])
MINOR = np.array([6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17])


def chroma_of(x, size=8192, hop=8192):
    freqs = np.arange(size // 2 + 1) * RATE / size
    band = (freqs >= 55) & (freqs <= 4000)
    pc = np.round(12 * np.log2(np.where(band, freqs, 440) / 440.0) + 9).astype(int) % 12
    window = np.hanning(size)
    chroma = np.zeros(12)
    for s in range(0, len(x) - size, hop):
        mag = np.abs(np.fft.rfft(x[s:s + size] * window))
        chroma += np.bincount(pc[band], weights=mag[band], minlength=12)
    return chroma


def cmd_key(args):
    data = read_wav(args.wav)
    chroma = chroma_of(data.mean(axis=1))
    scores = []
    for t in range(12):
        for mode, profile in (("major", MAJOR), ("minor", MINOR)):
            r = np.corrcoef(chroma, np.roll(profile, t))[0, 1]
            scores.append((r, f"{NOTE_NAMES[t]} {mode}"))
    scores.sort(reverse=True)
    norm = chroma / chroma.max()
    print("chroma: " + " ".join(f"{n} {v:.2f}" for n, v in zip(NOTE_NAMES, norm)))
    for r, name in scores[:4]:
        print(f"{name:9s} {r:.3f}")
    return 0


def k_weight(x):
    """The two filters of the loudness norm's K-weighting, at 44100 Hz."""
    b1 = [1.53090959966428, -2.65116903469279, 1.16916686007599]
    a1 = [1.0, -1.66375011087252, 0.71265753464433]
    b2 = [1.0, -2.0, 1.0]
    a2 = [1.0, -1.98916967254362, 0.98919903837016]
    return lfilter(b2, a2, lfilter(b1, a1, x, axis=0), axis=0)


def lufs(block):
    ms = np.mean(block ** 2, axis=0).sum()
    return -0.691 + 10 * math.log10(ms) if ms > 0 else -math.inf


def cmd_bars(args):
    data = read_wav(args.wav)
    kw = k_weight(data)
    bar = RATE * 240.0 / args.bpm
    n = int(len(data) / bar + 0.999)
    print("| Bar | Loudness (LUFS) | Short-term at its end | Last beat |")
    print("|---|---|---|---|")
    for k in range(n):
        a, b = int(k * bar), min(len(data), int((k + 1) * bar))
        st = kw[max(0, b - 3 * RATE):b]
        beat = kw[int(b - bar / 4):b]
        print(f"| {args.first_bar + k} | {lufs(kw[a:b]):.1f} | {lufs(st):.1f} | {lufs(beat):.1f} |")
    return 0


def cmd_bands(args):
    data = read_wav(args.wav).mean(axis=1)
    lo, hi = (float(v) for v in args.band.split("-"))
    size = 8192
    freqs = np.arange(size // 2 + 1) * RATE / size
    band = (freqs >= lo) & (freqs < hi)
    window = np.hanning(size)
    bar = RATE * 240.0 / args.bpm
    first = args.from_bar
    for k in range(args.to_bar - args.from_bar):
        a = int((first - args.offset_bar + k) * bar)
        b = min(len(data), int(a + bar))
        power, count = 0.0, 0
        for s in range(a, b - size, size // 2):
            power += np.sum(np.abs(np.fft.rfft(data[s:s + size] * window))[band] ** 2)
            count += 1
        level = 10 * math.log10(power / count) if power > 0 else -math.inf
        print(f"bar {first + k}: {level:.1f} dB")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    t = sub.add_parser("tuning")
    t.add_argument("--exemusic", default=os.path.join(root, "build-release/tools/exemusic"))
    t.add_argument("--song", default=os.path.join(root, "song/quenvale.exms"))
    t.add_argument("--window", action="append", default=[], help="CH:FROM-TO, bars")
    t.add_argument("--key", default="D minor")
    t.add_argument("--limit", type=float, default=10.0, help="cents; exit 1 beyond")
    t.add_argument("--threads", type=int, default=1)
    k = sub.add_parser("key")
    k.add_argument("wav")
    b = sub.add_parser("bars")
    b.add_argument("wav")
    b.add_argument("--first-bar", type=int, default=1)
    b.add_argument("--bpm", type=float, default=138.0)
    d = sub.add_parser("bands")
    d.add_argument("wav")
    d.add_argument("--band", required=True, help="LO-HI in Hz")
    d.add_argument("--from-bar", type=int, required=True)
    d.add_argument("--to-bar", type=int, required=True)
    d.add_argument("--offset-bar", type=int, default=1, help="the bar the file starts with")
    d.add_argument("--bpm", type=float, default=138.0)
    args = parser.parse_args()
    return {"tuning": cmd_tuning, "key": cmd_key, "bars": cmd_bars, "bands": cmd_bands}[
        args.command](args)


if __name__ == "__main__":
    sys.exit(main())
