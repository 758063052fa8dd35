// Strict JSON: a reader whose error texts and positions are those peers and
// stored files have always seen ("duplicate field `theme` at line 1 column 21"),
// record reading in object and array form, and compact and pretty writers with
// sorted object keys and the shortest float text.
//
// Parsed values are nlohmann::json trees; their objects keep keys in ascending
// byte order. Numbers keep their kind: unsigned (non-negative integers that fit
// 64 bits), signed (negative integers that fit), float (anything else).
//
// Reader methods throw json::Error; the public entry points of the records
// built on them catch it and return a Result.
#pragma once

#include <zorva/core/result.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zorva::json {

using Value = nlohmann::json;

// A reading error. `message()` is the bare text ("missing field `code`"),
// `what()`/`text()` add " at line L column C" when the error has a position.
class Error : public std::exception {
 public:
  Error(std::string message, std::size_t line, std::size_t column);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string message_;
  std::size_t line_, column_;
  std::string text_;
};

// What a value turned out to be, for "invalid type: <unexpected>, expected ...".
// Texts: "null", "boolean `true`", "integer `5`", "floating point `8.0`",
// "string \"abc\"", "sequence", "map".
std::string unexpected_text(const Value& v);

struct StructForm {
  bool array = false;       // read from the array form
  std::size_t elements = 0;  // elements present in the array form
};

class Reader {
 public:
  static constexpr unsigned kDepthLimit = 128;

  // `positions` false gives messages without " at line ... column ..." (reading
  // a record from an already parsed value).
  explicit Reader(std::string_view text, bool positions = true, unsigned depth_limit = kDepthLimit);

  // ---- low level
  // Skips whitespace; the next byte, or -1 at the end.
  int peek();
  bool at_end() { return peek() < 0; }
  // After the outermost value: only whitespace may follow ("trailing characters").
  void finish();

