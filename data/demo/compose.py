#!/usr/bin/env python3
"""Writes demo.mid, the kilosynth demo song "Sixteen Voices".

An original piece in D major that moves up to E major for its last chorus:
intro, A, B, break, A', outro, about 85 seconds. Every part is written out
here note by note or as a small pattern over the chord map, so the music
can be read, checked and changed in one place.

    python3 compose.py              write demo.mid next to this script
    python3 compose.py -o FILE      write it elsewhere
    python3 compose.py --check      also print ranges, density, timing and
                                    every vertical clash against the chords
    python3 compose.py --gm -o FILE a version for General MIDI players:
                                    program changes, and General MIDI drum
                                    notes instead of the song kit's layout

Python 3 standard library only. The output is deterministic.
"""

import argparse
import os
import struct
import sys

PPQ = 96                      # ticks per quarter note
BEATS_PER_BAR = 4

# Bar at which each tempo starts (1-based) and its beats per minute. The
# outro slows down in two steps.
TEMPO_MAP = [(1, 100), (31, 94), (33, 84)]

SECTIONS = [  # name, first bar, bars
    ("Intro", 1, 4),
    ("A", 5, 8),
    ("B", 13, 8),
    ("Break", 21, 2),
    ("A'", 23, 8),
    ("Outro", 31, 4),
]
LAST_BAR = 34
# The final chord is held half a bar past the last bar line.
END_BEAT = (LAST_BAR - 1) * BEATS_PER_BAR + 6

# MIDI controller numbers the song's YAML maps onto the synth's own.
CC_GLIDE = 5        # portamento time     -> synth 12, glide of both layers
CC_GAIN = 11        # expression          -> synth 13, channel gain
CC_MONO = 65        # portamento on/off   -> synth 1, mono mode (>= 64 on)
CC_RESONANCE = 71   # resonance           -> synth 11, channel filter resonance
CC_CUTOFF = 74      # brightness          -> synth 10, channel filter cutoff

# ---------------------------------------------------------------------------
# Pitch and chord names

_NOTE_INDEX = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def P(name):
    """'F#5' -> 78 (C4 = 60)."""
    letter, rest = name[0], name[1:]
    value = _NOTE_INDEX[letter]
    while rest and rest[0] in "#b":
        value += 1 if rest[0] == "#" else -1
        rest = rest[1:]
    return value + 12 * (int(rest) + 1)


_QUALITIES = {
    "": (0, 4, 7), "m": (0, 3, 7), "7": (0, 4, 7, 10), "maj7": (0, 4, 7, 11),
    "m7": (0, 3, 7, 10), "sus4": (0, 5, 7), "7sus4": (0, 5, 7, 10),
    "m6": (0, 3, 7, 9), "add9": (0, 4, 7, 2), "6": (0, 4, 7, 9),
}


class Chord:
    """A chord symbol such as 'F#m7', 'A/C#' or 'Dadd9/F#'."""

    def __init__(self, symbol):
        self.symbol = symbol
        body, _, bass = symbol.partition("/")
        root_len = 2 if len(body) > 1 and body[1] in "#b" else 1
        self.root = P(body[:root_len] + "0") % 12
        self.tones = [(self.root + i) % 12 for i in _QUALITIES[body[root_len:]]]
        self.bass = P(bass + "0") % 12 if bass else self.root

    def pcs(self):
        return set(self.tones) | {self.bass}

    def without(self, interval):
        """The chord less one of its tones (0 the root, 11 a major seventh)."""
        other = Chord(self.symbol)
        other.tones = [t for t in self.tones if (t - self.root) % 12 != interval]
        return other


def transpose_symbol(symbol, steps):
    names = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
    flats = {"Bb": "A#", "Eb": "D#", "Ab": "G#", "Db": "C#", "Gb": "F#"}

    def move(note):
        return names[(names.index(flats.get(note, note)) + steps) % 12]

    body, slash, bass = symbol.partition("/")
    root_len = 2 if len(body) > 1 and body[1] in "#b" else 1
    out = move(body[:root_len]) + body[root_len:]
    return out + ("/" + move(bass) if slash else "")


# ---------------------------------------------------------------------------
# Harmony: one list per bar of (beat in bar, chord symbol)

A_CHORDS = [  # the A tune in D; A' plays it a whole step up
    [(0, "D")], [(0, "A/C#")], [(0, "Bm")], [(0, "Aadd9")],
    [(0, "Gmaj7")], [(0, "Dadd9/F#")], [(0, "Em7")], [(0, "A7sus4"), (2, "A7")],
]
CHORDS = {}


def _set_chords(first_bar, bars):
    for i, bar in enumerate(bars):
        CHORDS[first_bar + i] = bar


_set_chords(1, [[(0, "Dmaj7")], [(0, "Bm7")], [(0, "Gmaj7")], [(0, "Asus4"), (2, "A")]])
_set_chords(5, A_CHORDS)
_set_chords(13, [
    [(0, "Gmaj7")], [(0, "A")], [(0, "F#m7")], [(0, "Bm7")],
    # F#7 leans on the relative minor; Gm6 is borrowed from D minor.
    [(0, "Em7")], [(0, "F#7")], [(0, "Gm6")], [(0, "A7sus4"), (2, "A7")],
])
# The break turns B minor into the dominant of E, the key of the last chorus.
_set_chords(21, [[(0, "Bm7")], [(0, "B7sus4"), (2, "B7")]])
_set_chords(23, [[(b, transpose_symbol(s, 2)) for b, s in bar] for bar in A_CHORDS])
# Outro: A minor six and the flat-six / flat-seven steps borrowed from E minor.
_set_chords(31, [[(0, "Amaj7")], [(0, "Am6")], [(0, "C"), (2, "D")], [(0, "E")]])


def bar_start(bar):
    return (bar - 1) * BEATS_PER_BAR


