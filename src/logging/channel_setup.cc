#include "logging/channel_setup.h"

#include "logging/display.h"

namespace zelvo::logging {

Log& channels() {
  // Registered once per process, on first use; a failed registration is
  // tried again by the next caller.
  static Log& registry = []() -> Log& {
    const std::string nova_emoji(display::AGENT_EMOJIS.at("nova"));
    Log& log = Log::instance();
    log.register_channel("pipeline", "\U0001F527", INFO);  // wrench
    log.register_channel("agent", "\U0001F916", INFO);     // robot face
    log.register_channel("nova", nova_emoji, INFO);
    log.register_channel("cli", "\U0001F4BB", INFO);       // personal computer
    log.register_channel("position", "\U0001F4CD", INFO);  // round pushpin
    return log;
  }();
  return registry;
}

void log_comment_posted(const CommentPosted& args) {
  channels().cli().info(
      "\u2705 post_review_comment_with_params: platform=%s pr_id=%s comment_id=%s api_params=%s",
      args.platform, args.pr_id, args.comment_id, args.api_params);
}

}  // namespace zelvo::logging
