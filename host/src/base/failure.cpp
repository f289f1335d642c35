/*
 * Sorts errno values into the kinds of failure the host tells apart, and gives those kinds their
 * sentences for the user. errno_status joins the two steps: a recognised errno gets the fixed
 * sentence, any other the system's own wording.
 */
#include "fu/host/failure.h"

#include <cerrno>
#include <cstring>

namespace fu {

Failure failure_of_errno(int err) {
  switch (err) {
    case ENOSPC:
    // A used-up quota counts as a full disk.
    case EDQUOT:
      return Failure::DiskFull;
    case EFBIG:
      return Failure::TooLarge;
    case EROFS:
    case EACCES:
    case EPERM:
      return Failure::ReadOnly;
    case EIO:
      return Failure::IO;
    default:
      return Failure::Other;
  }
}

std::string_view failure_text(Failure kind) {
  // There is no default case, so a compiler that checks enum switches can point out a new kind
  // left out here. Kinds without a sentence give an empty view.
  switch (kind) {
    case Failure::Busy:
      return "the table is being changed by another program.";
    case Failure::ReadOnly:
      return "the table is read-only.";
    case Failure::IO:
      return "the disk could not be read or written (input/output error).";
    case Failure::DiskFull:
      return "the disk is full.";
    case Failure::TooLarge:
      return "the file would grow beyond the size allowed.";
    case Failure::ChangedByAnother:
      return "the table was changed by another program during the conversion.";
    case Failure::OutcomeUnknown:
      return "the connection to the server was lost during the commit, and the server cannot say whether the "
             "changes were saved.";
    case Failure::None:
    case Failure::Other:
    case Failure::NotATable:
    case Failure::Damaged:
    case Failure::NotDurable:
      break;
  }
  return {};
}

Status failure_status(Failure kind) { return Status::error(kind, std::string(failure_text(kind))); }

Status errno_status(int err, std::string_view what) {
  const Failure kind = failure_of_errno(err);
  if (kind != Failure::Other) return failure_status(kind);
  // With `what` as "open", ENOENT reads "open: No such file or directory."; for recognised kinds
  // `what` is dropped.
  return Status::error(Failure::Other, std::string(what) + ": " + std::strerror(err) + ".");
}

}  // namespace fu
