#pragma once
// The properties the JSON targets check, for the system's own records (router.h):
//   - the whole-text reader never fills anything from malformed text;
//   - whatever a read leaves in a record, the writer's text for it is valid JSON and reads back
//     into an equal record (so a successful read of T, written and read again, gives the same
//     record);
//   - the writer's text for a record made of arbitrary bytes is valid JSON, holds nothing
//     unsafe in HTML, and reads back as the record with invalid UTF-8 replaced by U+FFFD;
//   - the stream reader gives the same record and outcome whatever the piece sizes, and the
//     same as the whole-text reader wherever that one finds exactly one value.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "check.h"
#include "platform/json/json.h"
#include "security-layer/container/router.h"
#include "utf8.h"

namespace fuzz {

namespace json = platform::json;

// Non-default starting records, so that "left unchanged" differs from "reset".
inline void seed(layer::Communication& r) {
  r = {"seed-type", "seed-body", "seed-hash"};
}
inline void seed(layer::Response& r) {
  r = {.Model = "seed",
       .CreatedAt = "seed-time",
       .Response = "seed-response",
       .Done = true,
       .DoneReason = "seed-reason",
       .Context = {7, 8, 9},
       .TotalDuration = -7,
       .LoadDuration = 7,
       .PromptEC = 77,
       .PromptED = -77,
       .EvalCount = 777,
       .EvalDuration = -777};
}
inline void seed(layer::ResponseWHistory& r) {
  r = {.Model = "seed",
       .CreatedAt = "seed-time",
       .Message = {"seed-role", "seed-content"},
       .Done = true,
       .DoneReason = "seed-reason",
       .Context = {7, 8, 9},
       .TotalDuration = -7,
       .LoadDuration = 7,
       .PromptEC = 77,
       .PromptED = -77,
       .EvalCount = 777,
       .EvalDuration = -777};
}
inline void seed(layer::PromptWHistory& r) {
  r = {.Model = "seed", .Messages = {{"seed-role", "seed-content"}}, .Stream = true};
}

template <class Record>
Record seeded() {
  Record r;
  seed(r);
  return r;
}

// Records made of arbitrary bytes, for the writer.
inline void fill(FuzzedDataProvider& in, layer::Chat& r) {
  r.Role = in.ConsumeRandomLengthString();
  r.Content = in.ConsumeRandomLengthString();
}
inline void fill(FuzzedDataProvider& in, layer::Communication& r) {
  r.Filetype = in.ConsumeRandomLengthString();
  r.Communication = in.ConsumeRandomLengthString();
  r.Hash = in.ConsumeRandomLengthString();
}
// The members after the answer, common to both reply records.
template <class Reply>
void fillCounters(FuzzedDataProvider& in, Reply& r) {
  r.Done = in.ConsumeBool();
  r.DoneReason = in.ConsumeRandomLengthString();
  r.Context.resize(in.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (auto& v : r.Context) v = in.ConsumeIntegral<std::int64_t>();
  r.TotalDuration = in.ConsumeIntegral<std::int64_t>();
  r.LoadDuration = in.ConsumeIntegral<std::int64_t>();
  r.PromptEC = in.ConsumeIntegral<std::int64_t>();
  r.PromptED = in.ConsumeIntegral<std::int64_t>();
  r.EvalCount = in.ConsumeIntegral<std::int64_t>();
  r.EvalDuration = in.ConsumeIntegral<std::int64_t>();
}
inline void fill(FuzzedDataProvider& in, layer::Response& r) {
  r.Model = in.ConsumeRandomLengthString();
  r.CreatedAt = in.ConsumeRandomLengthString();
  r.Response = in.ConsumeRandomLengthString();
  fillCounters(in, r);
}
inline void fill(FuzzedDataProvider& in, layer::ResponseWHistory& r) {
  r.Model = in.ConsumeRandomLengthString();
  r.CreatedAt = in.ConsumeRandomLengthString();
  fill(in, r.Message);
  fillCounters(in, r);
}
inline void fill(FuzzedDataProvider& in, layer::PromptWHistory& r) {
  r.Model = in.ConsumeRandomLengthString();
  r.Messages.resize(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (auto& m : r.Messages) fill(in, m);
  r.Stream = in.ConsumeBool();
}

// What a record is expected to read back as once written.
inline void replaceInvalidIn(layer::Chat& r) {
  r.Role = replaceInvalid(r.Role);
  r.Content = replaceInvalid(r.Content);
}
inline void replaceInvalidIn(layer::Communication& r) {
  r.Filetype = replaceInvalid(r.Filetype);
  r.Communication = replaceInvalid(r.Communication);
  r.Hash = replaceInvalid(r.Hash);
}
inline void replaceInvalidIn(layer::Response& r) {
  r.Model = replaceInvalid(r.Model);
  r.CreatedAt = replaceInvalid(r.CreatedAt);
  r.Response = replaceInvalid(r.Response);
  r.DoneReason = replaceInvalid(r.DoneReason);
}
inline void replaceInvalidIn(layer::ResponseWHistory& r) {
  r.Model = replaceInvalid(r.Model);
  r.CreatedAt = replaceInvalid(r.CreatedAt);
  replaceInvalidIn(r.Message);
  r.DoneReason = replaceInvalid(r.DoneReason);
}
inline void replaceInvalidIn(layer::PromptWHistory& r) {
  r.Model = replaceInvalid(r.Model);
  for (auto& m : r.Messages) replaceInvalidIn(m);
}

inline bool isReaderOutcome(std::error_code ec) {
  return !ec || ec.category() == json::category();
}

// The writer's HTML-safety promise: no raw <, >, &, control character, U+2028 or U+2029, and
// the whole text well-formed UTF-8.
inline void checkWriterText(std::string_view text) {
  check(isUtf8(text), "writer output is not UTF-8", text);
  for (unsigned char c : text) {
    check(c >= 0x20 && c != '<' && c != '>' && c != '&', "writer output holds a raw unsafe byte",
          text);
  }
  check(text.find("\xE2\x80\xA8") == std::string_view::npos &&
            text.find("\xE2\x80\xA9") == std::string_view::npos,
        "writer output holds a raw line or paragraph separator", text);
}

// Writes `record`, reads the text back into a fresh record and expects `expected`.
template <class Record>
void checkWritesBack(const Record& record, const Record& expected) {
  const std::string text = json::write(record);
  checkWriterText(text);
  Record back;
  std::error_code ec = json::read(text, back);
  check(!ec, "writer output does not read back", text);
  check(back == expected, "record read back differs from the one written", text);
}

template <class Record>
void checkWholeRead(std::string_view text) {
  Record record = seeded<Record>();
  std::error_code ec = json::read(text, record);
  check(isReaderOutcome(ec), "reader returned a foreign error", text);
  if (ec == json::Error::malformed) {
    check(record == seeded<Record>(), "malformed text changed the record", text);
  }
  // Anything a read produced is valid UTF-8, so it must come back exactly.
  checkWritesBack(record, record);
}

template <class Record>
void checkWriter(std::string_view bytes) {
  FuzzedDataProvider in(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  Record record;
  fill(in, record);
  Record expected = record;
  replaceInvalidIn(expected);
  checkWritesBack(record, expected);
}

struct StreamOutcome {
  std::error_code error;
  bool completedEarly = false;  // feed() returned true before the body ended
};

// Feeds `text` in pieces of the given sizes, cycling through them (0 feeds an empty piece),
// and keeps feeding after completion to see that further input is ignored.
template <class Record>
StreamOutcome streamRead(std::string_view text, Record& record,
                         const std::vector<std::size_t>& sizes) {
  json::StreamReader<Record> reader(record);
  StreamOutcome out;
  std::size_t at = 0;
  for (std::size_t turn = 0; at < text.size() || turn == 0; ++turn) {
    std::size_t n = std::min(sizes[turn % sizes.size()], text.size() - at);
    bool complete = reader.feed(text.substr(at, n));
    check(!out.completedEarly || complete, "feed() went back to wanting input after completing",
          text);
    out.completedEarly = out.completedEarly || complete;
    at += n;
  }
  out.error = reader.finish();
  return out;
}

template <class Record>
void checkStreamRead(std::string_view text, const std::vector<std::size_t>& sizes) {
  Record whole = seeded<Record>();
  StreamOutcome oneP = streamRead(text, whole, {text.size()});
  check(isReaderOutcome(oneP.error), "stream reader returned a foreign error", text);
  if (oneP.error == json::Error::malformed) {
    check(whole == seeded<Record>(), "malformed stream changed the record", text);
  }

  Record pieces = seeded<Record>();
  StreamOutcome manyP = streamRead(text, pieces, sizes);
  if (manyP.error != oneP.error) {
    fail("piece sizes changed the outcome: " + manyP.error.message() + " in pieces, " +
             oneP.error.message() + " whole",
         text);
  }
  check(pieces == whole, "piece sizes changed the record", text);

  // Where the whole-text reader finds exactly one value, both readers agree.
  Record read = seeded<Record>();
  std::error_code readError = json::read(text, read);
  if (readError != json::Error::malformed) {
    if (oneP.error != readError) {
      fail("stream and whole-text readers disagree on the outcome: " + oneP.error.message() +
               " vs " + readError.message(),
           text);
    }
    check(whole == read, "stream and whole-text readers disagree on the record", text);
  }
}

}  // namespace fuzz
