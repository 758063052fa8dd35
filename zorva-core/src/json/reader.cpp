// The reader follows serde_json's grammar, error texts and error positions:
// "error" positions count the input consumed so far, "peek" positions point at
// the next byte (1-based column), so callers and stored files see the texts
// they always have.
#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zorva::json {

Error::Error(std::string message, std::size_t line, std::size_t column)
    : message_(std::move(message)), line_(line), column_(column) {
  text_ = line_ == 0 ? message_ : fmt::format("{} at line {} column {}", message_, line_, column_);
}

namespace {

// Rust's `{:?}` of a string, as used in "invalid type: string \"...\"".
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Gives `a` for one name, `a` or `b` for two, and "one of `a`, `b`, `c`" from three on.
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

// Describes an already parsed value in the same words that invalid_type_here uses for text still
// being read, so both ways give the same message.
std::string unexpected_text(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", format_f64(v.get<double>()));
    case Value::value_t::string: return "string " + debug_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

// enter() decrements first and fails at zero, hence the extra one: with a limit of 2 the counter
// starts at 3, two open containers leave 1, and the third fails.
Reader::Reader(std::string_view text, bool positions, unsigned depth_limit)
    : s_(text), positions_(positions), remaining_depth_(depth_limit + 1) {}

Error Reader::error_at(std::size_t index, std::string message) const {
  if (!positions_) return Error(std::move(message), 0, 0);
  std::size_t line = 1, col = 0;
  for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return Error(std::move(message), line, col);
}

void Reader::err(std::string message) { throw error_at(i_, std::move(message)); }
// At the end of the input there is no next byte, so this names the same position as err.
void Reader::perr(std::string message) { throw error_at(std::min(s_.size(), i_ + 1), std::move(message)); }
void Reader::fail(std::string message) { err(std::move(message)); }
void Reader::fail_peek(std::string message) { perr(std::move(message)); }

int Reader::peek() {
  while (i_ < s_.size() && is_ws(static_cast<unsigned char>(s_[i_]))) ++i_;
  // The whitespace is consumed but the byte returned is not; callers take it with eat(). The
  // unsigned cast keeps bytes from 0x80 up positive, so none of them looks like the -1 that means
  // end of input.
  return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
}

void Reader::finish() {
  if (peek() >= 0) perr("trailing characters");
}

void Reader::enter() {
  // Counted like serde_json's remaining depth; the limit is the number of
  // nested arrays and objects that may be open at once.
  if (--remaining_depth_ == 0) perr("recursion limit exceeded");
}

// The caller has consumed the first letter. Each byte is consumed before it is compared, so the
// error position includes the wrong one: "nulx" fails at column 4. What follows the word is left
// to the caller: in "nullx" the x is met by the next read.
void Reader::parse_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (i_ >= s_.size()) err("EOF while parsing a value");
    char c = s_[i_++];
    if (c != *p) err("expected ident");
  }
}

std::string Reader::number_text(const Number& n) const {
  switch (n.kind) {
    case Number::U64: return fmt::format("integer `{}`", n.u);
    case Number::I64: return fmt::format("integer `{}`", n.i);
    default: return fmt::format("floating point `{}`", format_f64(n.f));
  }
}

// Every path throws, which is why read_bool can end with this call. A malformed scalar reports its
// own syntax error instead of the type error: "nulx" gives "expected ident".
void Reader::invalid_type_here(std::string_view expected) {
  // Consumes the offending scalar (as serde_json does) so the error points
  // past it; containers are reported at their opening byte.
  std::string what;
  int c = peek();
  switch (c) {
    case 'n': eat(); parse_ident("ull"); what = "null"; break;
    case 't': eat(); parse_ident("rue"); what = "boolean `true`"; break;
    case 'f': eat(); parse_ident("alse"); what = "boolean `false`"; break;
    case '"': {
      eat();
      std::string s = parse_string_body();
      what = "string " + debug_string(s);
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        what = number_text(parse_number());
      } else if (c < 0) {
        perr("EOF while parsing a value");
      } else {
        perr("expected value");
      }
  }
  err(fmt::format("invalid type: {}, expected {}", what, expected));
}

