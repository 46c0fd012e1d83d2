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
  if (f == bhttp::field::expect && EqualsIgnoreCase(SV(value), "100-continue")) {
    expect_continue = true;
  }
  req.headers.Add(SV(name), SV(value));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // A declared length is only a hint: the bytes may never come.
  if (length)
    req.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  req.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace quorvex::common::http::detail
