#include "core/availability.h"

#include <string>

#include "base/errors.h"

namespace zelvo_core {
namespace {
bool& available_flag() {
  static bool available = true;
  return available;
}
}  // namespace

void set_available(bool available) { available_flag() = available; }
bool is_available() { return available_flag(); }

void bind(std::string_view /*module_path*/) {
  // Every module lives in the one package: when the package is missing, the
  // import of any of its modules fails on the package name.
  if (!available_flag()) throw zelvo::base::ModuleLoadError(std::string(kModuleMissingMessage));
}

ScopedUnavailable::ScopedUnavailable() : was_available_(is_available()) { set_available(false); }
ScopedUnavailable::~ScopedUnavailable() { set_available(was_available_); }

}  // namespace zelvo_core
