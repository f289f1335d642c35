#pragma once
// The mixer shared by the Device and File backends: one cue and at most one tone, summed into
// mono 16-bit frames at kSampleRate. start_cue() and play_tone() come from the user-interface
// thread, render() from the thread that drives the output; every member is guarded by mu_.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cue.h"
#include "fu/sound/player.h"

namespace fu::sound {

class Mixer {
 public:
  // Replaces the cue playing (if any) with `cue`, from its first sample; null stops the cue.
  void start_cue(const std::shared_ptr<const Samples>& cue);

  // Sounds a sine tone of `hz` (<= 0: silence) for `frames` frames and blocks until render()
  // has produced its last frame, or `timeout` has passed (an output that stopped running must
  // not hang the caller). Returns whether the tone was rendered to its end.
  bool play_tone(int hz, int64_t frames, std::chrono::milliseconds timeout);

  // Blocks until nothing is playing or `timeout` has passed.
  void wait_idle(std::chrono::milliseconds timeout);

  // Fills `out` with the next `frames` frames (silence where nothing plays).
  void render(int16_t* out, size_t frames);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const Samples> cue_;
  size_t cue_pos_ = 0;
  // The tone: active while tone_pos_ < tone_frames_. tone_serial_ counts tones started,
  // tone_done_ tones rendered to their end.
  double tone_phase_step_ = 0;  // radians per frame
  int64_t tone_frames_ = 0;
  int64_t tone_pos_ = 0;
  uint64_t tone_serial_ = 0;
  uint64_t tone_done_ = 0;
};

// Amplitude of tones: 30% of full scale, leaving room for a cue under them.
inline constexpr double kToneAmplitude = 0.3 * 32767;
// Length of the linear fade at either end of a tone, so it starts and stops without a click.
inline constexpr int64_t kToneRampFrames = kSampleRate / 500;  // 2 ms

}  // namespace fu::sound
