// The voice lane kernel eight lanes to a register, for processors with
// AVX-512.
#if defined(__x86_64__)
#define KS_WIDTH_LANES "engine/dsp/octet_lanes.inc"
#define KS_WIDTH_KERNELS kOctetVoiceLanes
#define KS_WIDTH_TARGET "avx512f"
#include "engine/synth/voice_lanes_width.inc"
#endif