def chord_at(beat):
    bar = int(beat // BEATS_PER_BAR) + 1
    bar = min(max(bar, 1), LAST_BAR)
    within = beat - bar_start(bar)
    current = CHORDS[bar][0][1]
    for b, symbol in CHORDS[bar]:
        if within >= b:
            current = symbol
    return Chord(current)


def chord_spans():
    """(start beat, end beat, Chord) over the whole song."""
    spans = []
    for bar in range(1, LAST_BAR + 1):
        entries = CHORDS[bar]
        for i, (b, symbol) in enumerate(entries):
            end = entries[i + 1][0] if i + 1 < len(entries) else BEATS_PER_BAR
            if bar == LAST_BAR and i + 1 == len(entries):
                end = END_BEAT - bar_start(bar)
            spans.append((bar_start(bar) + b, bar_start(bar) + end, Chord(symbol)))
    return spans


# ---------------------------------------------------------------------------
# Parts

class Part:
    def __init__(self, name, channel, program, pitched=True):
        self.name = name
        self.channel = channel      # 0-based MIDI channel
        self.program = program      # General MIDI stand-in (0-based) for --gm; None for drums
        self.pitched = pitched      # take part in the harmony check
        self.notes = []             # (start beat, length in beats, pitch, velocity)
        self.controls = []          # (beat, controller, value)

    def note(self, start, length, pitch, velocity):
        assert 0 <= pitch <= 127 and 1 <= velocity <= 127 and length > 0, (self.name, start, pitch)
        self.notes.append((start, length, pitch, velocity))

    def cc(self, beat, controller, value):
        self.controls.append((beat, controller, max(0, min(127, int(round(value))))))

    def ramp(self, start, end, controller, first, last, step=0.5):
        """A controller moving linearly from first to last, one value per step."""
        count = max(1, int(round((end - start) / step)))
        previous = None
        for i in range(count + 1):
            value = int(round(first + (last - first) * i / count))
            if value != previous:
                self.cc(start + i * step, controller, value)
                previous = value

    def line(self, start, text, velocity, shift=0, legato=1.0):
        """Notes from 'A4/.5 r/.5 F#5/1.5 ...'; '!' after a length accents it.
        Returns the beat after the last token."""
        at = start
        for token in text.split():
            name, _, length = token.partition("/")
            accent = length.endswith("!")
            length = float(length.rstrip("!"))
            if name != "r":
                v = min(127, velocity + (12 if accent else 0))
                self.note(at, length * legato, P(name) + shift, v)
            at += length
        return at

    def chord(self, start, length, pitches, velocity):
        for p in pitches:
            self.note(start, length, p, velocity)


LEAD = Part("lead", 0, 81)
PLUCK = Part("pluck arp", 1, 46)
PAD = Part("pad", 2, 89)
STRINGS = Part("strings", 3, 48)
BASS = Part("bass", 4, 38)
BELLS = Part("bells", 5, 9)
KEYS = Part("organ and brass", 6, 16)
VOCODER = Part("vocoder voice", 7, 54)
WORDS = Part("spoken words", 8, 53, pitched=False)
DRUMS = Part("drums", 9, None, pitched=False)
FX = Part("riser and impacts", 10, 119, pitched=False)
BANK = Part("orchestra hit and marimba", 11, 12)
PARTS = [LEAD, PLUCK, PAD, STRINGS, BASS, BELLS, KEYS, VOCODER, WORDS, DRUMS, FX, BANK]


def B(bar, beat=0.0):
    """Absolute beat of a bar (1-based) and a beat within it (0-based)."""
    return bar_start(bar) + beat


# ---------------------------------------------------------------------------
# Lead melody

A_TUNE = [  # bars 1-8 of the A tune in D
    "A4/.5 D5/.5 E5/.5 F#5/1.5 E5/.5 D5/.5",
    "E5/1.5 C#5/.5 A4/2",
    "r/.5 B4/.5 D5/.5 F#5/.5 F#5/1 E5/.5 D5/.5",
    "C#5/1.5 D5/.5 B4/2",
    "B4/.5 D5/.5 G5/.5 F#5/1.5 E5/.5 D5/.5",
    "E5/1.5 F#5/.5 A5/2",
    "G5/.5 F#5/.5 E5/.5 D5/.5 E5/1 B4/1",
    "D5/2 C#5/1 E5/1",
]


def write_lead():
    for i, text in enumerate(A_TUNE):
        LEAD.line(B(5 + i), text, 92 if i % 2 == 0 else 86, legato=0.95)
    b_tune = [
        "F#5/3 E5/.5 F#5/.5",
        "E5/1 C#5/1 A4/1.5 B4/.5",
        "C#5/3 A4/.5 C#5/.5",
        "D5/1.5 C#5/.5 B4/2",
    ]
    for i, text in enumerate(b_tune):
        LEAD.line(B(13 + i), text, 90, legato=0.97)
    # Bars 17-20 belong to the vocoder and the strings.
    # The last chorus, a whole step up (its sixth bar peaks on B5); the
    # third bar reaches up to the seventh of C sharp minor.
    a2 = list(A_TUNE)
    a2[2] = "r/.5 B4/.5 D5/.5 F#5/.5 A5/1 E5/.5 D5/.5"
    for i, text in enumerate(a2):
        LEAD.line(B(23 + i), text, 104 if i % 2 == 0 else 98, shift=2, legato=0.95)
    LEAD.line(B(31), "G#5/3 F#5/.5 E5/.5", 92)
    LEAD.line(B(32), "E5/1.5 C5/.5 A4/2", 86)
    LEAD.line(B(33), "G5/2 A5/2", 84)
    LEAD.note(B(34), 6, P("G#5"), 80)
    # A little brightness for the last chorus.
    LEAD.cc(0, CC_CUTOFF, 100)
    LEAD.ramp(B(22), B(23), CC_CUTOFF, 100, 127, step=0.25)
    LEAD.ramp(B(33), B(34, 3), CC_CUTOFF, 127, 80)


# ---------------------------------------------------------------------------
# Pad: four voices led smoothly from chord to chord

def rubs(a, b):
    """A minor second or minor ninth: the upper note a half step above the
    lower one's pitch class, close enough to grate."""
    lo, hi = min(a, b), max(a, b)
    return hi - lo in (1, 13)


def voicings(chord, low, high, size):
    """Every voicing of size notes within low..high that holds the chord's
    third and seventh (all its tones when they fit), spaced 2 to 9 semitones
    apart, with no two notes rubbing."""
    tones = chord.tones
    fifth = (chord.root + 7) % 12
    # Too few voices for every tone: leave out the fifth, or else the root
    # (the bass has it).
    needs = [set(tones)] if len(tones) <= size else [set(tones) - {fifth}, set(tones) - {chord.root}]
    pool = [p for p in range(low, high + 1) if p % 12 in tones]
    for needed in needs:
        out = []

        def grow(start, chosen):
            if len(chosen) == size:
                gaps = [b - a for a, b in zip(chosen, chosen[1:])]
                if (needed <= {p % 12 for p in chosen} and min(gaps) >= 2 and max(gaps) <= 9
                        and not any(rubs(a, b) for i, a in enumerate(chosen) for b in chosen[i + 1:])):
                    out.append(tuple(chosen))
                return
            for i in range(start, len(pool)):
                grow(i + 1, chosen + [pool[i]])

        grow(0, [])
        if out:
            return out
    raise ValueError(f"no voicing of {chord.symbol} in {low}..{high}")


def lead_voices(spans, low, high, size, first, against=()):
    """Chooses, chord after chord, the voicing nearest the previous one that
    rubs against nothing the parts in against hold meanwhile."""
    previous = first
    result = []
    for start, end, chord in spans:
        options = voicings(chord, low, high, size)
        clean = [v for v in options if not any(clashes(against, start, end - start, p) for p in v)]
        best = min(clean or options, key=lambda v: (sum(abs(a - b) for a, b in zip(v, previous)),
                                                    abs(sum(v) / size - (low + high) / 2)))
        result.append((start, end, best))
        previous = best
    return result


def clashes(parts, start, length, pitch):
    """Whether pitch, sounding from start for length beats, rubs against a
    note of parts."""
    for part in parts:
        for s, l, p, _ in part.notes:
            if s < start + length - 1e-9 and start < s + l - 1e-9 and rubs(p, pitch):
                return True
    return False


def spans_between(first_bar, last_bar):
    return [s for s in chord_spans() if bar_start(first_bar) <= s[0] < bar_start(last_bar + 1)]


def write_pad():
    # Intro: the pad alone carries the roots, so it sits low.
    intro = lead_voices(spans_between(1, 4), P("D3"), P("F#4"), 4, (P("D3"), P("A3"), P("C#4"), P("F#4")),
                        against=(STRINGS,))
    rest = lead_voices(spans_between(5, LAST_BAR), P("E3"), P("D5"), 4, (P("F#3"), P("A3"), P("D4"), P("F#4")),
                       against=(LEAD, STRINGS, KEYS))
    for start, end, voicing in intro + rest:
        if start >= bar_start(21) and start < bar_start(23):
            vel = 60
        elif start < bar_start(5):
            vel = 64
        elif start >= bar_start(23):
            vel = 84
        else:
            vel = 74
        PAD.chord(start, end - start, voicing, vel)
    # Fade in, open the filter over the intro, close it for the break and
    # sweep it open into the last chorus; close it again as the song ends.
    PAD.cc(0, CC_RESONANCE, 70)
    PAD.ramp(0, B(3), CC_GAIN, 40, 127, step=0.5)
    PAD.ramp(0, B(5), CC_CUTOFF, 18, 96, step=0.5)
    PAD.ramp(B(20, 2), B(21, 2), CC_CUTOFF, 96, 24, step=0.25)
    PAD.ramp(B(21, 2), B(23), CC_CUTOFF, 24, 118, step=0.25)
    PAD.ramp(B(31), END_BEAT, CC_CUTOFF, 118, 30, step=0.5)
    PAD.ramp(B(34), END_BEAT, CC_GAIN, 127, 70, step=0.5)


# ---------------------------------------------------------------------------
# Plucked-string arpeggios and counter-rhythm

def chord_pool(chord, low, high, start=0.0, length=0.0, against=()):
    """The chord's tones within low..high, less those that would rub against
    a note of the parts in against."""
    pool = [p for p in range(low, high + 1) if p % 12 in chord.tones]
    clean = [p for p in pool if not clashes(against, start, length, p)]
    return clean or pool


def write_pluck():
    held = (PAD, STRINGS, LEAD, KEYS, VOCODER)

    def arpeggio(bar_from, bar_to, order, step, low, high, vel, accent=8):
        beat = B(bar_from)
        i = 0
        while beat < B(bar_to + 1) - 1e-9:
            pool = chord_pool(chord_at(beat), low, high, beat, step * 0.9, held)
            p = pool[min(order[i % len(order)], len(pool) - 1)]
            v = vel + (accent if i % len(order) == 0 else 0)
            PLUCK.note(beat, step * 0.9, p, v)
            beat += step
            i += 1

    up = [0, 1, 2, 3, 4, 3, 2, 1]
    wave = [0, 2, 1, 3, 2, 4, 3, 5]
    arpeggio(1, 4, up, 0.5, P("D4"), P("A5"), 58)
    arpeggio(5, 12, wave, 0.5, P("D4"), P("B5"), 70)
    # B: dotted-eighth figure (3 + 3 + 2 sixteenths), echoed by the delay.
    for bar in range(13, 21):
        for k, at in enumerate((0, 0.75, 1.5, 2, 2.75, 3.5)):
            pool = chord_pool(chord_at(B(bar, at)), P("F#4"), P("D6"), B(bar, at), 0.6, held)
            PLUCK.note(B(bar, at), 0.6, pool[[2, 4, 3, 2, 5, 4][k] % len(pool)], 72 if k in (0, 3) else 62)
    arpeggio(21, 21, up, 0.5, P("B3"), P("F#5"), 50, accent=4)
    arpeggio(22, 22, up, 0.25, P("B3"), P("B5"), 52, accent=10)
    arpeggio(23, 30, wave, 0.5, P("E4"), P("C#6"), 78)
    arpeggio(31, 33, up, 1.0, P("E4"), P("B5"), 62)
    PLUCK.note(B(34), 4, P("E5"), 60)
    # Its channel filter is a high-pass here: lowering it fills the sound out.
    PLUCK.ramp(0, B(4), CC_CUTOFF, 40, 2, step=0.5)


# ---------------------------------------------------------------------------
# Strings: a suspension motif (4 to 3) at every phrase end, tenths over the
# bass in A, a counter-melody in B and A'

def write_strings():
    s = STRINGS
    # Intro: a two-voice swell, the suspension first heard here.
    s.chord(B(3), 4, (P("D4"), P("F#4")), 56)
    s.note(B(4), 4, P("E4"), 60)
    s.note(B(4), 2, P("D4"), 60)
    s.note(B(4, 2), 2, P("C#4"), 64)
    # A: tenths over the falling bass, then the upper octave.
    for i, name in enumerate(["F#4", "E4", "D4", "C#4", "B4", "A4", "G4"]):
        s.note(B(5 + i), 4, P(name), 62 + 2 * i)
    s.note(B(12), 2, P("A4"), 76)
    s.note(B(12, 2), 2, P("G4"), 78)
    # B: moving under the lead's long notes, holding under its runs.
    s.line(B(13), "F#4/2 A4/1 B4/1", 80)
    s.line(B(14), "E4/4", 74)
    s.line(B(15), "A3/1 B3/.5 C#4/.5 E4/2", 78)
    s.line(B(16), "F#4/2 A4/2", 80)
    # Under the vocoder: long notes above its line.
    s.line(B(17), "D5/4", 76)
    s.line(B(18), "C#5/2 A#4/2", 78)
    s.line(B(19), "D5/4", 80)
    s.line(B(20), "D5/2 C#5/2", 84)
    # Break: the suspension once more, now turning to E major.
    s.chord(B(21), 4, (P("F#4"), P("B4")), 58)
    s.chord(B(22), 2, (P("E4"), P("A4")), 64)
    s.chord(B(22, 2), 2, (P("D#4"), P("A4")), 72)
    # A': tenths over the bass again, doubled an octave below.
    for i, name in enumerate(["G#4", "F#4", "E4", "D#4", "C#5", "B4", "A4", "A4"]):
        s.note(B(23 + i), 4, P(name), 82 + (i % 2) * 4)
        s.note(B(23 + i), 4, P(name) - 12, 74)
    # Outro: two voices to the end, the borrowed C natural in bar 32.
    for bar, pair in ((31, ("E4", "C#5")), (32, ("E4", "C5"))):
        s.chord(B(bar), 4, tuple(P(n) for n in pair), 76)
    s.chord(B(33), 2, (P("E4"), P("G4")), 74)
    s.chord(B(33, 2), 2, (P("F#4"), P("A4")), 76)
    s.chord(B(34), 6, (P("G#4"), P("B4"), P("E5")), 78)
    # Swells: in at the intro, into B, down for the break, up into A'.
    s.cc(0, CC_GAIN, 30)
    s.ramp(B(3), B(5), CC_GAIN, 30, 110)
    s.ramp(B(12), B(13), CC_GAIN, 90, 127, step=0.25)
    s.ramp(B(21), B(22), CC_GAIN, 127, 70)
    s.ramp(B(22), B(23), CC_GAIN, 70, 127, step=0.25)
    s.ramp(B(34), END_BEAT, CC_GAIN, 127, 60)


# ---------------------------------------------------------------------------
# Bass: a walking-down line, octave pops, and a few slides (mono with glide)

def write_bass():
    bs = BASS
    bs.cc(0, CC_MONO, 0)
    bs.cc(0, CC_GLIDE, 40)

    def groove(bar, root, vel, pickup=None):
        r = P(root)
        bs.note(B(bar), 1.4, r, vel + 6)
        bs.note(B(bar, 1.5), 0.45, r, vel - 6)
        bs.note(B(bar, 2), 0.9, r + 12, vel)
        bs.note(B(bar, 3), 0.45, r, vel - 4)
        bs.note(B(bar, 3.5), 0.45, P(pickup) if pickup else r, vel - 4)

    def slide(start, first, second, first_len, second_len, vel, glide=40):
        """first is held, mono mode goes on, second arrives legato and glides."""
        tick = 1.0 / 48
        bs.cc(start - 4 * tick, CC_GLIDE, glide)
        bs.note(start, first_len + 4 * tick, P(first), vel)
        bs.cc(start + first_len - 2 * tick, CC_MONO, 127)
        bs.note(start + first_len, second_len, P(second), vel)
        bs.cc(start + first_len + second_len + 2 * tick, CC_MONO, 0)

    # Intro: enters in bar 3; slides up an octave into the downbeat of A.
    bs.note(B(3), 3.9, P("G1"), 70)
    slide(B(4), "A1", "A2", 2.5, 1.3, 78)
    # A: D C# B A G F# E A under the tune.
    roots = ["D2", "C#2", "B1", "A1", "G1", "F#1", "E1"]
    pickups = [None, None, None, "G#1", None, None, "E2"]
    for i, root in enumerate(roots):
        groove(5 + i, root, 88, pickups[i])
    bs.line(B(12), "A1/1.4 A1/.45 A2/.45 G2/.5 F#2/.5 E2/.5 D2/.5", 88, legato=0.9)
    # B: driving eighths with octave pops.
    b_roots = ["G1", "A1", "F#1", "B1", "E2", "F#1"]
    for i, root in enumerate(b_roots):
        r = P(root)
        for k in range(6 if 13 + i == 18 else 8):
            pitch = r + (12 if k in (3, 6) else 0)
            bs.note(B(13 + i, k * 0.5), 0.42, pitch, 92 if k % 2 == 0 else 80)
    # F#1 slides up a half step onto the borrowed G minor.
    slide(B(18, 3), "F#1", "G1", 0.95, 3.9, 92, glide=30)
    bs.line(B(20), "A1/1.5 A1/.5 E2/.5 G2/.5 A2/.5 C#2/.5", 90, legato=0.9)
    # Break: one long B, then pulses that slide up into A'.
    bs.note(B(21), 3.8, P("B1"), 70)
    for k in range(6):
        bs.note(B(22, k * 0.5), 0.42, P("B1"), 64 + 6 * k)
    slide(B(22, 3), "B1", "B2", 0.5, 0.45, 100, glide=50)
    # A': the walking line a whole step up, louder.
    roots = ["E2", "D#2", "C#2", "B1", "A1", "G#1", "F#1"]
    pickups = [None, None, None, "A#1", None, None, "F#2"]
    for i, root in enumerate(roots):
        groove(23 + i, root, 100, pickups[i])
    bs.line(B(30), "B1/1.4 B1/.45 B2/.45 A2/.5 G#2/.5 F#2/.5 E2/.5", 100, legato=0.9)
    # Outro: A, A (minor), C, D; the last E dives an octave.
    bs.line(B(31), "A1/2 A1/1 E2/1", 90, legato=0.95)
    bs.line(B(32), "A1/2 A1/1 E2/1", 86, legato=0.95)
    bs.line(B(33), "C2/2 D2/2", 92, legato=0.95)
    slide(B(34), "E2", "E1", 2.0, 3.8, 96, glide=12)


# ---------------------------------------------------------------------------
# Bells

def write_bells():
    be = BELLS
    held = (PAD, STRINGS, LEAD, KEYS, PLUCK)
    for bar in range(1, 5):
        pool = chord_pool(chord_at(B(bar, 1.5)), P("D6"), P("D7"), B(bar, 1.5), 3, held)
        be.note(B(bar, 1.5), 1, pool[-1], 48)
        be.note(B(bar, 2.5), 1, pool[-2], 44)
        be.note(B(bar, 3.5), 1, pool[-3], 40)
    for bar in (9, 10, 11):
        pool = chord_pool(chord_at(B(bar, 2.5)), P("D6"), P("D7"), B(bar, 2.5), 2, held)
        be.note(B(bar, 2.5), 1, pool[-1], 56)
        be.note(B(bar, 3.5), 1, pool[-3], 50)
    # A': the first notes of each phrase of the tune, an octave up.
    for bar in (23, 25, 27, 29):
        at = B(bar)
        for token in A_TUNE[bar - 23].split()[:4]:
            name, _, length = token.partition("/")
            if name != "r":
                be.note(at, float(length), P(name) + 14, 66)
            at += float(length)
    # The end: E major rung upwards.
    for k, name in enumerate(["E6", "G#6", "B6", "E7"]):
        be.note(B(34, k * 0.5), 5 - k * 0.5, P(name), 64 - 4 * k)


# ---------------------------------------------------------------------------
# Organ (notes 48-59) and brass (notes 60-71) on one channel: the keymap
# gives each octave its own instrument, so each keeps inside its octave.

def write_keys():
    # A major-seventh chord confined to one octave would put its root a half
    # step over its seventh: the organ leaves out the seventh, the brass the
    # root (the bass and the pad have both).
    def plain(spans):
        return [(s, e, c.without(11) if "maj7" in c.symbol else c) for s, e, c in spans]

    def rootless(spans):
        return [(s, e, c.without(0) if "maj7" in c.symbol else c) for s, e, c in spans]

    def voicing_at(voiced, beat):
        return next(v for s, e, v in voiced if s <= beat < e)

    organ = lead_voices(plain(spans_between(13, 20)), P("C3"), P("B3"), 3, (P("D3"), P("G3"), P("B3")),
                        against=(STRINGS, LEAD))
    for start, end, v in organ:
        length = end - start
        # Held chords re-struck on the half bar, with a push on the "and" of 4.
        KEYS.chord(start, min(length, 2) - 0.1, v, 66)
        if length > 2:
            KEYS.chord(start + 2, 1.4, v, 60)
            KEYS.chord(start + 3.5, 0.45, v, 70)
    organ2 = lead_voices(plain(spans_between(23, 30)), P("C3"), P("B3"), 3, (P("E3"), P("G#3"), P("B3")),
                         against=(STRINGS, LEAD))
    for start, end, v in organ2:
        KEYS.chord(start, end - start - 0.1, v, 58)
    brass = lead_voices(rootless(spans_between(23, 34)), P("C4"), P("B4"), 3, (P("E4"), P("G#4"), P("B4")),
                        against=(STRINGS, LEAD))
    # Stabs on the one and the "and" of 2; bars 26 and 30 push into the next.
    for bar in range(23, 31):
        for at, length, vel in [(0, 0.4, 100), (1.5, 0.3, 92)] + ([(3.5, 0.4, 104)] if bar in (26, 30) else []):
            KEYS.chord(B(bar, at), length, voicing_at(brass, B(bar, at)), vel)
    for start, end, v in brass:
        if B(31) <= start < B(34):
            KEYS.chord(start, end - start - 0.1, v, 84)
    KEYS.chord(B(34), 5.5, voicing_at(brass, B(34)), 80)


# ---------------------------------------------------------------------------
# Vocoder voice: each phrase starts with a fresh note (which restarts its
# speech) and the rest of the phrase glides legato in mono mode, so the words
# run on while the pitch moves. The octave of the first note picks the words:
#   notes 36-47: "kilo synth"              (0.7 s spoken)
#   notes 48-59: "sixteen voices singing"  (1.4 s)
#   notes 60-71: "can you hear the sound"  (1.1 s)
# A note per syllable, placed where the spoken syllables fall.

VOCODER_PHRASES = [
    (B(17), "E4/.25 G4/.5 B4/.25 A4/.25 G4/.75", 84),          # can you hear the sound
    (B(18), "F#3/.5 A#3/.5 C#4/.5 E4/.5 C#4/.5", 84),          # six-teen voi-ces sing-ing
    (B(19), "D4/.25 G4/.5 A#4/.25 G4/.25 E4/.75", 88),         # can you hear the sound
    (B(21, 2), "B2/.5 D3/.25 F#3/.75", 80),                    # ki-lo synth
    (B(22), "A2/.5 B2/.25 E3/.75", 84),
    (B(22, 2), "B2/.5 D#3/.25 F#3/.75", 90),
    (B(31), "E3/.5 A3/.5 C#4/.5 E4/.5 C#4/.5", 78),            # six-teen voi-ces sing-ing
    (B(32), "E4/.25 C4/.5 A3/.25 C4/.25 E4/.75", 74),          # can you hear the sound
]


def write_vocoder():
    tick = 1.0 / 48
    VOCODER.cc(0, CC_MONO, 0)
    VOCODER.cc(0, CC_GLIDE, 64)
    for start, text, vel in VOCODER_PHRASES:
        at = start
        tokens = text.split()
        for k, token in enumerate(tokens):
            name, _, length = token.partition("/")
            length = float(length)
            # Overlap each note with the next so the voice is never released
            # inside the phrase.
            overlap = 2 * tick if k + 1 < len(tokens) else -tick
            VOCODER.note(at, length + overlap, P(name), vel)
            if k == 0:
                VOCODER.cc(at + length - 2 * tick, CC_MONO, 127)
            at += length
        VOCODER.cc(at + tick, CC_MONO, 0)


# ---------------------------------------------------------------------------
# Spoken words: note 12(n + 1) speaks word n of the channel's keymap.

WORDS_BY_NOTE = {12: "kilosynth", 24: "one", 36: "two", 48: "three", 60: "four",
                 72: "listen", 84: "once more", 96: "goodbye"}


def write_words():
    WORDS.note(B(1), 2, 12, 100)
    for k, note in enumerate((24, 36, 48, 60)):
        WORDS.note(B(4, k), 0.9, note, 96 + 4 * k)
    WORDS.note(B(21), 2, 72, 100)
    WORDS.note(B(23), 2, 84, 110)
    WORDS.note(B(34, 2), 3, 96, 90)


# ---------------------------------------------------------------------------
# Drums on channel 10. The song's drum kit plays one piece per octave (kick up
# to 35, snare 36-47, toms 48-59 pitched by their note, closed hat 60-71, open
# hat 72-83, clap 84-95, crash 96-107), so by default each piece is written on
# its octave; --gm writes General MIDI percussion notes instead.

KICK, SNARE, CLAP, HAT, OPEN_HAT, CRASH = "kick", "snare", "clap", "hat", "open hat", "crash"
TOM_FLOOR, TOM_LOW, TOM_MID, TOM_HIGH = "floor tom", "low tom", "mid tom", "high tom"
DRUM_NOTES = {  # piece: (note on the song's kit, General MIDI note)
    KICK: (35, 36), SNARE: (38, 38), CLAP: (88, 39), HAT: (64, 42), OPEN_HAT: (76, 46),
    CRASH: (100, 49), TOM_FLOOR: (48, 41), TOM_LOW: (50, 45), TOM_MID: (53, 47), TOM_HIGH: (57, 50),
}
GENERAL_MIDI = False  # --gm


def hits(bar, steps, piece, vel, accents=()):
    """steps: sixteenth-note positions within the bar."""
    note = DRUM_NOTES[piece][1 if GENERAL_MIDI else 0]
    for s in steps:
        DRUMS.note(B(bar, s * 0.25), 0.2, note, min(127, vel + (14 if s in accents else 0)))


def write_drums():
    # Intro: hats creep in, then a snare build under the count.
    hits(3, range(0, 16, 2), HAT, 36, accents=(2, 6, 10, 14))
    hits(4, range(0, 16, 2), HAT, 44, accents=(2, 6, 10, 14))
    for k, s in enumerate(range(0, 13, 2)):
        hits(4, [s], SNARE, 40 + 7 * k)
    hits(4, [13, 14, 15], SNARE, 100)

    def groove_a(bar, loud):
        hits(bar, [0, 6, 8], KICK, 104 + loud)
        hits(bar, [4, 12], SNARE, 100 + loud)
        hats = [s for s in range(0, 16, 2) if not (bar % 2 == 0 and s == 14)]
        hits(bar, hats, HAT, 60 + loud, accents=(2, 6, 10, 14))
        if bar % 2 == 0:
            hits(bar, [14], OPEN_HAT, 72 + loud)

    for bar in range(5, 13):
        groove_a(bar, 0)
    hits(5, [0], CRASH, 100)
    hits(8, [14, 15], SNARE, 84)
    # Into B: a tom run down the last two beats.
    hits(12, [8, 10], TOM_HIGH, 96)
    hits(12, [12], TOM_MID, 100)
    hits(12, [13], TOM_MID, 92)
    hits(12, [14], TOM_LOW, 104)
    hits(12, [15], TOM_FLOOR, 108)

    # B: four on the floor, claps with the snare, open hats on the off-beats.
    for bar in range(13, 21):
        hits(bar, [0, 4, 8, 12], KICK, 108)
        hits(bar, [4, 12], SNARE, 96)
        hits(bar, [4, 12], CLAP, 90)
        hits(bar, [2, 6, 10, 14], OPEN_HAT, 66)
        hits(bar, [1, 3, 5, 7, 9, 11, 13, 15], HAT, 44, accents=(3, 11))
    hits(13, [0], CRASH, 104)
    hits(16, [14, 15], SNARE, 90)
    hits(17, [0], CRASH, 90)
    # Bar 20: a two-beat fill of snare and toms.
    DRUMS.notes = [n for n in DRUMS.notes if not (B(20, 2) <= n[0] < B(21))]
    hits(20, [8, 9, 10, 11], SNARE, 90, accents=(8,))
    hits(20, [12, 13], TOM_HIGH, 100)
    hits(20, [14], TOM_LOW, 106)
    hits(20, [15], TOM_FLOOR, 112)

    # Break: one crash, silence, then a roll that grows into A'.
    hits(21, [0], CRASH, 110)
    hits(21, [0], KICK, 110)
    for k, s in enumerate([0, 2, 4, 6] + list(range(8, 16))):
        hits(22, [s], SNARE, 44 + 6 * k)
    hits(22, [0, 8], KICK, 90)

    # A': the A groove, louder, with claps and sixteenth hats in its second half.
    for bar in range(23, 31):
        groove_a(bar, 10)
        hits(bar, [4, 12], CLAP, 92)
        if bar >= 27:
            hits(bar, [1, 5, 9, 13], HAT, 40)
    hits(23, [0], CRASH, 118)
    hits(27, [0], CRASH, 112)
    hits(26, [13, 14, 15], SNARE, 96)
    DRUMS.notes = [n for n in DRUMS.notes if not (B(30, 2) <= n[0] < B(31))]
    hits(30, [8, 10], SNARE, 104)
    hits(30, [11], SNARE, 96)
    hits(30, [12, 13], TOM_HIGH, 108)
    hits(30, [14], TOM_MID, 112)
    hits(30, [15], TOM_FLOOR, 118)

    # Outro: half time, then hits on C and D and the last crash.
    for bar in (31, 32):
        hits(bar, [0, 10], KICK, 100)
        hits(bar, [8], SNARE, 96)
        hits(bar, [8], CLAP, 86)
        hits(bar, range(0, 16, 2), HAT, 52, accents=(4, 12))
    hits(31, [0], CRASH, 110)
    hits(33, [0, 8], KICK, 112)
    hits(33, [0], TOM_LOW, 104)
    hits(33, [8], TOM_HIGH, 108)
    hits(33, [14, 15], SNARE, 100)
    hits(34, [0], KICK, 118)
    hits(34, [0], CRASH, 120)


# ---------------------------------------------------------------------------
# Riser and impacts: one channel, three instruments by octave (its keymap):
#   notes 24-47: the spoken sample, slowed down into an impact
#   notes 48-71: the same sample at speed, a shouted "hey"
#   notes 72 and up: a noise riser; its notes glide into each other

def write_fx():
    tick = 1.0 / 48
    FX.cc(0, CC_MONO, 0)
    FX.cc(0, CC_CUTOFF, 127)
    FX.cc(0, CC_GAIN, 127)

    def riser(start, beats, notes):
        FX.cc(start - tick, CC_GAIN, 40)
        FX.cc(start - tick, CC_CUTOFF, 24)
        step = beats / len(notes)
        for k, note in enumerate(notes):
            at = start + k * step
            FX.note(at, step + (2 * tick if k + 1 < len(notes) else -3 * tick), note, 100)
            if k == 0:
                FX.cc(at + step - 2 * tick, CC_MONO, 127)
        FX.ramp(start, start + beats, CC_CUTOFF, 24, 127, step=0.25)
        FX.ramp(start, start + beats, CC_GAIN, 40, 127, step=0.25)
        FX.cc(start + beats - tick, CC_MONO, 0)

    riser(B(3), 8, [72, 76, 79, 84, 88, 91, 96, 100])
    riser(B(21, 2), 6, [72, 79, 84, 88, 91, 96])
    for bar, name in ((5, "D2"), (13, "G2"), (23, "E2"), (34, "E2")):
        FX.note(B(bar), 3, P(name), 110)
    for bar, beats in ((12, (3,)), (24, (3,)), (26, (3,)), (28, (3,)), (30, (2.5, 3))):
        for at in beats:
            FX.note(B(bar, at), 0.5, P("C4"), 96)


# ---------------------------------------------------------------------------
# Bank samples: an orchestra hit (notes 48-59) and marimba (60 and up)

def write_bank():
    for at, name in ((B(5), "D3"), (B(13), "G3"), (B(23), "E3"),
                     (B(33), "C3"), (B(33, 2), "D3"), (B(34), "E3")):
        BANK.note(at, 1.5, P(name), 112)
    phrases = {14: "E5/.5 A5/.5 C#6/.5 A5/.5", 16: "F#5/.5 B5/.5 D6/.5 B5/.5",
               26: "F#5/.5 B5/.5 D#6/.5 B5/.5", 28: "G#5/.5 B5/.5 E6/.5 B5/.5"}
    for bar, text in phrases.items():
        BANK.line(B(bar, 2), text, 88, legato=0.9)
    BANK.line(B(8, 2), "A5/.5 E5/.5 C#5/.5 E5/.5", 76, legato=0.9)
    # Answers to the vocoder's lines.
    for bar, text in ((17, "B5/.5 G5/.5 E5/.5"), (18, "C#6/.5 A#5/.5 F#5/.5"), (19, "D6/.5 A#5/.5 G5/.5")):
        BANK.line(B(bar, 2.5), text, 84, legato=0.9)


# ---------------------------------------------------------------------------
# Standard MIDI File writing

def ticks(beat):
    return int(round(beat * PPQ))


def varlen(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def track_bytes(events):
    """events: (tick, order, bytes); order breaks ties (offs before ons)."""
    out = bytearray()
    now = 0
    for tick, _, data in sorted(events, key=lambda e: (e[0], e[1])):
        out += varlen(tick - now) + data
        now = tick
    out += varlen(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(out)) + bytes(out)


def meta(kind, data):
    return bytes([0xFF, kind]) + varlen(len(data)) + data


def conductor_track():
    events = [(0, 0, meta(0x03, b"Sixteen Voices")),
              (0, 0, meta(0x58, bytes([4, 2, 24, 8])))]
    for bar, bpm in TEMPO_MAP:
        events.append((ticks(bar_start(bar)), 1, meta(0x51, struct.pack(">I", round(60_000_000 / bpm))[1:])))
    for name, bar, _ in SECTIONS:
        events.append((ticks(bar_start(bar)), 2, meta(0x06, name.encode("ascii"))))
    return track_bytes(events)


def part_track(part):
    ch = part.channel
    events = [(0, 0, meta(0x03, part.name.encode("ascii")))]
    # The song's own synth has no programs; other players get a stand-in.
    if GENERAL_MIDI and part.program is not None:
        events.append((0, 1, bytes([0xC0 | ch, part.program])))
    for beat, controller, value in part.controls:
        events.append((ticks(beat), 2, bytes([0xB0 | ch, controller, value])))
    for start, length, pitch, vel in part.notes:
        on, off = ticks(start), ticks(start + length)
        assert off > on, (part.name, start, pitch)
        events.append((off, 1, bytes([0x80 | ch, pitch, 0])))
        events.append((on, 3, bytes([0x90 | ch, pitch, vel])))
    return track_bytes(events)


def compose():
    # Held parts first: the decorating parts keep clear of what they hold.
    for write in (write_lead, write_strings, write_keys, write_pad, write_vocoder, write_bass,
                  write_pluck, write_bells, write_bank, write_fx, write_words, write_drums):
        write()


def midi_file():
    tracks = [conductor_track()] + [part_track(p) for p in PARTS]
    return b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), PPQ) + b"".join(tracks)


