// Running a coroutine to completion from a test's own thread: the one way tests wait for
// asynchronous code.
//
// Asio's co_spawn with use_future needs a default value for its exception path, which
// `Result<T>` and most records lack; the value travels in an optional instead. An exception the
// coroutine throws is rethrown to the waiting test.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/runtime/io_pool.hpp"

namespace quorvex::testing {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> Optionally(boost::asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}
}  // namespace detail

// Starts `aw` on `ex`; the future yields its value (in an optional, empty never) or nothing for
// a void coroutine.
template <class Executor, class T>
auto Launch(Executor&& ex, boost::asio::awaitable<T> aw) {
  if constexpr (std::is_void_v<T>) {
    return boost::asio::co_spawn(std::forward<Executor>(ex), std::move(aw),
                                 boost::asio::use_future);
  } else {
    return boost::asio::co_spawn(std::forward<Executor>(ex), detail::Optionally(std::move(aw)),
                                 boost::asio::use_future);
  }
}

// Runs `aw` on `ex`, which another thread drives (an IoPool's or a TestIoThread's), and waits.
template <class Executor, class T>
T RunOn(Executor&& ex, boost::asio::awaitable<T> aw) {
  auto done = Launch(std::forward<Executor>(ex), std::move(aw));
  if constexpr (std::is_void_v<T>) {
    done.get();
  } else {
    return std::move(*done.get());
  }
}

// Runs `aw` on an io_context of its own, driven by the calling thread until it finishes.
template <class T>
T RunHere(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto done = Launch(io, std::move(aw));
  io.run();
  if constexpr (std::is_void_v<T>) {
    done.get();
  } else {
    return std::move(*done.get());
  }
}

// Lets every thread of `pool` run what was posted to it so far: the work that closing a client
// posts runs before the pool stops.
void Drain(common::runtime::IoPool& pool);

}  // namespace quorvex::testing
