/*
 * Opens a MaxMind database from an in-memory copy and looks up the country code and English city
 * name of an IP address. GeoReader::open fills the Impl that owns the database handle, which lives
 * until the last holder of the shared reader lets go. lookup_country_city borrows that handle and
 * turns a null reader, a failed lookup or an unlisted address into empty results.
 */
#include <zorva/server/geo.hpp>

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace zorva::server {

struct GeoReader::Impl {
  MMDB_s mmdb{};
  // Set only once MMDB_open has succeeded, so the destructor doesn't close a handle that never
  // opened.
  bool open = false;
  ~Impl() {
    if (open) MMDB_close(&mmdb);
  }
};

GeoReader::GeoReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as unique_ptr needs in order to delete it.
GeoReader::~GeoReader() = default;

Result<std::shared_ptr<const GeoReader>> GeoReader::open(const std::string& path) {
  // The whole file is copied into an anonymous memory file first, so that a
  // database replaced or truncated on disk later cannot fault the reader.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("read error");
  int fd = ::memfd_create("zorva-geoip", MFD_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::size_t off = 0;
  // write may take fewer bytes than asked, so the loop continues from the offset reached.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      return fail(std::strerror(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  auto impl = std::make_unique<Impl>();
  // MMDB_open wants a path, and this one names the memory file through its descriptor, so fd must
  // stay open until the call returns.
  std::string mem_path = "/proc/self/fd/" + std::to_string(fd);
  int rv = MMDB_open(mem_path.c_str(), MMDB_MODE_MMAP, &impl->mmdb);
  ::close(fd);  // the mapping stays valid
  if (rv != MMDB_SUCCESS) return fail(MMDB_strerror(rv));
  impl->open = true;
  return std::shared_ptr<const GeoReader>(new GeoReader(std::move(impl)));
}

std::pair<std::optional<std::string>, std::optional<std::string>> lookup_country_city(
    const GeoReader* geo, const IpAddr& ip) {
  if (!geo) return {};
  auto* db = const_cast<MMDB_s*>(&geo->impl_->mmdb);
  sockaddr_storage ss{};
  if (ip.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    std::memcpy(&s6->sin6_addr, ip.bytes.data(), 16);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    std::memcpy(&s4->sin_addr, ip.bytes.data(), 4);
  }
  int err = 0;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(db, reinterpret_cast<sockaddr*>(&ss), &err);
  if (err != MMDB_SUCCESS || !r.found_entry) return {};
  auto get = [&](std::initializer_list<const char*> path) -> std::optional<std::string> {
    MMDB_entry_data_s d{};
    // The library reads the path up to a null pointer, hence the extra element.
    std::vector<const char*> p(path);
    p.push_back(nullptr);
    if (MMDB_aget_value(&r.entry, &d, p.data()) != MMDB_SUCCESS || !d.has_data ||
        d.type != MMDB_DATA_TYPE_UTF8_STRING)
      return std::nullopt;
    // Database strings carry a length and no terminator, so the size must be passed.
    return std::string(d.utf8_string, d.data_size);
  };
  // The two are fetched independently: a record with a country but no city still gives the
  // country.
  return {get({"country", "iso_code"}), get({"city", "names", "en"})};
}

}  // namespace zorva::server
