/*
 * Builds the settings from any name lookup; CaSettingsFromEnvironment passes getenv, and other
 * callers can pass their own table of variables.
 */
#include "platform/CaSettings.h"

#include <cstdlib>

TCaSettings CaSettingsFrom(const std::function<const char*(const char* name)>& lookup) {
  auto value = [&](const char* name) {
    const char* v = lookup(name);
    return std::string(v ? v : "");
  };
  TCaSettings settings;
  settings.File = value("CURL_CA_BUNDLE");
  // With CURL_CA_BUNDLE set, SSL_CERT_DIR is never read, so Dir stays empty.
  if (!settings.File.empty()) return settings;
  settings.File = value("SSL_CERT_FILE");
  settings.Dir = value("SSL_CERT_DIR");
  return settings;
}

TCaSettings CaSettingsFromEnvironment() {
  return CaSettingsFrom([](const char* name) { return std::getenv(name); });
}
