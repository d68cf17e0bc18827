// A freshly reset Synth on the heap: the record is far too large for a stack.
#pragma once

#include "engine/memory/arena.h"
#include "engine/synth/synth.h"

namespace ks {
namespace {

class HeapSynth {
 public:
  HeapSynth() : synth_(static_cast<Synth*>(AllocAligned(sizeof(Synth)))) { ResetSynth(*synth_); }
  ~HeapSynth() { FreeAligned(synth_); }
  HeapSynth(const HeapSynth&) = delete;
  HeapSynth& operator=(const HeapSynth&) = delete;

  Synth& operator*() const { return *synth_; }
  Synth* operator->() const { return synth_; }

 private:
  Synth* synth_;
};

}  // namespace
}  // namespace ks
