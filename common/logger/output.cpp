/*
 * Writes encoded entries to files and standard streams. OpenOutputs turns target names into
 * FileOutput objects, each of which guards its descriptor with a mutex; an OutputSet then sends
 * each entry to its outputs in turn and reports write failures to a second list.
 */
#include "common/logger/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logger/encoder.hpp"

namespace quorvex::common::logger {
namespace {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

FileOutput::FileOutput(int fd, std::string name, bool owned)
    : fd_(fd), name_(std::move(name)), owned_(owned) {}

// The standard streams are not owned, so their descriptors stay open for the rest of the process.
FileOutput::~FileOutput() {
  if (owned_) ::close(fd_);
}

Result<std::shared_ptr<FileOutput>> FileOutput::Open(const std::string& target) {
  // One object per standard stream, so that every logger of the process serialises on it.
  static const auto kStdout = std::make_shared<FileOutput>(STDOUT_FILENO, "stdout", false);
  static const auto kStderr = std::make_shared<FileOutput>(STDERR_FILENO, "stderr", false);
  if (target == "stdout") return kStdout;
  if (target == "stderr") return kStderr;
  // O_APPEND puts each write at the current end of the file, even when something else appends to
  // it. O_CLOEXEC keeps the descriptor out of programs the process starts.
  int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return common::Errorf("open sink \"{}\": {}", target, ErrnoText(errno));
  }
  return std::make_shared<FileOutput>(fd, target, true);
}

common::Error FileOutput::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // One write may take only part: if 60 of 100 bytes go out, the loop sends the other 40. The lock
  // is held throughout, so entries written through this object do not mix.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Errorf("write {}: {}", name_, ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

common::Error FileOutput::Sync() {
  std::lock_guard lock(mu_);
  struct stat st {};
  // Pipes and terminals cannot be synced, so anything but a regular file counts as done.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::fsync(fd_) != 0) return common::Errorf("sync {}: {}", name_, ErrnoText(errno));
  return {};
}

Result<std::vector<std::shared_ptr<FileOutput>>> OpenOutputs(
    const std::vector<std::string>& targets, const std::string& fallback) {
  std::vector<std::shared_ptr<FileOutput>> outputs;
  const std::vector<std::string> defaults{fallback};
  for (const auto& target : targets.empty() ? defaults : targets) {
    auto output = FileOutput::Open(target);
    // The outputs opened so far are released with the vector, which closes their files.
    if (!output) return output.error();
    outputs.push_back(std::move(*output));
  }
  return outputs;
}

OutputSet::OutputSet(std::vector<std::shared_ptr<FileOutput>> outputs,
                     std::vector<std::shared_ptr<FileOutput>> error_outputs)
    : outputs_(std::move(outputs)), error_outputs_(std::move(error_outputs)) {}

void OutputSet::Write(std::string_view entry) {
  for (const auto& output : outputs_) {
    // A failing output does not keep the entry from the others.
    if (auto err = output->Write(entry)) ReportError(err);
  }
}

common::Error OutputSet::Sync() {
  common::Error first;
  for (const auto& output : outputs_) {
    auto err = output->Sync();
    if (err && !first) first = err;
  }
  return first;
}

// Writes a plain text line straight to the error outputs. Going through a logger could send the
// failure back to the same broken output.
void OutputSet::ReportError(const common::Error& err) {
  std::string line;
  AppendTime(std::chrono::system_clock::now(), line);
  line += " write error: ";
  line += err.Message();
  line += '\n';
  // Nothing is left to report a failing error output to.
  for (const auto& output : error_outputs_) (void)output->Write(line);
}

}  // namespace quorvex::common::logger
