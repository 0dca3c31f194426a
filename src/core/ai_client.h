// zelvo_core.core.ai_client: the result types of an AI client and the client
// interface.
//
// The pipeline makes no AI call. Where a core part needs a client (the agent
// loader, the Nova strategy, the drift pass) the pipeline hands over a local
// client deriving from AIClient whose `complete` ignores the request and
// returns a CompletionResult with a text the host already wrote (or throws).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zelvo_core::core::ai_client {

inline constexpr const char* MODULE = "zelvo_core.core.ai_client";
void bind();

// Token counts of one completion. A default-made value holds zeros.
struct TokenUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

struct CompletionResult {
  std::string text;
  TokenUsage usage;
};

// What a core part asks of a client. Local clients ignore it.
struct CompletionRequest {
  std::string system_prompt;
  std::string user_prompt;
  int max_tokens = 4096;
};

class AIClient {
 public:
  virtual ~AIClient() = default;
  virtual CompletionResult complete(const CompletionRequest& request) = 0;
};

using AIClientPtr = std::shared_ptr<AIClient>;

}  // namespace zelvo_core::core::ai_client
