#pragma once
// Which certificate authorities HTTPS trusts in place of the system's
// defaults (its bundle and its directory), which hold where nothing else is
// named: the settings users and administrators give OpenSSL and curl
// programs, read the way the curl command reads them.
//
//   1. CURL_CA_BUNDLE names a CA file; when set, SSL_CERT_FILE and
//      SSL_CERT_DIR are not looked at.
//   2. Otherwise SSL_CERT_FILE names a CA file and SSL_CERT_DIR a directory
//      of hashed CA certificates, each on its own.
//   3. A file not named replaces nothing: the system's bundle
//      (/etc/ssl/certs/ca-certificates.crt on Debian) stays; a directory not
//      named leaves the system's directory (/etc/ssl/certs).
//
// An empty variable counts as unset. A named file or directory replaces the
// system's one of its kind, as in the curl command.
#include <functional>
#include <string>

struct TCaSettings {
  std::string File;  // empty: the system's bundle
  std::string Dir;   // empty: the system's directory
};

// The settings from the variables that `lookup` returns (nullptr: unset).
TCaSettings CaSettingsFrom(const std::function<const char*(const char* name)>& lookup);
// The settings from this process's environment.
TCaSettings CaSettingsFromEnvironment();
