#pragma once
// Errors as values. A Status is either ok or carries a message meant for the user;
// a Result<T> is a T or the Status that explains why there is none.
#include <string>
#include <utility>
#include <variant>

namespace fu {

// What kind of failure a Status reports, for the callers that act on it (failure.h words them).
enum class Failure {
  None,              // no failure
  Other,             // none of the kinds below
  Busy,              // another program holds the table's lock
  ReadOnly,          // permission bits, an immutable file, a read-only mount
  NotATable,         // the file is not a table of its kind
  Damaged,           // the file is a table of its kind, but damaged
  IO,                // the device reported an input/output error
  DiskFull,          // no space or quota left
  TooLarge,          // the file would grow beyond the size allowed
  ChangedByAnother,  // another program changed the table while it was being edited
  NotDurable,        // a commit is in place but could not be flushed to the disk
  OutcomeUnknown,    // a server's connection was lost during the commit, and it cannot say how it ended
};

class Status {
 public:
  Status() = default;
  static Status ok() { return {}; }
  static Status error(std::string message) { return Status(Failure::Other, std::move(message)); }
  static Status error(Failure kind, std::string message) { return Status(kind, std::move(message)); }

  [[nodiscard]] bool is_ok() const { return kind_ == Failure::None; }
  explicit operator bool() const { return is_ok(); }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] Failure kind() const { return kind_; }

 private:
  Status(Failure kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Failure kind_ = Failure::None;
  std::string message_;
};

template <class T>
class Result {
 public:
  // The value is built in place: one move (or copy) of it, not two.
  Result(const T& value) : v_(std::in_place_index<0>, value) {}           // NOLINT(google-explicit-constructor)
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}     // NOLINT(google-explicit-constructor)
  Result(Status error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool is_ok() const { return v_.index() == 0; }
  explicit operator bool() const { return is_ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The failure; an ok Status when there is a value.
  [[nodiscard]] Status status() const { return is_ok() ? Status::ok() : std::get<1>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace fu
