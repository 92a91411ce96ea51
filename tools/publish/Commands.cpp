/*
 * Parses the arguments of each vorn-publish command and passes the result to the writer, signer or
 * server it names. Every command loops until the arguments are used up, offering each argument
 * first to its options and then to Positional, which may raise EHelpRequested or EUsage. Required
 * options and positional counts are checked only after the loop, so options may appear in any
 * order, and a repeated single-value option keeps its last value. Commands returns the table that
 * maps each name to its usage text and handler.
 */
#include "tools/publish/Commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tools/publish/Args.h"
#include "tools/publish/DescriptorWriter.h"
#include "tools/publish/LaunchPage.h"
#include "tools/publish/NginxConf.h"
#include "tools/publish/PackageWriter.h"
#include "tools/publish/Publisher.h"
#include "tools/publish/Server.h"

namespace {

// Each usage string below is the Usage field of its entry in Commands().
const char* const kKeygenUsage =
    "usage: vorn-publish keygen DIR\n"
    "\n"
    "Writes a new 4096-bit RSA key pair (exponent 65537) as DIR/private.pem and\n"
    "DIR/public.pem. An existing key is never overwritten.\n";

const char* const kSignUsage =
    "usage: vorn-publish sign --key PRIVATE.pem IN.xml [OUT.xml]\n"
    "\n"
    "Signs a launch descriptor; writes OUT.xml, or IN.xml in place when OUT.xml\n"
    "is not given.\n";

const char* const kDescriptorUsage =
    "usage: vorn-publish descriptor [OPTIONS] -o OUT.xml FOLDER\n"
    "\n"
    "Lists every regular file below FOLDER (sorted by name, with size and SHA-1)\n"
    "in a new, unsigned launch descriptor.\n"
    "\n"
    "  -o, --output FILE          where to write the descriptor (never listed itself)\n"
    "  --app NAME                 application name (names the launch script)\n"
    "  --base URL                 where the launcher fetches the files from\n"
    "  --destination DIR          where the files go; may use ${cacheDir}, ${appDir}\n"
    "  --origin URL               location of the live descriptor\n"
    "  --platform NAME            platform attribute of the root element\n"
    "  --version V                lowest launcher version that may run it, e.g. 1.1\n"
    "  --optimistic               start at once when every file is already in place\n"
    "  --launch PATH              program to start, or ${javaExe}\n"
    "  --arg VALUE                one argument of the application (repeatable, in order;\n"
    "                             may use ${baseDir})\n"
    "  --executable GLOB          mark matching files \"+x\" (repeatable)\n"
    "  --unpack-jre PATH PLATFORM the runtime archive PATH is unpacked on PLATFORM\n"
    "                             (linux32, linux64; repeatable)\n"
    "  --exclude GLOB             leave out matching files and folders (repeatable)\n"
    "\n"
    "A GLOB without \"/\" matches a file's last name part at any depth (*.log); one\n"
    "with \"/\" matches the whole relative name, * not crossing \"/\" (bin/*).\n"
    "The launcher takes values exactly as written and resolves no entity\n"
    "references, so values containing '&', '<' or both kinds of quote are refused.\n";

const char* const kPackageUsage =
    "usage: vorn-publish package [--key PRIVATE.pem] -o OUT.vorn-package DESCRIPTOR.xml FOLDER\n"
    "\n"
    "Writes a package archive: the signed descriptor, then every file it lists,\n"
    "taken from FOLDER. Each file must still have its listed size and SHA-1.\n"
    "\n"
    "  -o, --output FILE   the package; its name must end in .vorn-package\n"
    "  --key PRIVATE.pem   sign the descriptor on the way in (the file is unchanged);\n"
    "                      without it the descriptor must be signed already\n";

const char* const kServeUsage =
    "usage: vorn-publish serve --descriptor FILE --key PRIVATE.pem [OPTIONS] FOLDER\n"
    "\n"
    "Serves FOLDER's files over HTTP (GET and HEAD), and at the descriptor path the\n"
    "descriptor FILE, signed for each request with the request's Vorn-Nonce in\n"
    "it (without a nonce when the request has no valid one). GET /healthz answers\n"
    "\"ok\" while the key and the descriptor are loaded. Prints \"serving URL\"\n"
    "first, logs each request to standard error in the combined log format with\n"
    "the time taken in seconds, and runs until SIGINT or SIGTERM, which let the\n"
    "requests in flight finish (5 s at most). SIGHUP reads the key again.\n"
    "\n"
    "  --descriptor FILE          the descriptor, signed or not; read again when it changes\n"
    "  --key PRIVATE.pem          the key that signs it: 4096-bit RSA, read once\n"
    "  --threads N                requests served at once (default: the number of cores)\n"
    "  --bind ADDR                address to listen on (default 127.0.0.1)\n"
    "  --port N                   port (default 0: any free one)\n"
    "  --descriptor-path PATH     where the descriptor is served (default /launch)\n"
    "  --cert CERT.pem --cert-key KEY.pem\n"
    "                             serve HTTPS with this certificate\n";

const char* const kPageUsage =
    "usage: vorn-publish page --descriptor-url URL --app NAME [--package URL] [-o FILE]\n"
    "\n"
    "Writes the launch page that serve answers at \"/\", for a static web server:\n"
    "the application's name and a Launch button that opens the descriptor with\n"
    "Vorn Launcher (vorn-launcher:// for an http:// URL, vorn-launcher-s:// for\n"
    "https://). Loads nothing from elsewhere and runs no script.\n"
    "\n"
    "  --descriptor-url URL  where the descriptor is served\n"
    "  --app NAME            the application's name, shown on the page\n"
    "  --package URL         a package to offer when nothing happens (optional)\n"
    "  -o, --output FILE     where to write the page (default: standard output)\n";
const char* const kNginxConfUsage =
    "usage: vorn-publish nginx-conf --replica HOST:PORT [--replica HOST:PORT ...] [OPTIONS] FOLDER\n"
    "\n"
    "Writes the nginx site for a large deployment: nginx serves FOLDER's files\n"
    "itself and passes only the descriptor path to the replicas, each a\n"
    "\"vorn-publish serve\" of the same descriptor and key; when one is down nginx\n"
    "asks the next. Put the output in /etc/nginx/sites-enabled/.\n"
    "\n"
    "  --replica HOST:PORT        one signing replica (repeatable)\n"
    "  --descriptor-path PATH     the path the replicas answer (default /launch)\n"
    "  --listen ADDR:PORT         where nginx listens (default 80)\n"
    "  --server-name NAME         the site's host name (default _)\n"
    "  --upstream NAME            the upstream's name, unique per nginx (default vorn_publish)\n"
    "  -o, --output FILE          write the site there instead of standard output\n";

// When there are too many arguments, the message quotes the first surplus one: with min 1, max 1
// and found {a, b}, it names "b". A call with min 0 can never reach the "missing" message.
void RequirePositionals(const std::vector<std::string>& found, size_t min, size_t max, const char* what) {
  if (found.size() < min) throw EUsage(std::string("missing ") + what);
  if (found.size() > max) throw EUsage("unexpected argument \"" + found[max] + "\"");
}

// An empty value counts as absent, so "--key=" is refused like a missing --key.
void Require(const std::string& value, const char* option) {
  if (value.empty()) throw EUsage(std::string(option) + " is required");
}

int Keygen(const std::vector<std::string>& args) {
  TArgs a(args);
  std::vector<std::string> dirs;
  while (!a.Done()) a.Positional(dirs);
  RequirePositionals(dirs, 1, 1, "the key directory");
  GenerateKeyPair(dirs[0]);
  std::printf("wrote %s/private.pem (keep it secret) and %s/public.pem\n", dirs[0].c_str(), dirs[0].c_str());
  return 0;
}

int Sign(const std::vector<std::string>& args) {
  TArgs a(args);
  std::string key;
  std::vector<std::string> files;
  while (!a.Done())
    if (!a.Value("--key", key)) a.Positional(files);
  Require(key, "--key");
  RequirePositionals(files, 1, 2, "the descriptor file");
  // With one file the output is the input. ReadWholeFile runs as an argument before
  // WritePublishedFile is called, so the whole input is in memory before the same path is written.
  const std::string out = files.size() == 2 ? files[1] : files[0];
  WritePublishedFile(out, SignDocument(ReadWholeFile(files[0]), key));
  return 0;
}

int Descriptor(const std::vector<std::string>& args) {
  TArgs a(args);
  TDescriptorSettings s;
  std::string output;
  std::vector<std::string> excludes, folders;
  while (!a.Done()) {
    // The first option that consumes the argument ends the chain, and continue moves on to the
    // next argument. Values and Pair append, so --arg, --executable, --exclude and --unpack-jre
    // repeat in order.
    if (a.Value("-o", output) || a.Value("--output", output) || a.Value("--app", s.App) || a.Value("--base", s.Base) ||
        a.Value("--destination", s.Destination) || a.Value("--origin", s.Origin) || a.Value("--platform", s.Platform) ||
        a.Value("--version", s.Version) || a.Value("--launch", s.LaunchPath) || a.Values("--arg", s.Args) ||
        a.Values("--executable", s.Executables) || a.Pair("--unpack-jre", s.RuntimeArchives) ||
        a.Values("--exclude", excludes))
      continue;
    // Flags are tried only after every value option has declined the argument.
    if (a.Flag("--optimistic")) {
      s.Optimistic = true;
      continue;
    }
    a.Positional(folders);
  }
  Require(output, "--output");
  RequirePositionals(folders, 1, 1, "the folder to list");
  // ScanFolder also receives the output path, which the usage text promises is never listed in the
  // descriptor.
  const std::string document = MakeDescriptor(s, ScanFolder(folders[0], excludes, output));
  WritePublishedFile(output, document);
  return 0;
}

int Package(const std::vector<std::string>& args) {
  TArgs a(args);
  std::string output, key;
  std::vector<std::string> inputs;
  while (!a.Done())
    if (!a.Value("-o", output) && !a.Value("--output", output) && !a.Value("--key", key)) a.Positional(inputs);
  Require(output, "--output");
  RequirePositionals(inputs, 2, 2, "the descriptor and the folder");
  std::string descriptor = ReadWholeFile(inputs[0]);
  // The signed text replaces only the in-memory copy; the descriptor file on disk is left as it
  // was.
  if (!key.empty()) descriptor = SignDocument(descriptor, key);
  WritePackage(descriptor, inputs[1], output);
  return 0;
}

int Page(const std::vector<std::string>& args) {
  TArgs a(args);
  TLaunchPage page;
  std::string url, output;
  // Page takes no positionals. This vector exists so that RequirePositionals(none, 0, 0) can name
  // the first stray argument.
  std::vector<std::string> none;
  while (!a.Done())
    if (!a.Value("--descriptor-url", url) && !a.Value("--app", page.App) && !a.Value("--package", page.PackageUrl) &&
        !a.Value("-o", output) && !a.Value("--output", output))
      a.Positional(none);
  Require(url, "--descriptor-url");
  Require(page.App, "--app");
  RequirePositionals(none, 0, 0, "");
  page.LaunchLink = LaunchLinkFor(url);
  const std::string html = LaunchPageHtml(page);
  if (output.empty())
    std::fwrite(html.data(), 1, html.size(), stdout);
  else
    WritePublishedFile(output, html);
  return 0;
}

int ServeCommand(const std::vector<std::string>& args) {
  TArgs a(args);
  TServeOptions o;
  // The port defaults to "0". An empty threads string means --threads was not given.
  std::string port = "0", threads;
  std::vector<std::string> folders;
  while (!a.Done())
    if (!a.Value("--descriptor", o.Descriptor) && !a.Value("--key", o.Key) && !a.Value("--bind", o.Bind) &&
        !a.Value("--port", port) && !a.Value("--descriptor-path", o.DescriptorPath) && !a.Value("--cert", o.Cert) &&
        !a.Value("--cert-key", o.CertKey) && !a.Value("--threads", threads))
      a.Positional(folders);
  Require(o.Descriptor, "--descriptor");
  Require(o.Key, "--key");
  RequirePositionals(folders, 1, 1, "the folder to serve");
  o.Folder = folders[0];
  // Giving exactly one of the two is refused; giving neither means no certificate is passed on.
  if (o.Cert.empty() != o.CertKey.empty()) throw EUsage("--cert and --cert-key go together");
  char* end = nullptr;
  // "80x" leaves end at 'x' and is refused. The empty string is refused explicitly, because strtol
  // returns 0 with end at the terminator. An out-of-range value clamps to LONG_MAX or LONG_MIN and
  // then fails the range check.
  const long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 0 || number > 65535)
    throw EUsage("--port needs a number from 0 to 65535");
  o.Port = static_cast<int>(number);
  // hardware_concurrency may return 0 when the count is unknown, so the max keeps at least one
  // thread.
  o.Threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (!threads.empty()) {
    // "0" and "257" are refused.
    const long count = std::strtol(threads.c_str(), &end, 10);
    if (*end != '\0' || count < 1 || count > 256) throw EUsage("--threads needs a number from 1 to 256");
    o.Threads = static_cast<int>(count);
  }
  return Serve(o);
}

