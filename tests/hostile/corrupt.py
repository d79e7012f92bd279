#!/usr/bin/env python3
"""Makes hostile variants of a song's WAV, FLAC, Ogg, MP3 and AIFF files: truncations, bit flips,
header lies (rates, channel counts, lengths, sample sizes) and absurd samples. Repeatable: the
same seed gives the same files.

    corrupt.py SONG.wav OUTDIR [--small]

SONG.wav is a 16-bit stereo WAV; OUTDIR gets the five clean files and every variant, and
OUTDIR/list.txt names them. --small makes the few dozen the test command runs."""
import math
import os
import random
import struct
import subprocess
import sys

song, out = sys.argv[1], sys.argv[2]
small = "--small" in sys.argv
rng = random.Random(35)
os.makedirs(out, exist_ok=True)
made = []


def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
    made.append(name)


def encode(ext, *args):
    path = os.path.join(out, "clean." + ext)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", song, *args, path], check=True)
    return open(path, "rb").read()


clean = {
    "wav": open(song, "rb").read(),
    "flac": encode("flac"),
    "ogg": encode("ogg", "-c:a", "libvorbis", "-q:a", "4"),
    "mp3": encode("mp3", "-c:a", "libmp3lame", "-b:a", "192k"),
    "aiff": encode("aiff"),
}
put("clean.wav", clean["wav"])
made += ["clean." + ext for ext in clean if ext != "wav"]


def chunk(data, tag, start=12):
    """Offset of the chunk `tag`'s body in a RIFF or IFF file, and whether sizes are big-endian."""
    big = data[:4] == b"FORM"
    i = start
    while i + 8 <= len(data):
        size = struct.unpack(">I" if big else "<I", data[i + 4:i + 8])[0]
        if data[i:i + 4] == tag:
            return i + 8
        i += 8 + size + (size & 1)
    raise ValueError(tag)


def patched(data, offset, fmt, value):
    b = bytearray(data)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


def extended(x):
    """An IEEE 754 80-bit extended number, as AIFF holds its rate (inf and nan as such)."""
    if x == 0:
        return b"\0" * 10
    if math.isinf(x):
        return b"\x7f\xff\x80" + b"\0" * 7
    if math.isnan(x):
        return b"\x7f\xff\xc0" + b"\0" * 7
    m, e = math.frexp(abs(x))
    return struct.pack(">HQ", (e + 16382) | (0x8000 if x < 0 else 0), int(m * (1 << 64)))


def float_wav(samples, channels=2, rate=44100):
    data = struct.pack("<%df" % len(samples), *samples)
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * 4 * channels, 4 * channels, 32)
    return (b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE" + b"fmt " + struct.pack("<I", len(fmt))
            + fmt + b"data" + struct.pack("<I", len(data)) + data)


# Truncations and bit flips of every format.
cuts = [0.5, 0.01] if small else [0.0005, 0.01, 0.1, 0.5, 0.9, 0.999]
flips = [(1, 0), (64, 0)] if small else [(1, 0), (1, 1), (8, 2), (64, 3), (512, 4), (16, 5)]
for ext, data in clean.items():
    for cut in cuts:
        put("cut%g.%s" % (cut, ext), data[:max(1, int(len(data) * cut))])
    put("cut-header.%s" % ext, data[:min(len(data), 44)])
    for count, seed in flips:
        r = random.Random(seed * 1000 + count)
        b = bytearray(data)
        # The first flips hit the headers, where a decoder trusts most.
        span = 256 if seed % 2 else len(b)
        for _ in range(count):
            i = r.randrange(min(span, len(b)))
            b[i] ^= 1 << r.randrange(8)
        put("flip%d-%d.%s" % (count, seed, ext), bytes(b))
    if not small:
        b = bytearray(data)
        b[:64] = bytes(64)
        put("zero-head.%s" % ext, bytes(b))
        put("doubled.%s" % ext, data + data)

# WAV header lies.
wav = clean["wav"]
fmt = chunk(wav, b"fmt ")
body = chunk(wav, b"data")
rates = [0, 1, 100, 999, 4000, 2**31 - 1] + ([] if small else [7, 3300, 7999, 768001, 2**32 - 1])
for rate in rates:
    put("rate%d.wav" % rate, patched(wav, fmt + 4, "<I", rate))
