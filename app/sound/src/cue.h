#pragma once
// Decoding of cue files into the player's output format.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace fu::sound {

// Mono 16-bit samples at kSampleRate. Shared between the user-interface thread (the cache) and
// the mixing thread; immutable once built.
using Samples = std::vector<int16_t>;

// Decodes any file libsndfile reads (WAV in any PCM or float encoding, AIFF, FLAC, ...): channels
// are averaged to mono, other rates are resampled (linear interpolation) to kSampleRate.
// Gives null for a missing or unreadable file, or one without samples.
std::shared_ptr<const Samples> load_cue(const std::filesystem::path& path);

// Linear-interpolation resampling of mono samples from `from_rate` to `to_rate`.
Samples resample(const Samples& in, int from_rate, int to_rate);

}  // namespace fu::sound
