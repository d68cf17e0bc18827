// The voice lane kernel four lanes to a register, for processors with AVX2.
#if defined(__x86_64__)
#define KS_WIDTH_LANES "engine/dsp/quad_lanes.inc"
#define KS_WIDTH_KERNELS kQuadVoiceLanes
#define KS_WIDTH_TARGET "avx2"
#include "engine/synth/voice_lanes_width.inc"
#endif
