/*
 * Pins down the JSON reader and writer by exact output: error texts with line and column, number
 * kinds, decoded strings and the layout of written text. Syntax, depth and number cases go through
 * `parse`, which yields a `Value` or an error, while record cases drive a `Reader` through
 * callbacks, as code filling its own struct would. A refusal leaves a bare `Reader` as a thrown
 * `Error`; `read_text` and `read_from_value` hand it back as a failed `Result`. Some writer tests
 * feed their text back into `parse`, which holds the two halves to each other. Messages are
 * compared whole, so a change of wording or of column counting breaks the tables.
 */
#include <zorva/core/json.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace zorva::json {
namespace {

// An accepted input gives "<ok>", so a case that should have failed shows up as a plain text
// mismatch instead of reading an error that is not there.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("<ok>") : r.error().text;
}

TEST(JsonReader, SyntaxErrorsNameTheProblemAndItsPosition) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{\n  \"a\": [1,\n  2,,]}", "expected value at line 3 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NestingIsLimitedTo128Levels) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)));
  EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  // Each `{"a":` is five bytes, so 128 of them fill 640 and the refused 129th brace is byte 641.
  // Objects thus count towards the same limit as arrays.
  for (int k = 0; k < 129; ++k) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
  // A caller may ask for fewer levels.
  EXPECT_TRUE(parse(nested(127), 127));
  // The limit is inclusive: 127 levels pass with a limit of 127, and the 128th bracket is refused
  // at its own column.
  auto shallow = parse(nested(128), 127);
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().text, "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // The large literals sit on both sides of each integer border. 2^64-1 still fits an unsigned
  // integer and 2^64 turns into a double; -2^63 still fits a signed one and the next lower number
  // turns into a double.
  auto v = parse("[0, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808,"
                 " -9223372036854775809, -0, 1.0, 2e3]")
               .value();
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_DOUBLE_EQ(v[2].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v[3].is_number_integer());
  EXPECT_EQ(v[4].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[5].is_number_float());
  // An integer cannot hold a negative zero, so `-0` has to become a double to keep its sign.
  // `signbit` is needed because -0.0 compares equal to 0.0.
  EXPECT_TRUE(v[6].is_number_float());
  EXPECT_TRUE(std::signbit(v[6].get<double>()));
  // A fraction or an exponent makes the number a float even when its value is whole, as with 1.0
  // and 2e3.
  EXPECT_TRUE(v[7].is_number_float());
  EXPECT_TRUE(v[8].is_number_float());
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
  // The raw literal passes the backslashes on untouched, so the reader decodes them and not the
  // compiler.
  auto v = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é"])").value();
  EXPECT_EQ(v[0], "a\"\\/\b\f\n\r\t");
  // The pair d83d de00 joins to 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which is the four bytes
  // f0 9f 98 80.
  EXPECT_EQ(v[1], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v[2], "\xc3\xa9");
}

// Repetition is tolerated only for a plain value; `read_struct` refuses a repeated field, as the
// record cases show.
TEST(JsonReader, RepeatedKeyInAValueKeepsTheLast) {
  auto v = parse(R"({"theme":"dark","theme":"light"})").value();
  EXPECT_EQ(v["theme"], "light");
}

// A small record shaped like the signalling envelope, to check record reading.
struct Rec {
  std::string kind, code;
  std::optional<std::string> role;
  std::optional<Value> payload;
};

Result<Rec> read_rec(std::string_view text) {
  return read_text<Rec>(text, [](Reader& r) {
    // Optionals tell an absent field from an empty one: `"code":""` is a valid code, while no
    // `code` at all is an error.
    std::optional<std::string> kind, code;
    Rec rec;
    static constexpr std::string_view kinds[] = {"join", "bye"};
    // The callback receives the index of the field in this list, and the array form fills the same
    // indexes by position, so the order of names and the `case` numbers must change together. The
    // returned form records which shape was read.
    auto form = r.read_struct("Envelope", {"type", "code", "role", "payload"},
                              [&](std::size_t f, Reader& r) {
                                switch (f) {
                                  case 0: kind = kinds[r.read_variant(kinds)]; break;
                                  case 1: code = r.read_string(); break;
                                  case 2:
                                    // `read_null` consumes a null and returns true; otherwise it
                                    // leaves the value in place for the next read. A null role
                                    // therefore ends up the same as an absent one.
                                    if (!r.read_null()) rec.role = r.read_string();
                                    break;
                                  case 3:
                                    if (!r.read_null()) rec.payload = r.read_value();
                                    break;
                                }
                              });
    // `missing_field` raises the error, which is what makes the dereferences below valid. For an
    // object it names the field, for an array it reports the length: `[]` stops here with length
    // 0, `["join"]` at the next check with length 1.
    if (!kind) r.missing_field(form, "Envelope", 4, "type");
    if (!code) r.missing_field(form, "Envelope", 4, "code");
    rec.kind = *kind;
    rec.code = *code;
    return rec;
  });
}

