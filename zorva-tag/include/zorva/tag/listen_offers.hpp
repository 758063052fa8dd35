// The offers that the headless receiver (`zorva tag listen`) accepted and
// has not completed yet, kept per account in `tag_listen_offers.json`, so
// that a listener started again (after a reboot, a service restart) takes
// them up: the server keeps an accepted offer's room and accepts it again
// for its recipient, but lists only pending offers.
//
// File: {"version": 1, "incoming": [offer, ...]}, the offers in the order
// they are to be taken up (the one whose transfer moved last first, then
// the others in the order they were accepted), each with the members of an
// incoming offer of the offer listing (id, from, fromKey, files, totalBytes,
// isContact, createdAt, expiresAt), two-space indent. Read and written
// through the protected-file routines (sealed while the profile key is
// held). A change is one read-modify-write under an exclusive `flock` on
// "tag_listen_offers.json.lock" beside the file. All file calls block.
#pragma once

#include <zorva/core/result.hpp>
#include <zorva/tag/records.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::tag {

// ---------------------------------------------------------------- pure parts

std::string write_listen_offers_file(const std::vector<IncomingOffer>& offers);
// The offers of a file text; the reader's text ("bad response: ...") for a
// text that does not read as one.
Result<std::vector<IncomingOffer>> read_listen_offers_file(std::string_view text);

// ---------------------------------------------------------------- the file

// `tag_listen_offers.json` in the active account's user directory; nothing
// when there is no user directory.
std::optional<std::filesystem::path> listen_offers_path();

// The offers kept; none for a missing file. Errors: the user directory's or
// the protected read's (a locked profile's among them), or the reader's for
// a file that does not read.
Result<std::vector<IncomingOffer>> load_listen_offers();

// Keeps `offer` (in place of one with its id, else last).
Status keep_listen_offer(const IncomingOffer& offer);
// Drops the offer `id`; nothing when none is kept.
Status drop_listen_offer(std::string_view id);
// Puts the offer `id` first (its transfer is moving: a listener started
// again takes it up before the others); nothing when none is kept.
Status put_listen_offer_first(std::string_view id);

}  // namespace zorva::tag
