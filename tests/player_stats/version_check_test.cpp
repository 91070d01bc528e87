// The version check's dates and decisions, on a profile kept in memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "player/stats/version_check.h"

namespace zelk::player {
namespace {

// TwoMonthsBefore keeps the day and steps the month back two, crossing into the previous year for
// months 1 and 2. WeekBefore subtracts 7 from the day. A day of 7 or less moves to the month
// before, and the month's length is not consulted, so a day of 7 becomes 30.
TEST(VersionCheckDates, TwoMonthsAndAWeekBack) {
  const struct {
    CalendarDate today;
    const char *twoMonths, *week;
  } cases[] = {
      {{2008, 1, 5}, "2007-11-05", "2007-12-28"},  // January: previous year
      {{2008, 2, 3}, "2007-12-03", "2008-01-26"},  // February: previous year
      {{2008, 3, 10}, "2008-01-10", "2008-03-03"},
      {{2008, 3, 8}, "2008-01-08", "2008-03-01"},
      {{2008, 3, 7}, "2008-01-07", "2008-02-30"},  // day + 23 of the month before
      {{2008, 3, 1}, "2008-01-01", "2008-02-24"},
      {{2008, 12, 31}, "2008-10-31", "2008-12-24"},
      {{2010, 1, 1}, "2009-11-01", "2009-12-24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatDate(c.today));
    EXPECT_EQ(FormatDate(TwoMonthsBefore(c.today)), c.twoMonths);
    EXPECT_EQ(FormatDate(WeekBefore(c.today)), c.week);
  }
  // The year is padded to four digits, and the month and day to two.
  EXPECT_EQ(FormatDate({987, 6, 5}), "0987-06-05");
}

// The profile in memory, counting reads and writes.
struct FakeProfile {
  std::map<std::string, std::string> values;
  int reads = 0, writes = 0;
  // Both hooks capture this, so the FakeProfile must outlive any hooks it hands out. The fixture
  // below keeps it as a member for that reason.
  VersionProfile Hooks() {
    return {[this](const char* section, const char* key, const char* fallback) {
              ++reads;
              const auto it = values.find(std::string(section) + "/" + key);
              return it == values.end() ? std::string(fallback) : it->second;
            },
            [this](const char* section, const char* key, const char* value) {
              ++writes;
              values[std::string(section) + "/" + key] = value;
            }};
  }
  std::string Last() const {
    const auto it = values.find("Qel Video Tools/LastVersionCheckDate");
    return it == values.end() ? "" : it->second;
  }
};

// With nothing stored, a check is due only once the date two months back is later than the build
// date. A due check stores today's date, and a check that is not due writes nothing.
TEST(VersionCheckDue, NeverWithinTwoMonthsOfTheBuildDate) {
  const struct {
    CalendarDate today;
    bool due;
  } cases[] = {
      {{2007, 12, 31}, false},
      {{2008, 1, 4}, false},  // two months back is the build date itself
      {{2008, 1, 5}, true},
      {{2026, 12, 16}, true},
  };
  for (const auto& c : cases) {
    FakeProfile profile;  // nothing stored: the build date is taken
    EXPECT_EQ(VersionCheckDue(c.today, profile.Hooks()), c.due) << FormatDate(c.today);
    EXPECT_EQ(profile.Last(), c.due ? FormatDate(c.today) : "");
  }
}

// After the first ask, a stored date equal to WeekBefore(today) is not yet due; only a strictly
// later week-back date is. Because WeekBefore wraps to day + 23, the ask after the month end lands
// where the week-back day first passes the stored one.
TEST(VersionCheckDue, AtMostOnceAWeekAcrossMonthEnds) {
  FakeProfile profile;
  std::vector<std::string> asked;
  // Index 2 is a leap February and bounds the first month's loop.
  const int monthDays[] = {0, 31, 29, 31};  // 2008
  for (int month = 2; month <= 3; ++month) {
    for (int day = month == 2 ? 20 : 1; day <= (month == 2 ? monthDays[2] : 20); ++day) {
      const CalendarDate today{2008, month, day};
      if (VersionCheckDue(today, profile.Hooks())) asked.push_back(FormatDate(today));
    }
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"2008-02-20", "2008-02-28", "2008-03-06", "2008-03-14"}));
  EXPECT_EQ(profile.writes, 4);
  EXPECT_EQ(profile.Last(), "2008-03-14");
}

// Only the leading date of the stored text is compared. A week-back date equal to it is not due,
// and the next day is.
TEST(VersionCheckDue, OverlongStoredDateIsCut) {
  FakeProfile profile;
  profile.values["Qel Video Tools/LastVersionCheckDate"] = "2008-06-01 and then some";
  EXPECT_FALSE(VersionCheckDue({2008, 6, 8}, profile.Hooks()));
  EXPECT_TRUE(VersionCheckDue({2008, 6, 9}, profile.Hooks()));
}

class VersionCheckRun : public ::testing::Test {
 protected:
  // Today is fixed. Every question, opened URL and sleep is recorded, and the yes/no answer is
  // chosen per call.
  VersionCheckHooks Hooks(bool answer) {
    VersionCheckHooks hooks;
    hooks.today = {2009, 5, 20};
    hooks.profile = profile_.Hooks();
    hooks.askYesNo = [this, answer](const char* title, const char* text) {
      questions_.push_back(std::string(title) + "|" + text);
      return answer;
    };
    hooks.openUrl = [this](const std::string& url) { opened_.push_back(url); };
    hooks.sleep = [this](uint32_t ms) { slept_ += ms; };
    return hooks;
  }
  FakeProfile profile_;
  std::vector<std::string> questions_, opened_;
  uint32_t slept_ = 0;
};

// An empty site returns false before the profile is read or anything is asked.
TEST_F(VersionCheckRun, NoSiteMeansNoCheckAtAll) {
  EXPECT_FALSE(VersionCheck("", Hooks(true)));
  EXPECT_EQ(profile_.reads + profile_.writes, 0);
  EXPECT_TRUE(questions_.empty());
}

// Answering no returns false, so playing goes on, but today's date is still stored and the same
// day does not ask again.
TEST_F(VersionCheckRun, NoKeepsPlayingAndWaitsAWeek) {
  EXPECT_FALSE(VersionCheck("https://tools.example", Hooks(false)));
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0],
            "New version check...|It's been a while since you checked for a more recent Zelk version.\n\n"
            "Would you like to check for a newer version of Zelk on the Internet?\n\n"
            "If you choose to check for a new version, Zelk will close to allow the update to install.");
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(profile_.Last(), "2009-05-20");
  EXPECT_FALSE(VersionCheck("https://tools.example", Hooks(false)));  // the same day again: no question
  EXPECT_EQ(questions_.size(), 1u);
}

// On yes, the page URL is built from the site, a fixed path and a version query. The calls sleep
// 250 ms in total before returning true. The profile is written twice, one write being today's
// date.
TEST_F(VersionCheckRun, YesOpensTheVersionPageAndQuits) {
  EXPECT_TRUE(VersionCheck("https://tools.example", Hooks(true)));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://tools.example/scripts/zelkver.asp?ver=1.9a"});
  EXPECT_EQ(slept_, 250u);
  EXPECT_EQ(profile_.writes, 2);
  EXPECT_EQ(profile_.Last(), "2009-05-20");
}

// Only the folder of the program path matters. The program file itself never exists, and the check
// turns true once a file named qelvideo appears beside it.
TEST(VersionCheckPlace, NeedsTheFrontEndBesideTheProgram) {
  char folder[] = "/tmp/zelkvcXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string program = std::string(folder) + "/zelkplay", tool = std::string(folder) + "/qelvideo";
  EXPECT_FALSE(ToolsFrontEndBeside(program));
  std::ofstream(tool) << "#!/bin/sh\n";
  EXPECT_TRUE(ToolsFrontEndBeside(program));
  unlink(tool.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace zelk::player
