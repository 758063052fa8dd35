// The storage layout settled once at start-up (see user_roots.hpp).
#include "cloud/user_roots.hpp"

#include <algorithm>

#include <zorva/core/json.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>

#include "cloud/cloud_store.hpp"

namespace zorva::server::cloud {

namespace asio = boost::asio;
using nlohmann::json;

std::vector<FormerRoot> former_roots(const std::vector<std::string>& names) {
  std::vector<FormerRoot> out;
  for (const auto& name : names) {
    // Only a plain subject of the hex form changed its folder.
    if (!is_hex_form(name)) continue;
    FormerRoot r{name, std::nullopt};
    // The other account the folder may have served: one whose subject the
    // former naming wrote in the hex form (subjects are UTF-8 texts).
    if (auto sub = subject_of_hex_form(name); sub && !sub->empty() && valid_utf8(*sub) &&
                                              former_user_root(*sub) == "users/" + name)
      r.encoded = std::move(*sub);
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FormerRoot& a, const FormerRoot& b) { return a.name.size() > b.name.size(); });
  return out;
}

RootFate root_fate(const FormerRoot& r, bool plain_stored, bool encoded_stored) {
  if (!r.encoded) return RootFate::Move;
  // Neither usage tells whose objects they are (rows lost, or counted
  // wrong): giving them to either could hand one account the other's.
  if (plain_stored == encoded_stored) return RootFate::HoldApart;
  if (plain_stored) return RootFate::Move;
  return RootFate::Stay;
}

std::optional<std::string> held_folder(std::string_view sub) {
  const std::string former = former_user_root(sub);
  const std::string_view name = std::string_view(former).substr(std::string_view("users/").size());
  if (!is_hex_form(name)) return std::nullopt;
  return kHeldPrefix + std::string(name);
}

std::vector<RootStep> long_root_steps(const std::vector<std::string>& names, const std::vector<std::string>& skip) {
  constexpr std::size_t kMaxFolderName = 255;
  std::vector<RootStep> out;
  for (const auto& name : names) {
    if (name.size() <= kMaxFolderName || std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    // The account whose folder this is in the present naming: the subject
    // whose hex form it is, unless that subject is plain (its folder is its
    // name); else the plain subject of the folder's name (one of the hex
    // form, too, under the former naming).
    std::optional<std::string> owner;
    if (auto sub = subject_of_hex_form(name); sub && !sub->empty() && valid_utf8(*sub) && !subject_is_plain(*sub))
      owner = std::move(*sub);
    else if (is_hex_form(name) || subject_is_plain(name))
      owner = name;
    if (!owner) continue;
    std::string to = user_root(*owner);
    if (to != "users/" + name) out.push_back(RootStep{"users/" + name, std::move(to), false, 0});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RootStep& a, const RootStep& b) { return a.from.size() > b.from.size(); });
  return out;
}

json layout_json(const LayoutRecord& r) {
  json steps = json::array();
  for (const auto& s : r.steps)
    steps.push_back(json{{"from", s.from}, {"held", s.held}, {"objects", s.objects}, {"to", s.to}});
  return json{{"done", r.done}, {"next", r.next}, {"steps", std::move(steps)}, {"version", r.version}};
}

