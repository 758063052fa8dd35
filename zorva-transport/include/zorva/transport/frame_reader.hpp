// One reader task per stream: reads frames from a receive half and hands them
// through a channel, so a loop can wait on the channel with a deadline (or
// beside other events) without ever abandoning a half-read frame.
#pragma once

#include <zorva/core/rt.hpp>
#include <zorva/transport/frame.hpp>

namespace zorva::transport {

struct FrameReader {
  // Every frame in stream order; the last element is the read's error
  // ("early eof" when the stream ended between frames), then the channel
  // closes. Also closed when the task is cancelled.
  std::shared_ptr<rt::Channel<Result<Frame>>> frames;
  // Dropping it stops the reader.
  rt::Task task;
};

// Takes ownership of `in`. `capacity` bounds the frames read ahead (0: no bound).
FrameReader spawn_frame_reader(rt::Executor ex, std::unique_ptr<PeerRecv> in,
                               std::size_t capacity = 16);

}  // namespace zorva::transport
