#include "platform/XmlReader.h"

#include <algorithm>
#include <climits>

const TXmlAttribute& TXmlAttributes::At(int index) const {
  if (index < 0 || index >= count_) throw Exception("Attribute index out of range: " + std::to_string(index));
  return items_[static_cast<size_t>(index)];
}

const std::string& TXmlAttributes::Name(int index) const { return At(index).Name; }

const std::string& TXmlAttributes::Value(int index) const { return At(index).Value; }

std::string TXmlAttributes::GetValue(const std::string& name) const {
  for (int i = 0; i < count_; ++i)
    if (items_[static_cast<size_t>(i)].Name == name) return items_[static_cast<size_t>(i)].Value;
  return {};
}

void TXmlAttributes::Add(std::string_view name, std::string_view value) {
  if (count_ == INT_MAX) throw EXmlReadError("Too many attributes in one tag");
  if (static_cast<size_t>(count_) == items_.size()) items_.emplace_back();
  TXmlAttribute& item = items_[static_cast<size_t>(count_)];
  // assign reuses the capacity left over from an earlier tag.
  item.Name.assign(name);
  item.Value.assign(value);
  ++count_;
}

namespace {

const std::string noNamespace;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The ASCII part of the XML name rules. Bytes from 0x80 up belong to UTF-8
// sequences of non-ASCII letters and are taken as they come.
bool IsNameStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// One reading of one document. Positions are byte offsets into the document;
// every access is checked against its end, which is never read past.
class TScanner {
public:
  TScanner(TStartTagReader& reader, std::string_view doc) : reader_(reader), doc_(doc), end_(doc.size()) {}

  void Run() {
    size_t at = 0;
    if (doc_.starts_with("\xEF\xBB\xBF")) at = 3;
    for (;;) {
      // Text is skipped unchecked, except that a NUL byte is refused anywhere.
      while (at < end_ && doc_[at] != '<') {
        if (doc_[at] == '\0') FailNul(at);
        ++at;
      }
      if (at == end_) return;
      at = Markup(at);
    }
  }

private:
  [[noreturn]] static void Fail(const std::string& what, size_t offset) {
    throw EXmlReadError(what + " at byte offset " + std::to_string(offset));
  }

  [[noreturn]] static void FailNul(size_t offset) { Fail("NUL byte", offset); }

  // The byte at `at` does not fit: reports an early end as the unterminated
  // construct that began at `start`, a NUL as such, and anything else as `what`.
  [[noreturn]] void Unexpected(size_t at, const char* what, const char* construct, size_t start) const {
    if (at >= end_) Fail(std::string("Unterminated ") + construct, start);
    if (doc_[at] == '\0') FailNul(at);
    Fail(what, at);
  }

  bool At(size_t at, std::string_view text) const { return doc_.substr(std::min(at, end_)).starts_with(text); }

  // Offset of the first `term` at or after `from`, or npos; refuses a NUL on the way.
  size_t Find(size_t from, std::string_view term) const {
    for (size_t i = from; i < end_; ++i) {
      const char c = doc_[i];
      if (c == '\0') FailNul(i);
      if (c == term[0] && doc_.compare(i, term.size(), term) == 0) return i;
    }
    return std::string_view::npos;
  }

  size_t SkipSpace(size_t at) const {
    while (at < end_ && IsSpace(doc_[at])) ++at;
    return at;
  }

  size_t SkipName(size_t at) const {
    while (at < end_ && IsNameChar(doc_[at])) ++at;
    return at;
  }

  // `at` is on a '<'; returns the offset just after the markup.
  size_t Markup(size_t at) {
    if (at + 1 == end_) Fail("Unterminated tag", at);
    switch (doc_[at + 1]) {
      case '!': return Declaration(at);
      case '?': return ProcessingInstruction(at);
      case '/': return EndTag(at);
      default: return StartTag(at);
    }
  }

  size_t Comment(size_t at) const {
    const size_t close = Find(at + 4, "-->");
    if (close == std::string_view::npos) Fail("Unterminated comment", at);
    return close + 3;
  }

  size_t Declaration(size_t at) const {
    static constexpr std::string_view comment = "<!--", cdata = "<![CDATA[", doctype = "<!DOCTYPE";
    if (At(at, comment)) return Comment(at);
    if (At(at, cdata)) {
      const size_t close = Find(at + cdata.size(), "]]>");
      if (close == std::string_view::npos) Fail("Unterminated CDATA section", at);
      return close + 3;
    }
    if (At(at, doctype)) {
      const size_t next = at + doctype.size();
      if (next < end_ && IsSpace(doc_[next])) return Doctype(at, next);
      if (next == end_) Fail("Unterminated DOCTYPE", at);
    }
    // A keyword cut short by the end of the document.
    const std::string_view rest = doc_.substr(at);
    for (std::string_view keyword : {comment, cdata, doctype})
      if (rest.size() < keyword.size() && keyword.starts_with(rest)) Fail("Unterminated markup declaration", at);
    Fail("Unknown markup declaration", at);
  }

