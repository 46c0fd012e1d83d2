#include "common/logger/stacktrace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace quorvex::common::logger {
namespace {

constexpr int kMaxFrames = 64;

// Missing debug information costs names and lines, nothing more.
void IgnoreError(void*, const char*, int) {}

// One state for the whole process: it parses the debug information once and, created for
// threaded use, serves every thread (a state per thread would parse it again on each).
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

void AppendName(const char* symbol, std::string& out) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  out += status == 0 && demangled ? demangled.get() : symbol;
}

void AppendAddress(std::uintptr_t pc, std::string& out) {
  char buf[2 + 2 * sizeof pc];
  auto r = std::to_chars(buf, buf + sizeof buf, pc, 16);
  out += "0x";
  out.append(buf, r.ptr);
}

struct FrameText {
  std::string& out;
  bool named = false;
};

void Separate(std::string& out) {
  if (!out.empty()) out += '\n';
}

// Called once per function at the pc, the innermost inlined one first.
int OnLine(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* frame = static_cast<FrameText*>(data);
  if (!function) return 0;
  frame->named = true;
  Separate(frame->out);
  AppendName(function, frame->out);
  if (file) {
    frame->out += "\n\t";
    frame->out += file;
    frame->out += ':';
    char buf[12];
    auto r = std::to_chars(buf, buf + sizeof buf, line);
    frame->out.append(buf, r.ptr);
  }
  return 0;
}

// Without line information: the symbol table's name, if any.
void OnSymbol(void* data, std::uintptr_t pc, const char* symbol, std::uintptr_t, std::uintptr_t) {
  auto* frame = static_cast<FrameText*>(data);
  Separate(frame->out);
  if (symbol) {
    AppendName(symbol, frame->out);
  } else {
    AppendAddress(pc, frame->out);
  }
}

}  // namespace

std::string CaptureStack(const void* caller_return) {
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  int first = 0;
  while (first < count && frames[first] != caller_return) ++first;
  if (first == count) first = 0;

  std::string out;
  backtrace_state* state = State();
  for (int i = first; i < count; ++i) {
    // A return address points past its call; one byte back lies inside the calling line.
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
    FrameText frame{out};
    if (state) backtrace_pcinfo(state, pc, OnLine, IgnoreError, &frame);
    if (frame.named) continue;
    if (!state || !backtrace_syminfo(state, pc, OnSymbol, IgnoreError, &frame)) {
      Separate(out);
      AppendAddress(pc, out);
    }
  }
  return out;
}

}  // namespace quorvex::common::logger
