#include "support/test_env.hpp"

#include <cstdlib>
#include <stdexcept>

namespace quorvex::testing {

std::string RedisAddress() {
  const char* v = std::getenv("QUORVEX_TEST_REDIS_ADDR");
  return v ? v : "";
}

std::string MakeTempDir() {
  std::string tmpl = "/tmp/quorvex-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace quorvex::testing
