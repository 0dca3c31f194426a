#include "signals/after_review.h"

#include "base/held_output.h"
#include "signals/adoption_events.h"

namespace zelvo::signals {

void emit_after_review() {
  // The event may wait on the network for seconds: the review's output is
  // out before that, and a review whose output failed sends nothing.
  base::flush_held_output_checked();
  emit_funnel_event(EVENT_REVIEW);
}

}  // namespace zelvo::signals
