#include "common/runtime/io_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <memory>

namespace quorvex::common::runtime {
namespace {

namespace asio = boost::asio;

// Posts `then` to `ctx` when destroyed, as an object bound to another context does from its
// destructor when a handler owning it is dropped.
struct PostsWhenDropped {
  asio::io_context* ctx;
  std::function<void()> then;
  ~PostsWhenDropped() {
    if (then) asio::post(*ctx, std::move(then));
  }
};

// Handlers queued on contexts that never run them are destroyed with the pool; their destructors
// post across contexts in both directions, two levels deep. Freed contexts make the sanitizer
// build report a use after free here.
TEST(IoPool, HandlersDroppedAtDestructionMayPostToAnyContext) {
  auto dropped = std::make_shared<int>(0);
  {
    IoPool pool(2);
    auto& first = pool.Context(0);
    auto& second = pool.Context(1);
    auto leaf = [dropped] { ++*dropped; };
    // On the second context: posts to the first, which is destroyed first.
    asio::post(second, [p = std::make_shared<PostsWhenDropped>(PostsWhenDropped{&first, leaf})] {});
    // On the first: posts to the second a handler that posts back to the first.
    auto inner = [p = std::make_shared<PostsWhenDropped>(PostsWhenDropped{&first, leaf})] {};
    asio::post(first,
               [p = std::make_shared<PostsWhenDropped>(PostsWhenDropped{&second, inner})] {});
  }
  EXPECT_EQ(*dropped, 0) << "a handler dropped at teardown ran";
}

// A started pool stops and joins its threads; work posted before the stop ran.
TEST(IoPool, StopRunsThePostedWorkAndJoins) {
  IoPool pool(2);
  pool.Start();
  std::promise<std::size_t> where;
  asio::post(pool.Context(1), [&] { where.set_value(IoPool::CurrentIndex()); });
  EXPECT_EQ(where.get_future().get(), 1u);
  pool.Stop();
  pool.Stop();
  EXPECT_EQ(IoPool::CurrentIndex(), IoPool::npos);
}

}  // namespace
}  // namespace quorvex::common::runtime
