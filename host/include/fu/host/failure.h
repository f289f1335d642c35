#pragma once
// The words for a failure of the system underneath a table, shared by both drivers, so that the
// same failure reads the same whichever kind of table it befell.
#include <string>
#include <string_view>

#include "fu/host/status.h"

namespace fu {

// The kind of failure an errno stands for (Failure::Other when it is none of the named ones).
Failure failure_of_errno(int err);

// A failed system call as the user reads it: the sentence of its kind ("the disk is full."),
// or, for an errno of no named kind, `what` followed by the system's text.
Status errno_status(int err, std::string_view what);

// The one sentence of a kind that needs no detail ("the table is read-only."); empty for
// Failure::Other and for the kinds that are always worded with their detail (NotATable, Damaged).
std::string_view failure_text(Failure kind);

// A Status of a kind that needs no detail.
Status failure_status(Failure kind);

}  // namespace fu
