/*
 * Collects a request from Beast's parser callbacks into `req`, copying the method, target, fields
 * and body out of the views it is handed. Plain and chunked body pieces both go through `Append`,
 * which obtains room from `Reserve` so that growth is charged to the budget, if there is one.
 */
#include "common/http/request_parser.hpp"

#include <algorithm>
#include <string_view>

#include "common/http/headers.hpp"

namespace quorvex::common::http::detail {

namespace bhttp = boost::beast::http;

namespace {

std::string_view SV(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code&) {
  req.method.assign(method.data(), method.size());
  req.target.assign(target.data(), target.size());
  req.version = version;
}

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value,
                                  error_code&) {
  // The field is kept in the headers as well; the flag only records that it was seen.
  if (f == bhttp::field::expect && EqualsIgnoreCase(SV(value), "100-continue")) {
    expect_continue = true;
  }
  req.headers.Add(SV(name), SV(value));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  // A declared length is only a hint: the bytes may never come.
  if (length) Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 * 1024)), ec);
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  return Append(body, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return Append(body, ec);
}

std::size_t RequestParser::Append(string_view body, error_code& ec) {
  const std::size_t need = req.body.size() + body.size();
  // Grown by doubling, as append would.
  if (need > req.body.capacity() && !Reserve(std::max(need, 2 * req.body.capacity()), ec)) {
    return 0;
  }
  req.body.append(body.data(), body.size());
  // The count tells the parser how much was consumed; on refusal it is 0 with `ec` set.
  return body.size();
}

bool RequestParser::Reserve(std::size_t n, error_code& ec) {
  const std::size_t before = req.body.capacity();
  if (n <= before) return true;
  req.body.reserve(n);
  // What was allocated is charged.
  if (charge_ && !charge_->Grow(req.body.capacity() - before)) {
    // The swap gives the memory back, which `clear` need not do.
    std::string().swap(req.body);
    // `ec` is the same code as for an oversized body; this flag tells the two apart.
    over_budget = true;
    ec = bhttp::error::body_limit;
    return false;
  }
  return true;
}

}  // namespace quorvex::common::http::detail
