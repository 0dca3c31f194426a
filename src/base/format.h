// printf-style formatting with Python's %-operator semantics.
#pragma once

#include <string>
#include <string_view>

#include "base/value.h"

namespace zelvo::base {

// The log-message rule, appended to `out`: no arguments give the template
// unchanged; arguments that fit give Python's `template % tuple(args)`;
// arguments that don't fit (where Python raises a TypeError or ValueError:
// too few or too many arguments, a text for %d, an unknown conversion, an
// incomplete format) give the template, one space and the arguments' tuple
// form ("(a,)", "(a, b)"). Supports flags "-+ #0", width and precision (also
// "*"), and the conversions s r a d i u o x X e E f F g G c %. Never throws.
void append_message(std::string& out, std::string_view tmpl, const ValueList& args);

}  // namespace zelvo::base
