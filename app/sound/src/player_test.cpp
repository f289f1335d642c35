#include "fu/sound/player.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "cue.h"

namespace fu::sound {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "fu_sound_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void write_wav(const fs::path& path, const std::vector<int16_t>& interleaved, int rate, int channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_short(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels);
  sf_close(f);
}

struct Wav {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<int16_t> samples;
};

Wav read_wav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  Wav w{info.samplerate, info.channels, info.format, {}};
  w.samples.resize(static_cast<size_t>(info.frames * info.channels));
  sf_readf_short(f, w.samples.data(), info.frames);
  sf_close(f);
  return w;
}

// A cue whose every sample is non-zero and unlike any other cue's (distinct `seed`), so where it
// lies in the output, and whether it is whole, can be read off exactly.
std::vector<int16_t> pattern(size_t n, int seed) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(seed * 1000 + 1 + static_cast<int>((i * 37) % 900));
  return v;
}

std::vector<int16_t> sine(int hz, int ms, int rate, int channels) {
  const size_t frames = static_cast<size_t>(ms) * rate / 1000;
  std::vector<int16_t> v;
  for (size_t i = 0; i < frames; ++i) {
    const auto s =
        static_cast<int16_t>(std::lround(10000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
    for (int c = 0; c < channels; ++c) v.push_back(s);
  }
  return v;
}

// A run of a steady pitch found in the output: its frequency and its duration.
struct PitchRun {
  double hz;
  double ms;
};

// Splits a mono signal at kSampleRate into runs of steady pitch, from its upward zero
// crossings (interpolated between samples). Periods within 15% of the run's first period belong
// to it. A tone of d seconds at f Hz that starts at phase 0 shows its first upward crossing one
// period in and its last within a period of its end, so d is taken as span + 1.5 periods
// (within half a period).
std::vector<PitchRun> tone_runs(const std::vector<int16_t>& x) {
  std::vector<double> up;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) up.push_back(static_cast<double>(i - 1) + -x[i - 1] / double(x[i] - x[i - 1]));
  }
  std::vector<PitchRun> runs;
  size_t begin = 0;  // first crossing of the run being grown
  while (begin + 1 < up.size()) {
    const double first = up[begin + 1] - up[begin];
    size_t end = begin + 1;  // last crossing of the run
    while (end + 1 < up.size() && std::abs((up[end + 1] - up[end]) - first) <= 0.15 * first) ++end;
    const size_t periods = end - begin;
    if (periods >= 3) {
      const double period = (up[end] - up[begin]) / static_cast<double>(periods);
      runs.push_back({kSampleRate / period, (up[end] - up[begin] + 1.5 * period) * 1000.0 / kSampleRate});
    }
    begin = end;
  }
  return runs;
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `script` on a File player and gives what it wrote (the player destroyed first).
  std::vector<int16_t> record(const std::function<void(Player&)>& script) {
    const fs::path out = dir_ / "out.wav";
    {
      auto player = Player::create(Backend::File, out);
      script(*player);
    }
    Wav w = read_wav(out);
    EXPECT_EQ(w.rate, kSampleRate);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    return w.samples;
  }

  fs::path cue(const std::string& name, const std::vector<int16_t>& samples) {
    fs::path p = dir_ / name;
    write_wav(p, samples, kSampleRate, 1);
    return p;
  }

  fs::path dir_;
};

size_t first_nonzero(const std::vector<int16_t>& v, size_t from = 0) {
  while (from < v.size() && v[from] == 0) ++from;
  return from;
}

bool all_zero(const std::vector<int16_t>& v, size_t from, size_t to) {
  for (size_t i = from; i < to && i < v.size(); ++i) {
    if (v[i] != 0) return false;
  }
  return true;
}

TEST_F(PlayerTest, TonesSoundInOrderAtTheirFrequencyAndLength) {
  const std::vector<int16_t> out = record([](Player& p) {
    p.tone(880, 75);
    p.tone(440, 75);
    p.tone(0, 30);  // a rest is silence
    p.beep();
  });
  const std::vector<PitchRun> runs = tone_runs(out);
  const std::vector<PitchRun> want = {{880, 75}, {440, 75}, {800, 120}};
  ASSERT_EQ(runs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(runs[i].hz, want[i].hz, want[i].hz * 0.01);
    EXPECT_NEAR(runs[i].ms, want[i].ms, 2 + 500.0 / want[i].hz);
  }
}