int NginxConf(const std::vector<std::string>& args) {
  TArgs a(args);
  TNginxSite site;
  std::string output;
  std::vector<std::string> folders;
  while (!a.Done())
    if (!a.Values("--replica", site.Replicas) && !a.Value("--descriptor-path", site.DescriptorPath) &&
        !a.Value("--listen", site.Listen) && !a.Value("--server-name", site.ServerName) &&
        !a.Value("--upstream", site.Upstream) && !a.Value("-o", output) && !a.Value("--output", output))
      a.Positional(folders);
  RequirePositionals(folders, 1, 1, "the folder nginx serves");
  if (site.Replicas.empty()) throw EUsage("--replica is required");
  // A relative folder is resolved against the current directory, and lexically_normal removes "."
  // and ".." without touching the disk. It can leave a trailing slash: "." run in /srv becomes
  // "/srv/." and then "/srv/", which the next line trims to "/srv", keeping "/" alone intact.
  site.Root = std::filesystem::absolute(folders[0]).lexically_normal().string();
  if (site.Root.size() > 1 && site.Root.back() == '/') site.Root.pop_back();
  const std::string conf = NginxSiteConf(site);
  if (output.empty())
    std::fputs(conf.c_str(), stdout);
  else
    WritePublishedFile(output, conf);
  return 0;
}

}  // namespace

