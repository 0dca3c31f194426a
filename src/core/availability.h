// Whether the core review library can be bound in this process.
//
// The pipeline binds each core module inside the function that needs it
// (`diff_parser::bind()`, `consolidator::bind()`, ...). A binding fails with
// base::ModuleLoadError "No module named 'zelvo_core'" while the library is
// marked unavailable, which is how tests reproduce a machine without the
// core library. The operations of the library check the same switch, so a
// caller that forgets to bind fails the same way.
#pragma once

#include <string_view>

namespace zelvo_core {

// The text of the binding error.
inline constexpr std::string_view kModuleMissingMessage = "No module named 'zelvo_core'";

// Marks the library available (the default) or unavailable for the process.
void set_available(bool available);
bool is_available();

// Binds the module of that dotted path ("zelvo_core.core.diff_parser").
// Throws zelvo::base::ModuleLoadError when the library is unavailable.
void bind(std::string_view module_path);

// Test helper: marks the library unavailable for the life of the object.
class ScopedUnavailable {
 public:
  ScopedUnavailable();
  ~ScopedUnavailable();
  ScopedUnavailable(const ScopedUnavailable&) = delete;
  ScopedUnavailable& operator=(const ScopedUnavailable&) = delete;

 private:
  bool was_available_;
};

}  // namespace zelvo_core
