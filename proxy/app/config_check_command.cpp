/*
 * Turns the report of CheckConfig into printed lines and an exit status. Warnings share the error
 * stream but leave the status at 0; one error or more makes it 1.
 */
#include "proxy/app/config_check_command.hpp"

#include "proxy/config/config_check.hpp"

namespace quorvex::proxy::app {

int RunConfigCheck(const std::string& path, std::ostream& out, std::ostream& err) {
  auto report = config::CheckConfig(path);
  for (const auto& w : report.Warnings) err << "warning: " << w << "\n";
  for (const auto& e : report.Errors) err << "error: " << e << "\n";
  if (!report.Errors.empty()) {
    err << "configuration " << path << " is invalid: " << report.Errors.size()
        << (report.Errors.size() == 1 ? " error\n" : " errors\n");
    return 1;
  }
  out << "configuration " << path << " is valid\n";
  return 0;
}

}  // namespace quorvex::proxy::app
