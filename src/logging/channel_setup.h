// The system's five channels and the comment-posted success line.
#pragma once

#include "base/value.h"
#include "logging/log.h"

namespace zelvo::logging {

// The registry, after registering pipeline, agent, nova, cli and position
// (once per process). Every module that logs reaches the channels here:
// channels().pipeline().info("...", x).
Log& channels();

struct CommentPosted {
  base::Value platform;
  base::Value pr_id;
  base::Value comment_id;  // null when absent
  base::Value api_params;
};
// One INFO line on cli: "✅ post_review_comment_with_params: platform=%s ...".
void log_comment_posted(const CommentPosted& args);

}  // namespace zelvo::logging
