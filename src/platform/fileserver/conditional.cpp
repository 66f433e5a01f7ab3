#include "platform/fileserver/conditional.h"

#include "platform/text/ascii.h"
#include "platform/text/httpDate.h"

namespace platform::http {

namespace {

bool isStar(std::string_view field) {
  return text::trimOws(field) == "*";
}

}  // namespace

Precondition evaluatePreconditions(const Preconditions& request, std::int64_t lastModified,
                                   std::int64_t now) {
  std::string_view method = request.method;
  if (method == "CONNECT" || method == "OPTIONS" || method == "TRACE") {
    return Precondition::proceed;
  }
  bool getOrHead = method == "GET" || method == "HEAD";

  // Steps 1 and 2: If-Match, else If-Unmodified-Since.
  if (!request.ifMatch.empty()) {
    if (!isStar(request.ifMatch)) return Precondition::failed;
  } else if (!request.ifUnmodifiedSince.empty()) {
    auto date = text::parseHttpDate(request.ifUnmodifiedSince, now);
    if (date && lastModified > *date) return Precondition::failed;
  }

  // Steps 3 and 4: If-None-Match, else If-Modified-Since for GET and HEAD.
  if (!request.ifNoneMatch.empty()) {
    if (isStar(request.ifNoneMatch)) {
      return getOrHead ? Precondition::notModified : Precondition::failed;
    }
  } else if (getOrHead && !request.ifModifiedSince.empty()) {
    auto date = text::parseHttpDate(request.ifModifiedSince, now);
    if (date && lastModified <= *date) return Precondition::notModified;
  }
  return Precondition::proceed;
}

bool rangeConditionHolds(std::string_view ifRange, std::int64_t lastModified, std::int64_t now) {
  if (text::trimOws(ifRange).empty()) return true;
  auto date = text::parseHttpDate(ifRange, now);
  return date && *date == lastModified;
}

}  // namespace platform::http
