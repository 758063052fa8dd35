// GeoIP city lookups from a MaxMind DB file held in memory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <zorva/core/result.hpp>
#include <zorva/server/ip.hpp>

namespace zorva::server {

class GeoReader {
 public:
  // Reads the whole file and opens it as a MaxMind DB (metadata must be
  // valid). The error is the reader's text.
  static Result<std::shared_ptr<const GeoReader>> open(const std::string& path);
  ~GeoReader();
  GeoReader(const GeoReader&) = delete;
  GeoReader& operator=(const GeoReader&) = delete;

  struct Impl;

 private:
  explicit GeoReader(std::unique_ptr<Impl> impl);
  friend std::pair<std::optional<std::string>, std::optional<std::string>> lookup_country_city(
      const GeoReader* geo, const IpAddr& ip);
  std::unique_ptr<Impl> impl_;
};

// (country ISO code, English city name); both absent without a reader, without
// a record, or on any lookup failure. Thread-safe; no I/O.
std::pair<std::optional<std::string>, std::optional<std::string>> lookup_country_city(
    const GeoReader* geo, const IpAddr& ip);

}  // namespace zorva::server
