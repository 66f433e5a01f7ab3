#pragma once
// A strict reader of the Prometheus text exposition format 0.0.4, for the tests of the metrics
// server: every line a HELP, a TYPE or a sample, each family's TYPE before its samples and its
// samples together, names and labels well formed, no series twice, counters not negative, and
// each histogram complete (cumulative buckets ending in +Inf, which equals _count, and a _sum).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace layertest::prom {

struct Exposition {
  // "name{a=\"x\",b=\"y\"}" (labels in their written order) -> value.
  std::map<std::string, double> samples;
  // family name -> type.
  std::map<std::string, std::string> types;

  std::optional<double> value(const std::string& series) const {
    auto it = samples.find(series);
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
};

struct Parsed {
  Exposition exposition;
  std::string error;  // empty: the text is sound
};

namespace detail {

inline bool isNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
inline bool isNameChar(char c, bool colon) {
  return isNameStart(c, colon) || (c >= '0' && c <= '9');
}

// Takes a metric name (colon allowed) or a label name from the front of `text`.
inline std::string takeName(std::string_view& text, bool colon) {
  std::size_t n = 0;
  if (text.empty() || !isNameStart(text[0], colon)) return {};
  while (n < text.size() && isNameChar(text[n], colon)) ++n;
  std::string name(text.substr(0, n));
  text.remove_prefix(n);
  return name;
}

inline std::optional<double> parseValue(std::string_view text) {
  if (text == "+Inf" || text == "Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

inline std::string parseSample(std::string_view line, Sample& sample) {
  sample.name = takeName(line, true);
  if (sample.name.empty()) return "no metric name";
  if (!line.empty() && line[0] == '{') {
    line.remove_prefix(1);
    while (!line.empty() && line[0] != '}') {
      std::string labelName = takeName(line, false);
      if (labelName.empty()) return "bad label name";
      if (line.size() < 2 || line[0] != '=' || line[1] != '"') return "label without =\"";
      line.remove_prefix(2);
      std::string value;
      for (;;) {
        if (line.empty()) return "unterminated label value";
        char c = line[0];
        line.remove_prefix(1);
        if (c == '"') break;
        if (c == '\n') return "raw line end in a label value";
        if (c == '\\') {
          if (line.empty()) return "lone backslash";
          char e = line[0];
          line.remove_prefix(1);
          if (e == 'n') {
            value.push_back('\n');
          } else if (e == '\\' || e == '"') {
            value.push_back(e);
          } else {
            return "bad escape in a label value";
          }
          continue;
        }
        value.push_back(c);
      }
      for (const auto& [seen, unused] : sample.labels) {
        if (seen == labelName) return "label " + labelName + " twice";
      }
      sample.labels.emplace_back(labelName, value);
      if (!line.empty() && line[0] == ',') line.remove_prefix(1);
    }
    if (line.empty()) return "unterminated label set";
    line.remove_prefix(1);
  }
  if (line.empty() || line[0] != ' ') return "no blank before the value";
  line.remove_prefix(1);
  std::size_t blank = line.find(' ');
  std::string_view valueText = line.substr(0, blank);
  std::optional<double> value = parseValue(valueText);
  if (!value) return "bad value '" + std::string(valueText) + "'";
  sample.value = *value;
  if (blank != std::string_view::npos) {
    std::string_view stamp = line.substr(blank + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ms);
    if (ec != std::errc() || end != stamp.data() + stamp.size()) return "bad timestamp";
  }
  return {};
}

inline std::string seriesKey(const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& labels) {
  std::string key = name;
  if (labels.empty()) return key;
  key += "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) key += ",";
    key += labels[i].first + "=\"" + labels[i].second + "\"";
  }
  return key + "}";
}

// The family a sample name belongs to under the declared types.
inline std::string familyOf(const std::string& name,
                            const std::map<std::string, std::string>& types) {
  if (types.count(name) != 0) return name;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      auto it = types.find(base);
      if (it != types.end() && (it->second == "histogram" || it->second == "summary")) return base;
    }
  }
  return {};
}

struct HistogramSeries {
  std::vector<std::pair<double, double>> buckets;  // (le, cumulative count), in written order
  std::optional<double> count;
  std::optional<double> sum;
};

}  // namespace detail

