#ifndef QOR_RUNTIME_JSONFIELDS_H
#define QOR_RUNTIME_JSONFIELDS_H

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <json/json.h>

// The members of one JSON object, read strictly: a key that is not a known one is refused by
// name with the known ones listed, and a value of the wrong kind or outside its range is refused
// naming its key. An absent key keeps the caller's value; a key that is there, null included,
// must hold a value of its kind. The first fault is kept: every read after it does nothing and
// returns false, so that a run of reads stops at the first fault and Error() says it.
//
// The object's readers (the framework's port settings, the controller's configuration, its
// history and MQTT objects, the control requests) each keep their own way of naming a key:
class JsonFields {
 public:
  enum class Naming {
    kPath,       // portSetting.unit must be ...            portSetting.x: unknown key (known: ...)
    kPathColon,  // mqtt.port: must be ...                  mqtt.x: unknown key (known: ...)
    kQuoted,     // devices[0]: "intervalMs" must be ...    devices[0]: unknown key "x" (known: ...)
    kMember,     // "address" must be ...                   unknown member "x" (known: ...)
  };

  // `object` is an object or null (no members); `place` names it: the path of a kPath or
  // kPathColon object ("portSetting", "mqtt.tls"), where a kQuoted one is ("devices[0]", or
  // empty at the top of a document); a kMember object is always the top of its document.
  JsonFields(const Json::Value& object, Naming naming, std::string place = std::string());

  // Every key of the object is one of `known`.
  bool Known(const std::vector<const char*>& known);

  // A whole number from `lo` to `hi` (a number written with a fraction of 0 is one); `unit`
  // names what it counts in the error ("milliseconds": "a whole number of milliseconds from 0
  // to 3600000"). A `hi` of the largest int64_t is no limit: "..., at least 1".
  template <typename T>
  bool Whole(const char* key, int64_t lo, int64_t hi, T& value, const char* unit = nullptr) {
    static_assert(std::is_integral<T>::value, "a whole number goes into an integer");
    int64_t read = 0;
    if (!Has(key)) return ok();
    if (!WholeValue(object_[key], key, lo, hi, unit, read)) return false;
    value = static_cast<T>(read);
    return true;
  }
  // The same for a value that belongs to `key` without being its member (an item of its array).
  bool WholeValue(const Json::Value& v, const char* key, int64_t lo, int64_t hi, const char* unit, int64_t& value);
  // A text: "must be text"; with `non_empty`, "must be a non-empty text".
  bool Text(const char* key, std::string& value, bool non_empty = false);
  // true or false.
  bool Flag(const char* key, bool& value);

  // Whether the object has `key` (false after a fault).
  bool Has(const char* key) const;
  // Refuses `key` for the caller's own reason: `complaint` follows the key's name as the other
  // faults do ("must be host:port", "the CA file ... is missing"). Always false.
  bool Refuse(const char* key, const std::string& complaint);

  bool ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

 private:
  // The key as an error names it, with what separates it from the complaint.
  std::string Subject(const std::string& key) const;

  const Json::Value& object_;
  Naming naming_;
  std::string place_;
  std::string error_;
};

#endif
