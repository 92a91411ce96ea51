#pragma once
// The descriptor server for development and small deployments: a folder's
// files over HTTP(S), and the descriptor signed afresh for every request
// with the request's nonce in it.
#include <string>

struct TServeOptions {
  std::string Folder;
  std::string Descriptor;  // file, signed or not; read again for each request
  std::string Key;         // private key, PEM
  std::string Bind = "127.0.0.1";
  int Port = 0;  // 0: any free port
  std::string DescriptorPath = "/launch";
  std::string Cert, CertKey;  // both set: HTTPS
};

// A request nonce as the launcher makes it: 16 upper-case hex digits.
bool IsRequestNonce(const std::string& value);

// `document` with the root element's nonce attribute set to `nonce`, or
// removed when `nonce` is empty. Every other byte of the root tag that the
// signed text depends on is kept.
std::string WithNonce(const std::string& document, const std::string& nonce);

// Serves until SIGINT or SIGTERM; prints "serving URL" as its first line of
// standard output once it listens, and one line per request on standard
// error. Returns the exit status.
int Serve(const TServeOptions& options);
