#pragma once
// The header values of the stand-in's requests: the parsers live in
// platform/net/HttpFields.h, shared with the product server.

#include "platform/net/HttpFields.h"

namespace fvtest {

using platform::AuthScheme;
using platform::ByteRange;
using platform::ContentRange;
using platform::Credentials;
using platform::formatHttpDate;
using platform::parseAuthorization;
using platform::parseContentRange;
using platform::parseHttpDate;
using platform::parseRange;

}  // namespace fvtest
