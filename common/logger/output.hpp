// Where encoded entries go: standard output, standard error or files opened for append.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.hpp"

namespace quorvex::common::logger {

// One output. Each write of an entry is whole: writes to the same output are serialised, and
// standard output and standard error are each one shared object in the process.
class FileOutput {
 public:
  // "stdout", "stderr" or a file path, created when missing and opened for append.
  static Result<std::shared_ptr<FileOutput>> Open(const std::string& target);

  FileOutput(int fd, std::string name, bool owned);
  ~FileOutput();
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  common::Error Write(std::string_view data);
  // Flushes a file to its storage; nothing to do for pipes and terminals.
  common::Error Sync();
  const std::string& name() const { return name_; }

 private:
  std::mutex mu_;
  const int fd_;
  const std::string name_;
  const bool owned_;
};

// Opens every target, or the single `fallback` when there is none.
Result<std::vector<std::shared_ptr<FileOutput>>> OpenOutputs(
    const std::vector<std::string>& targets, const std::string& fallback);

// The configured outputs as one sink: every entry goes to each output, and an output that fails
// is reported on the error outputs ("<time> write error: <cause>").
class OutputSet final : public Sink {
 public:
  OutputSet(std::vector<std::shared_ptr<FileOutput>> outputs,
            std::vector<std::shared_ptr<FileOutput>> error_outputs);

  void Write(std::string_view entry) override;
  common::Error Sync() override;

 private:
  void ReportError(const common::Error& err);

  std::vector<std::shared_ptr<FileOutput>> outputs_;
  std::vector<std::shared_ptr<FileOutput>> error_outputs_;
};

}  // namespace quorvex::common::logger
