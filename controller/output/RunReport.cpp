/*
 * Prints polls, control requests and counters as one JSON object per line or as text for a person,
 * as json_ says. Each public method takes mutex_ and holds it until its output is written and
 * flushed, so blocks from different threads do not mix. Emit, Write and Render take no lock and
 * rely on their caller holding it. For the text form of a poll, Render keeps the last formatted
 * snapshot of each device, and Table lays out its numbers in padded columns.
 */
#include "output/RunReport.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/JsonText.h"

namespace {

// Columns a UTF-8 text takes on a terminal: CJK characters take two.
int DisplayWidth(const std::string& text) {
  // The lead byte gives the length of the sequence, and so the step to the next character.
  // Sequences of three bytes or more count as two columns: "P总" has four bytes and takes three
  // columns.
  int width = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      width += 1;
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      width += 1;
      i += 2;
    } else if ((c & 0xF0) == 0xE0) {
      width += 2;
      i += 3;
    } else {
      width += 2;
      i += 4;
    }
  }
  return width;
}

// Padding by size() would count bytes and push the columns out of line after a CJK key. With width
// 12, "P总" gets nine spaces; a text that is already wide enough comes back whole, not cut.
std::string PadRight(const std::string& text, int width) {
  const int pad = width - DisplayWidth(text);
  return pad > 0 ? text + std::string(static_cast<size_t>(pad), ' ') : text;
}

// Six significant digits: 220.12345 gives "220.123" and 12345678 gives "1.23457e+07".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

Json::Value Base(const char* type, const DeviceRegistry::Entry& entry) {
  Json::Value line(Json::objectValue);
  line["type"] = type;
  line["dataId"] = entry.data_id;
  return line;
}

// A table cell is the key padded to kKeyWidth columns and the value right-aligned in kValueWidth.
// kColumns applies only to the extra quantities; the rows of known ones have their own fixed three
// places.
const int kColumns = 3;
const int kKeyWidth = 12;
const int kValueWidth = 10;

}  // namespace

// The object, its snapshot and the closing line feed are joined first, so the line goes to the
// FILE in a single call.
void RunReport::Emit(const Json::Value& line, const std::string* snapshot) {
  // The snapshot as the plug-in wrote it: no other member of a line is "snapshot".
  Write((snapshot != nullptr ? JsonText::CompactWith(line, "snapshot", *snapshot) : JsonText::Compact(line)) + "\n");
}

void RunReport::Write(const std::string& text) {
  std::fputs(text.c_str(), out_);
  // Flushed at once, so that a program reading from a pipe gets each line when it is made and not
  // when the stdio buffer fills.
  std::fflush(out_);
}

// Formats a snapshot again only when its text differs from the one kept for the device. An empty
// text does not count as a match, because a new map entry also starts with one and has nothing
// rendered yet. The reference stays valid as the map grows, but the next call for the same device
// may overwrite what it refers to, so use it before releasing mutex_.
const RunReport::Rendered& RunReport::Render(uint32_t data_id, const IoControl::Result& snapshot) {
  Rendered& r = rendered_[data_id];
  if (!r.text.empty() && r.text == snapshot.text) return r;
  r.text = snapshot.text;
  r.head.clear();
  r.table.clear();
  // String members go on the head line and the numeric ones are left to Table: {"time": "12:00",
  // "Ua": 220} gives the head "  time 12:00".
  for (Json::Value::const_iterator it = snapshot.snapshot.begin(); it != snapshot.snapshot.end(); ++it)
    if (it->isString()) r.head += "  " + it.name() + " " + it->asString();
  r.table = Table(snapshot.snapshot);
  return r;
}