TEST_F(PlayerTest, PlayCueReturnsAtOnceAndTheCueIsWrittenWhole) {
  const std::vector<int16_t> samples = pattern(kSampleRate, 1);  // one second
  const fs::path wav = cue("one.wav", samples);
  double call_seconds = 0;
  const std::vector<int16_t> out = record([&](Player& p) {
    const auto t0 = std::chrono::steady_clock::now();
    p.play_cue(wav);
    call_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
  // The cue lasts one second; a call that waited for it could not return in 0.3 s.
  EXPECT_LT(call_seconds, 0.3);
  const size_t at = first_nonzero(out);
  ASSERT_LE(at + samples.size(), out.size());
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin() + static_cast<ptrdiff_t>(at)));
  EXPECT_TRUE(all_zero(out, at + samples.size(), out.size()));
}

// A new cue cuts the one playing: the output is silence, a prefix of the first cue, then the
// second whole (or silence when it cannot be played), then silence.
TEST_F(PlayerTest, NewCueStopsTheOnePlaying) {
  const std::vector<int16_t> first = pattern(kSampleRate, 1);
  const std::vector<int16_t> second = pattern(kSampleRate / 10, 2);
  struct Case {
    const char* name;
    bool same;   // the second call names the first cue again
    bool plays;  // the second cue has samples
  };
  for (const Case& c :
       {Case{"other.wav", false, true}, Case{"first.wav", true, true}, Case{"missing.wav", false, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path a = cue("first.wav", first);
    const fs::path b = c.plays && !c.same ? cue(c.name, second) : dir_ / c.name;
    const std::vector<int16_t>& b_samples = c.same ? first : second;
    const std::vector<int16_t> out = record([&](Player& p) {
      p.play_cue(a);
      std::this_thread::sleep_for(milliseconds(200));
      p.play_cue(b);
    });
    const size_t at = first_nonzero(out);
    ASSERT_LT(at, out.size());
    size_t cut = 0;  // how much of the first cue was written
    while (at + cut < out.size() && cut < first.size() && out[at + cut] == first[cut]) ++cut;
    ASSERT_GT(cut, 0u);
    ASSERT_LT(cut, first.size()) << "the first cue was not cut";
    const size_t next = at + cut;
    if (c.plays) {
      ASSERT_LE(next + b_samples.size(), out.size());
      EXPECT_TRUE(std::equal(b_samples.begin(), b_samples.end(), out.begin() + static_cast<ptrdiff_t>(next)));
      EXPECT_TRUE(all_zero(out, next + b_samples.size(), out.size()));
    } else {
      EXPECT_TRUE(all_zero(out, next, out.size()));
    }
  }
}

TEST_F(PlayerTest, CueThatCannotBeReadPlaysNothing) {
  std::ofstream(dir_ / "text.wav") << "not a sound file\n";
  write_wav(dir_ / "empty.wav", {}, kSampleRate, 1);
  fs::create_directory(dir_ / "dir.wav");
  for (const char* name : {"missing.wav", "text.wav", "empty.wav", "dir.wav"}) {
    SCOPED_TRACE(name);
    const std::vector<int16_t> out = record([&](Player& p) {
      p.play_cue(dir_ / name);
      p.play_cue(dir_ / name);
    });
    EXPECT_TRUE(all_zero(out, 0, out.size()));
  }
}

// Decoded once: a cue still plays after its file is gone, so a call never goes back to the file.
TEST_F(PlayerTest, CueIsDecodedOnceAndKept) {
  const std::vector<int16_t> samples = pattern(kSampleRate / 20, 3);
  const fs::path wav = cue("kept.wav", samples);
  const std::vector<int16_t> out = record([&](Player& p) {
    p.play_cue(wav);
    fs::remove(wav);
    std::this_thread::sleep_for(milliseconds(100));
    p.play_cue(wav);
  });
  const size_t first = first_nonzero(out);
  const size_t second = first_nonzero(out, first + samples.size());
  ASSERT_LE(second + samples.size(), out.size());
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin() + static_cast<ptrdiff_t>(second)));
}

