#pragma once
// The signed text of a descriptor: for every start tag but `signature`, the
// tag name, then each attribute's name and raw value, attributes ordered by
// their upper-cased names. Shared by the launcher and the publisher's tool.
#include <string>

#include "platform/XmlReader.h"

class TSha1;

// Feeds one start tag's pieces into `digest`.
void DigestStartTag(TSha1& digest, const std::string& Name, const TXmlAttributes& Attributes);
// The same pieces as one string, for tests and tools.
std::string SignedTextOfStartTag(const std::string& Name, const TXmlAttributes& Attributes);
