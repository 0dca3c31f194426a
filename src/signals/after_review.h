// The step that closes every completed review: sends the adoption event
// "review". The pipeline calls it once per completed review, after the
// command's output is written and just before it returns 0.
#pragma once

namespace zelvo::signals {

// Writes out the review's held output, then sends the adoption event
// "review". A failed write to standard output throws its error before
// anything is sent: a review whose result could not be shown is no
// completed review. The event itself never throws and writes nothing, so a
// skipped or failed event cannot change the review's output or exit code.
// The adoption-event module is set up on the first call, not before.
void emit_after_review();

}  // namespace zelvo::signals