// A cue recorded at another rate or in stereo keeps its pitch and length.
TEST_F(PlayerTest, CueOfAnotherFormatIsConverted) {
  struct Case {
    int rate;
    int channels;
  };
  for (const Case& c : {Case{44100, 2}, Case{8000, 1}, Case{22050, 2}}) {
    SCOPED_TRACE(c.rate);
    const fs::path wav = dir_ / "other.wav";
    write_wav(wav, sine(1000, 200, c.rate, c.channels), c.rate, c.channels);
    const std::vector<PitchRun> runs = tone_runs(record([&](Player& p) { p.play_cue(wav); }));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NEAR(runs[0].hz, 1000, 10);
    EXPECT_NEAR(runs[0].ms, 200, 3);
  }
}

TEST(ResampleTest, KeepsLengthInProportionAndEndpoints) {
  const Samples in = {0, 100, 200, 300};
  EXPECT_EQ(resample(in, 100, 200), (Samples{0, 50, 100, 150, 200, 250, 300, 300}));
  EXPECT_EQ(resample(in, 200, 100), (Samples{0, 200}));
  EXPECT_EQ(resample(in, 22050, 22050), in);
}

// The committed cues: the format the player runs at, and short enough to be cut rarely.
TEST(CueFilesTest, ElevenCuesAreShortMono16Bit22050) {
  struct Case {
    const char* name;
    double max_seconds;
  };
  const Case cues[] = {{"backup", 2.5},   {"wformat", 1.0}, {"exit", 1.0},  {"fie&tab", 2.5},
                       {"table", 1.5},    {"field", 1.5},   {"upper", 0.4}, {"lower", 0.4},
                       {"firstcha", 0.6}, {"round", 0.8},   {"roundf", 0.8}};
  const fs::path dir = fs::path(FU_SOURCE_DIR) / "assets" / "cues";
  for (const Case& c : cues) {
    SCOPED_TRACE(c.name);
    const Wav w = read_wav(dir / (std::string(c.name) + ".wav"));
    ASSERT_EQ(w.rate, 22050);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const double seconds = static_cast<double>(w.samples.size()) / w.rate;
    EXPECT_GT(seconds, 0.1);
    EXPECT_LT(seconds, c.max_seconds);
    EXPECT_NE(load_cue(dir / (std::string(c.name) + ".wav")), nullptr);
  }
}

// Every backend takes every call; Device is silent, not failing, on a machine without sound.
TEST_F(PlayerTest, EveryBackendTakesEveryCall) {
  const fs::path wav = cue("short.wav", pattern(kSampleRate / 50, 1));
  for (Backend b : {Backend::None, Backend::Device}) {
    auto p = Player::create(b);
    ASSERT_NE(p, nullptr);
    p->play_cue(wav);
    p->play_cue(dir_ / "missing.wav");
    p->tone(600, 10);
    p->beep();
  }
  // A WAV that cannot be created: no player, so that the caller can say so.
  EXPECT_EQ(Player::create(Backend::File, dir_ / "no" / "such" / "dir.wav"), nullptr);
}

// SDL's dummy driver runs the Device backend's mixing on SDL's thread, in real time, as a sound
// card would: the calls go through the whole Device path (and the sanitizers watch it).
TEST_F(PlayerTest, DeviceBackendRunsOnSdlsDummyDriver) {
  ASSERT_EQ(setenv("SDL_AUDIODRIVER", "dummy", 1), 0);
  {
    auto p = Player::create(Backend::Device);
    p->play_cue(cue("short.wav", pattern(kSampleRate / 50, 1)));
    p->tone(880, 75);
    p->tone(440, 75);
    p->play_cue(dir_ / "missing.wav");
  }
  unsetenv("SDL_AUDIODRIVER");
}

}  // namespace
}  // namespace fu::sound
