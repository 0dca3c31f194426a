// For the core tests: a client that answers every request with one fixed
// text and remembers how often it was asked and what it was asked last.
#pragma once

#include <string>
#include <utility>

#include "core/ai_client.h"

namespace zelvo_core::core::ai_client::testing {

class FixedClient : public AIClient {
 public:
  explicit FixedClient(std::string text) : text_(std::move(text)) {}
  CompletionResult complete(const CompletionRequest& r) override {
    ++calls;
    last_system = r.system_prompt;
    last_user = r.user_prompt;
    return {text_, {}};
  }
  int calls = 0;
  std::string last_system;
  std::string last_user;

 private:
  std::string text_;
};

}  // namespace zelvo_core::core::ai_client::testing
