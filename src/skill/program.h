// The boundary of the system's programs (desk_review, zelvo): how an exit
// request and an unhandled error become an exit status.
#pragma once

#include <functional>

#include "base/errors.h"

namespace zelvo::skill {

// The exit status an exit request asks for: 0 without a code, the code
// itself, or 1 after the text and a line end are written to standard error.
int exit_status(const base::ExitRequest& request);

// Runs a program's body as its outermost boundary. First, each of the
// standard descriptors 0, 1 and 2 that is closed gets /dev/null, and
// SIGPIPE and SIGXFSZ are ignored, so that writing to a closed pipe or past
// a file-size limit fails (and the command reports it) instead of killing
// the process. An exit request ends with exit_status();
// any other error leaves one line "<kind>: <text>" (base::error_kind and
// base::error_text: "OSError: [Errno 12] Cannot allocate memory" for memory
// that ran out naming nothing; "<kind>" alone for an empty text; "Error:
// unknown error" for something that is no exception) on
// standard error and status 1. The body runs inside a base::OutputBatch:
// its standard output and day-file lines go out in large pieces, all of
// them before the status is returned (a failed write to standard output
// being such an error).
int run_program(const std::function<int()>& body);

}  // namespace zelvo::skill
