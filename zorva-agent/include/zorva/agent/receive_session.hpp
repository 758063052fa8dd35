// The command-line receiver's side of the catalog protocol, one call per
// connection attempt: accept the control stream, check the Catalog, ask the
// selector, send Select, then per file read the Hello (and its chunk
// verification layer), pick its web seed and receive it. The selection and
// the set of completed files outlive the call, so a reconnect asks only for
// what is still missing.
#pragma once

#include <zorva/agent/local_sink.hpp>
#include <zorva/agent/peer_link.hpp>
#include <zorva/agent/receive_file.hpp>
#include <zorva/agent/source_changes.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/signal/peer_messages.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace zorva::agent {

class EarlyControl;

// ---- file selection

// The selection, as indices of the catalog it was made on (the transfer's
// first), and that catalog's files.
struct SelectionMemory {
  std::mutex m;
  std::optional<std::vector<std::uint64_t>> selected;
  std::vector<signal::FileManifest> offered;
};
// Indices are those of the transfer's first catalog; the selector maps each
// attempt's catalog onto it (`now_to_first`) and notes the selected files
// that the sender no longer offers as they were (`changes`).
struct CompletedFiles {
  std::mutex m;
  std::set<std::uint64_t> done;
  std::vector<std::string> saved;  // every attempt's saved paths, in completion order
  // Every file of the run at the destination, with its path there: those
  // received, and those an earlier run had left there already (found by
  // their bytes), in the order they were counted. The delivery receipt
  // lists them.
  std::vector<std::pair<signal::FileManifest, std::string>> delivered;
  std::map<std::uint64_t, std::uint64_t> now_to_first;  // of the latest attempt's catalog
  std::vector<SourceChange> changes;                      // in the order found
  std::set<std::uint64_t> cleaned;                        // changes whose leftovers are gone
  std::string transfer_id;  // of the latest attempt's catalog
  // The latest attempt's catalog: its files and empty folders.
  std::vector<signal::FileManifest> offered;
  std::vector<std::string> empty_dirs;
  // The latest attempt ended with the sender's own end of the control
  // stream: it knows the transfer is over.
  bool sender_ended = false;
  // The first catalog's index of an index of the latest attempt's catalog
  // (lock held).
  std::uint64_t first_index(std::uint64_t now) const {
    auto it = now_to_first.find(now);
    return it == now_to_first.end() ? now : it->second;
  }
};

struct SelectAll {};
struct SelectIndices {
  std::vector<std::uint64_t> indices;
};
struct SelectPick {};
using SelectMode = std::variant<SelectAll, SelectIndices, SelectPick>;

// "512 B", "1.0 KB", "1024.0 KB", ... up to "TB".
std::string catalog_size_text(std::uint64_t bytes);
// The valid indices of a typed line, in typed order (below `n`).
std::vector<std::uint64_t> parse_index_list(std::string_view line, std::uint64_t n);

// The selector of one attempt: lists the files and decides once per
// transfer, then leaves out completed files and, on a later attempt, files
// the sender no longer offers as they were at first (each named once on
// standard error and noted in `CompletedFiles::changes`). `read_line` answers the pick
// prompt (nothing: standard input unreadable).
using Selector = std::function<std::vector<std::uint64_t>(const std::vector<signal::FileManifest>& files)>;
Selector select_all_files(std::shared_ptr<SelectionMemory> memory, std::shared_ptr<CompletedFiles> completed);
Selector select_files(std::shared_ptr<SelectionMemory> memory, std::shared_ptr<CompletedFiles> completed,
                      SelectMode mode, std::function<std::optional<std::string>()> read_line);

// ---- chunk verification layer

// Reads the CvLayer frame that follows a Hello with cvLayer set and proves it
// folds to the manifest's root. Errors: "read cv layer: {}", the peer's
// error, "expected CvLayer frame after a cv_layer Hello", "cv layer: short
// header", "cv layer: body length mismatch", "cv layer failed root
// authentication" (the matching error frame goes to the peer first).
rt::Awaitable<Result<std::shared_ptr<const std::vector<core::Hash>>>> read_cv_layer(
    ControlChannel& control, transport::PeerRecv& recv, const signal::FileManifest& manifest);
// The same, with the frame taken from the control stream's inbox.
rt::Awaitable<Result<std::shared_ptr<const std::vector<core::Hash>>>> read_cv_layer(
    ControlChannel& control, ControlInbox& inbox, const signal::FileManifest& manifest);

// ---- web seeds

// The recv command's own web seed (an empty text clears it).
void set_cli_web_seed(std::optional<std::string> url);
std::optional<std::string> cli_web_seed();
// The catalog's seed for the file, else (one file selected) the command's
// own. `check` (blocking: name resolution) refuses a blocked target, which is
// dropped with a notice on standard error; without a check every seed is
// dropped.
rt::Awaitable<std::optional<std::string>> pick_web_seed(const signal::Catalog& catalog, std::size_t index,
                                                        std::size_t selected_count,
                                                        std::function<Status(const std::string&)> check);

// ---- the session

// What the owner of a receive does with an attempt's catalog before any file
// of it is chosen or named at the destination (a listener that ends another
// transfer of the same bytes, so that this one goes on from its partial
// files). Runs on the session's executor; the session waits for it.
using CatalogHook = std::function<rt::Awaitable<void>(const signal::Catalog& catalog)>;

struct ReceiveSessionArgs {
  PeerLink* link = nullptr;  // borrowed for the call
  // The control stream already taken while the SAS was asked; none: the
  // session accepts it.
  std::shared_ptr<EarlyControl> early_control;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<TransferProgress> progress;
  Selector select;
  std::shared_ptr<CompletedFiles> completed;
  WebSeedServices webseed;
  CatalogHook on_catalog;  // none: nothing is done
  // Each file saved, or found at the destination with the bytes offered, as
  // it is counted (in the files' order); called on the session's thread.
  std::function<void(const SavedFile&)> on_saved;
};

// The saved paths, in completion order.
rt::Awaitable<Result<std::vector<std::string>>> receive_session(ReceiveSessionArgs args);

}  // namespace zorva::agent