namespace {

// A whole number from 0 to 2^64 - 1, as the reader keeps it; a negative,
// fractional or larger number (read as a float) is none.
std::optional<std::uint64_t> whole_number(const json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

}  // namespace

Result<LayoutRecord> parse_layout(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(texts::kLayoutUnreadable);
  try {
    LayoutRecord r;
    r.done = j.at("done").get<bool>();
    auto next = whole_number(j.at("next"));
    // Records of the first settling carry version 2.
    auto version = j.contains("version") ? whole_number(j.at("version")) : std::optional<std::uint64_t>(2);
    const json& steps = j.at("steps");
    if (!next || !version || (*version != 2 && *version != kLayoutVersion) || !steps.is_array())
      return fail(texts::kLayoutUnreadable);
    r.version = *version;
    for (const auto& s : steps) {
      auto objects = whole_number(s.at("objects"));
      if (!objects) return fail(texts::kLayoutUnreadable);
      r.steps.push_back(
          RootStep{s.at("from").get<std::string>(), s.at("to").get<std::string>(), s.at("held").get<bool>(), *objects});
    }
    if (*next > r.steps.size()) return fail(texts::kLayoutUnreadable);
    r.next = static_cast<std::size_t>(*next);
    return r;
  } catch (const json::exception&) {
    return fail(texts::kLayoutUnreadable);
  }
}

namespace {

asio::awaitable<Status> write_record(CloudConfig& c, const LayoutRecord& r) {
  std::string key = kLayoutRecordKey;
  std::string body = layout_json(r).dump(2) + "\n";
  auto op = c.store->put(std::move(key), std::move(body));
  auto st = co_await std::move(op);
  if (!st) co_return fail(texts::kLayoutPrefix + st.error().text);
  co_return Status{};
}

// Whether the account's usage counts stored objects, on one connection
// taken at the first question.
asio::awaitable<Result<bool>> stores_objects(CloudConfig& c, std::optional<pg::Conn>& conn, std::string sub) {
  if (!conn) {
    auto db = co_await cloud_db(c);
    if (!db) co_return fail(texts::kLayoutPrefix + cloud_error_text(db.error()));
    conn.emplace(std::move(*db));
  }
  auto q = holds_stored_objects(*conn, std::move(sub));
  auto held = co_await std::move(q);
  if (!held) co_return fail(texts::kLayoutPrefix + held.error().text);
  co_return *held;
}

// The names of the folders under "users/".
asio::awaitable<Result<std::vector<std::string>>> user_folders(CloudConfig& c) {
  std::string users = "users/";
  auto op = c.store->list_level(users);
  auto level = co_await std::move(op);
  if (!level) co_return fail(texts::kLayoutPrefix + level.error().text);
  std::vector<std::string> names;
  for (const auto& f : level->folders) {
    std::string_view n = f;
    n.remove_prefix(users.size());
    if (!n.empty() && n.back() == '/') n.remove_suffix(1);
    if (!n.empty()) names.emplace_back(n);
  }
  co_return names;
}

// The plan of a store that has no record yet: the former naming's folders,
// then the long names.
asio::awaitable<Result<LayoutRecord>> make_plan(CloudConfig& c) {
  auto folders = user_folders(c);
  auto listed = co_await std::move(folders);
  if (!listed) co_return unexpected(std::move(listed).error());
  const std::vector<std::string>& names = *listed;
  LayoutRecord plan;
  std::vector<std::string> moved;
  // Whose usage counts stored objects decides only where two accounts may
  // have used the folder.
  std::optional<pg::Conn> conn;
  for (const auto& r : former_roots(names)) {
    bool plain = false, encoded = false;
    if (r.encoded) {
      std::string plain_sub = r.name, encoded_sub = *r.encoded;
      auto p = co_await stores_objects(c, conn, std::move(plain_sub));
      if (!p) co_return unexpected(std::move(p).error());
      auto e = co_await stores_objects(c, conn, std::move(encoded_sub));
      if (!e) co_return unexpected(std::move(e).error());
      plain = *p;
      encoded = *e;
    }
    switch (root_fate(r, plain, encoded)) {
      case RootFate::Stay: break;
      case RootFate::Move:
        plan.steps.push_back(RootStep{"users/" + r.name, user_root(r.name), false, 0});
        moved.push_back(r.name);
        break;
      case RootFate::HoldApart:
        plan.steps.push_back(RootStep{"users/" + r.name, kHeldPrefix + r.name, true, 0});
        moved.push_back(r.name);
        break;
    }
  }
  for (auto& step : long_root_steps(names, moved)) plan.steps.push_back(std::move(step));
  co_return plan;
}

// Moves what is left under one step's folder (a step cut off before
// moves the rest).
asio::awaitable<Result<std::uint64_t>> run_step(CloudConfig& c, const RootStep& step) {
  std::string prefix = step.from + "/";
  auto op = c.store->list(prefix);
  auto listed = co_await std::move(op);
  if (!listed) co_return fail(texts::kLayoutPrefix + listed.error().text);
  std::uint64_t moved = 0;
  for (const auto& e : *listed) {
    std::string from = e.key;
    std::string to = step.to + e.key.substr(step.from.size());
    auto mv = c.store->rename(std::move(from), std::move(to));
    auto st = co_await std::move(mv);
    if (!st && !st.error().not_found) co_return fail(texts::kLayoutPrefix + st.error().text);
    ++moved;
  }
  co_return moved;
}

// Runs the record's steps from its `next` on, keeping the progress after
// each.
asio::awaitable<Status> run_steps(CloudConfig& c, LayoutRecord& rec) {
  for (; rec.next < rec.steps.size(); ++rec.next) {
    RootStep& step = rec.steps[rec.next];
    auto op = run_step(c, step);
    auto moved = co_await std::move(op);
    if (!moved) co_return unexpected(std::move(moved).error());
    step.objects += *moved;
    LayoutRecord progress = rec;
    ++progress.next;
    auto write = write_record(c, progress);
    auto st = co_await std::move(write);
    if (!st) co_return st;
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> settle_user_roots(CloudConfig& c) {
  std::string key = kLayoutRecordKey;
  auto read = c.store->get(key);
  auto stored = co_await std::move(read);
  LayoutRecord rec;
  if (stored) {
    auto parsed = parse_layout(*stored);
    if (!parsed) co_return fail(texts::kLayoutPrefix + std::string(kLayoutRecordKey) + ": " + parsed.error().text);
    rec = std::move(*parsed);
    if (rec.done && rec.version == kLayoutVersion) co_return Status{};
  } else if (stored.error().not_found) {
    auto planned = co_await make_plan(c);
    if (!planned) co_return unexpected(std::move(planned).error());
    rec = std::move(*planned);
    // The plan is kept before the first object moves: a start cut off later
    // takes up this plan, never a new one made from a half-moved store.
    if (!rec.steps.empty())
      if (auto st = co_await write_record(c, rec); !st) co_return st;
  } else {
    co_return fail(texts::kLayoutPrefix + stored.error().text);
  }
  // What this start moves is told; steps of earlier starts were told then.
  const std::size_t first = rec.done ? rec.steps.size() : rec.next;

  if (auto st = co_await run_steps(c, rec); !st) co_return st;
  if (rec.version != kLayoutVersion) {
    // A store settled before the long names were: their steps follow, kept
    // before the first of them moves.
    auto listed = co_await user_folders(c);
    if (!listed) co_return unexpected(std::move(listed).error());
    for (auto& step : long_root_steps(*listed, {})) rec.steps.push_back(std::move(step));
    rec.version = kLayoutVersion;
    rec.done = false;
    if (rec.next < rec.steps.size())
      if (auto st = co_await write_record(c, rec); !st) co_return st;
    if (auto st = co_await run_steps(c, rec); !st) co_return st;
  }
  rec.done = true;
  if (auto st = co_await write_record(c, rec); !st) co_return st;

  std::uint64_t moved_folders = 0, moved_objects = 0, held_folders = 0, held_objects = 0;
  for (std::size_t i = first; i < rec.steps.size(); ++i) {
    const RootStep& s = rec.steps[i];
    (s.held ? held_folders : moved_folders) += 1;
    (s.held ? held_objects : moved_objects) += s.objects;
  }
  if (moved_folders > 0)
    eprint_line(texts::kLayoutMoved1 + std::to_string(moved_folders) + texts::kLayoutMoved2 +
                std::to_string(moved_objects) + texts::kLayoutMoved3 + kLayoutRecordKey + texts::kLayoutMoved4);
  if (held_folders > 0)
    eprint_line(texts::kLayoutHeld1 + std::to_string(held_folders) + texts::kLayoutHeld2 +
                std::to_string(held_objects) + texts::kLayoutHeld3 + kHeldPrefix + texts::kLayoutHeld4 +
                kLayoutRecordKey + texts::kLayoutMoved4);
  co_return Status{};
}

}  // namespace zorva::server::cloud
