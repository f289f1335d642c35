#include "fu/sound/player.h"

#include <SDL.h>
#include <dlfcn.h>
#include <sndfile.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cue.h"
#include "mixer.h"

namespace fu::sound {

namespace {

using std::chrono::milliseconds;

// How long a destructor lets the cue still playing go on before it cuts it.
constexpr milliseconds kDrainLimit{3000};
// Slack on top of a tone's own length before play_tone gives up on an output that stalled.
constexpr milliseconds kToneSlack{2000};

int64_t frames_for(int ms) { return static_cast<int64_t>(ms) * kSampleRate / 1000; }

// The ALSA library prints each failure to find a device on stderr ("ALSA lib ..."), several
// lines on a machine without a sound card. SDL opens it by its soname; its error handler,
// set here on that same library, makes it quiet. Nothing happens where ALSA is not installed.
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

void quiet_alsa() {
  static const bool done = [] {
    void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;  // kept loaded: the handler must stay in place for SDL's use
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(dlsym(lib, "snd_lib_error_set_handler"))) set(&alsa_quiet);
    return true;
  }();
  (void)done;
}

class NonePlayer final : public Player {
 public:
  [[nodiscard]] bool sounds() const override { return false; }
  void play_cue(const std::filesystem::path&) override {}
  void tone(int, int) override {}
  void beep() override {}
};

// Cue cache and mixer shared by the backends that sound. Used from the one user-interface
// thread, so the cache takes no lock; the mixer guards what it shares with the output thread.
class MixingPlayer : public Player {
 public:
  void play_cue(const std::filesystem::path& wav) override {
    auto it = cache_.find(wav.native());
    if (it == cache_.end()) it = cache_.emplace(wav.native(), load_cue(wav)).first;
    // A missing or unreadable file is a silent cue: it too stops the one playing.
    mixer_.start_cue(it->second);
  }

  void tone(int hz, int ms) override {
    if (ms <= 0) return;
    if (mixer_.play_tone(hz, frames_for(ms), milliseconds(ms) + kToneSlack)) after_tone();
  }

  void beep() override { tone(800, 120); }

 protected:
  // Called when the mixer has produced a tone's last frame: waits until it has left the output.
  virtual void after_tone() {}

  Mixer mixer_;

 private:
  // Keyed by the path as given; null for a file that gave no samples.
  std::unordered_map<std::filesystem::path::string_type, std::shared_ptr<const Samples>> cache_;
};

class DevicePlayer final : public MixingPlayer {
 public:
  // Opens the default output device; gives null where SDL has no audio or no device.
  static std::unique_ptr<Player> open() {
    // The player owns no signals; the front end (Qt, or none) keeps its own handlers.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    quiet_alsa();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
    std::unique_ptr<DevicePlayer> p(new DevicePlayer());
    SDL_AudioSpec want{};
    want.freq = kSampleRate;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 512;
    want.callback = &DevicePlayer::callback;
    want.userdata = &p->mixer_;
    SDL_AudioSpec have{};
    // allowed_changes 0: SDL converts to whatever the hardware runs at, so the mixer always
    // works in its own format.
    p->device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (p->device_ == 0) return nullptr;  // ~DevicePlayer releases the subsystem
    p->latency_ = milliseconds(1000 * static_cast<int>(have.samples) / kSampleRate);
    SDL_PauseAudioDevice(p->device_, 0);
    return p;
  }

  ~DevicePlayer() override {
    if (device_ != 0) {
      mixer_.wait_idle(kDrainLimit);
      std::this_thread::sleep_for(latency_);
      SDL_CloseAudioDevice(device_);
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

 private:
  DevicePlayer() = default;

  static void callback(void* mixer, Uint8* stream, int len) {
    static_cast<Mixer*>(mixer)->render(reinterpret_cast<int16_t*>(stream), static_cast<size_t>(len) / 2);
  }

  // The last frame of a tone has been handed to SDL; it sounds one device buffer later.
  void after_tone() override { std::this_thread::sleep_for(latency_); }

  SDL_AudioDeviceID device_ = 0;
  milliseconds latency_{0};
};

// Renders at real-time rate on its own thread, in blocks of kBlockFrames, and writes every frame
// (silence included) to the WAV, so the file holds what a listener would have heard and when.
class FilePlayer final : public MixingPlayer {
 public:
  static std::unique_ptr<Player> open(const std::filesystem::path& wav_out) {
    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(wav_out.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return nullptr;
    return std::unique_ptr<Player>(new FilePlayer(file));
  }

  ~FilePlayer() override {
    mixer_.wait_idle(kDrainLimit);
    stop_ = true;
    thread_.join();
    sf_close(file_);
  }

 private:
  // 5 ms: the most by which a tone's start can trail the end of the one before.
  static constexpr size_t kBlockFrames = kSampleRate / 200;

  explicit FilePlayer(SNDFILE* file) : file_(file), thread_([this] { run(); }) {}

  void run() {
    using Clock = std::chrono::steady_clock;
    std::vector<int16_t> block(kBlockFrames);
    const auto start = Clock::now();
    uint64_t written = 0;
    while (!stop_) {
      // Each block is rendered when its first frame is due; a thread that fell behind catches
      // up, so the file stays in step with the clock over time.
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(written * 1'000'000'000ULL / kSampleRate));
      mixer_.render(block.data(), block.size());
      sf_writef_short(file_, block.data(), static_cast<sf_count_t>(block.size()));
      written += block.size();
    }
  }

  SNDFILE* file_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the members it uses exist
};

}  // namespace

std::unique_ptr<Player> Player::create(Backend b, const std::filesystem::path& wav_out) {
  std::unique_ptr<Player> p;
  switch (b) {
    case Backend::Device:
      p = DevicePlayer::open();
      break;
    case Backend::File:
      return FilePlayer::open(wav_out);
    case Backend::None:
      break;
  }
  if (!p) p = std::make_unique<NonePlayer>();
  return p;
}

}  // namespace fu::sound
