#include <zorva/nat/relay_link.hpp>
#include <zorva/nat/texts.hpp>

namespace zorva::nat {

namespace asio = boost::asio;

bool RelayQueue::push(std::vector<std::uint8_t> d) {
  const std::size_t n = d.size();
  if (bytes.load() + n > cap_bytes) return false;
  bytes += n;
  if (!ch.try_send(std::move(d))) {
    bytes -= n;
    return false;
  }
  return true;
}

rt::Awaitable<std::optional<std::vector<std::uint8_t>>> RelayQueue::pop() {
  auto d = co_await ch.recv();
  if (d) bytes -= d->size();
  co_return d;
}

asio::awaitable<Result<std::size_t>> RelayLink::send(std::span<const std::uint8_t> data) {
  auto st = signal::signal_send_data(sender_, data);
  if (!st) co_return fail(st.error().text, kIoOther);
  co_return data.size();
}

asio::awaitable<Result<std::size_t>> RelayLink::recv(std::span<std::uint8_t> buf) {
  // The adapter's inbound pump is the only reader.
  auto rx = rx_;
  auto d = co_await rx->pop();
  if (!d) co_return fail(std::string(texts::kRelayClosed), kIoBrokenPipe);
  const std::size_t n = std::min(buf.size(), d->size());
  std::copy_n(d->begin(), n, buf.begin());
  co_return n;
}

}  // namespace zorva::nat
