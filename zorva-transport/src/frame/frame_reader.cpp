/*
 * Runs a task that reads frames from one stream half and passes them on in order through a
 * channel. A read error travels as the last item, then the channel closes.
 */
#include <zorva/transport/frame_reader.hpp>

namespace zorva::transport {
namespace {

// Closes the channel however the task ends, including by cancellation.
struct CloseOnExit {
  std::shared_ptr<rt::Channel<Result<Frame>>> ch;
  ~CloseOnExit() { ch->close(); }
};

asio::awaitable<void> read_frames(std::unique_ptr<PeerRecv> in,
                                  std::shared_ptr<rt::Channel<Result<Frame>>> out) {
  CloseOnExit guard{out};
  for (;;) {
    auto f = co_await read_frame(*in);
    // Noted before `f` is moved away, so that the error is delivered first and ends the loop
    // afterwards.
    const bool failed = !f;
    if (!co_await out->send(std::move(f)) || failed) co_return;
  }
}

}  // namespace

FrameReader spawn_frame_reader(rt::Executor ex, std::unique_ptr<PeerRecv> in, std::size_t capacity) {
  auto ch = std::make_shared<rt::Channel<Result<Frame>>>(capacity);
  auto task = rt::spawn(std::move(ex), read_frames(std::move(in), ch));
  return FrameReader{std::move(ch), std::move(task)};
}

}  // namespace zorva::transport
