// The occasional offer to look for a newer version of the tools. It runs
// before a file is opened, only when the tools front end is installed
// beside the player and a version page is configured, at most once a week
// and never within two months of the build date.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zelk::player {

inline constexpr char kPlayerVersion[] = "1.9a";
inline constexpr char kBuildDate[] = "2007-11-04";
inline constexpr char kProfileSection[] = "Qel Video Tools";
inline constexpr char kLastCheckKey[] = "LastVersionCheckDate";
inline constexpr size_t kLastCheckMaxChars = 15;
inline constexpr uint32_t kVersionPageWaitMs = 250;

inline constexpr char kVersionCheckTitle[] = "New version check...";
inline constexpr char kVersionCheckQuestion[] =
    "It's been a while since you checked for a more recent Zelk version.\n\n"
    "Would you like to check for a newer version of Zelk on the Internet?\n\n"
    "If you choose to check for a new version, Zelk will close to allow the update to install.";

// A calendar date. The arithmetic below keeps the day as it is, so a date
// it makes may name a day the month does not have ("2008-02-31"); such
// dates only ever take part in text comparisons, where they sort correctly.
struct CalendarDate {
  int year, month, day;  // month 1..12, day 1..31
};

// "YYYY-MM-DD".
std::string FormatDate(const CalendarDate& date);
// Today in local time.
CalendarDate LocalToday();
// The same day two months earlier (December and November of the previous
// year for January and February).
CalendarDate TwoMonthsBefore(const CalendarDate& date);
// About a week earlier: day - 7 above the 7th, else day + 23 of the
// previous month (December of the previous year in January).
CalendarDate WeekBefore(const CalendarDate& date);

// The user's profile, as the player keeps it.
struct VersionProfile {
  // The value of `key` in `section`, or `fallback` when there is none.
  std::function<std::string(const char* section, const char* key, const char* fallback)> read;
  std::function<void(const char* section, const char* key, const char* value)> write;
};

// Whether the question is due today: two months past the build date and
// the last check (read from the profile) more than a week ago. When it is
// due, today is written as the last check date.
bool VersionCheckDue(const CalendarDate& today, const VersionProfile& profile);

// The version page: the site followed by "/scripts/zelkver.asp?ver=1.9a".
// (The "win64&" marker of 32-bit builds running on 64-bit Windows never
// applies to a native Linux program.)
std::string VersionPageUrl(const std::string& site);

// The site of the version page set at build time ("" when unset).
const char* ConfiguredVersionSite();

// Whether the tools front end (qelvideo) sits in the same folder as the
// program at `programPath` (for instance the target of /proc/self/exe).
bool ToolsFrontEndBeside(const std::string& programPath);

// What the check needs from the player: its profile, a Yes/No question
// box (true for Yes), the browser and a pause.
struct VersionCheckHooks {
  CalendarDate today;
  VersionProfile profile;
  std::function<bool(const char* title, const char* text)> askYesNo;
  std::function<void(const std::string& url)> openUrl;
  std::function<void(uint32_t milliseconds)> sleep;  // may be empty: no pause
};

// Runs the check against `site` (empty: no check at all). Returns true when
// the user chose to look for a new version: the page has been opened and
// the program must close (exit status 1) so that an update can install.
bool VersionCheck(const std::string& site, const VersionCheckHooks& hooks);

}  // namespace zelk::player