void Reader::invalid_value(const std::string& unexpected, std::string_view expected) {
  err(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

void Reader::invalid_length(std::size_t len, std::string_view expected) {
  err(fmt::format("invalid length {}, expected {}", len, expected));
}

void Reader::unknown_variant(std::string_view got, std::span<const std::string_view> variants) {
  if (variants.empty()) err(fmt::format("unknown variant `{}`, there are no variants", got));
  err(fmt::format("unknown variant `{}`, expected {}", got, one_of(variants)));
}

void Reader::missing_field(const StructForm& form, std::string_view name, std::size_t field_count,
                           std::string_view field) {
  // In the array form fields have no names in the text, so the count is reported: two values for
  // three fields give "invalid length 2, expected struct ... with 3 elements". invalid_length
  // throws, so the message below is for the object form.
  if (form.array)
    invalid_length(form.elements, fmt::format("struct {} with {} elements", name, field_count));
  err(fmt::format("missing field `{}`", field));
}

// ---- strings

namespace {
// Returns -1 for a byte that is no hex digit; hex4 tests for it before using the value.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reads the rest of a string whose opening quote was consumed.
std::string Reader::parse_string_body() {
  std::string out;
  std::size_t start = i_;
  // Only raw bytes from 0x80 up can bring in bad UTF-8. Escapes are turned into code points with
  // the surrogates already sorted out, so a string without raw non-ASCII bytes skips the check.
  bool raw_non_ascii = false;
  for (;;) {
    // Plain bytes are gathered into a run and appended at once; the run ends at a quote, a
    // backslash, a control byte or the end of the input.
    std::size_t run = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) raw_non_ascii = true;
      ++i_;
    }
    out.append(s_.data() + run, i_ - run);
    if (i_ >= s_.size()) err("EOF while parsing a string");
    char c = s_[i_];
    if (c == '"') {
      // The quote is consumed before the UTF-8 check, so that error points past the whole string
      // and not at the bad byte.
      ++i_;
      if (raw_non_ascii && !core::valid_utf8(out)) err("invalid unicode code point");
      (void)start;
      return out;
    }
    if (c != '\\') {
      // The control byte counts as consumed. For a raw newline the error therefore names the next
      // line, column 0.
      ++i_;
      err("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++i_;
    if (i_ >= s_.size()) err("EOF while parsing a string");
    char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          if (i_ + 4 > s_.size()) {
            i_ = s_.size();
            err("EOF while parsing a string");
          }
          int v = 0;
          bool ok = true;
          for (int k = 0; k < 4; ++k) {
            int h = hex_val(s_[i_ + k]);
            if (h < 0) ok = false;
            v = v * 16 + (h < 0 ? 0 : h);
          }
          // All four bytes are consumed before a bad digit is reported, so the position is the
          // same whichever digit was wrong.
          i_ += 4;
          if (!ok) err("invalid escape");
          return static_cast<std::uint32_t>(v);
        };
        std::uint32_t n = hex4();
        if (n >= 0xDC00 && n <= 0xDFFF) err("lone leading surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
          if (i_ >= s_.size()) err("EOF while parsing a string");
          if (s_[i_] != '\\') {
            ++i_;
            err("unexpected end of hex escape");
          }
          ++i_;
          if (i_ >= s_.size()) err("EOF while parsing a string");
          if (s_[i_] != 'u') {
            ++i_;
            err("unexpected end of hex escape");
          }
          ++i_;
          std::uint32_t n2 = hex4();
          if (n2 < 0xDC00 || n2 > 0xDFFF) err("lone leading surrogate in hex escape");
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        core::append_utf8(out, n);
        break;
      }
      default: err("invalid escape");
    }
  }
}

// ---- numbers

double Reader::parse_float_text(std::size_t start) {
  // strtod needs a terminated string, which a view into the text is not, so the number is copied.
  std::string text(s_.substr(start, i_ - start));
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  // Only overflow is refused, as in 1e400. A number too small for a double, such as 1e-400, is
  // accepted as zero.
  if (std::isinf(v)) err("number out of range");
  return v;
}

// Expects i_ on the first byte of the number, which peek() has found but not consumed. Integers
// are built digit by digit; the text from `start` is read again by strtod only when the result is
// a float.
Reader::Number Reader::parse_number() {
  std::size_t start = i_;
  bool positive = true;
  if (i_ < s_.size() && s_[i_] == '-') {
    positive = false;
    ++i_;
  }
  if (i_ >= s_.size()) err("EOF while parsing a value");
  char c = s_[i_++];
  if (c == '0') {
    // A leading zero must stand alone: "01" is refused, with the position at the 1.
    if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') perr("invalid number");
    auto n = parse_number_rest(positive, 0);
    // Also reached for "-0", which parse_number_rest calls a float so that the sign of the zero is
    // kept.
    if (n.kind == Number::F64) n.f = parse_float_text(start);
    return n;
  }
  if (c < '1' || c > '9') err("invalid number");
  std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
  bool overflow = false;
  while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
    std::uint64_t d = static_cast<std::uint64_t>(s_[i_] - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last step has sig
    // 1844674407370955161 and d 5, the bound is the same number, and it fits; with a last digit of
    // 6 the bound is one lower and the test trips.
    if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
    if (!overflow) sig = sig * 10 + d;
    // Digits are still consumed after an overflow, so that i_ ends behind the whole number.
    ++i_;
  }
  Number n = parse_number_rest(positive, sig);
  // After an overflow `sig` is incomplete, so whatever kind parse_number_rest chose from it is
  // replaced: 18446744073709551616 becomes a double.
  if (overflow || n.kind == Number::F64) {
    n.kind = Number::F64;
    n.f = parse_float_text(start);
  }
  return n;
}

// Checks the syntax of fraction and exponent and picks the kind. For F64 it leaves `f` unset;
// parse_number fills it from the text.
Reader::Number Reader::parse_number_rest(bool positive, std::uint64_t significand) {
  Number n{};
  bool is_float = false;
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    bool digit = false;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      ++i_;
      digit = true;
    }
    // A point needs a digit after it: "1." at the end of the input and "1.x" give different
    // errors.
    if (!digit) {
      if (i_ < s_.size()) perr("invalid number");
      perr("EOF while parsing a value");
    }
    is_float = true;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) err("EOF while parsing a value");
    char c = s_[i_++];
    if (c < '0' || c > '9') err("invalid number");
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    is_float = true;
  }
  if (is_float) {
    n.kind = Number::F64;
    return n;
  }
  if (positive) {
    n.kind = Number::U64;
    n.u = significand;
  } else if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
    // -0 and integers below the signed range are floats.
    n.kind = Number::F64;
  } else {
    n.kind = Number::I64;
    // Negated as unsigned, so the lowest value works as well: 2^63 stays 2^63 and converts to
    // INT64_MIN, where negating a signed value would overflow.
    n.i = static_cast<std::int64_t>(0 - significand);
  }
  return n;
}

