#include "descriptor/SignedText.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/Sha1.h"

namespace {

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Attribute indexes in signing order: upper-cased names compared byte by
// byte, so that the order never depends on the machine's locale; names equal
// apart from case keep their document order.
std::vector<int> SigningOrder(const TXmlAttributes& Attributes) {
  std::vector<std::pair<std::string, int>> keys;
  keys.reserve(static_cast<size_t>(Attributes.Count()));
  for (int i = 0; i < Attributes.Count(); ++i) keys.emplace_back(UpperAscii(Attributes.Name(i)), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int> order;
  order.reserve(keys.size());
  for (const auto& k : keys) order.push_back(k.second);
  return order;
}

template <class Sink>
void EachPiece(const std::string& Name, const TXmlAttributes& Attributes, Sink&& sink) {
  sink(Name);
  for (int i : SigningOrder(Attributes)) {
    sink(Attributes.Name(i));
    sink(Attributes.Value(i));
  }
}

}  // namespace

void DigestStartTag(TSha1& digest, const std::string& Name, const TXmlAttributes& Attributes) {
  EachPiece(Name, Attributes, [&](const std::string& piece) { digest.Update(piece); });
}

std::string SignedTextOfStartTag(const std::string& Name, const TXmlAttributes& Attributes) {
  std::string text;
  EachPiece(Name, Attributes, [&](const std::string& piece) { text += piece; });
  return text;
}
