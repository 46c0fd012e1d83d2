/*
 * Keeps the settings of the current Redis primary and renews them from the sentinels. Current
 * returns the cached settings while they are fresh; otherwise callers join one shared Flight,
 * which Refresh completes after asking the sentinels. A background watch delivers announced
 * switches to OnSwitch, which replaces the settings directly. Both routes go through AdoptLocked
 * under mu_, and the generation number tells Refresh when its answer was overtaken.
 */
#include "common/redis/primary_locator.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "common/redis/sentinel_watch.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/runtime/waiter.hpp"

namespace quorvex::common::redis::detail {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr Nanos kMinRefreshInterval = 100ms;
constexpr Nanos kWatchPingInterval = 1s;

// A switch may have been announced while no sentinel was watched: ask them.
asio::awaitable<void> Resync(std::weak_ptr<PrimaryLocator> weak) {
  // The weak pointer keeps the watch from prolonging the locator's life. Without MarkStale,
  // Current would return the cached settings unasked.
  auto self = weak.lock();
  if (!self) co_return;
  self->MarkStale();
  (void)(co_await self->Current(Context::Background()));
}

}  // namespace

// One round of questions to the sentinels and the callers waiting for its outcome.
struct PrimaryLocator::Flight {
  std::mutex mu;
  bool done = false;
  Error result;
  std::vector<std::shared_ptr<runtime::Waiter>> waiters;

  void Finish(Error err) {
    std::vector<std::shared_ptr<runtime::Waiter>> woken;
    {
      std::lock_guard lock(mu);
      // Set under the same lock that guards waiters, so a caller arriving later sees done and
      // fires its own waiter instead of waiting for a wake-up that has passed.
      done = true;
      result = err;
      woken.swap(waiters);
    }
    // Each waiter is fired on its own executor, outside the lock.
    for (auto& w : woken) asio::post(w->executor(), [w, err] { w->Fire(err); });
  }
};

PrimaryLocator::PrimaryLocator(SentinelConfig cfg, std::shared_ptr<const ConnOptions> node)
    : cfg_(std::move(cfg)), node_(std::move(node)) {
  std::tie(stop_, fire_stop_) = Context::Background().WithCancel();
}

PrimaryLocator::~PrimaryLocator() {
  fire_stop_();
}

void PrimaryLocator::Stop() {
  fire_stop_();
}

void PrimaryLocator::MarkStale() {
  std::lock_guard lock(mu_);
  stale_ = true;
}

asio::awaitable<Result<std::shared_ptr<const ConnOptions>>> PrimaryLocator::Current(
    const Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  StartWatch(ex);
  std::shared_ptr<Flight> flight;
  bool lead = false;
  {
    std::lock_guard lock(mu_);
    if (current_ && !stale_) co_return current_;
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      lead = true;
    }
    flight = flight_;
  }
  // The round runs as its own coroutine, so a leading caller that gives up doesn't end it for the
  // others.
  if (lead) runtime::Spawn(ex, Refresh(shared_from_this(), flight));
  auto waiter = std::make_shared<runtime::Waiter>(ex);
  {
    std::lock_guard lock(flight->mu);
    if (flight->done) {
      waiter->Fire(flight->result);
    } else {
      flight->waiters.push_back(waiter);
    }
  }
  // The questions are bounded by the connections' own limits; a caller without a deadline waits
  // no longer than one connection would take to be set up and answer.
  std::optional<Clock::time_point> limit;
  // With a dial limit of 5 s and a read limit of 3 s the wait ends after 8 s; with both zero it
  // has no limit of its own.
  if (auto bound = node_->dial_timeout + node_->read_timeout; bound.count() > 0) {
    limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
  }
  Error err = co_await waiter->Wait(
      ctx, limit, NewError("redis: the sentinels did not name the primary in time"));
  // Only a caller whose context is done gets the error outright. Otherwise the last known primary
  // is preferred, even after a failed round.
  if (err && ctx.Done()) co_return err;
  std::lock_guard lock(mu_);
  if (current_) co_return current_;
  co_return err;
}

asio::awaitable<void> PrimaryLocator::Refresh(std::shared_ptr<PrimaryLocator> self,
                                              std::shared_ptr<Flight> flight) {
  std::uint64_t generation;
  Nanos pause{0};
  {
    std::lock_guard lock(self->mu_);
    generation = self->Generation();
    // If the last round ended 40 ms ago, this leaves a pause of 60 ms; zero or less means no wait.
    pause =
        std::chrono::duration_cast<Nanos>(self->last_refresh_ + kMinRefreshInterval - Clock::now());
  }
  Error err;
  if (pause.count() > 0) err = co_await runtime::SleepFor(self->stop_, pause);
  Result<Endpoint> found = err;
  if (!err) found = co_await AskSentinels(*self->node_, self->cfg_, self->stop_);
  {
    std::lock_guard lock(self->mu_);
    self->last_refresh_ = Clock::now();
    // Cleared before Finish wakes the callers, so one that asks again can start a new round. After
    // a failure stale_ stays true.
    self->flight_.reset();
    if (!found.ok()) {
      // If the round began at generation 4 and a switch made it 5, the answer is dropped.
      err = found.error();
    } else if (self->Generation() == generation) {
      // A switch announced meanwhile is newer than what the sentinels said before it.
      self->AdoptLocked(*found);
      self->stale_ = false;
    }
  }
  flight->Finish(err);
}

void PrimaryLocator::AdoptLocked(const Endpoint& at) {
  // An unchanged address keeps its generation, so its connections aren't retired.
  if (current_ && current_->host == at.host && current_->port == at.port) return;
  auto opts = std::make_shared<ConnOptions>(*node_);
  opts->host = at.host;
  opts->port = at.port;
  opts->generation = Generation() + 1;
  current_ = std::move(opts);
  generation_.store(current_->generation, std::memory_order_release);
}

void PrimaryLocator::OnSwitch(std::string_view payload) {
  auto at = ParseSwitchMaster(payload, cfg_.MasterName);
  if (!at) return;
  std::lock_guard lock(mu_);
  AdoptLocked(*at);
  stale_ = false;
}

void PrimaryLocator::StartWatch(const asio::any_io_executor& ex) {
  // exchange returns the old value, so only the first caller starts the watch, even when several
  // arrive at once.
  if (watching_.exchange(true)) return;
  std::vector<std::shared_ptr<const ConnOptions>> sentinels;
  for (const auto& address : cfg_.Addresses) {
    auto opts = OptionsFor(*node_, address, cfg_.Password);
    if (!opts.ok()) continue;
    auto quiet = std::make_shared<ConnOptions>(**opts);
    quiet->idle_timeout = Nanos{0};  // a subscription is quiet until a failover
    sentinels.push_back(std::move(quiet));
  }
  std::weak_ptr<PrimaryLocator> weak = weak_from_this();
  SentinelWatch::Hooks hooks{.on_switch =
                                 [weak](std::string_view payload) {
                                   if (auto self = weak.lock()) self->OnSwitch(payload);
                                 },
                             .on_subscribed = [weak] { return Resync(weak); }};
  auto watch =
      std::make_shared<SentinelWatch>(std::move(sentinels), std::move(hooks), kWatchPingInterval);
  // The pointer and context are parameters, not captures: parameters live in the coroutine frame,
  // while captures would die with the temporary lambda.
  runtime::Spawn(ex, [](std::shared_ptr<SentinelWatch> w, Context stop) -> asio::awaitable<void> {
    co_await w->Run(stop);
  }(std::move(watch), stop_));
}

}  // namespace quorvex::common::redis::detail