inline Parsed parse(std::string_view text) {
  using namespace detail;
  Parsed parsed;
  Exposition& out = parsed.exposition;
  auto fail = [&](std::size_t lineNumber, const std::string& why) {
    parsed.error = "line " + std::to_string(lineNumber) + ": " + why;
    return parsed;
  };
  if (text.empty()) return fail(0, "empty exposition");
  if (text.back() != '\n') return fail(0, "the last line has no line end");

  std::set<std::string> helped;
  std::set<std::string> finished;  // families whose samples have ended
  std::string current;             // the family of the samples being read
  // family -> labels without "le" -> series
  std::map<std::string, std::map<std::string, HistogramSeries>> histograms;

  std::size_t lineNumber = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++lineNumber;
    if (line.empty()) return fail(lineNumber, "empty line");
    if (line[0] == '#') {
      std::string_view rest = line.substr(1);
      bool isHelp = rest.starts_with(" HELP ");
      bool isType = rest.starts_with(" TYPE ");
      if (!isHelp && !isType) return fail(lineNumber, "a comment that is neither HELP nor TYPE");
      rest.remove_prefix(6);
      std::string name = takeName(rest, true);
      if (name.empty()) return fail(lineNumber, "no metric name");
      if (rest.empty() || rest[0] != ' ') return fail(lineNumber, "nothing after the name");
      rest.remove_prefix(1);
      if (isHelp) {
        if (!helped.insert(name).second) return fail(lineNumber, "second HELP for " + name);
        continue;
      }
      static const std::set<std::string_view> kTypes{"counter", "gauge", "histogram", "summary",
                                                     "untyped"};
      if (kTypes.count(rest) == 0) return fail(lineNumber, "unknown type");
      if (out.types.count(name) != 0) return fail(lineNumber, "second TYPE for " + name);
      if (finished.count(name) != 0 || current == name) {
        return fail(lineNumber, "TYPE after samples of " + name);
      }
      out.types[name] = std::string(rest);
      continue;
    }
    Sample sample;
    std::string why = parseSample(line, sample);
    if (!why.empty()) return fail(lineNumber, why);
    std::string family = familyOf(sample.name, out.types);
    if (family.empty()) return fail(lineNumber, sample.name + " has no TYPE before it");
    if (family != current) {
      if (finished.count(family) != 0) return fail(lineNumber, "samples of " + family + " apart");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    std::string key = seriesKey(sample.name, sample.labels);
    if (!out.samples.emplace(key, sample.value).second) {
      return fail(lineNumber, "series " + key + " twice");
    }
    const std::string& type = out.types[family];
    if (type == "counter" && !(sample.value >= 0)) return fail(lineNumber, "negative counter");
    if (type == "histogram") {
      if (sample.name == family) return fail(lineNumber, "a histogram sample without suffix");
      std::vector<std::pair<std::string, std::string>> rest;
      std::optional<double> le;
      for (const auto& labelPair : sample.labels) {
        if (labelPair.first == "le") {
          le = parseValue(labelPair.second);
          if (!le) return fail(lineNumber, "bad le");
        } else {
          rest.push_back(labelPair);
        }
      }
      HistogramSeries& series = histograms[family][seriesKey("", rest)];
      if (sample.name.ends_with("_bucket")) {
        if (!le) return fail(lineNumber, "a bucket without le");
        series.buckets.emplace_back(*le, sample.value);
      } else if (le) {
        return fail(lineNumber, "le on a sample other than a bucket");
      } else if (sample.name.ends_with("_count")) {
        series.count = sample.value;
      } else {
        series.sum = sample.value;
      }
    }
  }
  for (const auto& [family, all] : histograms) {
    for (const auto& [labels, series] : all) {
      const std::string what = family + labels;
      if (series.buckets.empty() || !series.count || !series.sum) {
        parsed.error = what + ": buckets, _sum and _count are not all there";
        return parsed;
      }
      for (std::size_t i = 1; i < series.buckets.size(); ++i) {
        if (!(series.buckets[i].first > series.buckets[i - 1].first) ||
            series.buckets[i].second < series.buckets[i - 1].second) {
          parsed.error = what + ": buckets not rising";
          return parsed;
        }
      }
      if (!std::isinf(series.buckets.back().first) ||
          series.buckets.back().second != *series.count) {
        parsed.error = what + ": no +Inf bucket equal to _count";
        return parsed;
      }
    }
  }
  return parsed;
}

}  // namespace layertest::prom
