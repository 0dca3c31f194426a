/*
 * Implements Python's %-formatting of a template against a list of values, and append_message,
 * which uses it to build messages. append_message calls append_percent_format, which puts the
 * output back as it was when percent_format_impl fails or throws. percent_format_impl copies the
 * literal text, parses each directive's flags, width, precision and conversion into a Directive,
 * takes "*" values from the arguments through star_arg, and hands each argument to format_one.
 * format_one dispatches on the conversion: text goes through pad_to_width, integers through
 * Integer and format_integer, floats through format_float, and both number paths end in
 * emit_number.
 */
#include "base/format.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>

#include "base/hex.h"
#include "base/text.h"

namespace zelvo::base {

namespace {

// One parsed directive; a width or prec of -1 means none was given.
struct Directive {
  bool ljust = false;
  bool sign = false;
  bool blank = false;
  bool alt = false;
  bool zero = false;
  long long width = -1;
  long long prec = -1;
  char conv = 0;
};

// An integer as sign and magnitude; magnitudes beyond 64 bits (from huge
// floats) are carried as decimal digits.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  std::string big_decimal;  // set when the magnitude does not fit 64 bits
};

// Booleans count as integers, as in Python, so %d of true gives "1".
bool is_int_like(const Value& v) { return v.is_number_integer() || v.is_boolean(); }

Integer int_of(const Value& v) {
  Integer r;
  if (v.is_boolean()) {
    r.magnitude = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    r.magnitude = v.get<std::uint64_t>();
  } else {
    const auto i = v.get<std::int64_t>();
    r.negative = i < 0;
    // Negating in unsigned arithmetic keeps the most negative int64 exact: -9223372036854775808
    // gets the magnitude 9223372036854775808, which a signed negation would overflow.
    r.magnitude = r.negative ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i)
                             : static_cast<std::uint64_t>(i);
  }
  return r;
}

// int(d) for a finite double, exactly.
Integer int_of_double(double d) {
  Integer r;
  double t = std::trunc(d);
  r.negative = t < 0;
  t = std::fabs(t);
  // The literal is 2^64; any value below it fits uint64 and is converted directly.
  if (t < 18446744073709551616.0) {
    r.magnitude = static_cast<std::uint64_t>(t);
    return r;
  }
  int exp = 0;
  // From 2^64 up, the value is its 53-bit mantissa times a power of two: for t = 2^64, frexp gives
  // 0.5 and 65, so mant = 2^52 and exp becomes 12, and 2^52 * 2^12 = 2^64.
  const double frac = std::frexp(t, &exp);  // t = frac * 2^exp, frac in [0.5, 1)
  auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  exp -= 53;
  // Little-endian base 1e9 limbs.
  std::vector<std::uint32_t> limbs;
  // The mantissa is split into base-1e9 limbs, least significant first, and then doubled exp
  // times; each limb stays below 1e9, and the carry out of a doubling is at most 1.
  while (mant) {
    limbs.push_back(static_cast<std::uint32_t>(mant % 1000000000u));
    mant /= 1000000000u;
  }
  for (int k = 0; k < exp; ++k) {
    std::uint32_t carry = 0;
    for (auto& limb : limbs) {
      const std::uint64_t x = static_cast<std::uint64_t>(limb) * 2 + carry;
      limb = static_cast<std::uint32_t>(x % 1000000000u);
      carry = static_cast<std::uint32_t>(x / 1000000000u);
    }
    if (carry) limbs.push_back(carry);
  }
  // The top limb is written as it is and every lower limb padded to nine digits, so a limb of 5
  // below the top adds "000000005".
  std::string s = std::to_string(limbs.back());
  for (std::size_t k = limbs.size() - 1; k-- > 0;) {
    std::string part = std::to_string(limbs[k]);
    s.append(9 - part.size(), '0');
    s += part;
  }
  r.big_decimal = std::move(s);
  return r;
}

// Writes m in the given base, most significant digit first; the do-while makes 0 come out as "0",
// and with upper set, 255 in base 16 gives "FF".
std::string digits_of(std::uint64_t m, int base, bool upper) {
  std::string s;
  do {
    char digit = kHexDigits[m % static_cast<unsigned>(base)];
    if (upper && digit >= 'a') digit = static_cast<char>(digit - 'a' + 'A');
    s.insert(s.begin(), digit);
    m /= static_cast<unsigned>(base);
  } while (m);
  return s;
}

