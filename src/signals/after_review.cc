#include "signals/after_review.h"

#include "base/held_output.h"
#include "signals/adoption_events.h"

namespace zelvo::signals {

void emit_after_review() noexcept {
  // The event may wait on the network for seconds: the review's output is
  // out before that.
  base::flush_held_output();
  emit_funnel_event(EVENT_REVIEW);
}

}  // namespace zelvo::signals
