// The quantities table against the plug-in itself: each entry's key, register word and scale are
// the snapshot's, and its value is the factor applied to the word the record carries.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"
#include "base/Quantities.h"

namespace {

// Words that differ from each other and from their neighbours' scaled values.
std::vector<uint16_t> Distinct() {
  std::vector<uint16_t> words(48);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(1000 + 37 * i);
  return words;
}

TEST(Quantities, EachIsASnapshotKeyReadFromItsOwnRegisterWord) {
  RecordingController controller;
  TestMeter meter(controller);
  const std::vector<uint16_t> words = Distinct();
  std::string text;
  StdoutOf([&] {
    meter.Poll(words);
    text = meter.Snapshot();
  });
  const Json::Value snapshot = ParseJson(text);

  std::set<std::string> numeric;
  for (const std::string& key : snapshot.getMemberNames())
    if (snapshot[key].isNumeric()) numeric.insert(key);
  std::set<std::string> keys;
  for (const Quantity& q : Quantities::All()) keys.insert(q.key);
  EXPECT_EQ(numeric, keys);

  for (const Quantity& q : Quantities::All()) {
    // The snapshot shows the word as it is, or the powers divided by 1000, in 32-bit floats.
    const double word = words[q.word];
    const double shown = snapshot[q.key].asDouble();
    EXPECT_EQ(static_cast<float>(word * q.shown), static_cast<float>(shown))
        << q.name << ": word " << q.word << " is " << word << ", the snapshot shows " << shown;
    // From the snapshot's number to the unit as from the word.
    EXPECT_NEAR(word * q.factor, shown * Quantities::SnapshotFactor(q), 1e-6 * word) << q.name;
  }
}

TEST(Quantities, TheRecordsWordsGiveTheValuesInTheirUnits) {
  RecordingController controller;
  TestMeter meter(controller);
  std::vector<uint16_t> words = Distinct();
  words[0] = 2235;    // Ua, 0.1 V
  words[6] = 1234;    // Ia, 0.01 A
  words[12] = 5877;   // P总, W
  words[18] = 987;    // power factor, thousandths
  words[19] = 5005;   // 0.01 Hz
  words[20] = 65535;  // forward active energy, 0.1 kWh
  StdoutOf([&] { meter.Poll(words); });
  const std::vector<RecordingController::Event> saved = controller.Of("history");
  ASSERT_EQ(1u, saved.size());
  const std::string record(saved[0].bytes.begin(), saved[0].bytes.end());

  uint16_t got[48];
  ASSERT_TRUE(Quantities::Words(record, got));
  for (size_t i = 0; i < 48; ++i) EXPECT_EQ(words[i], got[i]) << "word " << i;

  const struct {
    const char* name;
    double value;
    const char* unit;
  } cases[] = {
      {"voltage_a", 223.5, "V"},   {"current_a", 12.34, "A"},  {"active_power_total", 5.877, "kW"},
      {"power_factor", 0.987, ""}, {"frequency", 50.05, "Hz"}, {"forward_active_energy", 6553.5, "kWh"},
  };
  for (const auto& c : cases) {
    const Quantity* q = Quantities::ByName(c.name);
    ASSERT_NE(nullptr, q) << c.name;
    EXPECT_EQ(c.value, Quantities::Value(*q, got)) << c.name;
    EXPECT_STREQ(c.unit, q->unit) << c.name;
  }
  // A transformer ratio in place of the table's factor, still rounded to the decimals.
  EXPECT_EQ(4.94, Quantities::Value(*Quantities::ByName("current_a"), got, 0.004));

  EXPECT_FALSE(Quantities::Words(record.substr(1), got));
  EXPECT_FALSE(Quantities::Words(record + '\0', got));
}

TEST(Quantities, NamesAreAsciiAndUniqueAndFindTheirEntry) {
  std::set<std::string> names;
  for (const Quantity& q : Quantities::All()) {
    for (const char* c = q.name; *c != '\0'; ++c) EXPECT_TRUE((*c >= 'a' && *c <= 'z') || *c == '_') << q.name;
    EXPECT_TRUE(names.insert(q.name).second) << q.name;
    EXPECT_EQ(&q, Quantities::ByName(q.name));
    EXPECT_EQ(&q, Quantities::ByKey(q.key));
    EXPECT_GT(q.factor, 0) << q.name;
  }
  EXPECT_EQ(24u, names.size());
  EXPECT_EQ(nullptr, Quantities::ByName("voltage_d"));
  EXPECT_EQ(nullptr, Quantities::ByKey("Ud"));
}

}  // namespace
