#pragma once
// The descriptor server: a folder's files over HTTP(S), and the descriptor
// signed afresh for every request with the request's nonce in it, by a
// fixed pool of threads. Alone for small deployments; behind nginx, as
// several replicas, for large ones.
#include <string>

struct TServeOptions {
  std::string Folder;
  std::string Descriptor;  // file, signed or not; read again whenever it changes
  std::string Key;         // private key, PEM; read once (and on SIGHUP)
  std::string Bind = "127.0.0.1";
  int Port = 0;  // 0: any free port
  std::string DescriptorPath = "/launch";
  std::string Cert, CertKey;  // both set: HTTPS
  int Threads = 1;            // requests served at once
};

// A request nonce as the launcher makes it: 16 upper-case hex digits.
bool IsRequestNonce(const std::string& value);

// `document` with the root element's nonce attribute set to `nonce`, and
// its salt attribute to `salt`; each is removed when empty. Every other byte
// of the root tag that the signed text depends on is kept.
std::string WithNonce(const std::string& document, const std::string& nonce, const std::string& salt = {});

// A fresh value for the salt attribute: 128 bits from the system's
// cryptographic generator, in hexadecimal.
std::string FreshSalt();

// Serves until SIGINT or SIGTERM; prints "serving URL" as its first line of
// standard output once it listens, and one line per request on standard
// error (combined log format with the time taken). GET /healthz answers
// "ok" while the key and the descriptor are loaded. On SIGINT or SIGTERM it
// stops accepting, lets the requests in flight finish (5 s at most) and
// returns 0, or 1 after saying how many it had to drop; SIGHUP reads the
// key and the descriptor again, on a thread of its own.
int Serve(const TServeOptions& options);
