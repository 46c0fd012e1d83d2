// Matching a URI against a resource template's URI template, so that a read of a URI no server
// lists can go to the server whose template produces it.
#pragma once

#include <string_view>

namespace quorvex::proxy::model {

// Whether `uri` is an expansion of `uriTemplate` as a level-1 URI template (RFC 6570, simple
// string expansion): literal text stands for itself and each `{name}` for a value without
// reserved characters (":/?#[]@!$&'()*+,;="; percent-encoded ones are fine), possibly empty.
// A template with any other expression (an operator such as `{+path}`, a modifier, a list of
// names) or an unclosed brace matches no URI.
bool MatchesURITemplate(std::string_view uriTemplate, std::string_view uri);

}  // namespace quorvex::proxy::model
