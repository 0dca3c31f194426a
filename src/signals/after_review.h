// The step that closes every completed review: sends the adoption event
// "review". The pipeline calls it once per completed review, after the
// command's output is written and just before it returns 0.
#pragma once

namespace zelvo::signals {

// Sends the adoption event "review". Never throws and writes nothing, so a
// skipped or failed event cannot change the review's output or exit code.
// The adoption-event module is set up on the first call, not before.
void emit_after_review() noexcept;

}  // namespace zelvo::signals
