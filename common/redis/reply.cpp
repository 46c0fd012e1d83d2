#include "common/redis/reply.hpp"

#include <hiredis.h>

#include <algorithm>
#include <new>

#include "common/redis/errors.hpp"

namespace quorvex::common::redis {

Reply Reply::Integer(long long v) {
  Reply r;
  r.type_ = Type::Integer;
  r.integer_ = v;
  return r;
}

Reply Reply::Array(std::vector<Reply> elements) {
  Reply r;
  r.type_ = Type::Array;
  r.elements_ = std::move(elements);
  return r;
}

common::Error Reply::Err() const {
  if (type_ != Type::Error) return {};
  return NewServerError(str_);
}

std::string Reply::Debug() const {
  switch (type_) {
    case Type::Nil:
      return "(nil)";
    case Type::Status:
      return str_;
    case Type::Error:
      return "(error) " + str_;
    case Type::Integer:
      return "(integer) " + std::to_string(integer_);
    case Type::Bulk:
      return "\"" + str_ + "\"";
    case Type::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < elements_.size(); ++i) {
        if (i) out += ", ";
        out += elements_[i].Debug();
      }
      return out + "]";
    }
  }
  return {};
}

common::Error FirstError(const std::vector<Reply>& replies) {
  for (const auto& r : replies) {
    if (r.IsError()) return r.Err();
  }
  return {};
}

// hiredis builds the tree through these callbacks. A child is constructed in place inside its
// parent's element vector, so only the root is allocated or freed on its own; hiredis hands only
// the root to `Free`. The vector grows as the children arrive, in order, rather than being sized
// from the count the array declares: "*2147483647" alone would otherwise allocate a hundred
// gigabytes. Growing moves only finished siblings; the array being filled and its ancestors
// stay where hiredis holds them.
struct ReplyBuilder {
  // Elements reserved up front at most, whatever an array declares.
  static constexpr int kMaxReserve = 1024;

  static Reply* Slot(const redisReadTask* task) {
    if (task->parent) {
      auto& elements = static_cast<Reply*>(task->parent->obj)->elements_;
      const auto idx = static_cast<std::size_t>(task->idx);
      if (elements.size() <= idx) elements.resize(idx + 1);
      return &elements[idx];
    }
    return new (std::nothrow) Reply();
  }

  static void* String(const redisReadTask* task, char* str, std::size_t len) {
    Reply* r = Slot(task);
    if (!r) return nullptr;
    switch (task->type) {
      case REDIS_REPLY_STATUS:
        r->type_ = Reply::Type::Status;
        break;
      case REDIS_REPLY_ERROR:
        r->type_ = Reply::Type::Error;
        break;
      default:
        r->type_ = Reply::Type::Bulk;
    }
    r->str_.assign(str, len);
    return r;
  }

  static void* Array(const redisReadTask* task, int elements) {
    Reply* r = Slot(task);
    if (!r) return nullptr;
    r->type_ = Reply::Type::Array;
    r->elements_.reserve(static_cast<std::size_t>(std::min(elements, kMaxReserve)));
    return r;
  }

  static void* Integer(const redisReadTask* task, long long value) {
    Reply* r = Slot(task);
    if (!r) return nullptr;
    r->type_ = Reply::Type::Integer;
    r->integer_ = value;
    return r;
  }

  static void* Nil(const redisReadTask* task) {
    Reply* r = Slot(task);
    if (!r) return nullptr;
    r->type_ = Reply::Type::Nil;
    return r;
  }

  static void Free(void* root) { delete static_cast<Reply*>(root); }
};

namespace {
redisReplyObjectFunctions kReplyFunctions = {ReplyBuilder::String, ReplyBuilder::Array,
                                             ReplyBuilder::Integer, ReplyBuilder::Nil,
                                             ReplyBuilder::Free};
}  // namespace

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&kReplyFunctions)) {
  if (!reader_) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() {
  redisReaderFree(reader_);
}

void ReplyReader::Feed(const char* data, std::size_t len) {
  redisReaderFeed(reader_, data, len);
}

Result<bool> ReplyReader::Next(Reply& out) {
  void* root = nullptr;
  if (redisReaderGetReply(reader_, &root) != REDIS_OK) {
    return NewNetworkError(std::string("redis: protocol error: ") + reader_->errstr);
  }
  if (!root) return false;
  std::unique_ptr<Reply> owned(static_cast<Reply*>(root));
  out = std::move(*owned);
  return true;
}

}  // namespace quorvex::common::redis
