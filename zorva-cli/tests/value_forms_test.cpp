// The byte-size form and the help layout rules the command pages rely on.
#include <gtest/gtest.h>

#include "parser/internal.hpp"

namespace zorva::cli::detail {
namespace {

TEST(SizeForm, BinaryUnitsRoundingAndLimits) {
  // Begins with the closing quote, so an expected error is "'" + the typed text + this; the "
  // 10X\t" row shows that the quoted text is already trimmed.
  const std::string give = "': give a number with K, M, G or T (binary units), e.g. 10G or 500M";
  struct Case {
    const char* typed;
    std::optional<std::uint64_t> bytes;
    std::string error;
  };
  // Halves round up to a whole byte: 2.5 gives 3 and 0.4 gives 0. The top of the range is exact:
  // 16777215T is 2^64 - 2^40 and fits, while 16777216T is 2^64 and is "too large". The same 2^64
  // typed as plain digits gets the general message instead.
  const Case cases[] = {
      {"10G", 10737418240ull, ""},
      {"500M", 524288000ull, ""},
      {"1.5T", 1649267441664ull, ""},
      {"10 GiB", 10737418240ull, ""},
      {"10gib", 10737418240ull, ""},
      {"10GB", 10737418240ull, ""},
      {"5MB", 5242880ull, ""},
      {"10", 10, ""},
      {"0", 0, ""},
      {".5K", 512, ""},
      {"0.5", 1, ""},
      {"2.5", 3, ""},
      {"0.4", 0, ""},
      {"00.5", 1, ""},
      {"5.", 5, ""},
      {"16777215T", 18446742974197923840ull, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"1bib", 1, ""},
      {"16777216T", std::nullopt, "'16777216T': too large"},
      {"18446744073709551616", std::nullopt, "'18446744073709551616" + give},
      {"1e3", std::nullopt, "'1e3" + give},
      {"1,5G", std::nullopt, "'1,5G" + give},
      {"10X", std::nullopt, "'10X" + give},
      {"16383P", std::nullopt, "'16383P" + give},
      {"G", std::nullopt, "'G" + give},
      {"10GiBb", std::nullopt, "'10GiBb" + give},
      {"10gibb", std::nullopt, "'10gibb" + give},
      {"1.2.3", std::nullopt, "'1.2.3" + give},
      {".", std::nullopt, "'." + give},
      {"", std::nullopt, "'" + give},
      {"  10X\t", std::nullopt, "'10X" + give},
      {"\xc2\xa0" "2K", 2048, ""},
  };
  for (const Case& c : cases) {
    SizeResult r = parse_size(c.typed);
    // Both fields are compared in every row, so an accepted size must also leave the error empty.
    EXPECT_EQ(r.bytes, c.bytes) << c.typed;
    EXPECT_EQ(r.error, c.error) << c.typed;
  }
}

TEST(IpForm, AcceptsOnlyPlainAddresses) {
  for (const char* ok : {"192.168.1.5", "::1", "fe80::1", "::ffff:1.2.3.4", "2001:db8::5", "0.0.0.0", "::"}) {
    EXPECT_TRUE(IpAddress::parse(ok).has_value()) << ok;
  }
  // Unlike sizes, addresses are not trimmed: a space on either side refuses them, as do a port,
  // brackets, a zone suffix or a leading zero in an IPv4 part.
  for (const char* bad : {"eth0", "1.2.3", "10.0.0.1:80", "[::1]", "fe80::1%3", "01.2.3.4", "256.1.1.1", " ::1",
                          "::1 ", "localhost", ""}) {
    EXPECT_FALSE(IpAddress::parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(IpAddress::parse("2001:0db8:0000::0005")->to_string(), "2001:db8::5");
}

TEST(HelpLayout, WrapsAtSpacesAndKeepsFullLines) {
  // The width is inclusive: "aaa bbb" fills exactly 7 columns and stays whole, but breaks at 6
  // below.
  EXPECT_EQ(wrap("aaa bbb ccc", 7, "  "), "aaa bbb\n  ccc");
  EXPECT_EQ(wrap("aaa bbb ccc", 6, ""), "aaa\nbbb\nccc");
  // A word longer than the width is never split.
  EXPECT_EQ(wrap("averyveryverylongword x", 5, ""), "averyveryverylongword\nx");
  // The indent goes before every line except the first, even an empty one.
  EXPECT_EQ(wrap("one\n\ntwo three", 5, "> "), "one\n> \n> two\n> three");
}

TEST(Suggestions, CloseMatchesOnly) {
  EXPECT_EQ(did_you_mean("sned", {"send", "batch", "recv"}), std::vector<std::string>{"send"});
  EXPECT_TRUE(did_you_mean("frobnicate", {"send", "batch", "recv"}).empty());
  // Case counts: "QUIC" does not suggest "quic".
  EXPECT_TRUE(did_you_mean("QUIC", {"auto", "quic", "https"}).empty());
}

}  // namespace
}  // namespace zorva::cli::detail
