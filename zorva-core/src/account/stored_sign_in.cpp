/*
 * Turns the saved sign-in into JSON text and back, and loads it from the token store. Loading
 * fetches the text, passes it to the parser and puts a fixed message in front of any parse error;
 * an absent entry is a success that holds no value. Parser and writer name the same eight fields
 * separately, so a change to one needs the same change in the other.
 */
#include <zorva/core/stored_sign_in.hpp>

#include <zorva/core/json.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/texts.hpp>

namespace zorva::core {

namespace {

// The position in this list is the index that the parser's switch receives and that kOptional and
// seen are read by, so a reordering has to change the switch and kOptional too.
constexpr std::string_view kFields[] = {"refresh_token", "subject", "username", "email",
                                        "picture",       "plan",    "issuer",   "client_id"};
constexpr std::size_t kFieldCount = std::size(kFields);
constexpr bool kOptional[kFieldCount] = {false, false, false, true, true, true, false, false};

std::optional<std::string> read_optional_text(json::Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_string();
}

}  // namespace

Result<Stored> parse_stored_sign_in(std::string_view text) {
  return json::read_text<Stored>(text, [](json::Reader& r) {
    Stored s;
    bool seen[kFieldCount] = {};
    auto form = r.read_struct("Stored", kFields, [&](std::size_t field, json::Reader& v) {
      seen[field] = true;
      switch (field) {
        case 0: s.refresh_token = v.read_string(); break;
        case 1: s.subject = v.read_string(); break;
        case 2: s.username = v.read_string(); break;
        case 3: s.email = read_optional_text(v); break;
        case 4: s.picture = read_optional_text(v); break;
        case 5: s.plan = read_optional_text(v); break;
        case 6: s.issuer = v.read_string(); break;
        case 7: s.client_id = v.read_string(); break;
      }
    });
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      // In the array form every element must be there; in the object form
      // the optional texts may be left out.
      if (!seen[i] && (form.array || !kOptional[i])) r.missing_field(form, "Stored", kFieldCount, kFields[i]);
    }
    return s;
  });
}

std::string write_stored_sign_in(const Stored& s) {
  json::Writer w;
  // An unset text is written as null instead of being left out, so its key is present in each text
  // written here; read_optional_text turns the null back into nullopt.
  auto optional = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v); else w.null();
  };
  w.begin_object();
  w.key("refresh_token").string(s.refresh_token);
  w.key("subject").string(s.subject);
  w.key("username").string(s.username);
  optional("email", s.email);
  optional("picture", s.picture);
  optional("plan", s.plan);
  w.key("issuer").string(s.issuer);
  w.key("client_id").string(s.client_id);
  w.end_object();
  return w.take();
}

Result<std::optional<Stored>> load_stored_sign_in() {
  auto text = ZORVA_TRY(token_store_get(texts::kItemTokens));
  if (!text) return std::optional<Stored>{};
  auto parsed = parse_stored_sign_in(*text);
  if (!parsed) return fail(std::string(texts::kStoredTokenParse) + parsed.error().text);
  return std::optional<Stored>(std::move(*parsed));
}

}  // namespace zorva::core