void pad_to_width(std::string& out, std::string_view body, const Directive& directive) {
  const std::size_t width = directive.width > 0 ? static_cast<std::size_t>(directive.width) : 0;
  // Width counts code points, not bytes, so "é" in width 3 gets two spaces; text is padded with
  // spaces only, whatever the zero flag says.
  const std::size_t len = width == 0 ? 0 : code_point_count(body);  // no width: nothing to fill
  if (width <= len) {
    out += body;
  } else if (directive.ljust) {
    out += body;
    out.append(width - len, ' ');
  } else {
    out.append(width - len, ' ');
    out += body;
  }
}

// Numbers: sign, prefix ("0x" etc.) and digits, with zero or space fill.
void emit_number(std::string& out, bool negative, std::string_view prefix, const std::string& body,
                 const Directive& directive) {
  std::string_view sign;
  if (negative) sign = "-";
  else if (directive.sign) sign = "+";
  else if (directive.blank) sign = " ";
  // Sign, prefix and digits together count against the width: %+#08x of 255 has length 5 ("+",
  // "0x", "ff"), so three zeros go between the prefix and the digits, giving "+0x000ff"; without
  // the zero flag the three fill characters are spaces before the sign.
  const std::size_t len = sign.size() + prefix.size() + body.size();
  const std::size_t width = directive.width > 0 ? static_cast<std::size_t>(directive.width) : 0;
  const std::size_t fill = width > len ? width - len : 0;
  if (fill && !directive.ljust && !directive.zero) out.append(fill, ' ');
  out += sign;
  out += prefix;
  if (fill && !directive.ljust && directive.zero) out.append(fill, '0');
  out += body;
  if (fill && directive.ljust) out.append(fill, ' ');
}

// Python's ascii(): repr with every non-ASCII character escaped.
std::string ascii_of(const std::string& r) {
  std::string out;
  std::size_t i = 0;
  while (i < r.size()) {
    const char32_t cp = decode_utf8(r, i);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    int digits;
    if (cp < 0x100) {
      out += "\\x";
      digits = 2;
    } else if (cp < 0x10000) {
      out += "\\u";
      digits = 4;
    } else {
      out += "\\U";
      digits = 8;
    }
    append_hex(out, cp, digits);
  }
  return out;
}

// Truncates to at most n code points.
std::string truncate_code_points(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < n) {
    decode_utf8(s, i);
    ++count;
  }
  // The cut falls after whole code points, so a multi-byte character is never split.
  return s.substr(0, i);
}

