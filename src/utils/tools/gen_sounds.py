#!/usr/bin/env python3
"""Writes the eight notification sounds into assets/sounds/ (16-bit mono PCM WAV).

Run from the repository root: python3 src/utils/tools/gen_sounds.py
The output is deterministic, so re-running it changes nothing.
"""
import math
import struct
import wave
from pathlib import Path

RATE = 22050


def note(freq, dur, decay=4.0, harmonics=((1, 1.0),), attack=0.005):
    n = int(RATE * dur)
    out = []
    for i in range(n):
        t = i / RATE
        env = min(1.0, t / attack) * math.exp(-decay * t)
        v = sum(a * math.sin(2 * math.pi * freq * h * t) for h, a in harmonics)
        out.append(env * v)
    return out


def sweep(f0, f1, dur, decay=3.0):
    n = int(RATE * dur)
    out, phase = [], 0.0
    for i in range(n):
        t = i / RATE
        f = f0 + (f1 - f0) * (i / n)
        phase += 2 * math.pi * f / RATE
        out.append(min(1.0, t / 0.005) * math.exp(-decay * t) * math.sin(phase))
    return out


def mix(*parts):
    """Each part is (start_seconds, samples)."""
    length = max(int(s * RATE) + len(p) for s, p in parts)
    buf = [0.0] * length
    for s, p in parts:
        o = int(s * RATE)
        for i, v in enumerate(p):
            buf[o + i] += v
    return buf


def write(path, samples, gain=0.6):
    peak = max(1e-9, max(abs(v) for v in samples))
    fade = int(RATE * 0.01)
    frames = bytearray()
    for i, v in enumerate(samples):
        if i >= len(samples) - fade:
            v *= (len(samples) - i) / fade
        frames += struct.pack("<h", int(max(-1.0, min(1.0, v / peak * gain)) * 32767))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


BELL = ((1, 1.0), (2.0, 0.5), (3.01, 0.25), (4.2, 0.12))
PIANO = ((1, 1.0), (2, 0.4), (3, 0.2), (4, 0.1))
SOUNDS = {
    "announcement.wav": mix((0.0, note(523.25, 0.25, 5)), (0.18, note(659.25, 0.25, 5)), (0.36, note(783.99, 0.4, 5))),
    "bells.wav": mix((0.0, note(880, 0.7, 4, BELL)), (0.15, note(1174.66, 0.6, 4, BELL))),
    "chime.wav": mix((0.0, note(1318.5, 0.6, 5, BELL)), (0.12, note(1567.98, 0.5, 5, BELL))),
    "doorbell.wav": mix((0.0, note(659.25, 0.5, 3, BELL)), (0.4, note(523.25, 0.6, 3, BELL))),
    "drop.wav": sweep(1200, 300, 0.3, 6),
    "harp.wav": mix(*[(0.07 * i, note(f, 0.5, 6, PIANO)) for i, f in enumerate((392.0, 493.88, 587.33, 783.99))]),
    "piano.wav": mix((0.0, note(261.63, 0.8, 3, PIANO)), (0.0, note(329.63, 0.8, 3, PIANO)), (0.0, note(392.0, 0.8, 3, PIANO))),
    "tone.wav": note(880, 0.35, 6),
}


def main():
    out = Path("assets/sounds")
    out.mkdir(parents=True, exist_ok=True)
    for name, samples in SOUNDS.items():
        write(out / name, samples)


if __name__ == "__main__":
    main()
