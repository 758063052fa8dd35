// Files that changed at the sender between the attempts of one transfer.
// Each side keeps the catalog the transfer started with and compares every
// later attempt's catalog with it: a file is the same when its relative path
// (its name when it has none) is offered again with the same size and root
// hash. Chunking may differ between attempts (another path, another chunk
// plan); the bytes may not. A changed or vanished file is left out of the
// rest of the transfer on both sides and named, and the run does not end as
// a plain success. Pure functions.
#pragma once

#include <zorva/agent/notice.hpp>
#include <zorva/core/result.hpp>
#include <zorva/signal/peer_messages.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorva::agent {

struct SourceChange {
  std::uint64_t first_index = 0;          // in the first catalog
  signal::FileManifest was;               // as the first catalog offered it
  std::optional<signal::FileManifest> now;  // absent: no longer offered
};

struct CatalogMatch {
  // Per index of the later catalog: the same file's index in the first one.
  std::vector<std::optional<std::uint64_t>> first_of;
  // Per index of the first catalog: the same file's index in the later one.
  std::vector<std::optional<std::uint64_t>> now_of;
  // Per index of the later catalog: the file of the first one that it
  // offers anew with other bytes (the same path; one of `changes`).
  std::vector<std::optional<std::uint64_t>> changed_from;
  // Every file of the first catalog that is not offered unchanged, in the
  // first catalog's order.
  std::vector<SourceChange> changes;
};

// Files with the same path are matched in the order they are listed.
CatalogMatch match_catalogs(const std::vector<signal::FileManifest>& first,
                            const std::vector<signal::FileManifest>& now);
// What match_catalogs gives for a catalog of `files` files matched with
// itself: every file at its own place, nothing changed.
CatalogMatch same_catalog_match(std::size_t files);

// The name a change is reported by: the relative path, else the file name.
std::string source_change_name(const SourceChange& c);
// The line a side prints when it finds a change (with its line break):
// "[receiver] <name> changed at the sender since the transfer started
// (<size>, was <size>): it is not received" or "... is no longer offered by
// the sender: it is not received"; the sender's: "[send] <name> changed
// since the transfer started (<size>, was <size>): the receiver gets it as
// it is now only if it asks for it again" (a receiver that fetches it anew
// does) or "[send] <name> is gone since the transfer started: the receiver
// does not get it". A file of the same size says "(its content changed)" in
// place of its sizes.
std::string source_change_line(const SourceChange& c, bool receiver);
// The sender's line without its "[send] " and its line break: what a hosting
// program lists among its notices.
std::string source_change_notice(const SourceChange& c);
// The sender's line when a changed file reached the receiver whole as it is
// now, asked for again (with its line break): "[send] <name> was sent again
// as it is now: the receiver has it".
std::string source_resent_line(const SourceChange& c);
// What a host that offers its files to one receiver after another lists
// when a file changed while it was sent (it ends that batch and offers the
// file anew): "<name> changed while it was sent (<size>, was <size>):
// sending it stopped; the receiver gets it as it is now if it asks for it
// again", or "<name> is gone
// since the transfer started: the receiver does not get it".
std::string hosted_change_notice(const SourceChange& c);
// The host's notice with its facts: SourceChanged (the sizes now and
// before), ContentChanged or SourceGone, named by `source_change_name`
// (escaped as the text names it).
Notice source_change_record(const SourceChange& c);
// The run's end after such changes, the same on both sides and no retry can
// mend it: "incomplete transfer: the source changed during the transfer —
// <n> file(s) not delivered: <name>, <name>, ...", of class
// IncompleteTransfer whatever the names hold.
Error source_changed_error(const std::vector<SourceChange>& changes);

// Whether two catalog entries are one file offered with the same bytes (the
// same path, size and, where both know it, root hash).
bool same_offered_file(const signal::FileManifest& a, const signal::FileManifest& b);

// A receive that goes on over a new link with files still wanted: their
// places in the new catalog, in the order they were wanted, and those that
// changed meanwhile (`now` their entry as offered now; absent: gone, not
// asked for again). `first_index` of a change is its place in `wanted`.
struct WantedAgain {
  std::vector<std::uint64_t> indices;
  std::vector<SourceChange> changes;
};
WantedAgain wanted_again(const std::vector<signal::FileManifest>& wanted,
                         const std::vector<signal::FileManifest>& now);

}  // namespace zorva::agent
