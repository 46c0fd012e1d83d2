/*
 * Fetches a key-set document with a GET over the project's HTTP client, and supplies the factory
 * that gives the key cache its fetcher.
 */
#include "common/auth/http_key_set_fetcher.hpp"

namespace quorvex::common::auth {

HttpKeySetFetcher::HttpKeySetFetcher(std::unique_ptr<http::Client> client)
    : client_(std::move(client)) {}

boost::asio::awaitable<Result<FetchedDocument>> HttpKeySetFetcher::Get(Context ctx, std::string url,
                                                                       http::Headers headers) {
  http::ClientRequest req;
  req.Method = "GET";
  req.URL = std::move(url);
  req.Header = std::move(headers);
  auto resp = co_await client_->Stream(ctx, std::move(req));
  // With no response there is no status to report, so the whole call fails.
  if (!resp) co_return resp.error();
  FetchedDocument doc;
  doc.Status = (*resp)->StatusCode();
  auto body = co_await (*resp)->ReadAll();
  if (body) {
    doc.Body = std::move(*body);
  } else {
    // A failed body read still returns the document, so the key cache can report a bad status
    // ahead of the read error.
    doc.ReadError = body.error();
  }
  co_return doc;
}

KeySetFetcherFactory HttpKeySetFetcherFactory() {
  return [](Nanos timeout) -> std::shared_ptr<KeySetFetcher> {
    http::ClientOptions opts;
    opts.Timeout = timeout;
    opts.Name = "key set";
    return std::make_shared<HttpKeySetFetcher>(std::make_unique<http::Client>(opts));
  };
}

Result<std::shared_ptr<Provider>> NewAuthProvider(const IDP& settings) {
  return NewAuthProvider(settings, HttpKeySetFetcherFactory());
}

}  // namespace quorvex::common::auth
