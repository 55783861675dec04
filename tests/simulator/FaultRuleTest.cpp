/*
 * Checks how fault rules written as text, such as "silent:every=2:fn=3", choose the requests they
 * hit, and how a plan picks one fault when several rules fire. The tests feed a run of requests to
 * a parsed rule or a built plan and write each outcome as one character, so a whole sequence is
 * compared as a string. Rules keep their counts between calls, so a sequence must start from a
 * fresh rule or plan and the order of calls matters.
 */
#include "FaultPlan.h"
#include "FaultRule.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kRead = 3;

// 'x' where the rule fires, '.' where not, for `n` reads in a row.
std::string Pattern(FaultRule rule, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += rule.Fires(kRead, false) ? 'x' : '.';
  return out;
}

// The length of expected also sets how many reads are made: "..x..x" means six reads with the
// third and sixth hit.
struct PatternCase {
  const char* rule;
  const char* expected;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.rule; }

class FaultPatternTest : public testing::TestWithParam<PatternCase> {};

}  // namespace

TEST_P(FaultPatternTest, FiresOnTheSelectedRequests) {
  const auto& c = GetParam();
  std::string expected = c.expected;
  EXPECT_EQ(Pattern(FaultRule::Parse(c.rule, 1), static_cast<int>(expected.size())), expected);
}

// Counting starts at 1: every=3 hits reads 3 and 6, first=2 hits 1 and 2, after=5 starts at 6.
// Zero is valid for first (no hit) and for after (all hit), and filters may stand before or after
// the selector.
INSTANTIATE_TEST_SUITE_P(
    Selectors, FaultPatternTest,
    testing::Values(PatternCase{"silent", "xxxxxxxx"}, PatternCase{"crc:every=1", "xxxxxxxx"},
                    PatternCase{"delay:every=3", "..x..x..x"}, PatternCase{"exception:first=2", "xx......"},
                    PatternCase{"exception:first=0", "......"}, PatternCase{"silent:after=5", ".....xxx"},
                    PatternCase{"silent:after=0", "xxxx"}, PatternCase{"silent:p=0", "........"},
                    PatternCase{"silent:p=1", "xxxxxxxx"}, PatternCase{"silent:every=2:fn=3", ".x.x.x"},
                    PatternCase{"silent:unit=4:every=2", ".x.x.x"},
                    PatternCase{"delay:fn=3:every=3:unit=247", "..x..x"}));

// Units 0 and 248 lie just outside the accepted 1 to 247. Two selectors or a repeated filter are
// refused, and so is echo with function 3, because echo matches only writes.
TEST(FaultRuleTest, RejectsMistakes) {
  for (const char* rule : {"",
                           "bogus",
                           "silent:",
                           "silent:every",
                           "silent:every=0",
                           "silent:every=x",
                           "silent:every=-1",
                           "silent:first=",
                           "silent:p=1.5",
                           "silent:p=-0.1",
                           "silent:p=abc",
                           "silent:every=2:first=1",
                           "silent:fn=4",
                           "silent:fn=3:fn=6",
                           "silent:speed=2",
                           "echo:fn=3",
                           "Silent",
                           "silent:unit=0",
                           "silent:unit=248",
                           "silent:unit=",
                           "silent:unit=x",
                           "silent:unit=2:unit=3",
                           "silent:unit=-1"})
    EXPECT_THROW(FaultRule::Parse(rule, 1), std::invalid_argument) << rule;
}

TEST(FaultRuleTest, FunctionFilterCountsOnlyItsOwnRequests) {
  FaultRule rule = FaultRule::Parse("silent:every=2:fn=6", 1);
  std::string seen;
  // The filter applies before the count: the 6s stand at places 2, 4, 6 and 8, and every second
  // one fires, at places 4 and 8.
  for (int fn : {3, 6, 3, 6, 16, 6, 3, 6}) seen += rule.Fires(fn, true) ? 'x' : '.';
  EXPECT_EQ(seen, "...x...x");
}

