// The system's five channels and the comment-posted success line.
#pragma once

#include "base/value.h"
#include "logging/log.h"

namespace zelvo::logging {

// The registry, after registering pipeline, agent, nova, cli and position
// (once per process). Every module that logs reaches the channels here:
// channels().pipeline().info("...", x).
Log& channels();

// The arguments of log_comment_posted, passed by name:
//   log_comment_posted({.platform = "github", .pr_id = 42, .comment_id = "501",
//                       .api_params = params});
struct CommentPosted {
  base::Value platform;
  base::Value pr_id;
  base::Value comment_id;  // null when absent
  base::Value api_params;
};
// The one success line for a posted inline review comment, on cli at INFO:
// "✅ post_review_comment_with_params: platform=%s pr_id=%s comment_id=%s
// api_params=%s", each value in its text form (an absent comment id as None,
// the parameters in quoted form).
void log_comment_posted(const CommentPosted& args);

}  // namespace zelvo::logging
