/*
 * Keeps one random generator per thread, so concurrent callers draw UUIDs without a lock.
 */
#include "common/utils/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace quorvex::common {

std::string NewUUID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace quorvex::common
