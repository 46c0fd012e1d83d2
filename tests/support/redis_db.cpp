/*
 * Picks a database by incrementing a shared counter on the test server, then selects and empties
 * it over a short-lived connection. Callers connect for themselves with the returned address and
 * number.
 */
#include "support/redis_db.hpp"

#include <hiredis.h>

#include <stdexcept>

#include "support/test_env.hpp"

namespace quorvex::testing {
namespace {

// A reply of another type, an error included, counts as 0.
long long Integer(redisContext* c, const char* cmd) {
  auto* r = static_cast<redisReply*>(redisCommand(c, cmd));
  if (!r) throw std::runtime_error("redis command failed");
  long long v = r->type == REDIS_REPLY_INTEGER ? r->integer : 0;
  freeReplyObject(r);
  return v;
}

}  // namespace

RedisTarget AcquireRedisDatabase() {
  RedisTarget t;
  t.address = RedisAddress();
  if (t.address.empty()) return t;
  auto colon = t.address.rfind(':');
  std::string host = t.address.substr(0, colon);
  int port = std::stoi(t.address.substr(colon + 1));
  redisContext* c = redisConnect(host.c_str(), port);
  if (!c || c->err) throw std::runtime_error("cannot reach the test redis-server");
  // Runs before SELECT, so the counter lives in database 0, outside the range handed out. Counter
  // 510 gives database 511, and 511 wraps to 1.
  t.database = static_cast<int>(Integer(c, "INCR quorvex:test:next_db") % 511) + 1;
  auto* r = static_cast<redisReply*>(redisCommand(c, "SELECT %d", t.database));
  freeReplyObject(r);
  r = static_cast<redisReply*>(redisCommand(c, "FLUSHDB"));
  freeReplyObject(r);
  redisFree(c);
  return t;
}

}  // namespace quorvex::testing