TEST(FaultRuleTest, EchoMatchesOnlyWritesThatWouldBeAnsweredNormally) {
  FaultRule rule = FaultRule::Parse("echo:every=2", 1);
  EXPECT_FALSE(rule.Matches(3, false));
  EXPECT_FALSE(rule.Matches(6, false));
  EXPECT_TRUE(rule.Matches(6, true));
  EXPECT_TRUE(rule.Matches(16, true));
  std::string seen;
  // Only the normal writes, at places 1, 3, 5 and 6, advance the count, so the second and fourth
  // of them fire, at places 3 and 6.
  for (bool normal_write : {true, false, true, false, true, true}) seen += rule.Fires(16, normal_write) ? 'x' : '.';
  EXPECT_EQ(seen, "..x..x");
}

TEST(FaultRuleTest, ProbabilityFollowsTheSeed) {
  std::string first = Pattern(FaultRule::Parse("silent:p=0.5", 9), 64);
  EXPECT_EQ(Pattern(FaultRule::Parse("silent:p=0.5", 9), 64), first);
  EXPECT_NE(Pattern(FaultRule::Parse("silent:p=0.5", 10), 64), first);
  // The optional third argument changes the draws too, so two rules given the same seed can fire
  // independently.
  EXPECT_NE(Pattern(FaultRule::Parse("silent:p=0.5", 9, 1), 64), first);

  std::string many = Pattern(FaultRule::Parse("silent:p=0.25", 9), 4000);
  double share = static_cast<double>(std::count(many.begin(), many.end(), 'x')) / many.size();
  // Over 4000 draws the standard deviation of the share is about 0.007, so the tolerance is more
  // than four of them.
  EXPECT_NEAR(share, 0.25, 0.03);
}

TEST(FaultPlanTest, EveryRuleCountsAndTheFirstGivenWins) {
  FaultPlan plan;
  plan.Add(FaultRule::Parse("exception:every=2", 1));
  plan.Add(FaultRule::Parse("silent:every=3", 1, 1));
  std::string seen;
  for (int i = 0; i < 6; ++i) {
    // The silent rule must count request 2 although the exception wins there; otherwise request 3
    // would be only its second and would not fire.
    auto kind = plan.Select(kRead, false);
    seen += !kind ? '.' : *kind == FaultKind::Exception ? 'e' : 's';
  }
  // Request 6 fires both rules: exception, given first, wins.
  EXPECT_EQ(seen, ".ese.e");
}

TEST(FaultPlanTest, EmptyPlanNeverFires) {
  FaultPlan plan;
  EXPECT_FALSE(plan.Select(kRead, false));
  EXPECT_FALSE(plan.Select(16, true));
}

TEST(FaultPlanTest, EachUnitGetsItsOwnRulesAndCountsOnItsOwn) {
  const std::vector<std::string> rules = {"exception:unit=2:every=2", "silent:every=3", "delay:unit=5"};
  struct Case {
    int unit;
    const char* expected;  // six reads: none (.), exception, silent, delay; the first given wins
  };
  // Unit 5 gets the silent and the delay rule. The delay has no selector and fires on every read,
  // but silent is given earlier and wins at 3 and 6.
  for (const Case& c : {Case{1, "..s..s"}, Case{2, ".ese.e"}, Case{5, "ddsdds"}, Case{7, "..s..s"}}) {
    FaultPlan plan = FaultPlan::ForUnit(rules, c.unit, 1);
    std::string seen;
    for (int i = 0; i < 6; ++i) {
      auto kind = plan.Select(kRead, false);
      seen += !kind ? '.' : *kind == FaultKind::Exception ? 'e' : *kind == FaultKind::Silent ? 's' : 'd';
    }
    EXPECT_EQ(seen, c.expected) << "unit " << c.unit;
  }
}

TEST(FaultPlanTest, EachUnitDrawsFromItsOwnSeed) {
  auto draws = [](std::uint64_t seed) {
    FaultPlan plan = FaultPlan::ForUnit({"silent:p=0.5"}, 1, seed);
    std::string seen;
    for (int i = 0; i < 64; ++i) seen += plan.Select(kRead, false) ? 'x' : '.';
    return seen;
  };
  EXPECT_EQ(draws(3), draws(3));
  EXPECT_NE(draws(3), draws(4));
}