// A scalar of the wrong kind is reported after it has been consumed, a list before: for `code`,
// `5` gives column 23 but `[1]` gives 22, the byte ahead of the bracket. A fifth array element is
// refused where it starts, at column 40.
TEST(JsonRecord, ObjectAndArrayFormsWithTheirErrors) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"code":"x"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"join"})", "missing field `code` at line 1 column 15"},
      {R"({"type":"join","type":"bye","code":""})", "duplicate field `type` at line 1 column 21"},
      {R"(["join"])", "invalid length 1, expected struct Envelope with 4 elements at line 1 column 8"},
      {R"([])", "invalid length 0, expected struct Envelope with 4 elements at line 1 column 2"},
      {R"(["join","ABC","receiver",{"b":1,"a":2},5])", "trailing characters at line 1 column 40"},
      {R"({"type":"ping","code":""})",
       "unknown variant `ping`, expected `join` or `bye` at line 1 column 14"},
      {R"({"type":5,"code":""})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"join","code":5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"type":"join","code":null})", "invalid type: null, expected a string at line 1 column 26"},
      {R"({"type":"join","code":[1]})", "invalid type: sequence, expected a string at line 1 column 22"},
      {R"("x")", "invalid type: string \"x\", expected struct Envelope at line 1 column 3"},
      {R"({"type":"join","code":""} x)", "trailing characters at line 1 column 27"},
  };
  for (const auto& c : cases) {
    auto r = read_rec(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
  auto ok = read_rec(R"(["join","ABC","receiver",{"b":1,"a":2}])").value();
  EXPECT_EQ(ok.kind, "join");
  EXPECT_EQ(ok.role, "receiver");
  EXPECT_EQ(to_compact(*ok.payload), R"({"a":2,"b":1})");
  // A variant may also be written as an object with one key and a null. The unknown key `extra` is
  // passed over together with its nested value.
  auto obj = read_rec(R"({"type":{"bye":null},"code":"X","extra":[1,{"x":null}],"role":null})").value();
  EXPECT_EQ(obj.kind, "bye");
  EXPECT_FALSE(obj.role);
}

TEST(JsonRecord, TypedScalarsRefuseOtherKinds) {
  // `finish` runs after the typed read, so "<ok>" also means that nothing was left over in the
  // text.
  auto read = [](std::string_view text, auto fn) -> std::string {
    try {
      Reader r(text);
      fn(r);
      r.finish();
      return "<ok>";
    } catch (const Error& e) {
      return e.text();
    }
  };
  EXPECT_EQ(read("4294967295", [](Reader& r) { r.read_u32(); }), "<ok>");
  // An integer outside the range is an invalid value, whereas another kind is an invalid type; so
  // `8.0` is refused as a type although it is whole.
  EXPECT_EQ(read("4294967296", [](Reader& r) { r.read_u32(); }),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(read("8.0", [](Reader& r) { r.read_u64(); }),
            "invalid type: floating point `8.0`, expected u64 at line 1 column 3");
  // The argument only replaces the type name in the message. The number is shown in the writer's
  // float form, so `1e1` appears as `10.0`.
  EXPECT_EQ(read("1e1", [](Reader& r) { r.read_u64("usize"); }),
            "invalid type: floating point `10.0`, expected usize at line 1 column 3");
  EXPECT_EQ(read("-1", [](Reader& r) { r.read_u64(); }),
            "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(read("\"8\"", [](Reader& r) { r.read_u64(); }),
            "invalid type: string \"8\", expected u64 at line 1 column 3");
  EXPECT_EQ(read("1", [](Reader& r) { r.read_bool(); }),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(read("\"true\"", [](Reader& r) { r.read_bool(); }),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_EQ(read("[\"a\", null]", [](Reader& r) { r.read_seq([](Reader& r) { r.read_string(); }); }),
            "invalid type: null, expected a string at line 1 column 10");
  EXPECT_EQ(read("{}", [](Reader& r) { r.read_seq([](Reader& r) { r.skip_value(); }); }),
            "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonRecord, FromAValueCarriesNoPosition) {
  // A `Value` no longer has source text behind it, so the message ends without a line and column.
  Value v = parse(R"({"type":"join"})").value();
  auto r = read_from_value<std::string>(v, [](Reader& r) {
    std::optional<std::string> code;
    auto form = r.read_struct("Envelope", {"type", "code"}, [&](std::size_t f, Reader& r) {
      if (f == 1) code = r.read_string();
      else r.skip_value();
    });
    if (!code) r.missing_field(form, "Envelope", 2, "code");
    return *code;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "missing field `code`");
}

// The rows fix where plain digits give way to an exponent: 1e15 is written out and 1e16 is not,
// 0.00001 is written out and 1e-6 is not. Whole numbers keep `.0`, so they read back as floats.
TEST(JsonWriter, FloatTextIsTheShortestRoundTrip) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {100.0, "100.0"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"}, {1.5e-7, "1.5e-7"},
      {0.1, "0.1"}, {0.00001, "0.00001"}, {1e-6, "1e-6"}, {-2.5, "-2.5"}, {0.0, "0.0"},
      {-0.0, "-0.0"}, {123456789.125, "123456789.125"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"}, {12345678901234567890.0, "1.2345678901234567e19"}, {INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.v;
  for (const auto& c : cases) {
    // Infinity is written as `null`, which holds no number to compare.
    if (!std::isfinite(c.v)) continue;
    auto back = parse(format_f64(c.v)).value();
    EXPECT_EQ(back.get<double>(), c.v);
  }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  // The explicit length of 16 is the byte count of the literal and must follow any edit to it. The
  // slash, 0x7f and the two-byte character pass through unescaped.
  EXPECT_EQ(quote(std::string("a\"b\\c/\x7f\x01\x1f\b\t\n\f\r\xc3\xa9", 16)),
            "\"a\\\"b\\\\c/\x7f\\u0001\\u001f\\b\\t\\n\\f\\r\xc3\xa9\"");
}

// Text that is no UTF-8 (a file name in another encoding, a cut text) is
// written as U+FFFD byte by byte, so the writer's output always reads back;
// well-formed text, U+FFFD itself included, is kept as it is.
TEST(JsonWriter, BytesOfNoUtf8BecomeReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  // In the second row only 0xe0 is replaced, because ESC cannot continue a sequence; ESC is then
  // escaped as an ordinary control character.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xe9.txt", "caf" + fffd + ".txt"},
      {"\xe0\x1b[2J", fffd + "\\u001b[2J"},
      {"cut\xe2\x82", "cut" + fffd + fffd},
      {"\xc0\xaf", fffd + fffd},                          // overlong "/"
      {"\xed\xa0\x80", fffd + fffd + fffd},              // a surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\x80\"\xff", fffd + "\\\"" + fffd},
      {"\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 " + fffd, "\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 " + fffd},
  };
  for (const auto& [in, want] : cases) {
    const std::string text = quote(in);
    EXPECT_EQ(text, "\"" + want + "\"") << in;
    EXPECT_TRUE(parse(text)) << text;
  }
}

TEST(JsonWriter, CompactAndPrettyLayout) {
  Value v = parse(R"({"b":[1,{"y":2,"x":[]}],"a":{},"c":"s"})").value();
  // Keys come out sorted, not in input order, at each level.
  EXPECT_EQ(to_compact(v), R"({"a":{},"b":[1,{"x":[],"y":2}],"c":"s"})");
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": [],\n"
            "      \"y\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"c\": \"s\"\n"
            "}");
  EXPECT_EQ(to_pretty(Value::object()), "{}");
  // A `Writer` keeps the order of the calls instead: `rev`, `bw`, `list` would be sorted
  // differently in a `Value`.
  Writer w(true);
  w.begin_object().key("rev").u64(1).key("bw").f64(100).key("list").begin_array().string("x").end_array().end_object();
  EXPECT_EQ(w.str(), "{\n  \"rev\": 1,\n  \"bw\": 100.0,\n  \"list\": [\n    \"x\"\n  ]\n}");
}

}  // namespace
}  // namespace zorva::json
