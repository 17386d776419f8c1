#!/usr/bin/env python3
# Writes the trap responses as text files ("# rate" line, one coefficient a line) for
# lmsview_report: a direct sound 0.5 and a white decay of random signs (its energy follows the
# envelope exactly) whose energy lies `direct_db` over it, as tests/report/decay_traps_test.cpp
# builds them, for checking the report's figures on them by hand (nothing runs this in the
# tests, which build the same responses in C++). Usage:
#   tests/report/trap-responses.py DIR
#   for f in DIR/*.txt; do echo "$f"; build/bin/lmsview_report "$f" --json | tests/report/trap-figures.py; done
import math, os, random, sys

def direct_and_decay(rate, seconds, direct_db, rt, seed, at):
    n = int(seconds * rate)
    w = [0.0] * n
    per = math.log(1000.0) / (rt * rate)
    level = 0.5 * math.sqrt(10 ** (-direct_db / 10.0) * (1 - math.exp(-2 * per)))
    w[at] = 0.5
    r = random.Random(seed)
    for i in range(at + 1, n):
        w[i] = level * math.exp(-per * (i - at - 1)) * (1 if r.getrandbits(1) else -1)
    return w

def noise(w, rms, seed):
    r = random.Random(seed)
    return [v + r.gauss(0.0, rms) for v in w]

def write(d, name, rate, w):
    with open(os.path.join(d, name), "w") as f:
        f.write("# rate %d\n" % rate)
        f.write("\n".join(repr(float(v)) for v in w))
        f.write("\n")

d = sys.argv[1]
R = 48000
src = direct_and_decay(R, 2.0, -10.0, 0.5, 1, 480)
write(d, "clean.txt", R, noise(src, abs(src[481]) * 1e-5, 2))
fade = noise(src, abs(src[481]) * 10 ** (-40 / 20), 2)
f = int(0.2 * R)
for i in range(len(fade) - f, len(fade)):
    fade[i] *= (len(fade) - i) / f
write(d, "fade.txt", R, fade)
junk = noise(src[: int(0.8 * R)], abs(src[481]) * 10 ** (-40 / 20), 2) + [0.0] * int(0.3 * R)
junk += noise([0.0] * int(0.2 * R), 0.5 * 10 ** (-30 / 20), 5)
write(d, "junk.txt", R, junk)
write(d, "cut-7db.txt", R, direct_and_decay(R, 0.11, -10.0, 1.2, 6, 480))
write(d, "direct-10db-over.txt", R, direct_and_decay(R, 1.5, 10.0, 0.3, 4, 480))
eight = [2 * v for v in direct_and_decay(R, 1.0, -20.0, 0.4, 10, 480)]
write(d, "8bit-clean.txt", R, eight)
write(d, "8bit.txt", R, [round(v * 128) / 128 for v in noise(eight, 10 ** (-39 / 20), 11)])
cut = direct_and_decay(R, 0.5, -10.0, 1.5, 7, 480)
write(d, "cut-0.5s.txt", R, cut)
write(d, "cut-0.5s-zeros-80ms.txt", R, cut + [0.0] * int(0.08 * R))
hall = direct_and_decay(8000, 5.0, -5.0, 2.3, 8, 40)
write(d, "hall-5s.txt", 8000, hall)
write(d, "hall-0.5s.txt", 8000, hall[:4000])
late = direct_and_decay(R, 1.05, -10.0, 0.5, 3, 240)
write(d, "late-whole.txt", R, late)
write(d, "late-first-50ms-missing.txt", R, late[240 + 2400:])
