#!/usr/bin/env python3
# The synthetic room response of the README's report example: 1.5 s at 48 kHz, written as a
# mono 32-bit float WAV whose sample 0 is tap 0 (as a full-band measurement exports it).
#
# A direct sound 5 ms in, three early reflections, and a diffuse tail: seeded Gaussian noise
# split into octave bands (two cascaded band-pass biquads each), each band decaying with its
# own reverberation time (0.9 s at 63 Hz falling to 0.35 s at 8 kHz, as in a furnished hall),
# plus white noise 90 dB under the direct sound. Pure Python, no packages.
#
#   docs/make-report-example.py OUT.wav
import math
import random
import struct
import sys

RATE = 48000
SECONDS = 1.5
DIRECT_AT = int(0.005 * RATE)
BANDS = [(63, 0.9), (125, 0.8), (250, 0.7), (500, 0.6), (1000, 0.55), (2000, 0.5), (4000, 0.42), (8000, 0.35)]
TAIL_LEVEL = 0.03  # RMS of the whole tail at its start


def band_pass(x, centre_hz):
    """Two cascaded constant-gain band-pass biquads (Q = sqrt(2), one octave) over x."""
    w0 = 2.0 * math.pi * centre_hz / RATE
    alpha = math.sin(w0) / (2.0 * math.sqrt(2.0))
    a0 = 1.0 + alpha
    b = (alpha / a0, 0.0, -alpha / a0)
    a = (-2.0 * math.cos(w0) / a0, (1.0 - alpha) / a0)
    for _ in range(2):
        y = [0.0] * len(x)
        x1 = x2 = y1 = y2 = 0.0
        for i, v in enumerate(x):
            out = b[0] * v + b[1] * x1 + b[2] * x2 - a[0] * y1 - a[1] * y2
            x2, x1, y2, y1 = x1, v, y1, out
            y[i] = out
        x = y
    return x


def main():
    rng = random.Random(19)
    n = int(SECONDS * RATE)
    w = [0.0] * n
    w[DIRECT_AT] = 0.5
    for delay_ms, gain in ((3.1, -0.3), (7.4, 0.22), (12.0, -0.17)):
        w[DIRECT_AT + int(delay_ms * RATE / 1000)] += gain
    start = DIRECT_AT + int(0.002 * RATE)
    for centre, rt in BANDS:
        noise = [rng.gauss(0.0, 1.0) if i >= start else 0.0 for i in range(n)]
        band = band_pass(noise, centre)
        per_sample = math.log(1000.0) / (rt * RATE)  # amplitude falls 60 dB in rt
        scale = TAIL_LEVEL / math.sqrt(len(BANDS) * 0.35)  # about the power an octave of unit noise keeps
        for i in range(start, n):
            w[i] += scale * band[i] * math.exp(-per_sample * (i - start))
    for i in range(n):
        w[i] += rng.gauss(0.0, 0.5 * 10 ** (-90 / 20))
    data = struct.pack("<%df" % n, *w)
    fmt = struct.pack("<HHIIHH", 3, 1, RATE, RATE * 4, 4, 32)  # IEEE float, mono
    fact = struct.pack("<I", n)
    riff = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"fact" + struct.pack("<I", 4) + fact
    riff += b"data" + struct.pack("<I", len(data)) + data
    with open(sys.argv[1], "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(riff)) + riff)


if __name__ == "__main__":
    main()
