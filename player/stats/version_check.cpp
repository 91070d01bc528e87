/*
 * Decides when to offer the version check and runs it through hooks the player supplies. Dates are
 * compared as zero-padded YYYY-MM-DD text, so string order matches calendar order, and the month
 * and week arithmetic never clamps the day. VersionCheck needs a non-empty site, a due date and a
 * Yes answer before it opens the page.
 */
#include "player/stats/version_check.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace zelk::player {

std::string FormatDate(const CalendarDate& date) {
  char text[40];
  std::snprintf(text, sizeof(text), "%04i-%02i-%02i", date.year, date.month, date.day);
  return text;
}

CalendarDate LocalToday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

CalendarDate TwoMonthsBefore(const CalendarDate& date) {
  // January and February wrap into the previous year, becoming months 11 and 12.
  if (date.month <= 2) return {date.year - 1, date.month + 10, date.day};
  return {date.year, date.month - 2, date.day};
}

CalendarDate WeekBefore(const CalendarDate& date) {
  if (date.day > 7) return {date.year, date.month, date.day - 7};
  // Day 3 of January becomes day 26 of December of the year before.
  if (date.month == 1) return {date.year - 1, 12, date.day + 23};
  return {date.year, date.month - 1, date.day + 23};
}

bool VersionCheckDue(const CalendarDate& today, const VersionProfile& profile) {
  // Due only when the date two months back sorts after the build date.
  if (!(FormatDate(TwoMonthsBefore(today)) > kBuildDate)) return false;
  const std::string weekAgo = FormatDate(WeekBefore(today));
  std::string last = profile.read ? profile.read(kProfileSection, kLastCheckKey, kBuildDate) : kBuildDate;
  if (last.size() > kLastCheckMaxChars) last.resize(kLastCheckMaxChars);
  // A profile without the entry falls back to the build date, which the first test already placed
  // over two months back, so a first check is due.
  if (!(last < weekAgo)) return false;
  if (profile.write) profile.write(kProfileSection, kLastCheckKey, FormatDate(today).c_str());
  return true;
}

std::string VersionPageUrl(const std::string& site) {
  return site + "/scripts/zelkver.asp?" + "ver=" + kPlayerVersion;
}

const char* ConfiguredVersionSite() { return ZELK_VERSION_CHECK_SITE; }

bool ToolsFrontEndBeside(const std::string& programPath) {
  const size_t slash = programPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "./" : programPath.substr(0, slash + 1);
  struct stat info{};
  return stat((folder + "qelvideo").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool VersionCheck(const std::string& site, const VersionCheckHooks& hooks) {
  if (site.empty()) return false;
  if (!VersionCheckDue(hooks.today, hooks.profile)) return false;
  // VersionCheckDue has already recorded today, so a No answer also postpones the question by a
  // week.
  if (!hooks.askYesNo || !hooks.askYesNo(kVersionCheckTitle, kVersionCheckQuestion)) return false;
  if (hooks.openUrl) hooks.openUrl(VersionPageUrl(site));
  if (hooks.sleep) hooks.sleep(kVersionPageWaitMs);
  if (hooks.profile.write) hooks.profile.write(kProfileSection, kLastCheckKey, FormatDate(hooks.today).c_str());
  return true;
}

}  // namespace zelk::player
