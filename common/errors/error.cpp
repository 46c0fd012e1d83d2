/*
 * Searches error chains depth first by node identity; an empty handle matches only another empty
 * one, and a node without causes ends its branch.
 */
#include "common/errors/error.hpp"

namespace quorvex::common {

std::vector<Error> ErrorNode::Causes() const {
  return {};
}

Error NewError(std::string text) {
  return Error(std::make_shared<TextError>(std::move(text)));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const auto& c : err.Node()->Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace quorvex::common
