#!/usr/bin/env python3
"""Writes the binary seeds of the MIDI, DLS and SoundFont fuzz targets into
tests/fuzz/seeds/ (the song seeds are song texts of the tests and their
compiled files). Small files that reach every branch of the readers' headers."""
import math
import os
import struct

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")


def save(target, name, data):
    os.makedirs(os.path.join(root, target), exist_ok=True)
    with open(os.path.join(root, target, name), "wb") as f:
        f.write(data)


def chunk(tag, body, pad=True):
    out = tag.encode() + struct.pack("<I", len(body)) + body
    return out + (b"\0" if pad and len(body) % 2 else b"")


def riff(kind, body):
    return chunk("RIFF", kind.encode() + body)


def lst(kind, body):
    return chunk("LIST", kind.encode() + body)


def smf(fmt, division, tracks):
    out = b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), division)
    for t in tracks:
        out += b"MTrk" + struct.pack(">I", len(t)) + t
    return out


end = bytes([0x00, 0xFF, 0x2F, 0x00])
tempo = bytes([0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20])
notes = bytes([0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x00, 0x91, 64, 90, 0x30, 64, 0,
               0x00, 0xB0, 7, 100, 0x00, 0xC0, 5, 0x00, 0xF0, 0x02, 0x7E, 0xF7])
save("midi", "format0", smf(0, 96, [tempo + notes + end]))
save("midi", "format1", smf(1, 480, [tempo + end, notes + end, notes + end]))
save("midi", "smpte", smf(0, 0xE728, [notes + end]))

samples = struct.pack("<8h", 0, 1000, 2000, 3000, -3000, -2000, -1000, 0)
info = lst("INFO", chunk("INAM", b"Piano\0", pad=False))
save("dls", "two_waves", riff("DLS ", lst("wvpl", lst("wave", info + chunk("data", samples)) +
                                          lst("wave", chunk("data", samples[:5])))))
save("dls", "odd_tags", riff("DLS ", b"x" + chunk("data", samples[:3], pad=False) + b"data"))

words = b"".join(struct.pack("<h", int(20000 * math.sin(m * 2 * math.pi / 50)))
                 for m in range(200))


def header(name, start, end, rate, kind=1):
    return (name.encode().ljust(20, b"\0") + struct.pack("<5I", start, end, start, end, rate) +
            bytes([60, 0]) + struct.pack("<HH", 0, kind))


shdr = (header("Sine22050", 0, 100, 22050) + header("Sine44100", 100, 200, 44100) +
        header("Outside", 150, 400, 44100) + header("EOS", 0, 0, 0, 0))
save("soundfont", "three_headers",
     riff("sfbk", lst("INFO", chunk("ifil", struct.pack("<HH", 2, 1)) + chunk("INAM", b"tiny")) +
          lst("sdta", chunk("smpl", words)) +
          lst("pdta", chunk("phdr", bytes(38)) + chunk("shdr", shdr))))
