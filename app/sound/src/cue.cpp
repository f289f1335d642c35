/*
 * Turns a sound file into the one sample format the mixer plays. load_cue reads frames through
 * libsndfile, averages each frame's channels into one sample and passes the result to resample,
 * which returns it as is when the rate already fits. A file that yields no frames gives null,
 * never an empty vector, and Mixer::render relies on that.
 */
#include "cue.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

#include "fu/sound/player.h"

namespace fu::sound {

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// Longest cue decoded: one minute. Cues are spoken words; anything longer is not one.
constexpr sf_count_t kMaxFrames = sf_count_t{60} * 192000;

}  // namespace

Samples resample(const Samples& in, int from_rate, int to_rate) {
  if (from_rate == to_rate || in.empty() || from_rate <= 0 || to_rate <= 0) return in;
  const auto out_len = static_cast<size_t>(std::llround(static_cast<double>(in.size()) * to_rate / from_rate));
  // Rounding can give 0, as for a single sample going from rate 3 to 1; keep at least one.
  Samples out(std::max<size_t>(out_len, 1));
  const double step = static_cast<double>(from_rate) / to_rate;
  for (size_t i = 0; i < out.size(); ++i) {
    const double pos = static_cast<double>(i) * step;
    const auto k = static_cast<size_t>(pos);
    // No right-hand neighbour is left: doubling 4 samples puts output 7 at position 3.5, so the
    // last sample repeats.
    if (k + 1 >= in.size()) {
      out[i] = in.back();
      continue;
    }
    const double frac = pos - static_cast<double>(k);
    const double v = in[k] + (in[k + 1] - in[k]) * frac;
    out[i] = static_cast<int16_t>(std::lround(v));
  }
  return out;
}

std::shared_ptr<const Samples> load_cue(const std::filesystem::path& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file || info.channels <= 0 || info.samplerate <= 0 || info.frames <= 0) return nullptr;
  const sf_count_t frames = std::min(info.frames, kMaxFrames);
  std::vector<short> interleaved(static_cast<size_t>(frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_short(file.get(), interleaved.data(), frames);
  if (got <= 0) return nullptr;

  Samples mono(static_cast<size_t>(got));
  const auto channels = static_cast<size_t>(info.channels);
  for (size_t i = 0; i < mono.size(); ++i) {
    int32_t sum = 0;
    for (size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    // The signed cast matters: dividing by a size_t would turn a negative sum into a huge unsigned
    // one.
    mono[i] = static_cast<int16_t>(sum / static_cast<int32_t>(channels));
  }
  return std::make_shared<const Samples>(resample(mono, info.samplerate, kSampleRate));
}

}  // namespace fu::sound
