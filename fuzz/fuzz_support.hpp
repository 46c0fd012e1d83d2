// What several fuzz targets share: a log sink that fails the run on the entries that mean a
// handler threw, and a loopback client that sends raw bytes and reads until the peer closes,
// both ends on the calling thread (no thread hand-off per input: on a busy machine each one
// costs a scheduling delay).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/logger/logger.hpp"

namespace quorvex::fuzz {

// Discards every entry, but aborts the process (a finding, reported with the input) on an entry
// that only an exception escaping a handler writes: nothing a client sends may make the server
// throw.
class PanicSink : public common::logger::Sink {
 public:
  void Write(std::string_view entry) override;
};

// A logger at debug level writing to a `PanicSink`, so that every field a request fills is
// encoded as in production.
common::logger::Logger PanicCheckingLogger();

// Runs `io` on the calling thread until `done` is set. Aborts when that takes longer than
// `limit`: a hang is a finding.
void RunUntil(boost::asio::io_context& io, const bool& done, std::chrono::milliseconds limit,
              std::string_view what);

// Connects to 127.0.0.1:`port`, writes `request` (reading meanwhile: a server answering
// pipelined requests may fill the socket buffers before it reads the rest), shuts the write side
// and returns everything the peer sent until it closed the connection. The peer must be served
// by `io`, which runs on the calling thread until then (see `RunUntil`).
std::string Exchange(boost::asio::io_context& io, std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds limit);

// Aborts with `what` on standard error: a finding of the fuzz target itself (a broken property).
[[noreturn]] void Fail(std::string_view what);

}  // namespace quorvex::fuzz
