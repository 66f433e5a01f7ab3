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
  std::string_view method = request.Method;
  if (method == "CONNECT" || method == "OPTIONS" || method == "TRACE") {
    return Precondition::kProceed;
  }
  bool getOrHead = method == "GET" || method == "HEAD";

  // Steps 1 and 2: If-Match, else If-Unmodified-Since.
  if (!request.IfMatch.empty()) {
    if (!isStar(request.IfMatch)) return Precondition::kFailed;
  } else if (!request.IfUnmodifiedSince.empty()) {
    auto date = text::parseHttpDate(request.IfUnmodifiedSince, now);
    if (date && lastModified > *date) return Precondition::kFailed;
  }

  // Steps 3 and 4: If-None-Match, else If-Modified-Since for GET and HEAD.
  if (!request.IfNoneMatch.empty()) {
    if (isStar(request.IfNoneMatch)) {
      return getOrHead ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (getOrHead && !request.IfModifiedSince.empty()) {
    auto date = text::parseHttpDate(request.IfModifiedSince, now);
    if (date && lastModified <= *date) return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

bool rangeConditionHolds(std::string_view ifRange, std::int64_t lastModified, std::int64_t now) {
  if (text::trimOws(ifRange).empty()) return true;
  auto date = text::parseHttpDate(ifRange, now);
  return date && *date == lastModified;
}

}  // namespace platform::http
