// The voice lane kernel two lanes to a register.
#define KS_WIDTH_LANES "engine/dsp/pair_lanes.inc"
#define KS_WIDTH_KERNELS kPairVoiceLanes
#include "engine/synth/voice_lanes_width.inc"
