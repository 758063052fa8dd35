// This machine's public address, as a what-is-my-IP service echoes it, kept
// in a transfer's progress record (which sends it to a peer that runs speed
// tests and shows it beside the results).
#pragma once

#include <zorva/agent/transfer_progress.hpp>
#include <zorva/core/rt.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::agent {

// Whether the whole text is an IPv4 or IPv6 address.
bool is_ip_address(const std::string& text);

// The echo service's answer: the body trimmed of white space when all of it
// is an IPv4 or IPv6 address; nothing otherwise (an HTML page, two lines).
std::optional<std::string> echoed_address(std::string_view body);

// One GET of `url` limited to `timeout` in all; the echoed address or
// nothing on any failure (the status is not looked at: only the body counts).
// Blocks: run it on a blocking pool.
std::optional<std::string> fetch_public_ip(const std::string& url, std::chrono::milliseconds timeout);

// Stores the echoed address into `progress` unless the record already holds
// one or no service is set (`echo_url` absent or empty). Best effort: a
// failure leaves the record as it is, without a message or a retry.
rt::Awaitable<void> lookup_own_public_ip(std::shared_ptr<TransferProgress> progress,
                                         std::optional<std::string> echo_url, std::chrono::milliseconds timeout);

}  // namespace zorva::agent
