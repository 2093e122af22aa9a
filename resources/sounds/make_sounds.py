#!/usr/bin/env python3
"""Writes the seven notification sounds next to this script: short 16-bit mono
WAV chimes, one pitch pattern per name. Run it again after changing a pattern;
the output is the same on every run."""
import math
import pathlib
import struct
import wave

RATE = 22050

# Name -> notes as (frequency in Hz, length in seconds).
PATTERNS = {
    "ping": [(1318.5, 0.12)],
    "shop": [(987.8, 0.08), (1318.5, 0.14)],
    "message": [(880.0, 0.09), (1174.7, 0.12)],
    "support": [(659.3, 0.10), (880.0, 0.10), (1046.5, 0.14)],
    "mention": [(1174.7, 0.07), (1174.7, 0.07), (1568.0, 0.12)],
    "character": [(784.0, 0.10), (1046.5, 0.16)],
    "moderation": [(523.3, 0.14), (392.0, 0.18)],
}


def note(frequency, seconds):
    count = int(RATE * seconds)
    samples = []
    for i in range(count):
        t = i / RATE
        # A soft attack and an exponential decay keep the chime free of clicks.
        envelope = min(1.0, i / (RATE * 0.005)) * math.exp(-5.0 * t / seconds)
        value = 0.45 * envelope * (math.sin(2 * math.pi * frequency * t)
                                   + 0.25 * math.sin(4 * math.pi * frequency * t))
        samples.append(int(max(-1.0, min(1.0, value)) * 32767))
    return samples


def main():
    folder = pathlib.Path(__file__).resolve().parent
    for name, notes in PATTERNS.items():
        samples = []
        for frequency, seconds in notes:
            samples += note(frequency, seconds)
            samples += [0] * int(RATE * 0.02)
        with wave.open(str(folder / f"{name}.wav"), "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(RATE)
            out.writeframes(struct.pack(f"<{len(samples)}h", *samples))


if __name__ == "__main__":
    main()
