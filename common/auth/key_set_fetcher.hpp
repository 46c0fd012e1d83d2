// How the key cache reaches the identity provider: one GET of the key-set document.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/headers.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::auth {

struct FetchedDocument {
  int Status = 0;
  std::string Body;
  // Set when the head arrived but the body could not be read in full.
  Error ReadError;
};

class KeySetFetcher {
 public:
  virtual ~KeySetFetcher() = default;
  // GETs `url` with `headers`, bounded by `ctx` (its deadline and cancellation). An error means
  // that no answer arrived (transport failure, deadline); any HTTP status is an answer.
  virtual boost::asio::awaitable<Result<FetchedDocument>> Get(Context ctx, std::string url,
                                                              http::Headers headers) = 0;
};

// Builds the fetcher of a key cache; `timeout` is the HTTP timeout chosen for that cache.
using KeySetFetcherFactory = std::function<std::shared_ptr<KeySetFetcher>(Nanos timeout)>;

}  // namespace quorvex::common::auth
