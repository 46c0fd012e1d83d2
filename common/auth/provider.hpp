// The token validator as the request filters see it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "common/auth/claims.hpp"
#include "common/context/context.hpp"
#include "common/errors/error.hpp"

namespace quorvex::common::auth {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::vector<std::string> GetAudience() const = 0;
  virtual std::string GetIssuer() const = 0;
  virtual std::string GetName() const = 0;
  // The claims of a valid bearer token (the text after "Bearer "), or why it is not valid.
  virtual boost::asio::awaitable<Result<Claims>> ValidateToken(Context ctx,
                                                               std::string token) const = 0;
};

}  // namespace quorvex::common::auth