for channels in [0, 65535] + ([] if small else [3, 7, 255]):
    put("channels%d.wav" % channels, patched(wav, fmt + 2, "<H", channels))
put("length-huge.wav", patched(wav, body - 4, "<I", 0xFFFFFFFF))
put("riff-huge.wav", patched(wav, 4, "<I", 0xFFFFFFFF))
if not small:
    for bits in [0, 7, 64, 65535]:
        put("bits%d.wav" % bits, patched(wav, fmt + 14, "<H", bits))
    put("align0.wav", patched(wav, fmt + 12, "<H", 0))
    put("length-odd.wav", patched(wav, body - 4, "<I", 3))
    put("length-zero.wav", patched(wav, body - 4, "<I", 0))
    put("format-tag-unknown.wav", patched(wav, fmt, "<H", 0x1234))
    put("format-float-on-ints.wav", patched(wav, fmt, "<H", 3))

# Absurd samples in a float WAV, 6 s each.
n = 6 * 44100
ramp = [0.3 * math.sin(i * 0.05) for i in range(n)]
f32max = 3.4028234663852886e38
absurd = {
    "fltmax": [f32max if i % 2 else -f32max for i in range(2 * n)],
    "fltmax-few": [f32max if i % 10007 == 0 else ramp[i // 2] for i in range(2 * n)],
    "nan": [float("nan")] * (2 * n),
    "inf": [float("inf") if i % 2 else float("-inf") for i in range(2 * n)],
}
if not small:
    absurd.update({
        "huge": [1e30 * ramp[i // 2] for i in range(2 * n)],
        "nan-some": [float("nan") if i % 101 == 0 else ramp[i // 2] for i in range(2 * n)],
        "denormal": [1e-40 * (1 if i % 2 else -1) for i in range(2 * n)],
        "dc-plus20": [10.0] * (2 * n),
    })
for name, samples in absurd.items():
    put("samples-%s.wav" % name, float_wav(samples))
if not small:
    put("samples-fltmax-rate4000.wav", float_wav([f32max if i % 2 else -f32max for i in range(2 * 4000 * 6)], rate=4000))

# AIFF header lies: the COMM chunk holds channels (2), frames (4), bits (2) and an 80-bit rate.
aiff = clean["aiff"]
comm = chunk(aiff, b"COMM")
for rate in [0, 1, 100, 999, 4000, 1e9] + ([] if small else [7, 2**31 - 1, 1e300, float("inf"), float("nan"), -44100]):
    b = bytearray(aiff)
    b[comm + 8:comm + 18] = extended(rate)
    put("rate%s.aiff" % ("%g" % rate).replace("+", ""), bytes(b))
put("channels0.aiff", patched(aiff, comm, ">H", 0))
put("frames-huge.aiff", patched(aiff, comm + 2, ">I", 0xFFFFFFFF))
if not small:
    put("channels65535.aiff", patched(aiff, comm, ">H", 65535))
    put("bits0.aiff", patched(aiff, comm + 6, ">H", 0))

# FLAC STREAMINFO lies: after "fLaC" and the block header, 2+2+3+3 bytes of sizes, then
# 20 bits of rate, 3 of channels - 1, 5 of bits - 1 and 36 of total samples.
flac = clean["flac"]
info = 8 + 10
def streaminfo(rate=None, total=None):
    b = bytearray(flac)
    word = int.from_bytes(b[info:info + 8], "big")
    if rate is not None:
        word = (word & ~(0xFFFFF << 44)) | (rate << 44)
    if total is not None:
        word = (word & ~0xFFFFFFFFF) | total
    b[info:info + 8] = word.to_bytes(8, "big")
    return bytes(b)
for rate in [0, 1, 100, 999, 4000] + ([] if small else [7, 0xFFFFF]):
    put("rate%d.flac" % rate, streaminfo(rate=rate))
put("total-huge.flac", streaminfo(total=0xFFFFFFFFF))

with open(os.path.join(out, "list.txt"), "w") as f:
    f.write("\n".join(made) + "\n")
print(len(made))
