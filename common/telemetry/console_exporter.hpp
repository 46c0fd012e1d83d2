// The console trace exporter: each span as an indented JSON document on a stream (standard
// output by default).
#pragma once

#include <boost/json/object.hpp>
#include <iosfwd>
#include <memory>

#include "common/telemetry/span_processor.hpp"

namespace quorvex::common::telemetry {

// The span as the console exporter writes it (before indentation).
boost::json::object SpanToJSON(const SpanData& span);

std::shared_ptr<SpanExporter> NewConsoleExporter(std::ostream* out = nullptr);

}  // namespace quorvex::common::telemetry
