/*
 * Reads one JSON object member by member, turning the first fault into a message. Keyed reads ask
 * Has first, check the value's kind before converting it, and write the caller's variable only on
 * success. Refuse and Known set error_, which makes ok() false and so stops later reads. The
 * object is kept by reference and must outlive the reader.
 */
#include "JsonFields.h"

#include <utility>

JsonFields::JsonFields(const Json::Value& object, Naming naming, std::string place)
    : object_(object), naming_(naming), place_(std::move(place)) {}

std::string JsonFields::Subject(const std::string& key) const {
  switch (naming_) {
    case Naming::kPath:
      return place_ + "." + key + " ";
    case Naming::kPathColon:
      return place_ + "." + key + ": ";
    case Naming::kQuoted:
      return (place_.empty() ? "" : place_ + ": ") + "\"" + key + "\" ";
    case Naming::kMember:
      break;
  }
  return "\"" + key + "\" ";
}

bool JsonFields::Known(const std::vector<const char*>& known) {
  if (!ok()) return false;
  if (!object_.isObject()) return true;
  for (const std::string& name : object_.getMemberNames()) {
    bool found = false;
    for (const char* k : known) found = found || name == k;
    if (found) continue;
    std::string list;
    for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
    switch (naming_) {
      case Naming::kPath:
      case Naming::kPathColon:
        error_ = place_ + "." + name + ": unknown key";
        break;
      case Naming::kQuoted:
        error_ = (place_.empty() ? "" : place_ + ": ") + "unknown key \"" + name + "\"";
        break;
      case Naming::kMember:
        error_ = "unknown member \"" + name + "\"";
        break;
    }
    error_ += " (known: " + list + ")";
    return false;
  }
  return true;
}

bool JsonFields::WholeValue(const Json::Value& v, const char* key, int64_t lo, int64_t hi, const char* unit,
                            int64_t& value) {
  if (!ok()) return false;
  // The kind is tested before asInt64, which throws on a value it cannot convert; 5.5 is refused
  // here.
  if (v.isInt64() && v.asInt64() >= lo && v.asInt64() <= hi) {
    value = v.asInt64();
    return true;
  }
  std::string complaint = "must be a whole number";
  if (unit != nullptr) complaint += std::string(" of ") + unit;
  // Bounds 1 and 10 give " from 1 to 10"; 1 and kNoLimit give ", at least 1".
  complaint +=
      hi == kNoLimit ? ", at least " + std::to_string(lo) : " from " + std::to_string(lo) + " to " + std::to_string(hi);
  return Refuse(key, complaint);
}

bool JsonFields::Text(const char* key, std::string& value, bool non_empty) {
  // Has is false for an absent key and after a fault alike; ok() returns true for the first and
  // false for the second.
  if (!Has(key)) return ok();
  const Json::Value& v = object_[key];
  if (!v.isString() || (non_empty && v.asString().empty()))
    return Refuse(key, non_empty ? "must be a non-empty text" : "must be text");
  value = v.asString();
  return true;
}

bool JsonFields::Flag(const char* key, bool& value) {
  if (!Has(key)) return ok();
  const Json::Value& v = object_[key];
  // asBool would also convert numbers, so without this test 1 would pass as true.
  if (!v.isBool()) return Refuse(key, "must be true or false");
  value = v.asBool();
  return true;
}

// isObject comes before isMember, which fails on an array or a number.
bool JsonFields::Has(const char* key) const { return ok() && object_.isObject() && object_.isMember(key); }

bool JsonFields::Refuse(const char* key, const std::string& complaint) {
  if (ok()) error_ = Subject(key) + complaint;
  return false;
}
