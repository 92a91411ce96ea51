/*
 * Builds one access-log line from a request record. The arrival time is formatted in local time
 * with its UTC offset, the microsecond duration becomes seconds with three decimals, and every
 * client-supplied field passes through Escaped before it is put in quotes.
 */
#include "tools/publish/AccessLog.h"

#include <cstdio>
#include <ctime>

namespace {

// An empty field becomes "-". Control bytes, DEL and above, quote and backslash each become four
// characters, so a tab (0x09) is written as \x09.
std::string Escaped(const std::string& text) {
  if (text.empty()) return "-";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string CombinedLogLine(const TAccessRecord& r) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(r.Time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
  char taken[32];
  std::snprintf(taken, sizeof taken, "%.3f", static_cast<double>(r.Taken.count()) / 1e6);
  return Escaped(r.RemoteAddress) + " - - [" + when + "] \"" + Escaped(r.RequestLine) + "\" " +
         std::to_string(r.Status) + " " + std::to_string(r.BodyBytes) + " \"" + Escaped(r.Referer) + "\" \"" +
         Escaped(r.UserAgent) + "\" " + taken + "\n";
}
