/*
 * Checks how errors become HTTP answers in a fixed JSON envelope. RespondError looks through the
 * wrapping for an application error and takes the status from its type and the text from its
 * message; a plain error falls back to internal_error with status 500. A recorder takes the place
 * of the response writer and keeps the serialized body, so the tests compare exact text, member
 * order included.
 */
#include "common/errors/app_error.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json/json.hpp"

namespace quorvex::common::errors {
namespace {

// RespondError and RespondJSON accept it because it has a matching JSON method; no base class is
// involved. The called flag tells an untouched recorder from one that was written to.
struct Recorder {
  int status = 0;
  std::string body;
  bool called = false;
  void JSON(int s, const boost::json::value& v) {
    called = true;
    status = s;
    body = json::Marshal(v);
  }
};

TEST(AppError, StatusTableAndUnknownType) {
  // The last row is a type outside the known ones: it gets status 500 but keeps its own name in
  // the body.
  struct Case {
    std::string type;
    int status;
  } cases[] = {{"validation_error", 400},
               {"unauthorized", 401},
               {"forbidden", 403},
               {"not_found", 404},
               {"conflict", 409},
               {"internal_error", 500},
               {"protocol_error", 500},
               {"timeout", 504},
               {"service_unavailable", 503},
               {"teapot", 500}};
  for (const auto& c : cases) {
    AppError e;
    e.Type = c.type;
    e.Message = "m";
    Recorder r;
    RespondError(r, ToError(e));
    EXPECT_EQ(r.status, c.status) << c.type;
    EXPECT_EQ(r.body, R"({"success":false,"error":{"type":")" + c.type + R"(","message":"m"}})");
  }
}

TEST(AppError, PlainErrorBecomesInternal) {
  Recorder r;
  RespondError(r, NewError("disk <full>"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      R"({"success":false,"error":{"type":"internal_error","message":"disk \u003cfull\u003e"}})");
  Recorder none;
  // An empty Error means success, and nothing may be written for it.
  RespondError(none, Error());
  EXPECT_FALSE(none.called);
}

TEST(AppError, TypeAndMessageSurviveWrapping) {
  Error nf = NewNotFoundError("server", "server not found");
  // The status and type are found through both layers, but the body shows only the inner message,
  // without "outer" and "inner".
  Error wrapped = Errorf("outer: {}", Errorf("inner: {}", nf));
  EXPECT_EQ(GetStatusCode(wrapped), 404);
  EXPECT_EQ(GetErrorType(wrapped), "not_found");
  Recorder r;
  RespondError(r, wrapped);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body,
            R"({"success":false,"error":{"type":"not_found","message":"server not found"}})");
}

TEST(AppError, CauseInTextButNotInBody) {
  Error e = NewInternalError("Failed to get user tools", NewError("redis down"));
  // The cause belongs to the text meant for logs and callers; the body below must leave it out.
  EXPECT_EQ(e.Message(), "Failed to get user tools: redis down");
  Recorder r;
  RespondError(r, e);
  EXPECT_EQ(
      r.body,
      R"({"success":false,"error":{"type":"internal_error","message":"Failed to get user tools"}})");
}

TEST(AppError, OptionalMembersInOrder) {
  AppError e;
  e.Type = "unauthorized";
  e.Message = "no";
  e.RequestID = "r1";
  e.TraceID = "t1";
  e.Details = boost::json::object{{"k", 1}};
  // The fields are given as b, a and expected as a, b, so the output follows the key order and not
  // the order of insertion.
  e.FieldErrors = FieldErrorMap{{"b", "bad"}, {"a", "also"}};
  Recorder r;
  RespondError(r, ToError(e));
  EXPECT_EQ(r.body,
            R"({"success":false,"error":{"type":"unauthorized","message":"no","request_id":"r1",)"
            R"("trace_id":"t1","details":{"k":1},"field_errors":{"a":"also","b":"bad"}}})");
}

TEST(AppError, FieldErrorsFromValidationErr) {
  ValidationErr v;
  v.Message = "invalid";
  v.AddField("name", "required").AddField("age", "too low");
  Error wrapped = Errorf("ctx: {}", ToError(v));
  auto fields = GetFieldErrors(wrapped);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->size(), 2u);
  EXPECT_EQ(fields->at("name"), "required");
  // Validation errors yield their fields but do not choose a status, so this one falls back to
  // 500.
  EXPECT_EQ(GetStatusCode(wrapped), 500);
  EXPECT_FALSE(GetFieldErrors(NewError("x")));
  EXPECT_EQ(GetErrorDetails(NewError("x")), nullptr);
}

TEST(AppError, RespondJSONAddsMetadataOnlyWhenGiven) {
  Recorder r;
  RespondJSON(r, 200, boost::json::array{1});
  EXPECT_EQ(r.body, R"({"success":true,"data":[1]})");
  RespondJSON(r, 201, "x", boost::json::object{{"total", 1}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"success":true,"data":"x","metadata":{"total":1}})");
}

}  // namespace
}  // namespace quorvex::common::errors
