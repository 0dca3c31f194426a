// printf-style formatting with Python's %-operator semantics.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace zelvo::base {

// Python's `template % tuple(args)`. Supports flags "-+ #0", width and
// precision (also "*"), and the conversions s r a d i u o x X e E f F g G c %.
// Returns nothing where Python raises a TypeError or ValueError (too few or
// too many arguments, a text for %d, an unknown conversion, an incomplete
// format). Never throws.
std::optional<std::string> percent_format(std::string_view tmpl, const ValueList& args);

// The log-message rule: no arguments give the template unchanged; arguments
// that fit give the formatted text; arguments that don't fit give the
// template, one space and the arguments' tuple form ("(a,)", "(a, b)").
// Never throws.
std::string format_message(std::string_view tmpl, const ValueList& args);
// The same, appended to `out`.
void append_message(std::string& out, std::string_view tmpl, const ValueList& args);

}  // namespace zelvo::base
