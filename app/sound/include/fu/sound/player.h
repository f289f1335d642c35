#pragma once
// Sound output for the front ends: spoken cues from .wav files, sine tones and the beep.
//
// A Player is used from one thread (the user-interface thread); the mixing runs on a thread of
// its own (SDL's audio thread for Device, the player's own thread for File). Output is mono,
// 16-bit, at kSampleRate; cues recorded at another rate or with more channels are converted
// when they are first loaded. A tone sounds together with a cue that is still playing.
#include <filesystem>
#include <memory>

namespace fu::sound {

enum class Backend {
  None,    // plays nothing; tone() and beep() return at once
  Device,  // the machine's sound device through SDL; silent (like None) where there is none
  File,    // renders in real time into a mono 16-bit WAV file, exactly as it would have sounded
};

// The rate every backend mixes at (the rate the committed cues are recorded at).
inline constexpr int kSampleRate = 22050;

class Player {
 public:
  // A player on backend `b`. For File, `wav_out` is the WAV file to write (created or replaced);
  // when it cannot be created there is no player (nullptr). `wav_out` is ignored otherwise; a
  // device that cannot be opened gives a player that plays nothing.
  static std::unique_ptr<Player> create(Backend b, const std::filesystem::path& wav_out = {});

  // Lets a cue that is still playing end (at most a few seconds), then releases the device;
  // the File backend then finishes and closes its WAV. Inline, like the rest of this interface,
  // so that code holding players made by the sound module needs nothing of fu_sound itself.
  virtual ~Player() = default;

  // Starts the cue in `wav` and returns at once; the cue still playing stops where it is.
  // A missing or unreadable file plays nothing, and that is not an error. Each path is decoded
  // once and kept for the player's life (missing files too), so a later change of the file on
  // disk is not seen; a call on a known path costs a lookup and a lock, never a file read.
  virtual void play_cue(const std::filesystem::path& wav) = 0;

  // A sine tone of `hz` for `ms` milliseconds; returns when it has sounded, so two calls sound
  // one after the other. hz <= 0 is a rest (silence) of that length; ms <= 0 returns at once.
  virtual void tone(int hz, int ms) = 0;

  // The short beep: 800 Hz for 120 ms; returns when it has sounded.
  virtual void beep() = 0;

  // False for a player that plays nothing (Backend::None, or a device or file that could not
  // be opened).
  [[nodiscard]] virtual bool sounds() const { return true; }

 protected:
  Player() = default;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
};

}  // namespace fu::sound
