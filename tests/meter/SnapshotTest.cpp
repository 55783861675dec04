// The measurement snapshot: its numbers, its time text and when it is rebuilt.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

// Polls known register words into the meter and reads them back from its JSON snapshot, mostly
// through the text and in places from doc_ itself. The names stand in register order, so kKeys[i]
// belongs to word i, and the tests rely on that. A rebuild depends on last_update_ differing from
// doc_time_, both in whole seconds; tests that need a rebuild therefore wait for a new second or
// move doc_time_.
const char* const kKeys[] = {"Ua",       "Ub",       "Uc",           "Uab",          "Ubc",          "Uca",
                             "Ia",       "Ib",       "Ic",           "Pa",           "Pb",           "Pc",
                             "P总",      "Qa",       "Qb",           "Qc",           "Q总",          "S总",
                             "功率因数", "电压频率", "正向有功电能", "反向有功电能", "感性无功电能", "容性无功电能"};

class SnapshotTest : public testing::Test {
 protected:
  SnapshotTest() : meter(controller) {}

  void Poll(const std::vector<uint16_t>& words) {
    StdoutOf([&] { meter.Poll(words); });
  }
  // Asking for the snapshot may rebuild doc_, so tests that look at doc_ call this first.
  Json::Value Snapshot() {
    std::string text;
    StdoutOf([&] { text = meter.Snapshot(); });
    return ParseJson(text);
  }
  // Waits for the clock's next second, so that the next round has a time of its own.
  static void NextSecond() {
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    while (boost::posix_time::second_clock::local_time() == now) usleep(10000);
  }

  RecordingController controller;
  TestMeter meter;
};

TEST_F(SnapshotTest, NullBeforeAnyRound) {
  std::string text;
  StdoutOf([&] { text = meter.Snapshot(); });
  EXPECT_EQ("null\n", text);
  EXPECT_TRUE(meter.doc_.isNull());
  // No document was built, so there is no time to remember.
  EXPECT_TRUE(meter.doc_time_.is_not_a_date_time());
}

TEST_F(SnapshotTest, HoldsTheTwentyFourQuantitiesAndTheTime) {
  Poll(std::vector<uint16_t>(48, 0));
  const Json::Value doc = Snapshot();
  std::set<std::string> expected(std::begin(kKeys), std::end(kKeys));
  expected.insert("更新时间");
  const std::vector<std::string> names = doc.getMemberNames();
  // Compared as sets, so a missing name and an extra one both fail, whatever their order.
  EXPECT_EQ(expected, std::set<std::string>(names.begin(), names.end()));
  for (const char* key : kKeys) {
    EXPECT_TRUE(doc[key].isDouble()) << key;
    EXPECT_EQ(0.0, doc[key].asDouble()) << key;
  }
  EXPECT_EQ(QLT507D::UpdateTimeText(meter.data_.update_time), doc["更新时间"].asString());
}

TEST_F(SnapshotTest, NumbersFollowSinglePrecision) {
  // Words 9 to 17 are divided by 1000 in float and then widened: 1234 becomes 1.23399996757... and
  // not the double 1.234. Word 18 lies just outside that range, so 985 stays 985.0.
  struct Case {
    int word;
    uint16_t value;
    const char* key;
    double expected;
  } cases[] = {
      {0, 1234, "Ua", 1234.0},
      {9, 1234, "Pa", 1.2339999675750732421875},
      {12, 65535, "P总", 65.535003662109375},
      {17, 1000, "S总", 1.0},
      {16, 1, "Q总", 0.001000000047497451305389404296875},
      {18, 985, "功率因数", 985.0},
      {23, 65535, "容性无功电能", 65535.0},
  };
  std::vector<uint16_t> words(48, 0);
  // The cases use different words, so a single poll serves them all.
  for (const Case& c : cases) words[c.word] = c.value;
  Poll(words);
  const Json::Value doc = Snapshot();
  for (const Case& c : cases) EXPECT_EQ(c.expected, doc[c.key].asDouble()) << c.key;
  // The document itself, not only its text, holds the exact values.
  for (const Case& c : cases) EXPECT_EQ(c.expected, meter.doc_[c.key].asDouble()) << c.key;
}

TEST_F(SnapshotTest, EachQuantityComesFromItsOwnWord) {
  std::vector<uint16_t> words(48);
  // Gives each word its own value, up to 48000, which still fits 16 bits, so two swapped
  // quantities would show.
  for (int i = 0; i < 48; ++i) words[i] = static_cast<uint16_t>(1000 * (i + 1));
  Poll(words);
  const Json::Value doc = Snapshot();
  for (int i = 0; i < 24; ++i) {
    const bool per_thousand = i >= 9 && i <= 17;
    // The division must happen in float before the widening; done in double, it would differ in
    // the last digits.
    const float value = per_thousand ? static_cast<float>(words[i]) / 1000.0f : static_cast<float>(words[i]);
    EXPECT_EQ(static_cast<double>(value), doc[kKeys[i]].asDouble()) << kKeys[i];
  }
}