// snprintf with one conversion ("e", "E", "f" or "F") and a precision.
std::string c_format(char conv, bool alt, long long prec, double a) {
  std::string fmt = "%";
  if (alt) fmt += '#';
  fmt += ".*";
  fmt += conv;
  // A first call with no buffer measures the length; the second writes into a buffer one byte
  // longer for the terminating NUL, which resize then drops. A failed or empty conversion gives an
  // empty text.
  const int n = std::snprintf(nullptr, 0, fmt.c_str(), static_cast<int>(prec), a);
  if (n <= 0) return "";
  std::string body(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(body.data(), body.size(), fmt.c_str(), static_cast<int>(prec), a);
  body.resize(static_cast<std::size_t>(n));
  return body;
}

bool format_float(std::string& out, double d, const Directive& directive) {
  const char c = directive.conv;
  const bool upper = c == 'E' || c == 'F' || c == 'G';
  if (!std::isfinite(d)) {
    // NaN never gets a minus sign and infinity only when it is negative; E, F and G give the
    // upper-case forms.
    std::string body = std::isnan(d) ? "nan" : "inf";
    if (upper) body = to_upper_ascii(body);
    emit_number(out, std::isinf(d) && d < 0, "", body, directive);
    return true;
  }
  long long prec = directive.prec < 0 ? 6 : directive.prec;
  // A precision above 10000 makes the whole format fail rather than produce a huge text.
  if (prec > 10000) return false;
  const double a = std::fabs(d);
  std::string body;
  if (c == 'g' || c == 'G') {
    // Done by hand from %e and %f: glibc's "%#g" loses digits when rounding
    // carries into a new exponent (99999.95 gives "1.e+05").
    if (prec == 0) prec = 1;
    // The exponent X of the e form with P-1 digits picks the style: -4 <= X < P uses f with P-1-X
    // decimals, otherwise e with P-1. With P = 6, 0.0001234 has X = -4 and becomes "0.000123400"
    // before trimming; 1234567 has X = 6 and stays in e form.
    const std::string e_form = c_format('e', false, prec - 1, a);
    const int exp = std::atoi(e_form.c_str() + e_form.find('e') + 1);
    if (exp >= -4 && exp < prec) body = c_format('f', directive.alt, prec - 1 - exp, a);
    else body = c_format('e', directive.alt, prec - 1, a);
    if (!directive.alt) {
      // Drop trailing zeros of the fraction, and the point when nothing is left.
      const std::size_t e_at = body.find('e');
      std::string mantissa = body.substr(0, e_at);
      const std::string exponent = e_at == std::string::npos ? "" : body.substr(e_at);
      // Only a fraction is trimmed: 100 formats as "100.000", loses its zeros and its point and
      // ends as "100", while an integer part keeps its zeros.
      if (mantissa.find('.') != std::string::npos) {
        while (mantissa.back() == '0') mantissa.pop_back();
        if (mantissa.back() == '.') mantissa.pop_back();
      }
      body = mantissa + exponent;
    }
    if (upper) body = to_upper_ascii(body);
  } else {
    body = c_format(c, directive.alt, prec, a);
  }
  // The sign comes from signbit, so -0.0 keeps its minus, as in Python.
  emit_number(out, std::signbit(d), "", body, directive);
  return true;
}

bool format_integer(std::string& out, const Integer& v, const Directive& directive) {
  int base = 10;
  std::string_view prefix;
  if (directive.conv == 'o') {
    base = 8;
    if (directive.alt) prefix = "0o";
  } else if (directive.conv == 'x' || directive.conv == 'X') {
    base = 16;
    if (directive.alt) prefix = directive.conv == 'x' ? "0x" : "0X";
  }
  // A big decimal comes only from a float under d, i or u, since o, x and X take integers alone,
  // so it is already in base 10.
  std::string body = v.big_decimal.empty() ? digits_of(v.magnitude, base, directive.conv == 'X')
                                           : v.big_decimal;
  // A precision pads the digits with leading zeros up to that many: %.5d of 42 gives "00042"; a
  // precision above 100000 fails the format.
  if (directive.prec > 0 && static_cast<std::size_t>(directive.prec) > body.size()) {
    if (directive.prec > 100000) return false;
    body.insert(0, static_cast<std::size_t>(directive.prec) - body.size(), '0');
  }
  // A zero magnitude never prints a minus sign.
  emit_number(out, v.negative && (v.magnitude != 0 || !v.big_decimal.empty()), prefix, body, directive);
  return true;
}

bool format_one(std::string& out, const Value& arg, const Directive& directive) {
  switch (directive.conv) {
    case 's':
    case 'r':
    case 'a': {
      // A plain %s of a string appends it directly, without text_form or a copy.
      if (directive.conv == 's' && directive.prec < 0 && arg.is_string()) {
        pad_to_width(out, arg.get_ref<const std::string&>(), directive);  // a text as it is, not copied
        return true;
      }
      // %s uses text_form, %r and %a use repr; %a then escapes non-ASCII characters, and a
      // precision cuts the result to that many code points.
      std::string s = directive.conv == 's' ? text_form(arg) : repr(arg);
      if (directive.conv == 'a') s = ascii_of(s);
      if (directive.prec >= 0) s = truncate_code_points(s, static_cast<std::size_t>(directive.prec));
      pad_to_width(out, s, directive);
      return true;
    }
    case 'd':
    case 'i':
    case 'u':
      if (is_int_like(arg)) return format_integer(out, int_of(arg), directive);
      if (arg.is_number_float()) {
        const double d = arg.get<double>();
        // Infinity or NaN under %d fails the format; a finite float is truncated toward zero
        // first.
        if (!std::isfinite(d)) return false;
        return format_integer(out, int_of_double(d), directive);
      }
      return false;
    case 'o':
    case 'x':
    case 'X':
      // o, x and X take integers and booleans only, so a float makes the format fail.
      if (!is_int_like(arg)) return false;
      return format_integer(out, int_of(arg), directive);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      // The float conversions also take integers and booleans, converted to double.
      double d;
      if (arg.is_number_float()) d = arg.get<double>();
      else if (arg.is_number_unsigned()) d = static_cast<double>(arg.get<std::uint64_t>());
      else if (arg.is_number_integer()) d = static_cast<double>(arg.get<std::int64_t>());
      else if (arg.is_boolean()) d = arg.get<bool>() ? 1.0 : 0.0;
      else return false;
      return format_float(out, d, directive);
    }
    case 'c': {
      std::string ch;
      if (is_int_like(arg)) {
        const Integer v = int_of(arg);
        // An integer must be a code point from 0 to 0x10FFFF outside the surrogates; a string must
        // hold exactly one code point.
        if (v.negative && v.magnitude != 0) return false;
        if (v.magnitude > 0x10FFFF) return false;
        // Surrogates have no UTF-8 form.
        if (v.magnitude >= 0xD800 && v.magnitude <= 0xDFFF) return false;
        append_utf8(ch, static_cast<char32_t>(v.magnitude));
      } else if (arg.is_string()) {
        const auto& s = arg.get_ref<const std::string&>();
        if (code_point_count(s) != 1) return false;
        ch = s;
      } else {
        return false;
      }
      pad_to_width(out, ch, directive);
      return true;
    }
    default:
      return false;
  }
}

