#pragma once
// The launch page: a small, self-contained HTML page with the application's
// name and a "Launch" button that opens the descriptor with the launcher's
// link scheme. `serve` answers "/" with it; `page` writes it for a static
// web server. It loads nothing from elsewhere and runs no script.
#include <string>

struct TLaunchPage {
  std::string App;         // shown as the heading; may be empty
  std::string LaunchLink;  // vorn-launcher://... or vorn-launcher-s://...
  std::string PackageUrl;  // the package to fall back on; empty: none
};

// `text` safe to stand in HTML text and in a quoted attribute value.
std::string HtmlEscaped(const std::string& text);

// The button's link for a descriptor at `url`: "http://" becomes
// "vorn-launcher://" and "https://" becomes "vorn-launcher-s://" (scheme
// letters in any case); a link already in one of the two schemes stays.
// Spaces, quotes, angle brackets, control and non-ASCII bytes are
// percent-encoded. Raises EUsage for any other scheme or an empty host.
std::string LaunchLinkFor(const std::string& url);

std::string LaunchPageHtml(const TLaunchPage& page);

// The `app` attribute of the descriptor's root element as written, or empty
// when the document has none or cannot be read.
std::string DescriptorAppName(const std::string& document);

// `value` when it is a plausible Host header (a host name, IPv4 address or
// bracketed IPv6 address, with an optional port), else empty.
std::string UsableHostHeader(const std::string& value);

// The name of the one package archive (".vorn-package") in the directory
// `dir`, or empty when there is none or more than one.
std::string PackageBeside(const std::string& dir);

struct TServedPage {
  bool Https = false;
  std::string Host;            // the request's Host header
  std::string LocalHost;       // host:port the request came in on, for a missing Host
  std::string DescriptorPath;  // where the descriptor is served, "/..."
  std::string DescriptorFile;  // names the application; read now
  std::string Folder;          // the served folder, searched for a package
};

// The page `serve` answers at "/": the descriptor's link on the host the
// browser asked for, and the package beside the descriptor path, if any.
std::string ServedLaunchPage(const TServedPage& served);
