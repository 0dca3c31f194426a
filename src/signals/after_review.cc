#include "signals/after_review.h"

#include "signals/adoption_events.h"

namespace zelvo::signals {

void emit_after_review() noexcept { emit_funnel_event(EVENT_REVIEW); }

}  // namespace zelvo::signals