// Reads a "*" argument: an integer (or bool), nothing else.
bool star_arg(const ValueList& args, std::size_t& next, long long& v) {
  if (next >= args.size()) return false;
  const Value& a = args[next++];
  if (!is_int_like(a)) return false;
  const Integer i = int_of(a);
  if (i.magnitude > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
  v = static_cast<long long>(i.magnitude);
  if (i.negative) v = -v;
  return true;
}

// Appends the formatted text to `out`; false (with `out` partly written)
// where percent_format gives nothing.
bool percent_format_impl(std::string& out, std::string_view tmpl, const ValueList& args) {
  out.reserve(out.size() + tmpl.size() + 16);
  std::size_t next = 0;
  std::size_t i = 0;
  const std::size_t n = tmpl.size();
  while (i < n) {
    const std::size_t pct = tmpl.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, pct - i));
    i = pct + 1;
    // A "%" at the very end of the template fails the format.
    if (i >= n) return false;  // incomplete format
    if (tmpl[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (tmpl[i] == '(') return false;  // a mapping key needs a mapping
    Directive directive;
    for (; i < n; ++i) {
      const char c = tmpl[i];
      if (c == '-') directive.ljust = true;
      else if (c == '+') directive.sign = true;
      else if (c == ' ') directive.blank = true;
      else if (c == '#') directive.alt = true;
      else if (c == '0') directive.zero = true;
      else break;
    }
    if (i < n && tmpl[i] == '*') {
      ++i;
      if (!star_arg(args, next, directive.width)) return false;
      // A negative "*" width means left-justify with its magnitude: -5 gives width 5 with ljust
      // set.
      if (directive.width < 0) {
        directive.ljust = true;
        directive.width = -directive.width;
      }
    } else {
      while (i < n && tmpl[i] >= '0' && tmpl[i] <= '9') {
        // width starts at -1, so the first digit resets it to 0 before digits accumulate; the
        // bound stops a long run of digits from overflowing.
        directive.width = (directive.width < 0 ? 0 : directive.width) * 10 + (tmpl[i] - '0');
        if (directive.width > std::numeric_limits<int>::max()) return false;
        ++i;
      }
    }
    if (i < n && tmpl[i] == '.') {
      ++i;
      directive.prec = 0;
      if (i < n && tmpl[i] == '*') {
        ++i;
        if (!star_arg(args, next, directive.prec)) return false;
        // A negative "*" precision counts as 0.
        if (directive.prec < 0) directive.prec = 0;
      } else {
        while (i < n && tmpl[i] >= '0' && tmpl[i] <= '9') {
          directive.prec = directive.prec * 10 + (tmpl[i] - '0');
          if (directive.prec > std::numeric_limits<int>::max()) return false;
          ++i;
        }
      }
    }
    // One h, l or L length modifier is accepted and ignored.
    if (i < n && (tmpl[i] == 'h' || tmpl[i] == 'l' || tmpl[i] == 'L')) ++i;
    if (i >= n) return false;  // incomplete format
    directive.conv = tmpl[i++];
    // Left-justify overrides zero fill.
    if (directive.ljust) directive.zero = false;
    if (next >= args.size()) return false;  // not enough arguments
    if (!format_one(out, args[next++], directive)) return false;
  }
  // Leftover arguments fail the format: "%d" with two arguments gives false.
  return next == args.size();  // false: not all arguments converted
}

// percent_format appended to `out`; false (and `out` as it was) where
// percent_format gives nothing.
bool append_percent_format(std::string& out, std::string_view tmpl, const ValueList& args) {
  // The start is kept so that a failure, returned or thrown, leaves out exactly as it was.
  const std::size_t start = out.size();
  try {
    if (percent_format_impl(out, tmpl, args)) return true;
  } catch (const std::exception&) {
    // Allocation failure inside the formatting: nothing formatted.
  }
  out.resize(start);
  return false;
}

}  // namespace

// With no arguments the template is appended as it is, even when it holds "%", so "100%" stays
// "100%"; when formatting fails, the template is followed by a space and the repr of the arguments
// as a tuple; and if that fallback throws as well, only the template is left after the restored
// start.
void append_message(std::string& out, std::string_view tmpl, const ValueList& args) {
  const std::size_t start = out.size();
  try {
    if (args.empty() || !append_percent_format(out, tmpl, args)) {
      out += tmpl;
      if (!args.empty()) {
        out += ' ';
        out += tuple_repr(args);
      }
    }
  } catch (const std::exception&) {
    out.resize(start);
    out += tmpl;
  }
}

}  // namespace zelvo::base
