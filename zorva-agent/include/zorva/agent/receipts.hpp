// Delivery receipts of the command-line receiver: one JSON file per fully
// received transfer, in the folder named by ZORVA_RECEIPT_DIR (no default),
// recording what arrived, where it was saved, over which path and under which
// SAS and peer certificate fingerprint.
#pragma once

#include <zorva/agent/peer_link.hpp>
#include <zorva/core/result.hpp>
#include <zorva/signal/peer_messages.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::agent {

struct ReceiptFile {
  std::string name;
  std::string rel_path;  // may be empty
  std::uint64_t size = 0;
  std::string root_hash;  // 64 lowercase hex digits
  std::string saved_path;
  bool verified = true;
  friend bool operator==(const ReceiptFile&, const ReceiptFile&) = default;
};

struct DeliveryReceipt {
  std::uint32_t schema = 1;
  std::string transfer_id;
  std::uint64_t received_at_ms = 0;  // Unix milliseconds, 0 before 1970
  std::string transport;             // "auto", "quic" or "https"
  bool relayed = false;
  std::string sas;
  std::string peer_fingerprint;
  std::vector<ReceiptFile> files;
  friend bool operator==(const DeliveryReceipt&, const DeliveryReceipt&) = default;
};

// ZORVA_RECEIPT_DIR trimmed, or nothing when unset, blank or not valid UTF-8.
std::optional<std::filesystem::path> receipt_dir_from_env();
// The same rule over a given value (nullptr = unset).
std::optional<std::filesystem::path> receipt_dir_from(const char* value);

// The receipt of a transfer, stamped with the wall clock now. `files` pairs
// each received catalog entry with its saved path, in the order received.
DeliveryReceipt build_delivery_receipt(const PeerLink& link, std::string transfer_id,
                                       const std::vector<std::pair<signal::FileManifest, std::string>>& files);
// The same with the time given (milliseconds since 1970; negative counts as 0).
DeliveryReceipt build_delivery_receipt_at(const PeerLink& link, std::string transfer_id,
                                          const std::vector<std::pair<signal::FileManifest, std::string>>& files,
                                          std::int64_t unix_ms);

// The transfer id reduced to [A-Za-z0-9_-], at most 64 characters, or "unknown".
std::string receipt_id(std::string_view transfer_id);
// "zorva-receipt-{id}.json"
std::string receipt_file_name(std::string_view transfer_id);
// The file content: indented JSON (two spaces), no final newline.
std::string receipt_json(const DeliveryReceipt& r);

// Creates `dir` (and parents), writes the receipt there replacing any earlier
// one of the same transfer, and returns the file's path. The write is atomic:
// readers see the old receipt or the new one. Errors: "create {dir}: {error}",
// "write {temp}: {error}", "rename {file}: {error}".
Result<std::filesystem::path> write_delivery_receipt(const std::filesystem::path& dir, const DeliveryReceipt& r);

// The side lines of the receiver: "[receipt] wrote delivery receipt: {path}\n"
// or "[receipt] could not write receipt: {error}\n".
std::string receipt_outcome_line(const Result<std::filesystem::path>& written);

}  // namespace zorva::agent
