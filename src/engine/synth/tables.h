// Note frequencies, the plucked-string excitation and note-to-pitch conversion.
#pragma once

namespace ks {

extern float NoteFrequencyTable[128];
extern float NoiseTable[2048];

void FillNoteFrequencyTable();
void FillNoiseTable();

// Frequency in Hz (double) of a note with the layer's integer shifts and a
// fractional offset in semitones; rootOffset counts only for type 8.
double NotePitch(int note, int transpose, int rootOffset, int type, float fine);

}  // namespace ks
