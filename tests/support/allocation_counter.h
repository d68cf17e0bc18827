// Counts the calls to the malloc family and operator new made while
// countingAllocations is on, anywhere in the process (a dlopen'ed plugin
// included). The sanitizers replace those functions themselves, so their
// builds link the flags without the counting: check kAllocationsCounted.
// Volatile because the compiler assumes malloc changes no global of ours.
#pragma once

namespace ks::test {

extern volatile bool countingAllocations;
extern volatile long allocations;
extern const bool kAllocationsCounted;

}  // namespace ks::test
