#include "sources/speech.h"

#include <espeak-ng/espeak_ng.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace ks::sources {
namespace {

// The process-wide engine, set up on first use. The synthesis callback has no
// way to reach the caller in synchronous mode other than through here.
struct Espeak {
  bool tried = false;
  bool ready = false;
  int rate = 0;
  std::string problem;        // why the engine could not start
  std::string selectedVoice;  // the voice the engine speaks with now
  std::vector<std::int16_t>* sink = nullptr;
  std::size_t limit = 0;
  bool cut = false;
  // What each text came out as, by voice and text. The engine carries state
  // from one text to the next, so speaking a text again could sound slightly
  // different; a song loaded twice in one process must not.
  std::map<std::pair<std::string, std::wstring>, SpokenText> spoken;
  std::size_t spokenSamples = 0;
  // The engine is one per process: songs loading on several threads take turns.
  std::mutex mutex;
};

// Beyond this many samples kept (six minutes), texts are spoken afresh: a
// song with thousands of texts must not hold them all.
constexpr std::size_t kMaxKeptSamples = std::size_t{1} << 24;

Espeak& Engine() {
  static Espeak engine;
  return engine;
}

std::string StatusText(espeak_ng_STATUS status) {
  char text[256] = {};
  espeak_ng_GetStatusCodeMessage(status, text, sizeof text);
  return text;
}

int Collect(short* wav, int count, espeak_EVENT*) {
  Espeak& e = Engine();
  if (wav == nullptr || count <= 0 || e.sink == nullptr) return 0;
  const std::size_t room = e.limit - std::min(e.limit, e.sink->size());
  const std::size_t n = std::min(static_cast<std::size_t>(count), room);
  e.sink->insert(e.sink->end(), wav, wav + n);
  if (n < static_cast<std::size_t>(count)) {
    e.cut = true;
    return 1;  // stops the synthesis
  }
  return 0;
}

void StartEngine(Espeak& e) {
  e.tried = true;
  espeak_ng_InitializePath(nullptr);
  espeak_ng_ERROR_CONTEXT context = nullptr;
  espeak_ng_STATUS status = espeak_ng_Initialize(&context);
  espeak_ng_ClearErrorContext(&context);
  if (status == ENS_OK) status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
  if (status != ENS_OK) {
    e.problem = "the speech engine espeak-ng can't start: " + StatusText(status);
    return;
  }
  e.rate = espeak_ng_GetSampleRate();
  espeak_SetSynthCallback(Collect);
  e.ready = true;
}

}  // namespace

std::wstring WidenLatin1(const std::uint8_t* text, std::size_t maxLength) {
  std::wstring wide;
  for (std::size_t i = 0; i < maxLength && text[i] != 0; ++i) wide.push_back(static_cast<wchar_t>(text[i]));
  return wide;
}

std::vector<std::int16_t> ResampleTo44100(std::span<const std::int16_t> pcm, int rate) {
  if (rate == kOutputRate || pcm.empty()) return {pcm.begin(), pcm.end()};
  const double ratio = double(kOutputRate) / double(rate);
  // In and out as doubles on the 16-bit scale, so the rounding is ours.
  const std::vector<double> in(pcm.begin(), pcm.end());
  std::vector<double> out(static_cast<std::size_t>(std::ceil(double(pcm.size()) * ratio)) + 1);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // one thread: the same result every run
  std::size_t done = 0;
  const soxr_error_t error = soxr_oneshot(rate, kOutputRate, 1, in.data(), in.size(), nullptr, out.data(), out.size(),
                                          &done, &io, &quality, &runtime);
  if (error != nullptr) return {};
  std::vector<std::int16_t> result(done);
  for (std::size_t i = 0; i < done; ++i)
    result[i] = static_cast<std::int16_t>(std::lround(std::clamp(out[i], -32768.0, 32767.0)));
  return result;
}

SpokenText SpeechEngine::Speak(const std::uint8_t* text, std::size_t maxLength) {
  SpokenText result;
  Espeak& e = Engine();
  const std::lock_guard<std::mutex> lock(e.mutex);
  if (!e.tried) StartEngine(e);
  if (!e.ready) {
    result.status = SpokenText::Status::kNoEngine;
    result.problem = e.problem;
    return result;
  }
  if (e.selectedVoice != voice_) {
    const espeak_ng_STATUS status = espeak_ng_SetVoiceByName(voice_.c_str());
    if (status != ENS_OK) {
      e.selectedVoice.clear();
      result.status = SpokenText::Status::kNoVoice;
      result.problem = "the speech voice \"" + voice_ + "\" is not available: " + StatusText(status);
      return result;
    }
    e.selectedVoice = voice_;
  }

  const std::wstring wide = WidenLatin1(text, maxLength);
  const auto key = std::make_pair(voice_, wide);
  if (const auto known = e.spoken.find(key); known != e.spoken.end()) return known->second;
  std::vector<std::int16_t> spoken;
  e.sink = &spoken;
  e.limit = static_cast<std::size_t>(kMaxSpeechSeconds) * static_cast<std::size_t>(e.rate);
  e.cut = false;
  const espeak_ng_STATUS status = espeak_ng_Synthesize(wide.c_str(), (wide.size() + 1) * sizeof(wchar_t), 0,
                                                       POS_CHARACTER, 0, espeakCHARS_WCHAR, nullptr, nullptr);
  e.sink = nullptr;
  if (status != ENS_OK && !e.cut) {
    result.status = SpokenText::Status::kFailed;
    result.problem = "the speech engine failed: " + StatusText(status);
    return result;
  }
  if (e.cut) {
    result.status = SpokenText::Status::kCut;
    result.problem = "the speech is cut at " + std::to_string(kMaxSpeechSeconds) + " s";
  }
  result.pcm = ResampleTo44100(spoken, e.rate);
  if (e.spokenSamples + result.pcm.size() <= kMaxKeptSamples) {
    e.spokenSamples += result.pcm.size();
    e.spoken.emplace(key, result);
  }
  return result;
}

}  // namespace ks::sources