void RunReport::OnPoll(const PollEvent& poll) {
  std::lock_guard<std::mutex> lock(mutex_);
  const DeviceStats& stats = *poll.stats;
  const char* state = DeviceStats::StateName(stats.state());
  const IoControl::Result* snapshot = poll.snapshot;
  // The pointer is null when no snapshot was taken, and a result may hold no JSON object; either
  // way the poll is reported without one. Table needs this check, since it looks members up by
  // name.
  const bool have_snapshot = snapshot != nullptr && snapshot->snapshot.isObject();
  const bool completed = poll.completed;
  if (json_) {
    Json::Value line(Json::objectValue);
    line["type"] = "round";
    line["dataId"] = poll.data_id;
    line["poll"] = poll.poll;
    line["source"] = poll.from_cache ? "cache" : "poll";
    line["ok"] = completed;
    line["state"] = state;
    line["rounds"] = stats.rounds();
    if (!completed) line["error"] = stats.LastCause();
    // The cached record leaves both times at 0; they are left out of its line, as 0 would read as
    // 1970.
    if (poll.end_ms != 0) {
      line["startMs"] = static_cast<Json::Int64>(poll.start_ms);
      line["endMs"] = static_cast<Json::Int64>(poll.end_ms);
    }
    if (!poll.stored.empty()) line["stored"] = poll.stored;
    line["counters"] = stats.CountersJson();
    Emit(line, have_snapshot ? &snapshot->text : nullptr);
    return;
  }

  std::string block = "device " + std::to_string(poll.data_id) + "  ";
  block += poll.from_cache ? std::string("from the record cache") : "poll " + std::to_string(poll.poll);
  // The round number appears only for a live poll that completed; a cached record is introduced by
  // its source alone.
  if (completed && !poll.from_cache) block += "  round " + std::to_string(stats.rounds());
  if (!completed) block += "  no round: " + stats.LastCause();
  block += "  ";
  block += state;
  if (!poll.stored.empty()) block += "  " + poll.stored;
  const Rendered* rendered = have_snapshot ? &Render(poll.data_id, *snapshot) : nullptr;
  if (rendered != nullptr) {
    block += rendered->head;
  } else if (completed) {
    // The -1 stands for a snapshot that was not taken at all; otherwise this is the result the
    // request gave.
    block += "  (no snapshot: request 801 gave " + std::to_string(snapshot != nullptr ? snapshot->result : -1) + ")";
  }
  block += '\n';
  if (rendered != nullptr) block += rendered->table;
  block += "  " + stats.CountersText() + "\n";
  Write(block);
}

std::string RunReport::Table(const Json::Value& snapshot) {
  // The meter's quantities by kind, phases side by side; anything else a plug-in adds follows.
  static const char* const kRows[][3] = {
      {"Ua", "Ub", "Uc"},
      {"Uab", "Ubc", "Uca"},
      {"Ia", "Ib", "Ic"},
      {"Pa", "Pb", "Pc"},
      {"Qa", "Qb", "Qc"},
      {"P总", "Q总", "S总"},
      {"功率因数", "电压频率", nullptr},
      {"正向有功电能", "反向有功电能", nullptr},
      {"感性无功电能", "容性无功电能", nullptr},
  };
  // The known keys in one flat list, so that the loop below can pick out the numeric members that
  // have no place in kRows.
  std::vector<std::string> order;
  for (const auto& row : kRows)
    for (const char* key : row)
      if (key != nullptr) order.push_back(key);
  std::vector<std::string> extra;
  for (Json::Value::const_iterator it = snapshot.begin(); it != snapshot.end(); ++it)
    if (it->isNumeric() && std::find(order.begin(), order.end(), it.name()) == order.end()) extra.push_back(it.name());

  // A missing or non-numeric quantity gives an empty string: the rest of its row moves left, and a
  // row with no quantity at all is dropped. For "Ua" at 220.5, the cell is two spaces, "Ua" with
  // ten spaces after it, then five spaces and "220.5". A value longer than its field is printed in
  // full.
  auto cell = [&](const std::string& key) {
    const Json::Value& v = snapshot[key];
    if (!v.isNumeric()) return std::string();
    const std::string value = Number(v.asDouble());
    return "  " + PadRight(key, kKeyWidth) +
           std::string(static_cast<size_t>(value.size() < kValueWidth ? kValueWidth - value.size() : 0), ' ') + value;
  };
  std::string table;
  for (const auto& row : kRows) {
    std::string line;
    for (const char* key : row)
      if (key != nullptr) line += cell(key);
    if (!line.empty()) table += line + "\n";
  }
  std::string line;
  for (size_t i = 0; i < extra.size(); ++i) {
    line += cell(extra[i]);
    // Ends the line after every third quantity and after the last one, so five extras make a line
    // of three and a line of two.
    if ((i + 1) % kColumns == 0 || i + 1 == extra.size()) {
      table += line + "\n";
      line.clear();
    }
  }
  return table;
}