TEST_F(SnapshotTest, WordsAfterTheTwentyFourthAreNeverShown) {
  std::vector<uint16_t> words(48, 0);
  // Values from 60024 to 60047, so that a word shown by mistake could not pass for the expected 0.
  for (int i = 24; i < 48; ++i) words[i] = static_cast<uint16_t>(60000 + i);
  Poll(words);
  const Json::Value doc = Snapshot();
  EXPECT_EQ(25u, doc.size());
  for (const char* key : kKeys) EXPECT_EQ(0.0, doc[key].asDouble()) << key;
}

TEST_F(SnapshotTest, NotRebuiltWithoutANewRound) {
  Poll(Words(100));
  Snapshot();
  meter.doc_["Ua"] = Json::Value(42.0);  // a rebuild would overwrite it
  EXPECT_EQ(42.0, Snapshot()["Ua"].asDouble());
  EXPECT_EQ(meter.last_update_, meter.doc_time_);
}

TEST_F(SnapshotTest, RebuiltInPlaceAfterANewRound) {
  Poll(Words(100));
  Snapshot();
  // The address must survive a rebuild, because request 803 hands it to callers.
  const Json::Value* doc = &meter.doc_;
  // Without the wait both rounds could bear the same second, and the document with 100 would stay.
  NextSecond();
  Poll(Words(200));
  const Json::Value after = Snapshot();
  EXPECT_EQ(200.0, after["Ua"].asDouble());
  EXPECT_EQ(doc, &meter.doc_);
  EXPECT_EQ(25u, meter.doc_.size());
  EXPECT_EQ(QLT507D::UpdateTimeText(meter.data_.update_time), after["更新时间"].asString());
}

// The document is current only for the very time it was built from: a round stamped earlier
// (the clock was set back an hour after the document was built) still rebuilds it.
TEST_F(SnapshotTest, RebuiltAfterARoundStampedEarlierThanTheDocument) {
  Poll(Words(100));
  Snapshot();
  // Moves the document's time forward instead of setting the clock back. A test for \"newer than\"
  // would keep the old 100 here; a test for \"different\" rebuilds.
  meter.doc_time_ = meter.last_update_ + boost::posix_time::hours(1);
  Poll(Words(200));
  ASSERT_LT(meter.last_update_, meter.doc_time_);
  EXPECT_EQ(200.0, Snapshot()["Ua"].asDouble());
  EXPECT_EQ(meter.last_update_, meter.doc_time_);
}

// Two rounds in one second share their time, so the document built after the first stays.
TEST_F(SnapshotTest, SecondRoundInTheSameSecondKeepsTheDocument) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Compared again after the second poll: if the second has turned, the rounds may bear
    // different times and the attempt is repeated, up to 20 times.
    const boost::posix_time::ptime second = boost::posix_time::second_clock::local_time();
    Poll(Words(100));
    EXPECT_EQ(100.0, Snapshot()["Ua"].asDouble());
    const boost::posix_time::ptime first_round = meter.last_update_;
    Poll(Words(200));
    if (boost::posix_time::second_clock::local_time() != second) continue;  // the second turned
    ASSERT_EQ(first_round, meter.last_update_);
    const Json::Value doc = Snapshot();
    // The record already holds 200 and 201, but the equal times keep the first round's document.
    EXPECT_EQ(100.0, doc["Ua"].asDouble());
    EXPECT_EQ(101.0, doc["Ub"].asDouble());
    return;
  }
  FAIL() << "the clock's second changed during every attempt";
}

TEST_F(SnapshotTest, CacheRestoreCountsAsARound) {
  QLT507D_Data_t cached;
  // Zeroes the whole record, padding and time included, as it is passed on as raw bytes.
  std::memset(&cached, 0, sizeof cached);
  cached.regs[1] = 2301;
  StdoutOf([&] { meter.LoadFromCache(reinterpret_cast<const unsigned char*>(&cached), sizeof cached); });
  // No poll has run, so the restore alone must lead to a document; regs[1] is the word behind Ub.
  EXPECT_EQ(2301.0, Snapshot()["Ub"].asDouble());
}

TEST(UpdateTimeText, PlainFieldsWithoutLeadingZeros) {
  // The last case uses the largest field values, 65535 for the year and 255 for the rest. The
  // one-byte fields must print as numbers, not as characters.
  struct Case {
    calendar_time t;
    const char* text;
  } cases[] = {
      {{2024, 3, 5, 7, 4, 9}, "2024-3-5 7:4:9"},
      {{2024, 11, 25, 13, 45, 30}, "2024-11-25 13:45:30"},
      {{2024, 1, 2, 3, 4, 5}, "2024-1-2 3:4:5"},
      {{0, 0, 0, 0, 0, 0}, "0-0-0 0:0:0"},
      {{65535, 255, 255, 255, 255, 255}, "65535-255-255 255:255:255"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, QLT507D::UpdateTimeText(c.t));
}

}  // namespace
