/*
 * Walks a format string once, copying plain text and passing each verb's argument to the render
 * function stored in its Arg. Those functions come back here for padding and for the text of
 * doubles. One template serves both std::string and BoundedText, so both outputs follow the same
 * parsing rules. A missing or surplus argument leaves a marker in the text instead of failing the
 * call.
 */
#include "base/strf.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qos::fmt_detail {

void AppendPadded(std::string& out, std::string_view s, const FmtSpec& spec) {
  // Width counts bytes, and text at or over it is written uncut.
  const int pad = spec.width - static_cast<int>(s.size());
  if (pad <= 0) {
    out += s;
    return;
  }
  if (spec.zero) {
    // Zero padding goes after a sign.
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    out += s.substr(0, sign);
    // "-5" under %04d has pad 2 and becomes "-005".
    out.append(static_cast<size_t>(pad), '0');
    out += s.substr(sign);
  } else {
    out.append(static_cast<size_t>(pad), ' ');
    out += s;
  }
}

// Shortest text that reads back as the same double, switching to an exponent
// the way Go's %v does: below 1e-4 or from 1e6 up (10, 2.5, 1e+06, 3.333333e+06).
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as v.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci looks like "-1.2345e+06"
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // Dropping the point leaves digits d1d2d3..., worth d1.d2d3... times 10^exp.
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (neg) out.push_back('-');
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    out += "0.";
    // 0.00025 has digits "25" and exp -4, so three zeros follow the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    // 1500 has digits "15" and exp 3: two zeros fill it up.
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
}

namespace {

template <class Out>
void FormatInto(Out& out, std::string_view format, std::span<const Arg> args,
                const Error** wrapped) {
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    FmtSpec spec;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {
      if (format[j] == '+')
        spec.plus = true;
      else if (format[j] == '0')
        spec.zero = true;
      else if (format[j] == '-' || format[j] == ' ' || format[j] == '#')
        continue;
      else
        break;
    }
    // A leading 0 was already taken as a flag, so %02d gives zero padding and width 2.
    while (j < format.size() && format[j] >= '0' && format[j] <= '9')
      spec.width = spec.width * 10 + (format[j++] - '0');
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[j];
    // The loop's ++i then steps past the verb.
    i = j;
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(spec.verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    // Points into the caller's argument, so the cause must be copied while that lives, as
    // MakeError does.
    if (spec.verb == 'w' && wrapped && !*wrapped && a.error) *wrapped = a.error;
    if constexpr (std::is_same_v<Out, std::string>)
      a.render(out, a.ptr, spec);
    else
      a.render_bounded(out, a.ptr, spec);
  }
  if (next < args.size()) {
    out += "%!(EXTRA)";
  }
}

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args, const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 32 * args.size());
  FormatInto(out, format, args, wrapped);
  return out;
}

void FormatBounded(BoundedText& out, std::string_view format, std::span<const Arg> args) {
  FormatInto(out, format, args, nullptr);
}

}  // namespace qos::fmt_detail
