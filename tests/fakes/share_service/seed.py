#!/usr/bin/env python3
"""Writes a seed folder for the fake share service: a few small beatmap sets and skins, which the
service lists in its public catalog, and shares.json with two shares that can be opened by code.

Usage: seed.py <folder>. Prints the folder's shares as JSON ({"shares": [{code, pin, items}]}).
The archives are made here, so the seed needs no files from outside the repository.
"""

import io
import json
import math
import os
import random
import struct
import sys
import zipfile

SETS = [
    ("Sunrise Drive", "Lumen Vale", ["Easy", "Normal", "Hard"], 0),
    ("Paper Lanterns", "Mira Oduya", ["Normal", "Insane"], 0),
    ("Glass Harbor", "Tovi & Reed", ["Hard"], 3),
    ("Night Bus", "Kestrel Row", ["Easy", "Hard"], 1),
    ("Small Hours", "Lumen Vale", ["Normal"], 2),
]
# A set big enough that a transfer limit of 64 KB/s visibly paces its download.
LONG_SET = ("Long Mix", "Kestrel Row", ["Marathon"], 0)
LONG_AUDIO_BYTES = 320 * 1024
SKINS = [("Mint Ribbon", "quarn crew"), ("Coral Grid", "quarn crew")]

# Codes are 32 hexadecimal digits; the first share asks for its PIN.
SHARES = [
    {"code": "5EED0000000000000000000000000001", "pin": "2468", "title": "Seeded maps",
     "items": ["Sunrise Drive.osz", "Paper Lanterns.osz", "Mint Ribbon.osk"]},
    {"code": "5EED0000000000000000000000000002", "pin": "1357", "title": "One more set",
     "items": ["Glass Harbor.osz"]},
]


def tone(seconds=1.0, rate=8000, pitch=440.0):
    """A short mono 8-bit WAV, so that the audio preview has something to play."""
    frames = bytes(int(128 + 60 * math.sin(2 * math.pi * pitch * i / rate)) for i in range(int(seconds * rate)))
    header = b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVEfmt "
    header += struct.pack("<IHHIIHH", 16, 1, 1, rate, rate, 1, 8) + b"data" + struct.pack("<I", len(frames))
    return header + frames


def osu_file(title, artist, version, mode):
    return f"""osu file format v14

[General]
AudioFilename: audio.wav
AudioLeadIn: 0
PreviewTime: 0
Mode: {mode}

[Metadata]
Title:{title}
TitleUnicode:{title}
Artist:{artist}
ArtistUnicode:{artist}
Creator:seed
Version:{version}
Tags:quarn seed
BeatmapID:0
BeatmapSetID:-1

[Difficulty]
HPDrainRate:5
CircleSize:4
OverallDifficulty:5
ApproachRate:5
SliderMultiplier:1.4
SliderTickRate:1

[TimingPoints]
0,500,4,2,0,60,1,0

[HitObjects]
256,192,500,1,0,0:0:0:0:
""".replace("\n", "\r\n")


def archive(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return out.getvalue()


def write(folder):
    os.makedirs(folder, exist_ok=True)
    audio = tone()
    # Noise does not compress, so the archive stays about as big as the audio.
    noise = random.Random(7).randbytes(LONG_AUDIO_BYTES)
    for title, artist, versions, mode in SETS + [LONG_SET]:
        entries = [("audio.wav", noise if title == LONG_SET[0] else audio)]
        for version in versions:
            entries.append((f"{artist} - {title} (seed) [{version}].osu", osu_file(title, artist, version, mode)))
        with open(os.path.join(folder, f"{title}.osz"), "wb") as f:
            f.write(archive(entries))
    for name, author in SKINS:
        ini = f"[General]\r\nName: {name}\r\nAuthor: {author}\r\nVersion: 2.7\r\n"
        with open(os.path.join(folder, f"{name}.osk"), "wb") as f:
            f.write(archive([("skin.ini", ini)]))
    with open(os.path.join(folder, "shares.json"), "w", encoding="utf-8") as f:
        json.dump(SHARES, f, indent=2)
    return {"shares": SHARES}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    print(json.dumps(write(sys.argv[1])))
