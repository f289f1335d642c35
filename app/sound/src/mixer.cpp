/*
 * Mixes a cue and a tone frame by frame. The calling threads set up what to play under mu_; render
 * advances both positions under the same lock and signals cv_ when either ends, which wakes
 * play_tone and wait_idle.
 */
#include "mixer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fu/sound/player.h"

namespace fu::sound {

void Mixer::start_cue(const std::shared_ptr<const Samples>& cue) {
  {
    std::lock_guard lock(mu_);
    cue_ = cue;
    // Reset under the same lock as the cue, so render never indexes a new cue with the old
    // position.
    cue_pos_ = 0;
  }
  // Only a stop can end a wait (wait_idle()); a cue that starts ends none.
  if (!cue) cv_.notify_all();
}

bool Mixer::play_tone(int hz, int64_t frames, std::chrono::milliseconds timeout) {
  if (frames <= 0) return true;
  std::unique_lock lock(mu_);
  // Below the Nyquist frequency of the output, so a tone never aliases into another pitch.
  const double f = std::min<double>(std::max(hz, 0), kSampleRate / 2.0 - 1);
  tone_phase_step_ = 2 * std::numbers::pi * f / kSampleRate;
  tone_frames_ = frames;
  tone_pos_ = 0;
  const uint64_t serial = ++tone_serial_;
  // render copies tone_serial_ here at the last frame, so a cue's end or a spurious wake-up cannot
  // satisfy the wait below.
  tone_done_ = serial - 1;
  const bool done = cv_.wait_for(lock, timeout, [&] { return tone_done_ >= serial; });
  if (!done) tone_pos_ = tone_frames_;  // abandon it: the next tone starts clean
  return done;
}

void Mixer::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !cue_ && tone_pos_ >= tone_frames_; });
}

void Mixer::render(int16_t* out, size_t frames) {
  bool finished = false;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < frames; ++i) {
      int32_t sum = 0;
      if (cue_) {
        sum += (*cue_)[cue_pos_];
        if (++cue_pos_ >= cue_->size()) {
          cue_.reset();
          finished = true;
        }
      }
      if (tone_pos_ < tone_frames_) {
        // A rest has step 0: it adds nothing but still uses up its frames.
        if (tone_phase_step_ > 0) {
          // Short tones fade over at most half their length: 10 frames give ramp 5, with gains
          // 0.2, 0.4 and so on up to 1, then back to 0.2.
          const int64_t ramp = std::min(kToneRampFrames, tone_frames_ / 2);
          const int64_t edge = std::min(tone_pos_ + 1, tone_frames_ - tone_pos_);
          const double gain = ramp > 0 && edge < ramp ? static_cast<double>(edge) / static_cast<double>(ramp) : 1.0;
          sum += static_cast<int32_t>(
              std::lround(kToneAmplitude * gain * std::sin(tone_phase_step_ * static_cast<double>(tone_pos_))));
        }
        if (++tone_pos_ == tone_frames_) {
          tone_done_ = tone_serial_;
          finished = true;
        }
      }
      out[i] = static_cast<int16_t>(std::clamp<int32_t>(sum, -32768, 32767));
    }
  }
  if (finished) cv_.notify_all();
}

}  // namespace fu::sound
