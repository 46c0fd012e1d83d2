// Runs coroutines whose value has no default (such as Result<T>) on an io_context: asio's
// co_spawn needs a default value for the exception path, so the value travels in an optional.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>

namespace quorvex::common::auth::testing {

template <class T>
boost::asio::awaitable<std::optional<T>> Optional(boost::asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

// Starts `aw` on `io`; the future yields its value.
template <class T>
std::future<std::optional<T>> Start(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(io, Optional(std::move(aw)), boost::asio::use_future);
}

// Runs `aw` on `io` (driven by another thread) and waits for its value.
template <class T>
T Await(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  return *Start(io, std::move(aw)).get();
}

}  // namespace quorvex::common::auth::testing
