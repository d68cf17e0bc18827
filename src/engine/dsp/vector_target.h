// A region of code built for a wider instruction set than the default build,
// which the code around it chooses at run time:
//
//   KS_VECTOR_TARGET_BEGIN("avx2")
//   ... functions ...
//   KS_VECTOR_TARGET_END
//
// Helpers on vectors wider than the default build's are always inlined in
// such a region, so the warnings about how such vectors would be passed
// between functions are off inside it.
#pragma once

#define KS_VECTOR_TARGET_TEXT(x) #x

#if defined(__clang__)
#define KS_VECTOR_TARGET_BEGIN(isa)                                                          \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wpsabi\"")         \
      _Pragma(KS_VECTOR_TARGET_TEXT(clang attribute push(__attribute__((target(isa))), apply_to = function)))
#define KS_VECTOR_TARGET_END _Pragma("clang attribute pop") _Pragma("clang diagnostic pop")
#else
#define KS_VECTOR_TARGET_BEGIN(isa)                                                          \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wpsabi\"")             \
      _Pragma("GCC push_options") _Pragma(KS_VECTOR_TARGET_TEXT(GCC target(isa)))
#define KS_VECTOR_TARGET_END _Pragma("GCC pop_options") _Pragma("GCC diagnostic pop")
#endif
