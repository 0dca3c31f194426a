/*
 * Checks append_message against Python's %-operator. Each case gives a template, its arguments,
 * and either the output Python gives or nothing where Python raises; in that case the expected
 * text is the fallback of the template, one space and the argument tuple. Every call goes through
 * message(), which appends after a log-line head and checks that the head is left untouched. The
 * second test spells its fallback outputs out, so the tuple form is checked there rather than
 * built from tuple_repr.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::base {
namespace {

// An empty expected value marks a case where Python raises; the loop then builds the expected text
// itself.
struct Case {
  std::string tmpl;
  ValueList args;
  std::optional<std::string> expected;  // nothing: Python raises
};

// The message as a log line gets it: appended after what the line holds.
std::string message(std::string_view tmpl, const ValueList& args) {
  // Stands for what a log line holds before its message: append_message must add to `out`, not
  // replace it, and only the part after the head is returned for comparison.
  const std::string head = "[cli] INFO ";
  std::string line = head;
  append_message(line, tmpl, args);
  EXPECT_EQ(line.substr(0, head.size()), head);
  return line.substr(head.size());
}

TEST(PercentFormat, MatchesPythonOperator) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // Among the rounding cases, "%.0f" of 0.5 and 2.5 gives "0" and "2": halves round to the even
  // digit, as Python's operator does.
  const std::vector<Case> cases = {
      {"x=%s", {"a"}, "x=a"},
      {"%s|%r|%a", {"\xc3\xa9", "it's", "\xc3\xa9\xf0\x9f\x98\x80"},
       "\xc3\xa9|\"it's\"|'\\xe9\\U0001f600'"},
      {"%s %s %s", {nullptr, true, Value::array({1, "a"})}, "None True [1, 'a']"},
      {"%s", {Value::object({{"a", nullptr}})}, "{'a': None}"},
      {"%s %r", {1e16, 1.0}, "1e+16 1.0"},
      {"%5s|%-5s|%05s|%+5s", {"a", "b", "c", "d"}, "    a|b    |    c|    d"},
      {"%5s|", {"\xc3\xa9"}, "    \xc3\xa9|"},  // width counts characters
      {"%5.1s|%.3s|%.1r", {"h\xc3\xa9llo", nullptr, "ab"}, "    h|Non|'"},
      {"%d %i %u", {7, -3, true}, "7 -3 1"},
      {"%d %d", {-3.9, 1e20}, "-3 100000000000000000000"},
      {"%4d|%-4d|%04d|%+d|% d|% +d", {5, 5, -5, 5, 5, 5}, "   5|5   |-005|+5| 5|+5"},
      {"%.3d|%5.3d|%05.3d|%.0d|%+.3d", {5, -7, 7, 0, -5}, "005| -007|00007|0|-005"},
      {"%x %X %o %#x %#X %#o %#o", {255, 255, 8, 255, 255, 8, 0}, "ff FF 10 0xff 0XFF 0o10 0o0"},
      {"%#08x|%#.3x|%#5x|%-#8o|%x|%#x", {8, 8, 0, 8, -255, -255}, "0x000008|0x008|  0x0|0o10    |-ff|-0xff"},
      {"%x", {std::numeric_limits<std::uint64_t>::max()}, "ffffffffffffffff"},
      {"%.2f|%f|%e|%E|%g|%G", {3.14159, 1.5, 5, 12345.678, 1e20, 1e-10},
       "3.14|1.500000|5.000000e+00|1.234568E+04|1e+20|1E-10"},
      {"%08.3f|%-+6.2f|%10.3e|%#g|%#.0e|%#5.0f", {-3.14159, 3.14159, -0.0, 1.0, 3.0, 3.0},
       "-003.142|+3.14 |-0.000e+00|1.00000|3.e+00|   3."},
      {"%.0f %.0f %.2f %g %g", {0.5, 2.5, true, 100000.0, 1000000.0}, "0 2 1.00 100000 1e+06"},
      // Rounding that carries into the next power of ten (glibc's "%#g" gets it wrong).
      {"%#.5G|%#.5g|%.5g|%#.3g", {99999.95, 99999.95, 99999.95, 9.9996}, "1.0000E+05|1.0000e+05|1e+05|10.0"},
      {"%f|%F|%E|%+f|%010f|%-010f|", {nan, inf, nan, nan, inf, inf},
       "nan|INF|NAN|+nan|0000000inf|inf       |"},
      {"%f", {-inf}, "-inf"},
      {"%*d|%-*d|%*d|%.*f|%*.*f", {4, 1, 3, 2, -5, 3, 1, 2.25, 8, 2, 3.14159},
       "   1|2  |3    |2.2|    3.14"},
      {"%.*s|%0*d", {-2, "abc", 5, -3}, "|-0003"},
      {"%c%c%3c|%c", {65, "\xc3\xa9", 66, true}, "A\xc3\xa9  B|\x01"},
      {"%ld %hd %Ld", {1, 2, 3}, "1 2 3"},
      {"100%% of %s", {"x"}, "100% of x"},
      // Python raises for all of these.
      {"%s %s", {"a"}, std::nullopt},              // not enough arguments
      {"%s", {"a", "b"}, std::nullopt},            // not all converted
      {"x", {"x"}, std::nullopt},                  // not all converted
      {"%d", {"7"}, std::nullopt},                 // a text for %d
      {"%i", {nullptr}, std::nullopt},
      {"%d", {Value::array()}, std::nullopt},
      {"%d", {nan}, std::nullopt},
      {"%d", {inf}, std::nullopt},
      {"%x", {3.0}, std::nullopt},                 // %x wants an integer
      {"%f", {"1.5"}, std::nullopt},
      {"%c", {"ab"}, std::nullopt},
      {"%c", {0x110000}, std::nullopt},
      {"%c", {-1}, std::nullopt},
      {"%*d", {2.0, 3}, std::nullopt},             // * wants int
      {"%(name)s", {"x"}, std::nullopt},           // needs a mapping
      {"%", {1}, std::nullopt},                    // incomplete
      {"%s %", {"x"}, std::nullopt},
      {"%-5", {1}, std::nullopt},
      {"%y", {1}, std::nullopt},                   // unsupported conversion
      {"%5%", {1}, std::nullopt},
      {"%lld", {1}, std::nullopt},
  };
  // Where Python raises, the message is the template and the arguments.
  for (const Case& c : cases) {
    // For {"%s", {"a", "b"}} the expected text is "%s " followed by tuple_repr of both arguments,
    // which the second test spells out as "%s ('a', 'b')"; the streamed template and tuple name
    // the case that failed.
    EXPECT_EQ(message(c.tmpl, c.args), c.expected.value_or(c.tmpl + " " + tuple_repr(c.args)))
        << c.tmpl << " % " << tuple_repr(c.args);
  }
}

TEST(FormatMessage, FallsBackToTemplateAndTuple) {
  // Without arguments the template stays as it is, so "%%" gives "%%", not "%"; with an argument,
  // "%d%%" of 50 gives "50%".
  const std::vector<Case> cases = {
      {"x=%s", {}, "x=%s"},                          // no arguments: unchanged
      {"100%", {}, "100%"},
      {"%%", {}, "%%"},
      {"%s", {}, "%s"},
      {"x=%s", {"a"}, "x=a"},
      {"%s", {"a", "b"}, "%s ('a', 'b')"},
      {"x", {"x"}, "x ('x',)"},
      {"n=%d", {"seven"}, "n=%d ('seven',)"},
      {"n=%d", {nullptr}, "n=%d (None,)"},
      {"%4d|", {42}, "  42|"},
      {"%.2f", {2.0 / 3.0}, "0.67"},
      {"%d%%", {50}, "50%"},
      {"%s %s", {1}, "%s %s (1,)"},
      {"trailing %", {1}, "trailing % (1,)"},
  };
  // Dereferenced without a check, so every case in this table must carry an expected text.
  for (const Case& c : cases) EXPECT_EQ(message(c.tmpl, c.args), *c.expected) << c.tmpl;
}

}  // namespace
}  // namespace zelvo::base
