/*
 * Builds the launch page HTML and the pieces it needs. LaunchLinkFor turns a descriptor URL into
 * the launcher's link scheme, DescriptorAppName pulls the heading from the descriptor's root
 * element, and PackageBeside finds a fallback package. ServedLaunchPage ties these together for a
 * live request, taking the host from the request's Host header only when UsableHostHeader accepts
 * it. Every value placed in the page passes through HtmlEscaped first.
 */
#include "tools/publish/LaunchPage.h"

#include <dirent.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <memory>

#include "env/Utils.h"
#include "platform/XmlReader.h"
#include "tools/publish/Args.h"

namespace {

// Only `text` is lower-cased, so `prefix` must already be lower case, as every scheme in
// LaunchLinkFor is.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

const char* const kStyle =
    "body{margin:0;font-family:sans-serif;background:#f4f5f7;color:#1d2733}"
    "main{max-width:34em;margin:0 auto;padding:24px 24px 32px;text-align:center}"
    "h1{font-size:26px;line-height:32px;height:32px;margin:0 0 20px;overflow:hidden;"
    "white-space:nowrap;text-overflow:ellipsis}"
    "a.launch{display:block;box-sizing:border-box;width:280px;height:72px;margin:0 auto;"
    "line-height:72px;border-radius:10px;background:#1a5fb4;color:#fff;font-size:28px;"
    "font-weight:bold;text-decoration:none}"
    "a.launch:hover,a.launch:focus{background:#15498a}"
    "p{font-size:15px;line-height:22px;margin:20px 0 0}"
    "code{background:#e3e6ea;padding:1px 4px}";

}  // namespace

std::string HtmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // '&' is handled like the other four, so text that already holds an entity is escaped again
      // and shows as written.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string LaunchLinkFor(const std::string& url) {
  struct TScheme {
    const char* From;
    const char* To;
  };
  // A launcher scheme maps to itself, so a link given in that form passes through with only its
  // tail re-encoded.
  static const TScheme schemes[] = {{"https://", "vorn-launcher-s://"},
                                    {"http://", "vorn-launcher://"},
                                    {"vorn-launcher-s://", "vorn-launcher-s://"},
                                    {"vorn-launcher://", "vorn-launcher://"}};
  for (const auto& s : schemes) {
    const std::string from = s.From;
    if (!StartsWithNoCase(url, from)) continue;
    const std::string rest = url.substr(from.size());
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#')
      throw EUsage("the descriptor URL \"" + url + "\" names no host");
    // The characters listed here are handed to PercentEncoded; the scheme is emitted in lower case
    // whatever case was given.
    return s.To + PercentEncoded(rest, "\"'<>\\^`{|}");
  }
  throw EUsage("the descriptor URL must begin with http:// or https:// (or vorn-launcher:// or vorn-launcher-s://): \"" +
               url + "\"");
}

std::string LaunchPageHtml(const TLaunchPage& page) {
  // The same escaped name fills both the title and the heading, with "Application" when the
  // descriptor gives none.
  const std::string app = HtmlEscaped(page.App.empty() ? "Application" : page.App);
  std::string html =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      // Nothing is fetched from anywhere and no script runs, whatever a
      // value might smuggle in.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
      "<title>" + app + "</title>\n"
      "<style>" + kStyle + "</style>\n"
      "</head>\n"
      "<body>\n"
      "<main>\n"
      "<h1>" + app + "</h1>\n"
      "<a class=\"launch\" id=\"launch\" href=\"" + HtmlEscaped(page.LaunchLink) + "\">Launch</a>\n"
      "<p>Nothing happens?";
  // The package sentence appears only when a package was found; the install hint always follows.
  if (!page.PackageUrl.empty())
    html += " <a href=\"" + HtmlEscaped(page.PackageUrl) + "\">Download the package</a> and open it with Vorn Launcher.";
  html +=
      " Vorn Launcher must be installed first: download its Debian package and install it with "
      "<code>sudo apt install ./vorn-launcher_*.deb</code>, then press Launch again.</p>\n"
      "</main>\n"
      "</body>\n"
      "</html>\n";
  return html;
}

std::string DescriptorAppName(const std::string& document) {
  std::string app;
  TStartTagReader reader;
  bool found = false;
  reader.OnStartElement = [&](TStartTagReader*, const std::string&, const std::string& name, const std::string&,
                              const TXmlAttributes& a) {
    // Only the first root element is taken; later elements, including a second root, are ignored.
    if (found || name != "vorn-launch-descriptor") return;
    found = true;
    app = a.GetValue("app");
  };
  try {
    reader.Parse(document);
  } catch (const std::exception&) {
    // The root comes first; a fault further on does not matter for its name.
  }
  return app;
}

std::string UsableHostHeader(const std::string& value) {
  // Only letters, digits and ".-:[]" up to 255 bytes pass; anything else, such as a space or "/",
  // gives empty, and the caller falls back to the local address.
  if (value.empty() || value.size() > 255) return {};
  for (const char c : value)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".-:[]").find(c) == std::string_view::npos)
      return {};
  return value;
}

std::string PackageBeside(const std::string& dir) {
  // The deleter closes the directory on every return path.
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return {};
  const std::string suffix = ".vorn-package";
  std::string found;
  int count = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    // A name equal to the suffix alone does not count, and the comparison is case sensitive. Any
    // entry type counts, directories included.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    found = name;
    ++count;
  }
  // With two or more packages none is chosen, since the page cannot tell which one belongs to the
  // descriptor.
  return count == 1 ? found : std::string();
}

std::string ServedLaunchPage(const TServedPage& served) {
  std::string host = UsableHostHeader(served.Host);
  if (host.empty()) host = served.LocalHost;
  std::ifstream in(served.DescriptorFile, std::ios::binary);
  std::ostringstream document;
  // A descriptor file that cannot be opened leaves the document empty, so the heading falls back
  // to "Application".
  document << in.rdbuf();
  // Keeps the path up to and including its last "/": "/apps/launch" gives "/apps/", used both to
  // find the package and as its URL prefix.
  const std::string dir = served.DescriptorPath.substr(0, served.DescriptorPath.rfind('/') + 1);
  const std::string package = PackageBeside(served.Folder + dir);
  TLaunchPage page;
  page.App = DescriptorAppName(document.str());
  // The link uses the host the browser asked for, so it points back at the address the page was
  // reached through.
  page.LaunchLink = LaunchLinkFor((served.Https ? "https://" : "http://") + host + served.DescriptorPath);
  if (!package.empty()) page.PackageUrl = dir + package;
  return LaunchPageHtml(page);
}
