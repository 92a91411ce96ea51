/*
 * Runs the whole document through the platform's start-tag reader and, for each start tag named
 * `tag`, stores that tag's value of `name`, so the last such tag decides what is returned.
 */
#include "tests/support/XmlText.h"

#include "platform/XmlReader.h"

std::string AttributeOf(const std::string& document, const std::string& tag, const std::string& name,
                        bool* present) {
  std::string value;
  if (present) *present = false;
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader*, const std::string&, const std::string& t, const std::string&,
                              const TXmlAttributes& a) {
    if (t != tag) return;
    for (int i = 0; i < a.Count(); ++i)
      if (a.Name(i) == name && present) *present = true;
    value = a.GetValue(name);
  };
  reader.Parse(document);
  return value;
}