  // ---- scalars. `expected` is the expectation named in invalid-type errors.
  std::string read_string(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  std::uint64_t read_u64(std::string_view expected = "u64",
                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  std::uint32_t read_u32(std::string_view expected = "u32") {
    return static_cast<std::uint32_t>(read_u64(expected, 0xFFFFFFFFull));
  }
  std::int64_t read_i64(std::string_view expected = "i64",
                        std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                        std::int64_t max = std::numeric_limits<std::int64_t>::max());
  std::int32_t read_i32(std::string_view expected = "i32") {
    return static_cast<std::int32_t>(read_i64(expected, INT32_MIN, INT32_MAX));
  }
  double read_f64(std::string_view expected = "f64");
  // Any value.
  Value read_value();
  // Any well-formed value, discarded.
  void skip_value();
  // When the next value is null: consumes it and returns true (an absent option).
  bool read_null();

  // ---- containers
  // Calls each(reader) for every element of an array.
  void read_seq(const std::function<void(Reader&)>& each, std::string_view expected = "a sequence");
  // Calls each(key, reader) for every member of an object, in text order.
  void read_map(const std::function<void(std::string key, Reader&)>& each,
                std::string_view expected = "a map");
  // Reads a record in object form (members in any order; unknown keys
  // skipped; a repeated known key is "duplicate field `k`") or array form
  // (elements are the fields in order; more elements than fields is
  // "trailing characters"). on_field(index, reader) reads field `index`.
  // The record then checks what is missing with `missing_field`.
  StructForm read_struct(std::string_view name, std::span<const std::string_view> fields,
                         const std::function<void(std::size_t, Reader&)>& on_field);
  StructForm read_struct(std::string_view name, std::initializer_list<std::string_view> fields,
                         const std::function<void(std::size_t, Reader&)>& on_field) {
    return read_struct(name, std::span<const std::string_view>(fields.begin(), fields.size()),
                       on_field);
  }
  // Refuses anything but an object as the next value (the array form of a
  // record included) with "invalid type: <what>, expected struct <name>".
  void expect_object(std::string_view name);
  // A unit enum: a string among `variants`, or the one-member object
  // {"<variant>": null}. Returns the index. Unknown strings give the
  // unknown-variant error; other types "invalid type: ..., expected <expected>".
  std::size_t read_variant(std::span<const std::string_view> variants,
                           std::string_view expected = "variant identifier");
  std::size_t read_variant(std::initializer_list<std::string_view> variants,
                           std::string_view expected = "variant identifier") {
    return read_variant(std::span<const std::string_view>(variants.begin(), variants.size()),
                        expected);
  }

  // ---- errors, positioned like the reader's own
  // Raised after a record's closing brace or bracket.
  [[noreturn]] void missing_field(const StructForm& form, std::string_view name,
                                  std::size_t field_count, std::string_view field);
  [[noreturn]] void fail(std::string message);       // at the current position
  [[noreturn]] void fail_peek(std::string message);  // at the next byte
  [[noreturn]] void invalid_value(const std::string& unexpected, std::string_view expected);
  [[noreturn]] void invalid_length(std::size_t len, std::string_view expected);
  [[noreturn]] void unknown_variant(std::string_view got, std::span<const std::string_view> variants);

 private:
  friend struct ReaderAccess;
  void eat() { ++i_; }
  Error error_at(std::size_t index, std::string message) const;
  [[noreturn]] void err(std::string message);   // position after consumed input
  [[noreturn]] void perr(std::string message);  // position of the next byte
  [[noreturn]] void invalid_type_here(std::string_view expected);
  void enter();
  void leave() { ++remaining_depth_; }
  void parse_ident(const char* rest);
  std::string parse_string_body();
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Number parse_number();
  Number parse_number_rest(bool positive, std::uint64_t significand);
  double parse_float_text(std::size_t start);
  bool has_next_element(bool& first);
  bool has_next_key(bool& first);
  void end_seq();
  void end_map();
  void parse_colon();
  Value parse_any();
  std::string number_text(const Number& n) const;

  std::string_view s_;
  std::size_t i_ = 0;
  bool positions_;
  unsigned remaining_depth_;
};

// Parses one whole JSON text into a value (trailing whitespace allowed).
// At most `depth_limit` arrays and objects may be open at once.
Result<Value> parse(std::string_view text, unsigned depth_limit = Reader::kDepthLimit);

// Runs `read` over `text` and requires the end of text after it; returns the
// error text (with position) on failure.
template <class T>
Result<T> read_text(std::string_view text, const std::function<T(Reader&)>& read,
                    unsigned depth_limit = Reader::kDepthLimit) {
  try {
    Reader r(text, /*positions=*/true, depth_limit);
    T v = read(r);
    r.finish();
    return v;
  } catch (const Error& e) {
    return fail(e.text());
  }
}

// Runs `read` over an already parsed value; messages carry no position.
template <class T>
Result<T> read_from_value(const Value& value, const std::function<T(Reader&)>& read);

// ---- writing

// Appends `s` as a JSON string: quotation mark and backslash escaped, control
// characters as \b \t \n \f \r or \u00xx; each byte that is not part of
// well-formed UTF-8 as U+FFFD, so the text is always UTF-8; everything else
// (also "/", U+007F and non-ASCII) as is.
void append_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// The shortest text that reads back to the same double, laid out as serde does:
// 100.0, 0.001, 1e16, 1.5e-7; "null" when not finite.
std::string format_f64(double v);

// Writes values and records. Pretty output indents by `indent` per level, puts
// each member and element on its own line, writes empty containers as {} and
// [] and no newline at the end.
class Writer {
 public:
  explicit Writer(bool pretty = false, std::string indent = "  ");

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f64(double v);
  Writer& boolean(bool v);
  Writer& null();
  // A parsed value (objects come out with their keys sorted).
  Writer& value(const Value& v);
  // Shorthands for a member.
  template <class F>
  Writer& member(std::string_view k, F&& write_value) {
    key(k);
    write_value(*this);
    return *this;
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  struct Level {
    bool object;
    bool has_value = false;
  };
  std::string out_;
  bool pretty_;
  std::string indent_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Compact and pretty text of a parsed value.
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v, std::string indent = "  ");

template <class T>
Result<T> read_from_value(const Value& value, const std::function<T(Reader&)>& read) {
  std::string text = to_compact(value);
  try {
    Reader r(text, /*positions=*/false);
    return read(r);
  } catch (const Error& e) {
    return fail(e.text());
  }
}

}  // namespace zorva::json
