/*
 * Renders the nginx site text for a deployment where nginx serves the folder itself and proxies
 * only the descriptor path to the replicas. NginxSiteConf checks every field with RequireOnly or
 * RequireHostPort before assembling anything, since each value is pasted into the configuration
 * unquoted. The first bad field raises an Exception and no text is returned.
 */
#include "tools/publish/NginxConf.h"

#include "platform/Exception.h"

namespace {

// Values go into the configuration unquoted: anything that could end a
// directive, open a block, start a variable or a comment is refused.
void RequireOnly(const std::string& value, const char* allowed, const std::string& what) {
  const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // An empty value is refused too, since an empty directive argument would change how nginx reads
  // the line.
  if (value.empty() || value.find_first_not_of(plain + allowed) != std::string::npos)
    throw Exception(what + " \"" + value + "\" may hold only letters, digits and " + allowed);
}

void RequireHostPort(const std::string& value, const std::string& what) {
  RequireOnly(value, ".-:[]", what);
  // The last colon splits off the port, so a bracketed IPv6 host such as "[::1]:8080" keeps its
  // inner colons.
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon + 1 == value.size() ||
      value.find_first_not_of("0123456789", colon + 1) != std::string::npos || value.size() - colon > 6)
    throw Exception(what + " \"" + value + "\" needs the form HOST:PORT.");
}

}  // namespace

std::string NginxSiteConf(const TNginxSite& s) {
  if (s.Root.empty() || s.Root[0] != '/') throw Exception("The folder \"" + s.Root + "\" must be an absolute path.");
  // Characters are checked after the leading "/", so the root is an absolute path made only of the
  // listed characters.
  RequireOnly(s.Root, "/._-+@,", "The folder");
  if (s.DescriptorPath.empty() || s.DescriptorPath[0] != '/')
    throw Exception("The descriptor path \"" + s.DescriptorPath + "\" must begin with \"/\".");
  RequireOnly(s.DescriptorPath, "/._-", "The descriptor path");
  if (s.Replicas.empty()) throw Exception("At least one replica is needed.");
  for (const auto& r : s.Replicas) RequireHostPort(r, "The replica");
  // The listen value allows no '-', so it takes a port or a numeric address with a port, not a
  // host name.
  RequireOnly(s.Listen, ".:[]", "The listen address");
  // '*' is allowed for wildcard names, and the default "_" passes as a plain underscore.
  RequireOnly(s.ServerName, "._-*", "The server name");
  RequireOnly(s.Upstream, "_", "The upstream name");

  std::string servers;
  // max_fails=1 with fail_timeout=5s sets a replica aside for five seconds after a single failure,
  // so the next request goes to another replica.
  for (const auto& r : s.Replicas) servers += "    server " + r + " max_fails=1 fail_timeout=5s;\n";
  // All values were checked above, so the plain concatenation below cannot break the directive
  // structure with them.
  return "# nginx site written by vorn-publish nginx-conf: the files come from the\n"
         "# folder, the descriptor (signed for each request) from the replicas.\n"
         "# The replicas get one connection per request (no upstream keepalive):\n"
         "# each holds a thread of their small fixed pool while it is open.\n"
         "upstream " +
         s.Upstream + " {\n" + servers +
         "}\n"
         "\n"
         "server {\n"
         "    listen " +
         s.Listen +
         ";\n"
         "    server_name " +
         s.ServerName +
         ";\n"
         "    root " +
         s.Root +
         ";\n"
         "    # No symbolic link below the folder is followed, as with\n"
         "    # `vorn-publish serve`. nginx cannot tell a link that stays inside\n"
         "    # from one that leads out, and if_not_owner would still follow a\n"
         "    # link to any file of the same owner, so links inside are refused\n"
         "    # too: copy or hard-link instead. The folder itself may be a link.\n"
         "    disable_symlinks on from=$document_root;\n"
         "\n"
         "    # Only regular files are sent: nginx answers 404 for a FIFO or a\n"
         "    # device, and opens without blocking, so neither holds a worker.\n"
         "    location / {\n"
         "        try_files $uri =404;\n"
         "    }\n"
         "\n"
         "    location = " +
         s.DescriptorPath +
         " {\n"
         "        limit_except GET { deny all; }\n"
         "        proxy_pass http://" +
         s.Upstream +
         ";\n"
         "        proxy_set_header Host $host;\n"
         "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
         "        # A replica that is down, stops or cannot sign: the next one answers.\n"
         "        proxy_next_upstream error timeout http_500 http_502 http_503 http_504;\n"
         "        proxy_next_upstream_timeout 15s;\n"
         "        proxy_connect_timeout 2s;\n"
         "        proxy_read_timeout 10s;\n"
         "        # Signed for one nonce: never to be kept by any cache.\n"
         "        proxy_no_cache 1;\n"
         "        proxy_cache_bypass 1;\n"
         "    }\n"
         "}\n";
}