// ---- scalars

std::string Reader::read_string(std::string_view expected) {
  int c = peek();
  if (c < 0) perr("EOF while parsing a value");
  if (c != '"') invalid_type_here(expected);
  eat();
  return parse_string_body();
}

bool Reader::read_bool(std::string_view expected) {
  int c = peek();
  if (c < 0) perr("EOF while parsing a value");
  if (c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  invalid_type_here(expected);
}

std::uint64_t Reader::read_u64(std::string_view expected, std::uint64_t max) {
  int c = peek();
  if (c < 0) perr("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) invalid_type_here(expected);
  Number n = parse_number();
  // Floats are not converted, even whole ones: 1.0 is an invalid type, and so is -0. A negative
  // integer has the right type but is an invalid value.
  if (n.kind == Number::F64) err(fmt::format("invalid type: {}, expected {}", number_text(n), expected));
  if (n.kind == Number::I64) invalid_value(number_text(n), expected);
  if (n.u > max) invalid_value(number_text(n), expected);
  return n.u;
}

std::int64_t Reader::read_i64(std::string_view expected, std::int64_t min, std::int64_t max) {
  int c = peek();
  if (c < 0) perr("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) invalid_type_here(expected);
  Number n = parse_number();
  if (n.kind == Number::F64) err(fmt::format("invalid type: {}, expected {}", number_text(n), expected));
  if (n.kind == Number::U64) {
    // Numbers without a minus sign arrive here. They are compared as unsigned before the cast, so
    // one above INT64_MAX is refused and cannot turn negative.
    if (n.u > static_cast<std::uint64_t>(max)) invalid_value(number_text(n), expected);
    return static_cast<std::int64_t>(n.u);
  }
  if (n.i < min || n.i > max) invalid_value(number_text(n), expected);
  return n.i;
}

double Reader::read_f64(std::string_view expected) {
  int c = peek();
  if (c < 0) perr("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) invalid_type_here(expected);
  Number n = parse_number();
  switch (n.kind) {
    // Integers are accepted as floats; above 2^53 they may be rounded.
    case Number::U64: return static_cast<double>(n.u);
    case Number::I64: return static_cast<double>(n.i);
    default: return n.f;
  }
}

bool Reader::read_null() {
  // Without an n nothing but whitespace is consumed, so the caller can go on to read another type.
  // A word that starts with n but is not null throws.
  if (peek() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

// ---- containers

bool Reader::has_next_element(bool& first) {
  int c = peek();
  // The closing bracket is left for end_seq to consume.
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c >= 0) {
    // `first` is true only before the first element, where no comma is due. In "[,1]" the comma
    // passes this test as if it began an element, and the element's own reader then refuses it.
    if (!first) perr("expected `,` or `]`");
    first = false;
  } else {
    perr("EOF while parsing a list");
  }
  if (c == ']') perr("trailing comma");
  if (c < 0) perr("EOF while parsing a value");
  return true;
}

bool Reader::has_next_key(bool& first) {
  int c = peek();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c >= 0) {
    if (!first) perr("expected `,` or `}`");
    first = false;
  } else {
    perr("EOF while parsing an object");
  }
  // On true the opening quote is still unread: callers eat() it and then call parse_string_body.
  if (c == '"') return true;
  if (c == '}') perr("trailing comma");
  if (c < 0) perr("EOF while parsing a value");
  perr("key must be a string");
}

void Reader::end_seq() {
  int c = peek();
  if (c == ']') {
    eat();
    return;
  }
  // Reached from read_struct's array form, which stops after the last field without looking
  // further. With two fields "[1,2,3]" gives "trailing characters" and "[1,2,]" gives "trailing
  // comma".
  if (c == ',') {
    eat();
    if (peek() == ']') perr("trailing comma");
    perr("trailing characters");
  }
  if (c < 0) perr("EOF while parsing a list");
  perr("expected `,` or `]`");
}

void Reader::end_map() {
  int c = peek();
  // After has_next_key has returned false the next byte is the closing brace, so the loops here
  // take this branch.
  if (c == '}') {
    eat();
    return;
  }
  if (c == ',') perr("trailing comma");
  if (c < 0) perr("EOF while parsing an object");
  perr("trailing characters");
}

void Reader::parse_colon() {
  int c = peek();
  if (c == ':') {
    eat();
    return;
  }
  if (c < 0) perr("EOF while parsing an object");
  perr("expected `:`");
}

void Reader::read_seq(const std::function<void(Reader&)>& each, std::string_view expected) {
  int c = peek();
  if (c < 0) perr("EOF while parsing a value");
  if (c != '[') invalid_type_here(expected);
  // enter() comes before eat(), so a depth error points at the opening bracket. In the loop below
  // `each` must consume exactly one value, or the next has_next_element trips over what is left.
  enter();
  eat();
  bool first = true;
  while (has_next_element(first)) each(*this);
  end_seq();
  leave();
}

void Reader::read_map(const std::function<void(std::string, Reader&)>& each,
                      std::string_view expected) {
  int c = peek();
  if (c < 0) perr("EOF while parsing a value");
  if (c != '{') invalid_type_here(expected);
  enter();
  eat();
  bool first = true;
  while (has_next_key(first)) {
    eat();
    std::string key = parse_string_body();
    parse_colon();
    // Keys are passed on in text order, repeated ones included; dealing with duplicates is up to
    // `each`.
    each(std::move(key), *this);
  }
  end_map();
  leave();
}

// Consumes only whitespace, so the object can still be read from its opening brace.
void Reader::expect_object(std::string_view name) {
  int c = peek();
  if (c < 0) perr("EOF while parsing a value");
  if (c != '{') invalid_type_here(fmt::format("struct {}", name));
}

StructForm Reader::read_struct(std::string_view name, std::span<const std::string_view> fields,
                               const std::function<void(std::size_t, Reader&)>& on_field) {
  int c = peek();
  if (c < 0) perr("EOF while parsing a value");
  StructForm form;
  // A struct may also be written as an array with its values in field order. form.elements counts
  // the values read, which missing_field needs for its message.
  if (c == '[') {
    enter();
    eat();
    form.array = true;
    bool first = true;
    // A missing required field is reported by the record after the closing
    // bracket; the bracket is consumed first, as the position shows.
    while (form.elements < fields.size() && has_next_element(first)) {
      on_field(form.elements, *this);
      ++form.elements;
    }
    end_seq();
    leave();
    return form;
  }
  if (c != '{') invalid_type_here(fmt::format("struct {}", name));
  enter();
  eat();
  std::vector<bool> seen(fields.size(), false);
  bool first = true;
  while (has_next_key(first)) {
    eat();
    std::string key = parse_string_body();
    // fields.size() marks an unknown key.
    std::size_t idx = fields.size();
    for (std::size_t k = 0; k < fields.size(); ++k)
      if (fields[k] == key) {
        idx = k;
        break;
      }
    // Checked before the colon, so the position is right behind the repeated key. Unknown keys may
    // repeat.
    if (idx < fields.size() && seen[idx]) err(fmt::format("duplicate field `{}`", key));
    parse_colon();
    if (idx == fields.size()) {
      // An unknown field's value is still parsed in full, so broken JSON or too deep nesting
      // inside it fails as anywhere else.
      skip_value();
    } else {
      seen[idx] = true;
      on_field(idx, *this);
    }
  }
  end_map();
  leave();
  return form;
}

std::size_t Reader::read_variant(std::span<const std::string_view> variants,
                                 std::string_view expected) {
  // Gives the position of the name in `variants`, or throws.
  auto lookup = [&](const std::string& s) -> std::size_t {
    for (std::size_t k = 0; k < variants.size(); ++k)
      if (variants[k] == s) return k;
    unknown_variant(s, variants);
  };
  int c = peek();
  if (c < 0) perr("EOF while parsing a value");
  // Two spellings give the same index: "a" alone, or an object with the single entry {"a": null}.
  if (c == '"') {
    eat();
    return lookup(parse_string_body());
  }
  if (c != '{') invalid_type_here(expected);
  enter();
  eat();
  if (peek() != '"') {
    if (peek() < 0) perr("EOF while parsing a value");
    // A key that is not a string is reported by its type, such as integer `1`; for "{}" the brace
    // starts no value, so the error is "expected value".
    invalid_type_here(expected);
  }
  eat();
  std::size_t idx = lookup(parse_string_body());
  parse_colon();
  // A variant here carries no data, so anything but null after the name is refused.
  if (!read_null()) invalid_type_here("unit variant");
  int e = peek();
  if (e == '}') {
    eat();
  } else if (e < 0) {
    err("EOF while parsing an object");
  } else {
    // A second entry ends here too: the comma after null is not the closing brace.
    err("expected value");
  }
  leave();
  return idx;
}

// ---- any value

Value Reader::parse_any() {
  int c = peek();
  switch (c) {
    // perr throws, so control does not run on into the next case.
    case -1: perr("EOF while parsing a value");
    case 'n': eat(); parse_ident("ull"); return Value(nullptr);
    case 't': eat(); parse_ident("rue"); return Value(true);
    case 'f': eat(); parse_ident("alse"); return Value(false);
    case '"': eat(); return Value(parse_string_body());
    case '[': {
      // Each nested container is another recursive call, so the depth limit also bounds the stack
      // that parse_any uses.
      enter();
      eat();
      Value arr = Value::array();
      bool first = true;
      while (has_next_element(first)) arr.push_back(parse_any());
      end_seq();
      leave();
      return arr;
    }
    case '{': {
      enter();
      eat();
      Value obj = Value::object();
      bool first = true;
      while (has_next_key(first)) {
        eat();
        std::string key = parse_string_body();
        parse_colon();
        // A repeated key keeps the last value.
        obj[key] = parse_any();
      }
      end_map();
      leave();
      return obj;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = parse_number();
        switch (n.kind) {
          // The three kinds stay apart in the Value, so integers above INT64_MAX keep their exact
          // digits instead of becoming doubles.
          case Number::U64: return Value(n.u);
          case Number::I64: return Value(n.i);
          default: return Value(n.f);
        }
      }
      perr("expected value");
  }
}

Value Reader::read_value() { return parse_any(); }

// Builds the whole value and drops it: skipping costs as much as reading but checks the same
// grammar.
void Reader::skip_value() { (void)parse_any(); }

// The reader reports errors by throwing; here they become a failed Result with the position in its
// text. Only this namespace's Error is caught, so others, such as a failed allocation, pass
// through.
Result<Value> parse(std::string_view text, unsigned depth_limit) {
  try {
    Reader r(text, /*positions=*/true, depth_limit);
    Value v = r.read_value();
    // Without this call text after the first value, as in "1 2", would go unnoticed.
    r.finish();
    return v;
  } catch (const Error& e) {
    return fail(e.text());
  }
}

}  // namespace zorva::json