  // Ends at the first '>' outside quoted literals and outside the internal
  // subset in brackets. Within the subset, comments and processing
  // instructions are skipped whole, since they may hold quotes or brackets.
  size_t Doctype(size_t start, size_t at) const {
    size_t depth = 0;
    while (at < end_) {
      const char c = doc_[at];
      if (c == '\0') FailNul(at);
      if (c == '"' || c == '\'') {
        const size_t close = Find(at + 1, std::string_view(&c, 1));
        if (close == std::string_view::npos) Fail("Unterminated literal in DOCTYPE", at);
        at = close + 1;
      } else if (c == '<' && depth > 0 && At(at, "<!--")) {
        at = Comment(at);
      } else if (c == '<' && depth > 0 && At(at, "<?")) {
        at = ProcessingInstruction(at);
      } else if (c == '[') {
        ++depth, ++at;
      } else if (c == ']') {
        if (depth > 0) --depth;
        ++at;
      } else if (c == '>' && depth == 0) {
        return at + 1;
      } else {
        ++at;
      }
    }
    Fail("Unterminated DOCTYPE", start);
  }

  // Also takes the XML declaration, which has the same shape.
  size_t ProcessingInstruction(size_t at) const {
    if (at + 2 == end_ || !IsNameStart(doc_[at + 2]))
      Unexpected(at + 2, "Processing instruction target missing", "processing instruction", at);
    const size_t close = Find(at + 2, "?>");
    if (close == std::string_view::npos) Fail("Unterminated processing instruction", at);
    return close + 2;
  }

  size_t EndTag(size_t start) const {
    size_t at = start + 2;
    if (at == end_ || !IsNameStart(doc_[at])) Unexpected(at, "Tag name missing", "end tag", start);
    at = SkipSpace(SkipName(at));
    if (at == end_ || doc_[at] != '>') Unexpected(at, "'>' expected in end tag", "end tag", start);
    return at + 1;
  }

  size_t StartTag(size_t start) {
    size_t at = start + 1;
    if (!IsNameStart(doc_[at])) Unexpected(at, "Tag name missing", "tag", start);
    const size_t nameEnd = SkipName(at);
    name_.assign(doc_.substr(at, nameEnd - at));
    attributes_.Clear();
    at = nameEnd;
    bool afterValue = false;
    for (;;) {
      const size_t spaceStart = at;
      at = SkipSpace(at);
      if (at == end_) Fail("Unterminated tag", start);
      const char c = doc_[at];
      if (c == '>') {
        Deliver(start, at + 1);
        return at + 1;
      }
      if (c == '/') {
        if (at + 1 == end_ || doc_[at + 1] != '>') Unexpected(at + 1, "'>' expected after '/'", "tag", start);
        Deliver(start, at + 2);
        return at + 2;
      }
      if (at == spaceStart || !IsNameStart(c)) {
        const char* what = at > spaceStart      ? "Attribute name missing"
                           : afterValue         ? "White space expected after attribute value"
                                                : "Invalid character in tag name";
        Unexpected(at, what, "tag", start);
      }
      const size_t attributeName = at;
      at = SkipName(at);
      const std::string_view name = doc_.substr(attributeName, at - attributeName);
      at = SkipSpace(at);
      if (at == end_ || doc_[at] != '=') Unexpected(at, "'=' expected after attribute name", "tag", start);
      at = SkipSpace(at + 1);
      if (at == end_ || (doc_[at] != '"' && doc_[at] != '\'')) Unexpected(at, "Quote expected", "tag", start);
      const char quote = doc_[at];
      const size_t value = at + 1;
      at = value;
      // '>' and the other quote may stand in a value; '<' may not, which
      // also stops a missing closing quote from swallowing later tags.
      while (at < end_ && doc_[at] != quote) {
        if (doc_[at] == '\0') FailNul(at);
        if (doc_[at] == '<') Fail("'<' in attribute value", at);
        ++at;
      }
      if (at == end_) Fail("Unterminated attribute value", value - 1);
      attributes_.Add(name, doc_.substr(value, at - value));
      ++at;
      afterValue = true;
    }
  }

  void Deliver(size_t start, size_t end) {
    reader_.SetTagBounds(start, end - start);
    if (reader_.OnStartElement) reader_.OnStartElement(&reader_, noNamespace, name_, name_, attributes_);
  }

  TStartTagReader& reader_;
  const std::string_view doc_;
  const size_t end_;
  // Reused from tag to tag.
  std::string name_;
  TXmlAttributes attributes_;
};

}  // namespace

void TStartTagReader::Parse(std::string_view Document) { TScanner(*this, Document).Run(); }