# ---------------------------------------------------------------------------
# Checks

def seconds_at(beat):
    total = 0.0
    marks = [(bar_start(bar), bpm) for bar, bpm in TEMPO_MAP] + [(float("inf"), None)]
    for (start, bpm), (next_start, _) in zip(marks, marks[1:]):
        if beat <= start:
            break
        total += (min(beat, next_start) - start) * 60.0 / bpm
    return total


NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


def name_of(pitch):
    return NAMES[pitch % 12] + str(pitch // 12 - 1)


def where(beat):
    bar = int(beat // 4) + 1
    return f"bar {bar} beat {beat - bar_start(bar) + 1:g}"


def check(data):
    problems = 0
    print(f"demo.mid: {len(data)} bytes, {len(PARTS) + 1} tracks")
    print(f"length: last note ends at {seconds_at(END_BEAT):.1f} s "
          f"({LAST_BAR} bars + hold)")
    for name, bar, bars in SECTIONS:
        print(f"  {name:6s} bars {bar:2d}-{bar + bars - 1:2d}  {seconds_at(bar_start(bar)):5.1f} s"
              f" - {seconds_at(bar_start(bar + bars)):5.1f} s")
    if not 75 <= seconds_at(END_BEAT) <= 100:
        problems += 1
        print("  the song should last 75 to 100 seconds")
    notes = sum(len(p.notes) for p in PARTS)
    ccs = sum(len(p.controls) for p in PARTS)
    print(f"events: {notes} notes ({2 * notes} note-on/off), {ccs} controller changes")
    if 2 * notes + ccs > 6000:
        problems += 1
        print("  more than 6,000 events: the song would not stay a few kilobytes")

    print("\nparts (MIDI channel, notes, range):")
    for p in PARTS:
        if p.notes:
            lo = min(n[2] for n in p.notes)
            hi = max(n[2] for n in p.notes)
            print(f"  ch {p.channel + 1:2d} {p.name:26s} {len(p.notes):4d} notes  "
                  f"{name_of(lo)}-{name_of(hi)}  ccs {sorted({c[1] for c in p.controls})}")

    print("\ndensity (note starts per second, pitched parts / drums):")
    for name, bar, bars in SECTIONS:
        a, b = bar_start(bar), bar_start(bar + bars)
        secs = seconds_at(b) - seconds_at(a)
        pitched = sum(1 for p in PARTS if p.pitched for n in p.notes if a <= n[0] < b)
        drums = sum(1 for n in DRUMS.notes if a <= n[0] < b)
        active = [p.name for p in PARTS if any(a <= n[0] < b for n in p.notes)]
        print(f"  {name:6s} {pitched / secs:5.1f} / {drums / secs:4.1f}   {len(active)} parts")

    # Harmony: every pitched note that starts on a beat and lasts a beat or
    # more should be a chord tone; passing notes are listed separately.
    # The orchestra hit (bank notes below 60) is a whole chord in one sample
    # and stays out of both checks.
    print("\nnon-chord tones held on a beat (colour notes, intended):")
    for p in PARTS:
        if not p.pitched:
            continue
        for start, length, pitch, _ in p.notes:
            if p is BANK and pitch < 60:
                continue
            chord = chord_at(start)
            on_beat = abs(start - round(start)) < 1e-9
            if pitch % 12 not in chord.pcs() and on_beat and length >= 0.9:
                print(f"  {p.name:14s} {where(start):18s} {name_of(pitch):4s} over {chord.symbol}")

    # Vertical clashes: two parts a half step (or a minor ninth) apart at the
    # same moment, sampled on every sixteenth.
    print("\nhalf-step clashes between parts (sampled per sixteenth):")
    sounding = []
    for p in PARTS:
        if not p.pitched:
            continue
        for start, length, pitch, _ in p.notes:
            if p is BANK and pitch < 60:
                continue
            sounding.append((start, start + length, pitch, p.name))
    clashes = {}
    step = 0.25
    t = 0.0
    while t < END_BEAT:
        now = [(pitch, name, s) for s, e, pitch, name in sounding if s <= t + 1e-9 < e]
        for i in range(len(now)):
            for j in range(i + 1, len(now)):
                a, b = now[i], now[j]
                if a[1] == b[1]:
                    continue
                if rubs(a[0], b[0]):
                    key = (a[1], b[1], a[0], b[0], max(a[2], b[2]))
                    clashes.setdefault(key, []).append(t)
        t += step
    for (pa, pb, na, nb, started), times in sorted(clashes.items(), key=lambda kv: kv[1][0]):
        dur = len(times) * step
        kind = "passing" if dur <= 0.5 else "HELD"
        if kind == "HELD":
            problems += 1
        print(f"  {kind:7s} {where(times[0]):18s} {pa} {name_of(na)} / {pb} {name_of(nb)}"
              f"  {dur:g} beats over {chord_at(times[0]).symbol}")

    # Notes must land on the octave of the instrument they are written for:
    # the song's keymaps give each octave of a channel its own patch.
    print("\nkeymap octaves:")
    for part, low, high, what in ((KEYS, 48, 71, "organ 48-59 / brass 60-71"),
                                  (BANK, 48, 96, "orchestra hit 48-59 / marimba 60 and up")):
        bad = [n for n in part.notes if not low <= n[2] <= high]
        if bad:
            problems += 1
            print(f"  {part.name}: {len(bad)} notes outside {what}")
    for start, length, pitch, _ in WORDS.notes:
        if pitch not in WORDS_BY_NOTE:
            problems += 1
            print(f"  spoken word at {where(start)}: note {pitch} speaks no word")
    for start, text, _ in VOCODER_PHRASES:
        first = P(text.split()[0].split("/")[0])
        if first // 12 not in (3, 4, 5):
            problems += 1
            print(f"  vocoder phrase at {where(start)} starts outside the word octaves")
    print(f"\n{problems} problem(s)")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-o", "--output", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo.mid"))
    parser.add_argument("--check", action="store_true", help="print the checks as well")
    parser.add_argument("--gm", action="store_true",
                        help="for General MIDI players: program changes, and General MIDI drum notes "
                             "instead of the song kit's layout")
    args = parser.parse_args()
    global GENERAL_MIDI
    GENERAL_MIDI = args.gm
    compose()
    data = midi_file()
    with open(args.output, "wb") as f:
        f.write(data)
    if args.check:
        return 1 if check(data) else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
