// The stand-ins started in-process on free ports, and a client to talk to them.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <string>

#include "common/auth/http_key_set_fetcher.hpp"
#include "common/auth/idp.hpp"
#include "common/http/client.hpp"
#include "common/json/json.hpp"
#include "support/io_thread.hpp"
#include "tools/devstack/platform_stack.hpp"

namespace quorvex::devstack {

// Base for tests that talk to the services over HTTP. GoogleTest builds a new object for each
// test, so options, stack and client are not shared between tests.
class StackTest : public ::testing::Test {
 protected:
  // Tests adjust the options before calling Start (SetUp starts with the defaults otherwise).
  void SetUp() override { options_.IdpPort = options_.VaultPort = options_.ConsulPort = 0; }
  void TearDown() override {
    // The client goes before the servers stop, so it holds no connections to them during shutdown.
    // The stack may be null if the test never used it or dropped it.
    client_.reset();
    if (stack_) stack_->Stop();
  }

  // Starts the stack on the first call, so option changes made after that have no effect until the
  // stack is reset and started again.
  PlatformStack& Stack() {
    if (!stack_) Start();
    return *stack_;
  }
  void Start() {
    auto s = PlatformStack::Start(options_, common::logger::Logger::Nop());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    stack_ = std::move(*s);
  }

  struct Answer {
    int status = 0;
    std::string body;
    common::http::Headers header;
    boost::json::value json;  // null when the body is not JSON
  };

  // Sends one request and waits for its answer. Any HTTP status is returned for the test to judge,
  // while a request that gets no answer is recorded as a failure and yields status 0.
  Answer Do(const std::string& method, const std::string& url, const std::string& body = {},
            const std::map<std::string, std::string>& headers = {}) {
    common::http::ClientRequest req;
    req.Method = method;
    req.URL = url;
    req.Body = body;
    for (const auto& [k, v] : headers) req.Header.Set(k, v);
    auto ctx = common::Context::Background();
    auto resp = io_.Run(client_->Do(ctx, std::move(req)));
    if (!resp) {
      ADD_FAILURE() << method << " " << url << ": " << resp.error().Message();
      return {};
    }
    Answer a{resp->StatusCode, resp->Body, resp->Header, nullptr};
    // Parsing is attempted whatever the content type says, and on failure the value stays null.
    if (auto v = common::json::Parse(resp->Body); v.ok()) a.json = std::move(*v);
    return a;
  }
  Answer Get(const std::string& url, const std::map<std::string, std::string>& headers = {}) {
    return Do("GET", url, {}, headers);
  }

  // A token straight from the identity provider's signer.
  std::string Mint(const boost::json::object& request) {
    auto t = Stack().Idp().Mint(request);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? t->AccessToken : std::string();
  }

  // The proxy's own validator, fetching the key set over HTTP.
  std::shared_ptr<common::auth::Provider> Validator() {
    common::auth::IDP settings;
    settings.Issuer = Stack().Issuer();
    // The audience follows the client ID in the options, so a test that changes the ID gets a
    // matching validator.
    settings.Audience = {options_.ClientID};
    settings.CacheTTL = std::chrono::minutes(1);
    auto v = common::auth::NewAuthProvider(settings);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : nullptr;
  }
  common::Result<common::auth::Claims> Validate(common::auth::Provider& validator,
                                                const std::string& token) {
    auto ctx = common::Context::Background();
    return io_.Run(validator.ValidateToken(ctx, token));
  }

  PlatformOptions options_;
  std::unique_ptr<PlatformStack> stack_;
  testing::TestIoThread io_;
  std::unique_ptr<common::http::Client> client_ = std::make_unique<common::http::Client>();
};

}  // namespace quorvex::devstack
