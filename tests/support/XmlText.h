#pragma once
// Attributes of an XML or HTML text as the launcher's own reader sees them.
#include <string>

// The value of attribute `name` on the last start tag `tag`; empty when there
// is none. `present`, when given, tells an empty value from a missing one.
std::string AttributeOf(const std::string& document, const std::string& tag, const std::string& name,
                        bool* present = nullptr);
