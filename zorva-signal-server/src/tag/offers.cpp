// File offers between tags and chat messages between trusted contacts.
#include <zorva/core/tag_name.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/tag_texts.hpp>

#include "session/hub_util.hpp"
#include "tag/service.hpp"
#include "tag/service_detail.hpp"
#include "tag/store.hpp"

namespace zorva::server::tag {

namespace asio = boost::asio;
using namespace detail;

// ---------------------------------------------------------------- creation

asio::awaitable<Outcome<CreatedOffer>> TagService::create_offer(std::string sub, std::string to,
                                                                std::vector<signal::TagFile> files,
                                                                std::uint64_t total_bytes) {
  if (auto r = rate_check(sub, kOfferRate)) co_return unexpected(std::move(*r));
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto me_op = tag_and_key(*c, sub);
  auto me = co_await std::move(me_op);
  if (!me) co_return unexpected(internal_error(me.error()));
  // Two levels of result: an empty outer one is a database failure, an empty inner one a caller
  // without a tag. The tag and key are needed later for the event sent to the recipient.
  if (!*me) co_return unexpected(refuse(409, tag_texts::kClaimFirst));
  auto peer_op = addressable(*c, to);
  auto peer = co_await std::move(peer_op);
  if (!peer) co_return unexpected(std::move(peer).error());
  const std::string recipient = *peer;
  if (recipient == sub) co_return unexpected(refuse(400, tag_texts::kCannotSendToYourself));
  if (files.empty() || files.size() > kMaxOfferFiles) co_return unexpected(refuse(400, tag_texts::kInvalidFileCount));
  std::vector<std::uint64_t> sizes;
  for (const auto& f : files) {
    const std::size_t chars = char_count(f.n);
    if (chars == 0 || chars > kMaxFileNameChars) co_return unexpected(refuse(400, tag_texts::kInvalidFileName));
    sizes.push_back(f.s);
  }
  auto summary = encode_files_json(files);
  if (!summary || summary->size() > kMaxFilesJsonBytes)
    co_return unexpected(refuse(400, tag_texts::kFilesSummaryTooLarge));

  // Everything that needs no database is settled before the transaction, which keeps the time
  // under the row lock short. files is kept whole because the event after the commit carries it.
  NewOffer o;
  o.total_bytes = offer_total(total_bytes, sizes);
  o.now = unix_now();
  o.id = random_id();
  o.expires_at = offer_expiry(o.now, offer_ttl_from(env_value("ZORVA_TAG_OFFER_TTL_SECS")));
  o.file_count = static_cast<std::int32_t>(files.size());
  o.sender_sub = sub;
  o.recipient_sub = recipient;
  o.files_json = std::move(*summary);

  // Both limits inside one transaction; the sender's row lock makes one
  // sender's creations count one after the other.
  auto begin = c->begin();
  if (auto b = co_await std::move(begin); !b) co_return unexpected(internal_error(b.error()));
  // Once begin has succeeded, an early exit must go through this, or the connection would be left
  // with an open transaction. It borrows c by reference and so has to be awaited while this frame
  // lives, as the calls below do.
  auto refuse_in_tx = [&](Refusal r) -> asio::awaitable<Outcome<CreatedOffer>> {
    co_await roll_back(*c);
    co_return unexpected(std::move(r));
  };
  auto lock = lock_user(*c, sub);
  if (auto r = co_await std::move(lock); !r) co_return co_await refuse_in_tx(internal_error(r.error()));
  // The counts must follow the lock: without it, two requests of one sender could both read
  // kMaxOutstandingSent - 1 and both insert, ending one over the limit.
  auto sent_op = count_outstanding_sent(*c, sub, o.now);
  auto sent = co_await std::move(sent_op);
  if (!sent) co_return co_await refuse_in_tx(internal_error(sent.error()));
  // The count does not include the new offer, hence >=: at one below the limit the insert goes
  // ahead and fills it. The sender's own limit gives 409, the recipient's full inbox 429.
  if (*sent >= kMaxOutstandingSent) co_return co_await refuse_in_tx(refuse(409, tag_texts::kTooManyOutstanding));
  auto pending_op = count_pending_received(*c, recipient, o.now);
  auto pending = co_await std::move(pending_op);
  if (!pending) co_return co_await refuse_in_tx(internal_error(pending.error()));
  if (*pending >= kMaxPendingReceived) co_return co_await refuse_in_tx(refuse(429, tag_texts::kInboxFull));
  // An insert error is carried into commit_or_roll_back instead of returning at once, so the
  // transaction is ended in one place; what comes back is the refusal to send, or nothing when the
  // offer is stored.
  std::optional<pg::PgError> failed;
  auto insert = insert_offer(*c, o);
  if (auto r = co_await std::move(insert); !r) failed = r.error();
  auto end = commit_or_roll_back(*c, std::move(failed));
  if (auto refused = co_await std::move(end)) co_return unexpected(std::move(*refused));

  // After the commit: a recipient with a live connection is told now and
  // the offer counts as delivered.
  auto present = online(recipient);
  if (co_await std::move(present)) {
    signal::TagEvent ev;
    ev.kind = tag_texts::kOffer;
    ev.id = o.id;
    ev.from = (*me)->tag;
    ev.key = (*me)->pubkey;
    ev.files = std::move(files);
    ev.total_bytes = static_cast<std::uint64_t>(o.total_bytes);
    ev.expires_at = o.expires_at;
    co_await push(recipient, std::move(ev));
    // A failed mark does not fail the call: the offer is already committed and pushed.
    auto mark = mark_offer_delivered(*c, o.id, o.now);
    (void)co_await std::move(mark);
  }
  co_return CreatedOffer{o.id, o.expires_at};
}

// ---------------------------------------------------------------- transitions

asio::awaitable<Outcome<AcceptedOffer>> TagService::accept_offer(std::string sub, std::string id, bool also_trust) {
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  const std::int64_t now = unix_now();
  // The room token is made up front because move_offer takes it along with the state change.
  const std::string candidate = "t#" + random_id();
  auto move = move_offer(*c, transition_of(OfferAction::Accept), id, sub, now, candidate);
  auto moved = co_await std::move(move);
  if (!moved) co_return unexpected(internal_error(moved.error()));
  if (!*moved) co_return unexpected(refuse(409, tag_texts::kOfferNotAvailable));
  const std::string sender = (*moved)->sender_sub;
  // The token that the moved row reports wins; the candidate serves only if the row reports none.
  // Both sides must get the same value: the sender in the event, the caller in the reply.
  const std::string room = (*moved)->room_token.value_or(candidate);
  auto own_op = tag_of_user(*c, sub);
  auto own = co_await std::move(own_op);
  if (!own) co_return unexpected(internal_error(own.error()));
  const std::string from = own->value_or("");

  if (also_trust) {
    // The recipient speaks only for itself: its own contact request toward
    // the sender, which completes a request the sender made before or
    // leaves the sender one to answer.
    auto record = record_contact_request(*c, sub, sender, now);
    auto step = co_await std::move(record);
    // The offer is accepted by now, so a trust failure is logged and the accept goes on. A step
    // other than Complete or Ask sends no contact event.
    if (!step) {
      log_event(Level::Warn, kTagLogTarget,
                {{"event", "tag_accept_trust_failed"}, {"user_id", log_user_hash(sub)}, {"error", step.error().error}});
    } else if (*step == RequestStep::Complete) {
      co_await push(sender, tag_texts::kContactAccepted, from);
    } else if (*step == RequestStep::Ask) {
      co_await push(sender, tag_texts::kContactRequest, from);
    }
  }
  signal::TagEvent ev;
  ev.kind = tag_texts::kOfferAccepted;
  ev.id = id;
  ev.from = from;
  ev.room = room;
  co_await push(sender, std::move(ev));
  auto present = online(sender);
  const bool sender_online = co_await std::move(present);
  co_return AcceptedOffer{room, sender_online};
}

// Shared end of an offer: transition_of turns the action into the state change, and the party who
// did not act is told. If A offered to B, B's Decline is reported to A and A's Cancel to B;
// Complete is reported to nobody.
asio::awaitable<Outcome<void>> TagService::end_offer(std::string sub, std::string id, OfferAction action) {
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto move = move_offer(*c, transition_of(action), id, sub, unix_now());
  auto moved = co_await std::move(move);
  if (!moved) co_return unexpected(internal_error(moved.error()));
  if (!*moved) co_return unexpected(refuse(409, tag_texts::kOfferNotAvailable));
  if (action == OfferAction::Complete) co_return Outcome<void>{};
  const bool declined = action == OfferAction::Decline;
  const std::string other = declined ? (*moved)->sender_sub : (*moved)->recipient_sub;
  auto own_op = tag_of_user(*c, sub);
  auto own = co_await std::move(own_op);
  if (!own) co_return unexpected(internal_error(own.error()));
  signal::TagEvent ev;
  ev.kind = declined ? tag_texts::kOfferDeclined : tag_texts::kOfferCanceled;
  ev.id = id;
  ev.from = own->value_or("");
  co_await push(other, std::move(ev));
  co_return Outcome<void>{};
}

// ---------------------------------------------------------------- listing

asio::awaitable<Outcome<OfferLists>> TagService::offers(std::string sub) {
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  // One clock reading serves both lists and the marking, so the three statements work with the
  // same instant.
  const std::int64_t now = unix_now();
  auto in_op = incoming_offers(*c, sub, now);
  auto in = co_await std::move(in_op);
  if (!in) co_return unexpected(internal_error(in.error()));
  OfferLists lists;
  // A stored summary that cannot be decoded gives an empty file list; the offer itself stays in
  // the answer.
  for (auto& r : *in)
    lists.incoming.push_back(IncomingOffer{std::move(r.id), std::move(r.from), std::move(r.from_key),
                                           decode_files_json(r.files_json).value_or(std::vector<signal::TagFile>{}),
                                           r.total_bytes, r.is_contact, r.created_at, r.expires_at});
  // Being listed counts as delivery. Here a failed mark fails the whole call, unlike the mark
  // after a push in create_offer.
  if (!lists.incoming.empty()) {
    auto mark = mark_incoming_delivered(*c, sub, now);
    if (auto m = co_await std::move(mark); !m) co_return unexpected(internal_error(m.error()));
  }
  auto out_op = outgoing_offers(*c, sub, now);
  auto out = co_await std::move(out_op);
  if (!out) co_return unexpected(internal_error(out.error()));
  for (auto& r : *out) {
    // Must be read before the next statement, which moves r.state away ahead of the room argument.
    // The room token is handed out for an accepted offer only.
    const bool accepted = r.state == state_name(OfferState::Accepted);
    lists.outgoing.push_back(OutgoingOffer{std::move(r.id), std::move(r.to), r.total_bytes, std::move(r.state),
                                           accepted ? std::move(r.room_token) : std::nullopt});
  }
  co_return lists;
}

// ---------------------------------------------------------------- messages

asio::awaitable<Outcome<SentMessage>> TagService::send_message(std::string sub, std::string to, std::string body) {
  if (auto r = rate_check(sub, kMessageRate)) co_return unexpected(std::move(*r));
  // Trimming serves this test only: a body of blanks is refused, while an accepted body is stored
  // with its outer blanks. The next limit counts bytes, so text outside ASCII reaches it with
  // fewer characters.
  if (trim_unicode(body).empty()) co_return unexpected(refuse(400, tag_texts::kEmptyMessage));
  if (body.size() > kMaxMessageBytes) co_return unexpected(refuse(400, tag_texts::kMessageTooLong));
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto own_op = own_tag(*c, sub);
  auto own = co_await std::move(own_op);
  if (!own) co_return unexpected(std::move(own).error());
  auto norm = core::normalize_tag(to);
  // A malformed tag gets the same answer as one that is not a trusted contact, so the reply does
  // not tell the two apart.
  if (!norm) co_return unexpected(refuse(409, tag_texts::kNotTrustedContact));
  // Only the sender's own row toward the recipient decides.
  auto peer_op = trusted_peer(*c, sub, *norm);
  auto peer = co_await std::move(peer_op);
  if (!peer) co_return unexpected(internal_error(peer.error()));
  if (!*peer) co_return unexpected(refuse(409, tag_texts::kNotTrustedContact));
  const std::string recipient = **peer;
  const std::int64_t now = unix_now();
  auto waiting_op = count_undelivered(*c, sub, recipient);
  auto waiting = co_await std::move(waiting_op);
  if (!waiting) co_return unexpected(internal_error(waiting.error()));
  if (*waiting >= kMaxUndeliveredPerPair) co_return unexpected(refuse(429, tag_texts::kMailboxFull));
  const std::string id = random_id();
  auto insert = insert_message(*c, id, sub, recipient, body, now);
  if (auto r = co_await std::move(insert); !r) co_return unexpected(internal_error(r.error()));

  // The message is stored before the push, so one that finds no live connection waits in the table
  // as undelivered.
  auto present = online(recipient);
  if (co_await std::move(present)) {
    signal::TagEvent ev;
    ev.kind = tag_texts::kMessage;
    ev.id = id;
    ev.from = *own;
    ev.body = body;
    ev.ts = now;
    co_await push(recipient, std::move(ev));
    auto mark = mark_message_delivered(*c, id, now);
    (void)co_await std::move(mark);
  }
  co_return SentMessage{id, now};
}

asio::awaitable<Outcome<std::vector<ListedMessage>>> TagService::messages(std::string sub, std::string peer_tag,
                                                                           std::optional<std::int64_t> before,
                                                                           std::optional<std::int64_t> limit,
                                                                           bool peek) {
  if (auto r = rate_check(sub, kMessageRate)) co_return unexpected(std::move(*r));
  auto norm = core::normalize_tag(peer_tag);
  // A malformed tag and a tag without an owner both read as an empty conversation, not as an
  // error.
  if (!norm) co_return std::vector<ListedMessage>{};
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto owner_op = owner_of_tag(*c, *norm);
  auto peer = co_await std::move(owner_op);
  if (!peer) co_return unexpected(internal_error(peer.error()));
  if (!*peer) co_return std::vector<ListedMessage>{};
  auto page_op = message_page(*c, sub, **peer, before, page_size(limit));
  auto page = co_await std::move(page_op);
  if (!page) co_return unexpected(internal_error(page.error()));
  std::vector<ListedMessage> out;
  for (auto& m : *page) out.push_back(ListedMessage{std::move(m.id), m.seq, m.sender_sub == sub, std::move(m.body), m.created_at});
  // The mark names only the two parties, no ids and no page bounds, so it is not limited to the
  // messages returned here. With peek nothing is marked. A failed mark is ignored and the page
  // still goes out.
  if (!peek) {
    auto mark = mark_conversation_delivered(*c, sub, **peer, unix_now());
    (void)co_await std::move(mark);
  }
  co_return out;
}

asio::awaitable<Outcome<void>> TagService::delete_message(std::string sub, std::string id) {
  if (auto r = rate_check(sub, kMessageRate)) co_return unexpected(std::move(*r));
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  // The caller's tag is fetched before the delete, so a refusal here leaves the message in place.
  auto own_op = own_tag(*c, sub);
  auto own = co_await std::move(own_op);
  if (!own) co_return unexpected(std::move(own).error());
  // tag:: picks the store function; the bare name would find this member.
  auto del = tag::delete_message(*c, id, sub);
  auto gone = co_await std::move(del);
  if (!gone) co_return unexpected(internal_error(gone.error()));
  // Nothing deleted is still a success, so a request can be repeated, and no event goes out then.
  // Otherwise the event goes to whichever party is not the caller.
  if (*gone) {
    const std::string other = (*gone)->sender_sub == sub ? (*gone)->recipient_sub : (*gone)->sender_sub;
    signal::TagEvent ev;
    ev.kind = tag_texts::kMessageDeleted;
    ev.id = id;
    ev.from = *own;
    co_await push(other, std::move(ev));
  }
  co_return Outcome<void>{};
}

}  // namespace zorva::server::tag
