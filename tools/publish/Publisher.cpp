/*
 * Generates RSA key pairs and signs descriptor documents. Signing runs in three steps:
 * DescriptorDigestHex hashes the document's start tags except signature elements, SignDigest signs
 * that hex digest and refuses a signature the launcher's own verification rejects, and
 * SetSignature writes the result back as one signature element. Because signature elements never
 * feed the digest, re-signing an already signed document hashes the same tags as the bare one.
 * Keys are written through WritePublishedFile, which syncs before returning.
 */
#include "tools/publish/Publisher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "descriptor/Descriptor.h"
#include "descriptor/SignedText.h"
#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/Sha1.h"
#include "platform/XmlReader.h"
#include "tools/publish/SigningKey.h"

namespace {

// Lets TKey release the key with EVP_PKEY_free on every exit, including when a later encoding or
// write throws.
struct TKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;

// Takes only the earliest code from OpenSSL's error queue; text longer than the buffer is cut to
// fit by ERR_error_string_n.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  if (!code) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

void WritePublishedFile(const std::string& path, const std::string& content, unsigned mode) {
  // Synced: a key or a published file lost to a crash after we said it was
  // written costs the publisher more than the wait.
  WriteFileAtomically(path, std::string_view(content), static_cast<mode_t>(mode),
                      {.Sync = true, .FailureText = "Cannot write \"" + path + "\""});
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFOpenError("Cannot read \"" + path + "\": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Both key paths are checked before any key is generated, so an existing file stops the call with
// nothing written.
void GenerateKeyPair(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Exception("\"" + dir + "\" is not a directory.");
  const std::string privatePath = dir + "/private.pem", publicPath = dir + "/public.pem";
  for (const auto& p : {privatePath, publicPath})
    if (::access(p.c_str(), F_OK) == 0) throw Exception("\"" + p + "\" exists already; not overwriting a key.");

  TKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096}));
  if (!key) throw Exception("Cannot generate the key pair: " + OpenSslError());
  // The PEM text is copied out because the data pointer belongs to the memory BIO, which is freed
  // when the lambda returns.
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1) throw Exception("Cannot encode the key: " + OpenSslError());
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  };
  // Written with no cipher, so the private key is stored unencrypted; hence mode 0600 below,
  // against 0644 for the public key.
  const std::string privatePem =
      pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  const std::string publicPem = pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
  WritePublishedFile(privatePath, privatePem, 0600);
  WritePublishedFile(publicPath, publicPem, 0644);
}

// Only start tags reach the digest, and signature tags are skipped, so inserting or replacing the
// signature leaves this digest unchanged.
std::string DescriptorDigestHex(const std::string& document) {
  TSha1 digest;
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader*, const std::string&, const std::string& name, const std::string&,
                              const TXmlAttributes& attributes) {
    if (name != "signature") DigestStartTag(digest, name, attributes);
  };
  reader.Parse(document);
  return digest.FinalHex();
}

std::string SignDigest(const std::string& hexDigest, const std::string& privateKeyPem) {
  return SignDigest(hexDigest, TSigningKey(privateKeyPem));
}

std::string SignDigest(const std::string& hexDigest, const TSigningKey& key) {
  const std::string text = key.Sign(hexDigest);
  // The launcher's own check must accept what we hand out.
  if (!VerifySignatureWith(hexDigest, text, key.Modulus(), key.Exponent()))
    throw Exception("The signature made with \"" + key.Path() + "\" does not verify.");
  return text;
}

// With signature tags at (offset 100, length 20) and (150, 20), the output is bytes 0–99, the new
// element, bytes 120–149, then everything from 170 on.
std::string SetSignature(const std::string& document, const std::string& signature) {
  const std::string element = "<signature value=\"" + signature + "\"/>";
  // Where the reader finds signature elements, replace the first and drop
  // the others, so that exactly one value stands in the output.
  std::vector<std::pair<size_t, size_t>> tags;
  std::pair<size_t, size_t> root{std::string::npos, 0};
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader* sender, const std::string&, const std::string& name,
                              const std::string&, const TXmlAttributes&) {
    if (name == "signature") tags.emplace_back(sender->TagOffset(), sender->TagLength());
    if (name == "vorn-launch-descriptor") root = {sender->TagOffset(), sender->TagLength()};
  };
  reader.Parse(document);
  if (!tags.empty()) {
    std::string out;
    size_t at = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
      out.append(document, at, tags[i].first - at);
      if (i == 0) out += element;
      at = tags[i].first + tags[i].second;
    }
    return out.append(document, at, std::string::npos);
  }
  // The last end tag is taken, so the new element goes after everything else inside the root.
  const size_t end = document.rfind("</vorn-launch-descriptor");
  const size_t rootEnd = root.first + root.second;
  // For example, `<vorn-launch-descriptor a="1"/>` becomes `<vorn-launch-descriptor
  // a="1"><signature value="…"/></vorn-launch-descriptor>`; this applies only when no end tag
  // exists at all.
  if (end == std::string::npos && root.first != std::string::npos && document.compare(rootEnd - 2, 2, "/>") == 0) {
    // An empty root element opens up to take the signature.
    return document.substr(0, rootEnd - 2) + ">" + element + "</vorn-launch-descriptor>" + document.substr(rootEnd);
  }
  if (end == std::string::npos)
    throw Exception("The document has no </vorn-launch-descriptor> end tag to put the signature before.");
  // The element is indented by two spaces and followed by a newline, so it stands on its own line
  // before the end tag.
  return document.substr(0, end) + "  " + element + "\n" + document.substr(end);
}

std::string SignDocument(const std::string& document, const std::string& privateKeyPem) {
  return SignDocument(document, TSigningKey(privateKeyPem));
}

// The digest can be taken before the element is set, because signature elements never feed it.
std::string SignDocument(const std::string& document, const TSigningKey& key) {
  return SetSignature(document, SignDigest(DescriptorDigestHex(document), key));
}
