#pragma once
// The publisher's side of descriptors: key pairs and signatures.
#include <string>

// Writes DIR/private.pem and DIR/public.pem: a new 4096-bit RSA key pair with
// exponent 65537. Refuses to overwrite an existing key.
void GenerateKeyPair(const std::string& dir);

// The signed text's SHA-1 of a descriptor, as 40 lower-case hex digits,
// computed with the launcher's own reader.
std::string DescriptorDigestHex(const std::string& document);

class TSigningKey;

// The decimal signature of `hexDigest` made with the private key in PEM file
// `privateKeyPem` (read for this call) or with a key already read; checked
// with the launcher's own verification before it is returned.
std::string SignDigest(const std::string& hexDigest, const std::string& privateKeyPem);
std::string SignDigest(const std::string& hexDigest, const TSigningKey& key);

// `document` with its signature element set: the value replaced where the
// element is present, else a new element before the root's end tag.
std::string SetSignature(const std::string& document, const std::string& signature);

// Signs `document` with the key: digest, signature, and the element set.
std::string SignDocument(const std::string& document, const std::string& privateKeyPem);
std::string SignDocument(const std::string& document, const TSigningKey& key);

// Writes `content` to `path` through a temporary file in the same directory,
// so that a failure leaves no half-written file.
void WritePublishedFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string ReadWholeFile(const std::string& path);
