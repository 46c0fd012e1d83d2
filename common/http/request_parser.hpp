// The server's request parser: the request line, the fields and the body go straight into a
// `Request`, without a message of Beast's own in between.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>

#include "common/http/body_budget.hpp"
#include "common/http/request.hpp"

namespace quorvex::common::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // The body's memory is charged to `charge` as it grows; a body the budget has no room for
  // ends the parse with `body_limit` and `over_budget` set.
  explicit RequestParser(BodyCharge* charge = nullptr) : charge_(charge) {}

  Request req;
  bool expect_continue = false;
  bool over_budget = false;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  std::size_t Append(string_view body, error_code& ec);
  // Room for `n` body bytes, charged; false (with `ec` set) when the budget has none.
  bool Reserve(std::size_t n, error_code& ec);

  BodyCharge* charge_;
};

}  // namespace quorvex::common::http::detail
