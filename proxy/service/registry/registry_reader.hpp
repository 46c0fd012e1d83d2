// The registry as one request sees it: the shared lists from in-process snapshots revalidated
// against their version keys, the user's own lists and switches, all read in one round trip (see
// registry_view.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/context/context.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"
#include "proxy/service/registry/registry_view.hpp"

namespace quorvex::proxy::service {

namespace detail {
struct ListMemos;
}

class RegistryReader {
 public:
  RegistryReader(std::shared_ptr<common::redis::Client> redis, common::logger::Logger logger);

  // The parts of the registry `want` names, read in one round trip (two when a shared list
  // changed since this process last decoded it). Never fails: a read that failed is logged,
  // reads as empty, and its error is kept in the view.
  boost::asio::awaitable<RegistryView> View(const common::Context& ctx, const ViewRequest& want);

 private:
  std::shared_ptr<common::redis::Client> redis_;
  common::logger::Logger logger_;
  // The decoded shared lists, shared by every request of the process.
  std::shared_ptr<detail::ListMemos> memos_;
};

}  // namespace quorvex::proxy::service
