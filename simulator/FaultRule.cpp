/*
 * Reads one fault rule from its text and decides, request by request, whether it fires. Parse
 * splits the text at the colons, takes the first part as the kind and the others as settings, and
 * throws at the first mistake, so no half-read rule gets out. Fires asks Matches, counts the
 * request and applies the selector to that count or to a random draw, so its answers depend on the
 * calls made before.
 */
#include "FaultRule.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  // Empty parts are kept: parts[0] exists even for an empty text, and "crc::fn=3" has an empty
  // second part, which Parse refuses as not KEY=VALUE.
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  for (;;) {
    auto end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

long ParseCount(const std::string& key, const std::string& value, long least) {
  char* end = nullptr;
  long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || n < least)
    throw std::invalid_argument(key + "= needs a whole number of at least " + std::to_string(least) + ", not '" +
                                value + "'");
  return n;
}

}  // namespace

FaultRule::FaultRule(FaultKind kind, std::uint64_t seed) : kind_(kind), random_(seed) {}

FaultRule FaultRule::Parse(const std::string& text, std::uint64_t seed, unsigned stream) {
  auto parts = Split(text, ':');
  static const std::pair<const char*, FaultKind> kKinds[] = {
      {"silent", FaultKind::Silent}, {"crc", FaultKind::Crc},   {"exception", FaultKind::Exception},
      {"delay", FaultKind::Delay},   {"echo", FaultKind::Echo},
  };
  const FaultKind* kind = nullptr;
  for (const auto& k : kKinds)
    if (parts[0] == k.first) kind = &k.second;
  if (!kind)
    throw std::invalid_argument("unknown fault kind '" + parts[0] + "' (silent, crc, exception, delay or echo)");

  // `stream` goes into the generator's starting state, so two p= rules with the same seed need not
  // fire on the same requests.
  FaultRule rule(*kind, SplitMix64::Mix(seed) ^ SplitMix64::Mix(0xFA017ull + stream));
  bool have_selector = false;
  bool have_function = false;
  bool have_unit = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto eq = parts[i].find('=');
    if (eq == std::string::npos) throw std::invalid_argument("'" + parts[i] + "' is not KEY=VALUE");
    std::string key = parts[i].substr(0, eq);
    std::string value = parts[i].substr(eq + 1);
    if (key == "fn") {
      if (have_function) throw std::invalid_argument("fn= given twice");
      have_function = true;
      if (value != "3" && value != "6" && value != "16")
        throw std::invalid_argument("fn= is 3, 6 or 16, not '" + value + "'");
      rule.function_ = std::atoi(value.c_str());
      continue;
    }
    if (key == "unit") {
      if (have_unit) throw std::invalid_argument("unit= given twice");
      have_unit = true;
      rule.unit_ = static_cast<int>(ParseCount(key, value, 1));
      if (rule.unit_ > 247) throw std::invalid_argument("unit= is 1 to 247, not '" + value + "'");
      continue;
    }
    // fn= and unit= have left through `continue`, so they combine with a selector; a rule has room
    // for just one selector and its number.
    if (have_selector) throw std::invalid_argument("only one of every=, p=, first=, after= may be given");
    have_selector = true;
    if (key == "every") {
      rule.selector_ = Selector::Every;
      // At least 1, because Fires divides by n_.
      rule.n_ = ParseCount(key, value, 1);
    } else if (key == "first") {
      rule.selector_ = Selector::First;
      // Zero is allowed: first=0 never fires, and after=0 fires on every match.
      rule.n_ = ParseCount(key, value, 0);
    } else if (key == "after") {
      rule.selector_ = Selector::After;
      rule.n_ = ParseCount(key, value, 0);
    } else if (key == "p") {
      char* end = nullptr;
      double p = std::strtod(value.c_str(), &end);
      // Written as a negated range so that NaN, which strtod accepts and which fails both
      // comparisons, is refused too.
      if (value.empty() || *end != '\0' || !(p >= 0.0 && p <= 1.0))
        throw std::invalid_argument("p= needs a probability from 0 to 1, not '" + value + "'");
      rule.selector_ = Selector::Probability;
      rule.p_ = p;
    } else {
      throw std::invalid_argument("unknown fault setting '" + key + "' (every, p, first, after, fn or unit)");
    }
  }
  // Tested after the loop, when fn= has been read if it was given.
  if (rule.kind_ == FaultKind::Echo && rule.function_ == 3)
    throw std::invalid_argument("echo changes write answers only: fn=3 never matches");
  return rule;
}

bool FaultRule::Matches(int function, bool normal_write) const {
  if (function_ != 0 && function != function_) return false;
  if (kind_ == FaultKind::Echo) return normal_write;
  return true;
}

bool FaultRule::Fires(int function, bool normal_write) {
  if (!Matches(function, normal_write)) return false;
  // Counted before the test, so numbering starts at 1: every=3 fires on requests 3, 6 and 9,
  // first=2 on 1 and 2, after=2 from 3 on.
  ++seen_;
  switch (selector_) {
    case Selector::Always:
      return true;
    case Selector::Every:
      return seen_ % n_ == 0;
    case Selector::First:
      return seen_ <= n_;
    case Selector::After:
      return seen_ > n_;
    case Selector::Probability:
      // One draw is made per matching request; others leave the random sequence where it was.
      return random_.Unit() < p_;
  }
  return false;
}

const char* FaultRule::Name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Silent:
      return "silent";
    case FaultKind::Crc:
      return "crc";
    case FaultKind::Exception:
      return "exception";
    case FaultKind::Delay:
      return "delay";
    case FaultKind::Echo:
      return "echo";
  }
  return "?";
}
