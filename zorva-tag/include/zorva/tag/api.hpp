// The operations of the tag API: one pure request builder per route (method,
// URL and body from the base and the caller's values) and one operation that
// sends it through the client's request path and reads the reply.
//
// Caller values in a path segment or a query value go through
// `encode_path_segment`; numbers are written in decimal. Bodies are JSON
// objects with exactly the members listed. Every operation is a coroutine;
// failures are TagError values (client.hpp), nothing is retried and nothing
// local is changed.
#pragma once

#include <zorva/tag/client.hpp>
#include <zorva/tag/records.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::tag {

namespace request {

TagRequest get_me(std::string_view base);  // GET /me
// GET /suggest, or /suggest?base=<encoded> when the name is given and not empty.
TagRequest suggest(std::string_view base, std::optional<std::string_view> base_name);
TagRequest check(std::string_view base, std::string_view tag);                             // GET /check?tag=
TagRequest claim(std::string_view base, std::string_view tag, std::string_view pubkey);   // POST /claim
TagRequest set_enabled(std::string_view base, bool enabled);                              // PUT /settings
TagRequest publish_key(std::string_view base, std::string_view pubkey);                   // POST /key
TagRequest resolve(std::string_view base, std::string_view tag);                          // GET /resolve/<tag>
TagRequest list_contacts(std::string_view base);                                          // GET /contacts
TagRequest request_contact(std::string_view base, std::string_view tag);   // POST /contacts/request {tag}
TagRequest accept_contact(std::string_view base, std::string_view tag);    // POST /contacts/accept {tag}
TagRequest decline_contact(std::string_view base, std::string_view tag);   // POST /contacts/decline {tag}
TagRequest remove_contact(std::string_view base, std::string_view tag);    // DELETE /contacts/<tag>
// POST /offers {to, files: [{n, s}...], totalBytes}
TagRequest create_offer(std::string_view base, std::string_view to, const std::vector<OfferFile>& files,
                        std::uint64_t total_bytes);
TagRequest list_offers(std::string_view base);                                            // GET /offers
TagRequest accept_offer(std::string_view base, std::string_view id, bool also_trust);    // POST .../accept
TagRequest decline_offer(std::string_view base, std::string_view id);                    // POST .../decline
TagRequest cancel_offer(std::string_view base, std::string_view id);                     // POST .../cancel
TagRequest complete_offer(std::string_view base, std::string_view id);                   // POST .../complete
TagRequest send_message(std::string_view base, std::string_view to, std::string_view body);  // POST /messages
// GET /messages?peer=<encoded>[&before=N][&limit=N]
TagRequest list_messages(std::string_view base, std::string_view peer, std::optional<std::int64_t> before,
                         std::optional<std::int64_t> limit);
TagRequest delete_message(std::string_view base, std::string_view id);  // POST /messages/<id>/delete
TagRequest profile_key(std::string_view base);                          // GET /profile-key

}  // namespace request

// Parameters are taken by value: each operation owns what it sends.
rt::Awaitable<TagResult<TagProfile>> get_tag_me(TagClient c);
rt::Awaitable<TagResult<std::vector<std::string>>> suggest_tags(TagClient c, std::optional<std::string> base_name);
rt::Awaitable<TagResult<Availability>> check_tag(TagClient c, std::string tag);
rt::Awaitable<TagResult<TagProfile>> claim_tag(TagClient c, std::string tag, std::string pubkey);
// The state the server holds now.
rt::Awaitable<TagResult<bool>> set_tag_enabled(TagClient c, bool enabled);
rt::Awaitable<TagStatus> publish_tag_key(TagClient c, std::string pubkey);
rt::Awaitable<TagResult<ResolvedTag>> resolve_tag(TagClient c, std::string tag);
rt::Awaitable<TagResult<std::vector<Contact>>> list_contacts(TagClient c);
rt::Awaitable<TagStatus> request_contact(TagClient c, std::string tag);
rt::Awaitable<TagStatus> accept_contact(TagClient c, std::string tag);
rt::Awaitable<TagStatus> decline_contact(TagClient c, std::string tag);
rt::Awaitable<TagStatus> remove_contact(TagClient c, std::string tag);
rt::Awaitable<TagResult<Created>> create_offer(TagClient c, std::string to, std::vector<OfferFile> files,
                                               std::uint64_t total_bytes);
rt::Awaitable<TagResult<OfferLists>> list_offers(TagClient c);
rt::Awaitable<TagResult<AcceptResult>> accept_incoming_offer(TagClient c, std::string id, bool also_trust);
rt::Awaitable<TagStatus> decline_incoming_offer(TagClient c, std::string id);
rt::Awaitable<TagStatus> cancel_outgoing_offer(TagClient c, std::string id);
rt::Awaitable<TagStatus> mark_offer_done(TagClient c, std::string id);
rt::Awaitable<TagResult<SentMessage>> send_message(TagClient c, std::string to, std::string body);
rt::Awaitable<TagResult<std::vector<ChatMessage>>> list_messages(TagClient c, std::string peer,
                                                                 std::optional<std::int64_t> before,
                                                                 std::optional<std::int64_t> limit);
rt::Awaitable<TagStatus> delete_message(TagClient c, std::string id);
rt::Awaitable<TagResult<ServerKey>> get_profile_key(TagClient c);

// `get_profile_key` on a new client for a signalling server address (the
// entry point of the programs' profile unlock).
rt::Awaitable<TagResult<ServerKey>> fetch_profile_key(std::string signal_url, TagClientOptions options);

}  // namespace zorva::tag
