#pragma once
// Our own reader of XML start tags. The descriptor's signature covers tag
// names and attribute values exactly as written, which no XML library hands
// over: they resolve references and normalise white space. This reader
// delivers start tags raw and skips everything else (text, end tags,
// comments, CDATA, processing instructions, DOCTYPE), but still refuses
// damaged markup rather than guess at it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

// The document is not readable XML; the message names the byte offset.
class EXmlReadError : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EXmlReadError"; }
};

struct TXmlAttribute {
  std::string Name;
  std::string Value;
  bool operator==(const TXmlAttribute&) const = default;
};

// The attributes of one start tag, in document order, duplicates included.
class TXmlAttributes {
public:
  int Count() const noexcept { return count_; }
  // Raise Exception for an index outside 0 .. Count() - 1.
  const std::string& Name(int index) const;
  const std::string& Value(int index) const;
  // The value of the first attribute of that name, or "" when there is none.
  std::string GetValue(const std::string& name) const;

  // Filling, for the reader. Clear keeps the storage, so a reader that
  // reuses one object allocates only while tags keep getting bigger.
  void Clear() noexcept { count_ = 0; }
  void Add(std::string_view name, std::string_view value);

private:
  const TXmlAttribute& At(int index) const;

  std::vector<TXmlAttribute> items_;  // only the first count_ are in use
  int count_ = 0;
};

class TStartTagReader {
public:
  // Called once per start tag and per empty-element tag, in document order.
  // The namespace URI is always empty; the local and the qualified name are
  // both the tag name as written, a namespace prefix included. The
  // attributes object is only valid during the call.
  std::function<void(TStartTagReader* Sender, const std::string& NamespaceURI, const std::string& LocalName,
                     const std::string& QName, const TXmlAttributes& Attributes)>
      OnStartElement;

  // Reads the whole document. Raises EXmlReadError for malformed markup, a
  // NUL byte or an early end; start tags before the fault have been
  // delivered by then. An exception thrown by OnStartElement propagates
  // unchanged and ends the reading.
  void Parse(std::string_view Document);

  // Where the tag being delivered stands in the document, from its "<" to
  // its ">" inclusive; valid during OnStartElement. Lets a tool rewrite one
  // element and keep every other byte.
  size_t TagOffset() const { return tagOffset_; }
  size_t TagLength() const { return tagLength_; }

  // Set by the scanner before each delivery.
  void SetTagBounds(size_t offset, size_t length) {
    tagOffset_ = offset;
    tagLength_ = length;
  }

private:
  size_t tagOffset_ = 0;
  size_t tagLength_ = 0;
};
