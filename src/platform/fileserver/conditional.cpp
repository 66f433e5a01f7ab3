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
  // Every method is answered as GET is, so the modification-time fields count for all of
  // them. The entity-tag fields do not count for CONNECT, OPTIONS and TRACE (section 13.2.1),
  // as if they were absent.
  std::string_view method = request.method;
  bool tagsCount = method != "CONNECT" && method != "OPTIONS" && method != "TRACE";
  std::string_view ifMatch = tagsCount ? request.ifMatch : std::string_view();
  std::string_view ifNoneMatch = tagsCount ? request.ifNoneMatch : std::string_view();

  // Steps 1 and 2: If-Match, else If-Unmodified-Since.
  if (!ifMatch.empty()) {
    if (!isStar(ifMatch)) return Precondition::failed;
  } else if (!request.ifUnmodifiedSince.empty()) {
    auto date = text::parseHttpDate(request.ifUnmodifiedSince, now);
    if (date && lastModified > *date) return Precondition::failed;
  }

  // Steps 3 and 4: If-None-Match, else If-Modified-Since.
  if (!ifNoneMatch.empty()) {
    if (isStar(ifNoneMatch)) {
      bool getOrHead = method == "GET" || method == "HEAD";
      return getOrHead ? Precondition::notModified : Precondition::failed;
    }
  } else if (!request.ifModifiedSince.empty()) {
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
