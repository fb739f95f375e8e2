// One confirmed trading term of the user's glossary, shared by the tools and the database.
#pragma once
#include <string>

namespace qb {

struct GlossaryEntry {
  std::string term;
  std::string definition;
  std::string call;
  std::string source;
};

}  // namespace qb
