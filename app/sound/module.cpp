// lib/fmtutil/fmtutil-sound.so: the players, in a module of their own so that a process that
// plays nothing never loads the sound device and decoding libraries (see fu::core::load_player).
#include <exception>

#include "fu/build_identity.h"
#include "fu/sound/player.h"

// The build that made this module; fu::core::load_player uses it only when it is its own.
extern "C" __attribute__((visibility("default"))) const char* fmtutil_sound_build_identity() {
  return fu::kBuildIdentity;
}

extern "C" __attribute__((visibility("default"))) fu::sound::Player* fmtutil_sound_player(int backend,
                                                                                          const char* wav_out) {
  try {
    return fu::sound::Player::create(static_cast<fu::sound::Backend>(backend), wav_out ? wav_out : "").release();
  } catch (const std::exception&) {
    return nullptr;
  }
}
