// quorvex-devstack: the identity provider, Vault and Consul stand-ins for local runs and tests.
//
// Prints one JSON line on standard output once every server listens ({"idp", "issuer",
// "jwks_uri", "token_endpoint", "vault", "consul"}), logs to standard error, and stops on
// SIGINT or SIGTERM.
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "common/logger/logger.hpp"
#include "tools/devstack/platform_stack.hpp"

namespace {

namespace devstack = quorvex::devstack;
namespace logger = quorvex::common::logger;

// Plain text, derived neither from the `flags` map nor from the option defaults, so a new flag or
// a changed default has to be entered here too.
constexpr std::string_view kUsage = R"(usage: quorvex-devstack [flags]

  --host ADDR             listen address (default 127.0.0.1; loopback only is intended)
  --idp-port N            identity provider port (default 8180; 0 = a free port)
  --vault-port N          Vault port (default 8200)
  --consul-port N         Consul port (default 8500)
  --issuer URL            issuer URL (default http://<host>:<idp port>/realms/quorvex)
  --client-id ID          audience of minted tokens and of Vault logins (default quorvex-proxy)
  --vault-role NAME       JWT role of Vault logins (default quorvex-user)
  --vault-namespace NS    namespace Vault accepts in X-Vault-Namespace (default quorvex)
  --vault-mount PATH      key/value mount (default secret)
  --consul-token TOKEN    ACL token Consul requires (default none)
  --log-level LEVEL       debug, info, warn, error (default info)
  --exit-with-parent      stop when the process that started this one ends (for test launchers)
)";

// Accepts a whole decimal number from 0 to 65535. "8180" passes; "80x" fails because parsing stops
// before the end, and "70000" fails the range. `out` may already be overwritten when the result is
// false, which does no harm here as main then exits.
bool ParsePort(std::string_view text, int& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out >= 0 && out <= 65535;
}

}  // namespace

// Exit codes: 0 after --help or an orderly stop, 2 for a bad command line or a logger that cannot
// be built, 1 when the parent is gone or the stack does not start.
int main(int argc, char** argv) {
  devstack::PlatformOptions opts;
  std::string level = "info";
  bool exit_with_parent = false;
  using Setter = std::function<bool(std::string_view)>;
  // The setters keep references to the option fields, so `opts` and `level` must outlive `flags`.
  auto text = [](std::string& field) -> Setter {
    return [&field](std::string_view v) {
      field = v;
      return true;
    };
  };
  auto port = [](int& field) -> Setter {
    return [&field](std::string_view v) { return ParsePort(v, field); };
  };
  std::map<std::string, Setter, std::less<>> flags{
      {"--host", text(opts.Host)},
      {"--idp-port", port(opts.IdpPort)},
      {"--vault-port", port(opts.VaultPort)},
      {"--consul-port", port(opts.ConsulPort)},
      {"--issuer", text(opts.Issuer)},
      {"--client-id", text(opts.ClientID)},
      {"--vault-role", text(opts.Vault.Role)},
      {"--vault-namespace", text(opts.Vault.Namespace)},
      {"--vault-mount", text(opts.Vault.Mount)},
      {"--consul-token", text(opts.Consul.Token)},
      {"--log-level", text(level)},
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Takes no value and is therefore matched whole, ahead of the map; "--exit-with-parent=1" ends
    // up as an unknown flag.
    if (arg == "--exit-with-parent") {
      exit_with_parent = true;
      continue;
    }
    std::string_view name = arg, value;
    bool inline_value = false;
    // Splits at the first "=" only, so "--client-id=a=b" sets "a=b", and "--issuer=" passes an
    // explicitly empty value.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    auto it = flags.find(name);
    if (it == flags.end()) {
      std::cerr << "unknown flag " << name << "\n" << kUsage;
      return 2;
    }
    if (!inline_value) {
      if (i + 1 >= argc) {
        std::cerr << "flag " << name << " needs a value\n";
        return 2;
      }
      // The next argument is taken as the value whatever it looks like, even if it starts with
      // "--"; the increment keeps the loop from reading it as a flag.
      value = argv[++i];
    }
    if (!it->second(value)) {
      std::cerr << "bad value for " << name << ": " << value << "\n";
      return 2;
    }
  }

  logger::Config lc;
  lc.Level = level;
  lc.Output = {"stderr"};
  lc.Environment = "devstack";
  auto log = logger::Logger::New(lc, /*isDebug=*/true);
  if (!log) {
    std::cerr << "quorvex-devstack: " << log.error().Message() << "\n";
    return 2;
  }

  if (exit_with_parent) {
    // A test that crashes must not leave its stand-ins running. The signal is asked for first and
    // the parent checked after, so that a parent gone in between is noticed too.
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before the first getppid() may already have been replaced by process 1.
    // Both calls then return 1 and agree, hence the separate test.
    if (getppid() != parent || parent == 1) return 1;
  }

  // Registered before anything starts, so that a signal sent as soon as the ready line appears
  // stops the stack in order instead of killing it.
  boost::asio::io_context signals_io(1);
  boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  int received = 0;
  // The handler runs only inside signals_io.run() below, on this thread, so `received` needs no
  // lock. A signal that arrives while the stack is starting is kept until then.
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) received = sig;
  });

  auto stack = devstack::PlatformStack::Start(opts, *log);
  if (!stack) {
    log->Error("Failed to start the devstack", {logger::Err(stack.error())});
    return 1;
  }
  // std::endl flushes, so a launcher reading through a pipe gets the line at once.
  std::cout << quorvex::common::json::Marshal((*stack)->Describe()) << std::endl;
  log->Info("Devstack ready", {logger::String("idp", (*stack)->IdpURL()),
                               logger::String("issuer", (*stack)->Issuer()),
                               logger::String("vault", (*stack)->VaultURL()),
                               logger::String("consul", (*stack)->ConsulURL())});

  // Blocks until the first signal: the single async_wait is the only work of this io_context, so
  // run() returns once its handler is done.
  signals_io.run();
  log->Info("Stopping the devstack", {logger::Int("signal", received)});
  (*stack)->Stop();
  return 0;
}
