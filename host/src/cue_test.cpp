// Host::sndPlaySound: the cue path it hands the front end, and which calls reach it as a repeat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fu/host/host.h"

namespace fu {
namespace {

class CueServices : public Services {
 public:
  void msg_info(std::string_view, std::string_view) override {}
  void error_show(std::string_view) override {}
  void beep() override {}
  void sound(int, int) override {}
  void play_cue(const std::filesystem::path& p) override { log.push_back("play " + p.string()); }
  void replay_cue(const std::filesystem::path& p) override { log.push_back("replay " + p.string()); }
  void show_table(std::string_view, TableStore&) override {}
  std::vector<std::string> log;
};

// A repeat is the same text however it is split between folder and file; anything else is a new
// cue, also a cue played before the last one.
TEST(CueTest, OnlyTheTextOfTheLastCueIsARepeat) {
  struct Call {
    std::string_view dir, file;
    const char* heard;
  };
  const Call calls[] = {
      {"h\\cues", "\\upper.wav", "play h/cues/upper.wav"},
      {"h\\cues", "\\upper.wav", "replay h/cues/upper.wav"},
      {"h\\cues\\", "upper.wav", "replay h/cues/upper.wav"},
      {"h\\cues\\upper.wav", "", "replay h/cues/upper.wav"},
      {"h\\cues", "\\lower.wav", "play h/cues/lower.wav"},
      {"h\\cues", "\\upper.wav", "play h/cues/upper.wav"},
      {"h\\cue", "s\\upper.wav", "replay h/cues/upper.wav"},
      {"h\\cues", "\\upper.wa", "play h/cues/upper.wa"},
      {"h/cues", "/upper.wa", "play h/cues/upper.wa"},  // the same path from other text
      {"", "", "play "},
      {"", "", "play "},  // an empty path is never taken for the last one
  };
  CueServices services;
  Host host(services, "/w", "/p");
  std::vector<std::string> want;
  for (const Call& c : calls) {
    if (c.file.empty())
      host.sndPlaySound(c.dir, 1);
    else
      host.sndPlaySound(c.dir, c.file, 1);
    want.emplace_back(c.heard);
  }
  EXPECT_EQ(services.log, want);
}

}  // namespace
}  // namespace fu
