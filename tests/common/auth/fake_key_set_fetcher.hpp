// A key-set endpoint for the key cache's tests: serves one configurable answer, counts the
// fetches and remembers what the last one asked for.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/auth/key_set_fetcher.hpp"
#include "common/runtime/io_pool.hpp"

namespace quorvex::common::auth::testing {

class FakeKeySetFetcher : public KeySetFetcher {
 public:
  struct Request {
    std::string url;
    http::Headers headers;
    std::optional<Context::Clock::duration> remaining;  // time left on the fetch's context
  };

  void Serve(int status, std::string body, Error readError = {}) {
    std::lock_guard lk(mu_);
    answer_ = FetchedDocument{status, std::move(body), std::move(readError)};
  }
  void Fail(Error err) {
    std::lock_guard lk(mu_);
    answer_ = std::move(err);
  }
  // Each fetch waits this long before answering, so that concurrent callers overlap.
  void SetDelay(Nanos d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  int Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The most fetches that were in progress at the same moment.
  int MaxConcurrent() const {
    std::lock_guard lk(mu_);
    return maxActive_;
  }
  Request Last() const {
    std::lock_guard lk(mu_);
    return last_;
  }

  boost::asio::awaitable<Result<FetchedDocument>> Get(Context ctx, std::string url,
                                                      http::Headers headers) override {
    Nanos delay;
    {
      std::lock_guard lk(mu_);
      ++calls_;
      maxActive_ = std::max(maxActive_, ++active_);
      last_ = Request{url, headers, ctx.Remaining()};
      delay = delay_;
    }
    // Like an HTTP fetch, one whose context ends while it waits fails with the context's error.
    Error cut;
    if (delay.count() > 0) cut = co_await runtime::SleepFor(ctx, delay);
    std::lock_guard lk(mu_);
    --active_;
    if (cut) co_return cut;
    co_return answer_;
  }

 private:
  mutable std::mutex mu_;
  Result<FetchedDocument> answer_ = FetchedDocument{404, "", {}};
  Nanos delay_{0};
  int calls_ = 0;
  int active_ = 0;
  int maxActive_ = 0;
  Request last_;
};

}  // namespace quorvex::common::auth::testing
