/*
 * Turns requests from the user interface into coroutines that call the tag API away from the
 * calling thread. A starter collects the cached client, the channel and the current generation
 * into values, and the coroutine gets its own copies, so it never reaches back into `TagUiState`.
 * Results travel the other way as messages through the channel, followed by a repaint request. The
 * inbox differs from the short tasks: it loops, and it compares its own generation with a shared
 * atomic to learn that it has been replaced.
 */
#include "tag_ui/tag_tasks.hpp"

#include "tag_ui/tag_texts.hpp"
#include "i18n/net_failure_text.hpp"

#include <zorva/auth/sign_in.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/client.hpp>
#include <zorva/tag/api.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace zorva::gui::tag_ui {

namespace {

// What every result-posting task carries besides its inputs.
struct Post {
  // Shared ownership: a detached task can outlast the state that started it and still has a
  // channel object to send into.
  std::shared_ptr<TagChannel> channel;
  std::shared_ptr<Repainter> repaint;
  // Fixed when the task starts. A later change of the state's generation does not alter it, so a
  // late result can be told from a current one.
  std::uint64_t generation = 0;

  // False once the receiving end is gone.
  bool operator()(TagMsgBody body) const {
    // The message goes in before the repaint is requested, so the frame that follows can find it.
    // A refused send skips the repaint, and a null `repaint` is allowed.
    if (!channel->send(TagMsg{generation, std::move(body)})) return false;
    if (repaint) repaint->request_repaint();
    return true;
  }
};

// Built on first use with an unlocked check, so calls must come from one thread; two at once could
// each build a runtime.
rt::Runtime& runtime_of(TagUiState& t) {
  if (!t.runtime) t.runtime = std::make_shared<rt::Runtime>(2);
  return *t.runtime;
}

Post post_of(TagUiState& t, std::shared_ptr<Repainter> repaint) {
  return Post{t.channel, std::move(repaint), t.generation};
}

// The handle is given up here, so nothing can wait for the task later. It must therefore own all
// it uses.
void detached(TagUiState& t, rt::Awaitable<void> task) { rt::spawn(runtime_of(t).executor(), std::move(task)).detach(); }

// This computer's identity key, or the error of the key step.
rt::Awaitable<tag::TagResult<std::string>> identity_key() {
  // Only a starting value, needed because the result must outlive the `try` block. It is never
  // read: the assignment replaces it or the handler returns.
  Result<std::string> key = fail("");
  try {
    key = co_await rt::run_blocking([] { return core::identity_public_key(); });
  } catch (const std::exception& e) {
    co_return unexpected(tag::TagError::other(std::string(texts::kIdentityKey) + e.what()));
  }
  // A returned error and a thrown exception end in the same form. A reason of "no access" becomes
  // "identity key: no access" on both paths.
  if (!key) co_return unexpected(tag::TagError::other(std::string(texts::kIdentityKey) + key.error().text));
  co_return std::move(*key);
}


// Each awaited value is held in a local before it is moved into a result:
// GCC 12 destroys a temporary awaited inside a braced initializer twice.
rt::Awaitable<void> fetch_me_task(tag::TagClient c, Post post) {
  auto profile = co_await tag::get_tag_me(c);
  post(msg::Me{std::move(profile)});
}

rt::Awaitable<void> suggest_task(tag::TagClient c, Post post) {
  // A failure shows no proposals and posts nothing.
  if (auto names = co_await tag::suggest_tags(c, std::nullopt)) post(msg::Suggest{std::move(*names)});
}

rt::Awaitable<void> check_task(tag::TagClient c, Post post, std::string name) {
  // `name` is passed here without a move because the message below still needs it; it is moved
  // only once the call has finished.
  auto outcome = co_await tag::check_tag(c, name);
  post(msg::Check{std::move(name), std::move(outcome)});
}

rt::Awaitable<void> claim_task(tag::TagClient c, Post post, std::string name) {
  // The key comes first, so a failure in this step ends the task before any claim is made, and the
  // result still names the tag that was asked for.
  auto key = co_await identity_key();
  if (!key) {
    post(msg::Claim{std::move(name), unexpected(std::move(key).error())});
    co_return;
  }
  auto outcome = co_await tag::claim_tag(c, name, *key);
  post(msg::Claim{std::move(name), std::move(outcome)});
}

rt::Awaitable<void> set_enabled_task(tag::TagClient c, Post post, bool on) {
  auto now = co_await tag::set_tag_enabled(c, on);
  // On success the posted value is the one the call returned, not the requested `on`.
  if (now) post(msg::Settings{*now});
  else post(msg::Settings{net_failure_text(now.error())});
}

rt::Awaitable<void> publish_key_task(tag::TagClient c, Post post) {
  auto key = co_await identity_key();
  // Starts as a failure, so only a successful publish can make `has_value()` true below.
  tag::TagStatus done = unexpected(tag::TagError::other(""));
  if (key) {
    auto published = co_await tag::publish_tag_key(c, *key);
    done = std::move(published);
  } else {
    done = unexpected(key.error());
  }
  // The message carries just a yes or no, so the reason for a failure is written out here or lost.
  if (!done) eprint(texts::kKeyFailed, tag::tag_error_message(done.error()));
  post(msg::KeyPublished{done.has_value()});
}

rt::Awaitable<void> send_offer_task(tag::TagClient c, Post post, std::string to, OfferFiles files) {
  // The file list is moved away, but `files.total` is a separate member and stays readable for the
  // `SentOffer` below.
  auto created = co_await tag::create_offer(c, to, std::move(files.files), files.total);
  if (!created) {
    post(msg::OfferCreated{net_failure_text(created.error())});
    co_return;
  }
  post(msg::OfferCreated{SentOffer{created->offer_id, std::move(to), files.total, created->expires_at}});
}

rt::Awaitable<void> lookup_task(tag::TagClient c, Post post, std::string name) {
  auto found = co_await tag::resolve_tag(c, name);
  // Begins as NotFound, so that outcome needs no branch: a NotFound error passes both tests and
  // leaves the key and error empty. `name` is copied, not moved, because the Found branch may read
  // it again.
  TagLookup out{name, TagLookup::Kind::NotFound, {}, {}, {}};
  if (found) {
    out.kind = TagLookup::Kind::Found;
    // A reply without a tag falls back to the name that was looked up, so a found entry is not
    // left unnamed.
    out.tag = found->tag.empty() ? name : found->tag;
    out.key = found->pubkey;
  } else if (found.error().kind != tag::TagError::Kind::NotFound) {
    out.kind = TagLookup::Kind::Failed;
    out.error = tag::tag_error_message(found.error());
  }
  post(msg::Lookup{std::move(out)});
}

rt::Awaitable<void> accept_offer_task(tag::TagClient c, Post post, std::string id, std::string from, bool also_trust) {
  auto accepted = co_await tag::accept_incoming_offer(c, id, also_trust);
  // `id` may be moved only now, after the accept call has used it. The empty text is a placeholder
  // that both branches overwrite.
  AcceptedOffer out{std::move(id), std::move(from), LocalText()};
  if (accepted) out.outcome = std::move(*accepted);
  else out.outcome = net_failure_text(accepted.error());
  post(msg::OfferAccepted{std::move(out)});
}

rt::Awaitable<void> decline_task(tag::TagClient c, std::string id) {
  if (auto done = co_await tag::decline_incoming_offer(c, id); !done) eprint(texts::kDeclineFailed, tag::tag_error_message(done.error()));
}

rt::Awaitable<void> cancel_task(tag::TagClient c, std::string id) {
  if (auto done = co_await tag::cancel_outgoing_offer(c, id); !done) eprint(texts::kCancelFailed, tag::tag_error_message(done.error()));
}

rt::Awaitable<void> run_tag_inbox(Post post, std::string url, std::shared_ptr<std::atomic<std::uint64_t>> live,
                                  std::vector<std::chrono::milliseconds> delays) {
  // With an empty list, `delays.size() - 1` would wrap round to a huge number and the index below
  // would run past the end.
  if (delays.empty()) delays.push_back(std::chrono::milliseconds(1'000));
  std::size_t attempt = 0;
  for (;;) {
    if (live->load() != post.generation) co_return;
    // The signalling dial carries the account's current token: a long-lived
    // inbox outlives the token of its start.
    if (auto token = co_await auth::refresh_access_token()) signal::set_signal_bearer_token(*token);
    // Stays empty when a subscription was opened and later ended; only a failed subscribe fills
    // it.
    std::string reason;
    if (auto sub = co_await signal::tag_subscribe(url)) {
      // A successful connection starts the delays over, so a drop after hours online waits only
      // the first delay.
      attempt = 0;
      if (!post(msg::ServerCaps{sub->limits().server_caps})) co_return;
      while (auto ev = co_await signal::tag_next(*sub)) {
        // Checked again after each wait, because the generation may have changed while the task
        // was suspended; such an event is dropped.
        if (live->load() != post.generation) co_return;
        if (!post(msg::Event{std::move(*ev)})) co_return;
      }
    } else {
      // The pages say why the inbox is offline (the hub's answer, an
      // address that lacks its /ws path).
      reason = sub.error().text;
    }
    if (!post(msg::InboxClosed{std::move(reason)})) co_return;
    // With delays of 1, 2 and 5 s, failures in a row wait 1, 2, 5, 5 and so on: the index stops at
    // the last entry.
    co_await rt::sleep_for(delays[std::min(attempt, delays.size() - 1)]);
    attempt = std::min(attempt + 1, delays.size() - 1);
  }
}

}  // namespace

// The reference points into `t.client` and is good only until the next rebuild. The tasks take the
// client by value, so a rebuild does not disturb them.
const tag::TagClient& tag_client(TagUiState& t, const std::string& signal_url) {
  if (!t.client || t.base_url != signal_url) {
    tag::TagClientOptions options;
    options.abort = t.ending;
    t.client = tag::new_tag_client(signal_url, std::move(options));
    t.base_url = signal_url;
  }
  return *t.client;
}

// The coroutine's parameters are values, copied into its frame at the call, so `url` need not
// outlive this function. The other starters rely on the same.
void spawn_fetch_me(TagUiState& t, const std::string& url, std::shared_ptr<Repainter> repaint) {
  detached(t, fetch_me_task(tag_client(t, url), post_of(t, std::move(repaint))));
}

void spawn_suggest(TagUiState& t, const std::string& url, std::shared_ptr<Repainter> repaint) {
  detached(t, suggest_task(tag_client(t, url), post_of(t, std::move(repaint))));
}

void spawn_check(TagUiState& t, const std::string& url, std::shared_ptr<Repainter> repaint, std::string name) {
  detached(t, check_task(tag_client(t, url), post_of(t, std::move(repaint)), std::move(name)));
}

void spawn_claim(TagUiState& t, const std::string& url, std::shared_ptr<Repainter> repaint, std::string name) {
  detached(t, claim_task(tag_client(t, url), post_of(t, std::move(repaint)), std::move(name)));
}

void spawn_set_enabled(TagUiState& t, const std::string& url, std::shared_ptr<Repainter> repaint, bool on) {
  detached(t, set_enabled_task(tag_client(t, url), post_of(t, std::move(repaint)), on));
}

void spawn_publish_key(TagUiState& t, const std::string& url, std::shared_ptr<Repainter> repaint) {
  detached(t, publish_key_task(tag_client(t, url), post_of(t, std::move(repaint))));
}

void spawn_send_offer(TagUiState& t, const std::string& url, std::shared_ptr<Repainter> repaint, std::string to,
                      OfferFiles files) {
  detached(t, send_offer_task(tag_client(t, url), post_of(t, std::move(repaint)), std::move(to), std::move(files)));
}

void spawn_lookup(TagUiState& t, const std::string& url, std::shared_ptr<Repainter> repaint, std::string name) {
  // Set before the task starts, so the flag already stands when the result arrives.
  t.lookup_in_flight = true;
  detached(t, lookup_task(tag_client(t, url), post_of(t, std::move(repaint)), std::move(name)));
}

void spawn_accept_offer(TagUiState& t, const std::string& url, std::shared_ptr<Repainter> repaint, std::string id,
                        std::string from, bool also_trust) {
  detached(t, accept_offer_task(tag_client(t, url), post_of(t, std::move(repaint)), std::move(id), std::move(from),
                                also_trust));
}

void spawn_decline_offer(TagUiState& t, const std::string& url, std::string id) {
  detached(t, decline_task(tag_client(t, url), std::move(id)));
}

void spawn_cancel_offer(TagUiState& t, const std::string& url, std::string id) {
  detached(t, cancel_task(tag_client(t, url), std::move(id)));
}

void start_inbox(TagUiState& t, const std::string& url, std::shared_ptr<Repainter> repaint) {
  // Must precede the spawn: the loop first compares this number with its own and would return at
  // once on an old one. Storing a new generation also makes an earlier inbox leave at its next
  // check.
  t.live_generation->store(t.generation);
  t.inbox_task = rt::spawn(runtime_of(t).executor(), run_tag_inbox(post_of(t, std::move(repaint)), url,
                                                                   t.live_generation, t.timings.inbox_retry));
}

}  // namespace zorva::gui::tag_ui