// Built on the first call and kept until exit, so the returned reference stays valid.
const std::vector<TCommand>& Commands() {
  static const std::vector<TCommand> commands = {
      {"keygen", kKeygenUsage, Keygen},
      {"sign", kSignUsage, Sign},
      {"descriptor", kDescriptorUsage, Descriptor},
      {"package", kPackageUsage, Package},
      {"serve", kServeUsage, ServeCommand},
      {"page", kPageUsage, Page},
      {"nginx-conf", kNginxConfUsage, NginxConf},
  };
  return commands;
}

// Shows only each command's main options. Details come from each command's own usage text.
std::string OverallUsage() {
  return "usage: vorn-publish COMMAND ...\n"
         "\n"
         "  keygen DIR                   write a new key pair DIR/private.pem, DIR/public.pem\n"
         "  sign --key PRIVATE.pem IN.xml [OUT.xml]\n"
         "                               sign a launch descriptor\n"
         "  descriptor -o OUT.xml FOLDER write a descriptor listing FOLDER's files\n"
         "  package -o OUT.vorn-package DESCRIPTOR.xml FOLDER\n"
         "                               write a package archive\n"
         "  serve --descriptor FILE --key PRIVATE.pem FOLDER\n"
         "                               serve the files and the descriptor signed per request\n"
         "  page --descriptor-url URL --app NAME [-o FILE]\n"
         "                               write the launch page for a static web server\n"
         "  nginx-conf --replica HOST:PORT FOLDER\n"
         "                               write an nginx site: files from FOLDER, descriptor\n"
         "                               from signing replicas\n"
         "\n"
         "vorn-publish COMMAND --help tells more about each command.\n"
         "Build the launcher with -DVORN_PUBLIC_KEY=DIR/public.pem so that it accepts\n"
         "what this key signs.\n";
}
