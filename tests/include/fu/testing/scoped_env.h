#pragma once
// An environment variable set for a scope; the process's own value (or its absence) comes back
// at the end. Tests that point the host at their own folders use it, so that no later test of
// the same binary falls back to the user's.
#include <cstdlib>
#include <optional>
#include <string>

namespace fu::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace fu::testing
