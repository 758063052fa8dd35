#include <cstdio>
#include <cstdlib>

#include "parser/internal.hpp"

namespace zorva::cli {

namespace {

const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::Text: return "std::string";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::U64: return "std::uint64_t";
    case Value::Kind::I64: return "std::int64_t";
    case Value::Kind::F64: return "double";
    case Value::Kind::Ip: return "zorva::cli::IpAddress";
  }
  return "?";
}

// A definition and its record disagree: a fault of the program itself.
[[noreturn]] void mismatch(const std::string& id, Value::Kind want, Value::Kind have) {
  std::fprintf(stderr, "Mismatch between definition and access of `%s`. Could not downcast to %s, need to downcast to %s\n",
               id.c_str(), kind_name(want), kind_name(have));
  std::abort();
}

std::optional<std::vector<Value>> take(Matches& m, const std::string& id, Value::Kind want) {
  MatchedArg* a = m.find(id);
  if (!a || a->values.empty()) return std::nullopt;
  for (const Value& v : a->values) {
    if (v.kind != want) mismatch(id, want, v.kind);
  }
  std::vector<Value> out = std::move(a->values);
  a->values.clear();
  return out;
}

}  // namespace

std::optional<std::string> take_text(Matches& m, const std::string& id) {
  auto v = take(m, id, Value::Kind::Text);
  if (!v) return std::nullopt;
  return std::move(v->front().text);
}

std::optional<std::vector<std::string>> take_texts(Matches& m, const std::string& id) {
  auto v = take(m, id, Value::Kind::Text);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  for (Value& x : *v) out.push_back(std::move(x.text));
  return out;
}

std::optional<bool> take_switch(Matches& m, const std::string& id) {
  auto v = take(m, id, Value::Kind::Bool);
  if (!v) return std::nullopt;
  return v->front().b;
}

std::optional<std::uint64_t> take_u64(Matches& m, const std::string& id) {
  auto v = take(m, id, Value::Kind::U64);
  if (!v) return std::nullopt;
  return v->front().u;
}

std::optional<std::int64_t> take_i64(Matches& m, const std::string& id) {
  auto v = take(m, id, Value::Kind::I64);
  if (!v) return std::nullopt;
  return v->front().i;
}

std::optional<double> take_f64(Matches& m, const std::string& id) {
  auto v = take(m, id, Value::Kind::F64);
  if (!v) return std::nullopt;
  return v->front().f;
}

std::optional<std::vector<std::uint64_t>> take_u64s(Matches& m, const std::string& id) {
  auto v = take(m, id, Value::Kind::U64);
  if (!v) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const Value& x : *v) out.push_back(x.u);
  return out;
}

std::optional<std::vector<IpAddress>> take_ip_addresses(Matches& m, const std::string& id) {
  auto v = take(m, id, Value::Kind::Ip);
  if (!v) return std::nullopt;
  std::vector<IpAddress> out;
  for (const Value& x : *v) out.push_back(x.ip);
  return out;
}

}  // namespace zorva::cli