void RunReport::Request(const DeviceRegistry::Entry& entry, const std::string& what, const IoControl::Result& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Requests 206 and 210 are reported as writes: their outcome is worded by WriteOutcomeText and
  // can carry a cause, while other requests use OutcomeText and leave the cause empty.
  const bool is_write = r.code == 206 || r.code == 210;
  const bool is_value = r.value_query;
  const std::string cause = is_write ? IoControl::WriteCause(r.outcome, entry.stats) : std::string();
  if (json_) {
    Json::Value line = Base("request", entry);
    line["what"] = what;
    if (!is_value) line["request"] = r.code;
    line["result"] = r.result;
    if (!is_value) line["outUsed"] = r.out_used;
    // An outcome is printed only when the request produced one; kNoOutcome marks the others.
    if (r.outcome != IoControl::kNoOutcome) {
      line["outcome"] = r.outcome;
      line["outcomeText"] = is_write ? IoControl::WriteOutcomeText(r.outcome) : IoControl::OutcomeText(r.outcome);
    }
    // A snapshot's text is its document again: the document alone is enough.
    if (!r.snapshot.isObject() && !r.text.empty()) line["text"] = r.text;
    if (!cause.empty()) line["cause"] = cause;
    Emit(line, r.snapshot.isObject() ? &r.text : nullptr);
    return;
  }
  std::string text = "device " + std::to_string(entry.data_id) + ": " + what;
  // The order of these branches matters: a value query is recognised by its flag before any code
  // is looked at, and a request 801 that failed falls through to the last branch, which prints its
  // result.
  if (is_value) {
    text += r.result == 0 ? " = " + r.text : " failed: " + r.text;
  } else if (is_write) {
    text += " (request " + std::to_string(r.code) + "): " + IoControl::WriteOutcomeText(r.outcome) +
            " (write outcome " + std::to_string(r.outcome) + ")";
    if (!cause.empty()) text += ": " + cause;
  } else if (r.code == 801 && r.result == 0) {
    text += " (request 801): " + r.text;
  } else {
    text += " (request " + std::to_string(r.code) + "): result " + std::to_string(r.result);
    if (r.outcome != IoControl::kNoOutcome)
      text += ", write outcome " + std::to_string(r.outcome) + " (" + IoControl::OutcomeText(r.outcome) + ")";
    else
      text += ", " + std::to_string(r.out_used) + " bytes out";
    if (!r.text.empty()) text += ": " + r.text;
  }
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void RunReport::NotSent(const DeviceRegistry::Entry& entry, const std::string& what, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (json_) {
    Json::Value line = Base("request", entry);
    line["what"] = what;
    // Shares the type "request" with answered requests; "sent" set to false is what tells a reader
    // that the device did not get it.
    line["sent"] = false;
    line["cause"] = why;
    Emit(line);
    return;
  }
  std::fprintf(out_, "device %u: %s not sent: %s\n", static_cast<unsigned>(entry.data_id), what.c_str(), why.c_str());
  std::fflush(out_);
}

void RunReport::Threw(const DeviceRegistry::Entry& entry, const std::string& what, int code, bool value_query,
                      const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (json_) {
    Json::Value line = Base("request", entry);
    line["what"] = what;
    if (!value_query) line["request"] = code;
    // There is no result to give, but the device may have acted before it threw, so the line must
    // not read like a request that was held back.
    line["sent"] = true;
    line["error"] = error;
    Emit(line);
    return;
  }
  const std::string request = value_query ? std::string() : " (request " + std::to_string(code) + ")";
  std::fprintf(out_, "device %u: %s%s: sent, the device threw: %s\n", static_cast<unsigned>(entry.data_id),
               what.c_str(), request.c_str(), error.c_str());
  std::fflush(out_);
}

// mutex_ guards the output and not `stats`, so keeping the counters steady during the call is up
// to the caller.
void RunReport::Counters(uint32_t data_id, const DeviceStats& stats) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (json_) {
    Json::Value line(Json::objectValue);
    line["type"] = "counters";
    line["dataId"] = data_id;
    line["state"] = DeviceStats::StateName(stats.state());
    line["counters"] = stats.CountersJson();
    Emit(line);
    return;
  }
  std::fprintf(out_, "device %u  %s  %s\n", static_cast<unsigned>(data_id), DeviceStats::StateName(stats.state()),
               stats.CountersText().c_str());
  std::fflush(out_);
}
