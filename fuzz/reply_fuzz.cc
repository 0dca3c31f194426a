// The reply classifier on any reply text: it never throws, and its state is
// always one of the contract's three.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "contracts/turn_outcome.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = zelvo::fuzz::as_text(data, size);
  // The first byte picks the stop reason and whether the tool loop hit its cap.
  const unsigned char mode = text.empty() ? 0 : static_cast<unsigned char>(text.front());
  if (!text.empty()) text.remove_prefix(1);
  std::optional<std::string_view> stop_reason;
  if (mode & 1) stop_reason = (mode & 2) ? "refusal" : "end_turn";
  const auto outcome = zelvo::contracts::classify_turn_outcome(
      {.raw_text = text, .stop_reason = stop_reason, .iterations_used = mode, .max_iterations = 8,
       .hit_iteration_cap = (mode & 4) != 0});
  const std::string& state = outcome.state();
  FUZZ_CHECK(state == "findings" || state == "clean" || state == "error");
  (void)zelvo::base::json_dumps_line(outcome.payload());
  return 0;
}
