// The key-set fetch over the project's HTTP client.
#pragma once

#include <memory>

#include "common/auth/idp.hpp"
#include "common/auth/key_set_fetcher.hpp"
#include "common/http/client.hpp"

namespace quorvex::common::auth {

class HttpKeySetFetcher : public KeySetFetcher {
 public:
  explicit HttpKeySetFetcher(std::unique_ptr<http::Client> client);
  boost::asio::awaitable<Result<FetchedDocument>> Get(Context ctx, std::string url,
                                                      http::Headers headers) override;

 private:
  std::unique_ptr<http::Client> client_;
};

// Fetchers with an HTTP client of the given timeout.
KeySetFetcherFactory HttpKeySetFetcherFactory();

// The validator of the identity provider, fetching its key set over HTTP.
Result<std::shared_ptr<Provider>> NewAuthProvider(const IDP& settings);

}  // namespace quorvex::common::auth
