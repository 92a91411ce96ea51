// libFuzzer target for the start-tag reader: arbitrary bytes must give start
// tags or EXmlReadError, never a crash, a hang or another exception. Build:
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I/work/main \
//     fuzz/XmlReaderFuzz.cpp platform/XmlReader.cpp platform/Exception.cpp -o xml_reader_fuzz
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/XmlReader.h"

namespace {

struct TElement {
  std::string Name;
  std::vector<TXmlAttribute> Attributes;
  bool operator==(const TElement&) const = default;
};

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// A delivered name is never empty and never holds a byte that ends or
// delimits a name in markup.
bool IsCleanName(const std::string& name) {
  return !name.empty() && name.find_first_of(std::string_view(" \t\r\n<>/='\"\0", 11)) == std::string::npos;
}

std::vector<TElement> Read(std::string_view document) {
  std::vector<TElement> elements;
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader* sender, const std::string& uri, const std::string& localName,
                              const std::string& qName, const TXmlAttributes& attributes) {
    Check(sender == &reader, "sender");
    Check(uri.empty(), "namespace URI empty");
    Check(localName == qName, "local name equals qualified name");
    Check(IsCleanName(localName), "tag name clean");
    TElement element{localName, {}};
    for (int i = 0; i < attributes.Count(); ++i) {
      const std::string& name = attributes.Name(i);
      const std::string& value = attributes.Value(i);
      Check(IsCleanName(name), "attribute name clean");
      Check(value.find_first_of(std::string_view("<\0", 2)) == std::string::npos, "no '<' or NUL in a value");
      Check(value.find('"') == std::string::npos || value.find('\'') == std::string::npos, "one quote kind at most");
      int first = 0;
      while (attributes.Name(first) != name) ++first;
      Check(attributes.GetValue(name) == attributes.Value(first), "lookup gives the first of a name");
      element.Attributes.push_back({name, value});
    }
    elements.push_back(std::move(element));
  };
  reader.Parse(document);
  return elements;
}

// Start tags written back in a plain form, quoted with whichever quote the
// value does not hold.
std::string Write(const std::vector<TElement>& elements) {
  std::string out;
  for (const auto& element : elements) {
    out += "<" + element.Name;
    for (const auto& a : element.Attributes) {
      const char quote = a.Value.find('"') == std::string::npos ? '"' : '\'';
      out += " " + a.Name + "=" + quote + a.Value + quote;
    }
    out += "/>";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  std::vector<TElement> elements;
  try {
    elements = Read(document);
  } catch (const EXmlReadError& e) {
    const std::string message = e.what();
    const size_t mark = message.rfind(" at byte offset ");
    Check(mark != std::string::npos, "message names the offset");
    Check(std::strtoull(message.c_str() + mark + 16, nullptr, 10) <= size, "offset inside the document");
    return 0;
  }
  size_t opens = 0;
  for (char c : document) opens += c == '<';
  Check(elements.size() <= opens, "at most one element per '<'");
  // What was delivered, written back as plain tags, reads back the same.
  Check(Read(Write(elements)) == elements, "written-back tags read the same");
  return 0;
}
