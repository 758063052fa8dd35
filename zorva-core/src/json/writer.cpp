/*
 * Builds JSON text in two layers. The free functions turn one string or one double into its JSON
 * spelling, and Writer joins such pieces into a document, placing commas, line breaks and
 * indentation itself. Every value and key passes through before_value(), which decides on the
 * separator from a stack holding one level per open object or array and from a flag that key()
 * raises. Calls must therefore nest: each begin needs its matching end, and inside an object a key
 * comes before its value. value() walks a parsed tree and drives the same calls recursively.
 */
#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>

#include <charconv>
#include <cmath>

namespace zorva::json {

void append_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Bytes from run up to k are accepted but not yet copied; they are appended in one piece when a
  // byte needs replacing, and once more after the loop.
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x80) {
      // JSON text is UTF-8: a byte that begins no well-formed sequence (a
      // file name in another encoding, a cut text) is written as U+FFFD, so
      // that no reader refuses the whole text for it.
      std::size_t next = k;
      const char32_t cp = core::next_code_point(s, next);
      // A genuine U+FFFD in the input takes three bytes, so only that result with a step of one
      // byte marks a malformed byte.
      if (cp != 0xFFFD || next - k != 1) {
        // The loop's ++k then lands on the first byte after the sequence.
        k = next - 1;
        continue;
      }
      out.append(s.data() + run, k - run);
      run = k + 1;
      out += "\xEF\xBF\xBD";
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_string(out, s);
  return out;
}

// JSON has no spelling for NaN or the infinities, so they become null. Finite values always keep a
// ".0", a fraction or an exponent, which tells them from integers in the text.
std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]XX
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  auto epos = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < epos; ++k)
    if (sci[k] != '.') digits += sci[k];
  // stoi accepts the explicit sign, so "+03" gives 3.
  int exp10 = std::stoi(std::string(sci.substr(epos + 1)));
  // Strip trailing zeros of the digit string (to_chars may keep none, but be safe).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int length = static_cast<int>(digits.size());
  // Zero has no meaningful exponent and leaves here; negative zero has its sign in out already and
  // gives "-0.0".
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  // value = 0.digits * 10^kk
  int kk = exp10 + 1;
  // Zeros needed between the last digit and the decimal point; negative when the point falls
  // inside or before the digits.
  int k = kk - length;
  // 1500 has digits "15" and kk 4, so k is 2 and the text is "1500.0". 1e16 has kk 17 and falls
  // through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 12.5 has digits "125" and kk 2, which splits into "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // 0.00123 has digits "123" and kk -2, so two zeros follow the point. The smallest exponent
    // kept here is 1e-5; 1e-6 has kk -5 and is written "1e-6".
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

Writer::Writer(bool pretty, std::string indent) : pretty_(pretty), indent_(std::move(indent)) {
  out_.reserve(128);
}

void Writer::before_value() {
  // The key has already written the comma and indentation for this member, so its value adds none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.has_value) out_ += ',';
  if (pretty_) {
    out_ += '\n';
    for (std::size_t k = 0; k < stack_.size(); ++k) out_ += indent_;
  }
  l.has_value = true;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed only after before_value(), so that the comma and indentation of the bracket belong to
  // the enclosing level.
  stack_.push_back({true});
  return *this;
}

Writer& Writer::end_object() {
  // Needs an open level, as back() on an empty stack is undefined. An empty object stays "{}" even
  // in pretty form, and popping before indenting lines the brace up with its parent.
  bool had = stack_.back().has_value;
  stack_.pop_back();
  if (pretty_ && had) {
    out_ += '\n';
    for (std::size_t k = 0; k < stack_.size(); ++k) out_ += indent_;
  }
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false});
  return *this;
}

Writer& Writer::end_array() {
  bool had = stack_.back().has_value;
  stack_.pop_back();
  if (pretty_ && had) {
    out_ += '\n';
    for (std::size_t k = 0; k < stack_.size(); ++k) out_ += indent_;
  }
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  out_ += format_f64(v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return null();
    case Value::value_t::boolean: return boolean(v.get<bool>());
    // Unsigned and signed integers go separate ways so that values above the int64 maximum keep
    // their digits.
    case Value::value_t::number_unsigned: return u64(v.get<std::uint64_t>());
    case Value::value_t::number_integer: return i64(v.get<std::int64_t>());
    case Value::value_t::number_float: return f64(v.get<double>());
    case Value::value_t::string: return string(v.get_ref<const std::string&>());
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case Value::value_t::object:
      // nlohmann's object is a std::map: iteration is in ascending byte order.
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      return end_object();
    default: return null();
  }
}

std::string to_compact(const Value& v) {
  Writer w(false);
  w.value(v);
  return w.take();
}

std::string to_pretty(const Value& v, std::string indent) {
  Writer w(true, std::move(indent));
  w.value(v);
  return w.take();
}

}  // namespace zorva::json
