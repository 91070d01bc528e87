#pragma once
// The user's profile: a small INI file of sections and "key=value" lines,
// at $XDG_CONFIG_HOME/zelk/zelk.ini (or ~/.config/zelk/zelk.ini when
// XDG_CONFIG_HOME is unset or not absolute). The programs keep the section
// and key names they always used: "Qel Video Tools" with ZelkQuickPlay,
// LastVersionCheckDate and JPEGLevel, "Morvel" with Debug.
//
// Reading follows the old profile calls: section and key names compare
// without regard to ASCII case, blanks around keys and values are dropped,
// one pair of matching quotes around a value is removed, the first matching
// section and the first matching key in it win, and any failure (no file,
// unreadable, damaged, larger than kMaxProfileBytes) gives the default.
// Lines that are neither "[section]" nor "key=value" are skipped, so a
// damaged file still yields whatever it holds intact.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::profile {

// Larger files are not read (the default is returned) and not rewritten.
inline constexpr size_t kMaxProfileBytes = 1u << 20;

// The profile file's path; "" when neither XDG_CONFIG_HOME nor HOME gives
// an absolute folder.
std::string DefaultPath();

// The value of `key` in `section`, at most `maxChars` - 1 characters (the
// old calls' buffer size, terminator included), or `fallback`. A value ends
// at a NUL byte.
std::string GetString(std::string_view section, std::string_view key, std::string_view fallback,
                      size_t maxChars = 256, const std::string& path = DefaultPath());
// The value's leading signed decimal number (saturated to int32), or
// `fallback` when the key is missing or its value does not start with one.
int32_t GetInt(std::string_view section, std::string_view key, int32_t fallback,
               const std::string& path = DefaultPath());
// Sets `key` in `section` to `value`, adding the section or key when
// missing and keeping every other line as it was. The folder is created
// when needed and the file is replaced in one rename, so a reader never
// sees half a file. Returns false (nothing written) when a name or the
// value holds a line break or NUL, the section name holds "]", the key is
// empty, starts with "[" or ";" or holds "=", or the file cannot be read
// whole or written.
bool WriteString(std::string_view section, std::string_view key, std::string_view value,
                 const std::string& path = DefaultPath());

// The same on profile text in memory (used by the calls above and by the
// fuzz target). FindValue returns false when the key is missing.
bool FindValue(std::string_view text, std::string_view section, std::string_view key, std::string* value);
bool SetValue(std::string_view text, std::string_view section, std::string_view key, std::string_view value,
              std::string* result);

}  // namespace zelk::profile
