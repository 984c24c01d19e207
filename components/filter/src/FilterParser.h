// The parser of the filter language: turns an expression into a tree of
// nodes (Nodes.h), or into the first error with its position.
//
// Grammar (EBNF). Keywords and operators are lower case, field names upper
// case; blanks (space, tab, CR, LF) may stand between any two tokens.
//
//   filter      = [ expression ] ;            (* nothing but blanks: every row passes *)
//   expression  = conjunction { or conjunction } ;
//   conjunction = negation { and negation } ;
//   negation    = not negation | primary ;
//   primary     = "(" expression ")" | "true" | "false"
//               | ( "exists" | "empty" ) "(" field ")"
//               | field test ;
//   test        = compare_op value
//               | "~" text
//               | [ "not" ] word_op ;
//   word_op     = text_op text
//               | ( "matches" | "imatches" ) text
//               | ( "in" | "iin" ) "(" value { "," value } ")"
//               | "in_cidr" ( text | "(" text { "," text } ")" ) ;
//   compare_op  = "==" | "!=" | "<" | "<=" | ">" | ">=" ;
//   text_op     = "contains" | "icontains" | "startswith" | "istartswith"
//               | "endswith" | "iendswith" | "iequals" ;
//   or          = "or" | "||" ;
//   and         = "and" | "&&" ;
//   not         = "not" | "!" ;
//   value       = text | number ;
//   field       = upper { upper | digit | "_" } ;
//   number      = [ "-" ] digit { digit } ;    (* 64-bit signed *)
//   text        = '"' { character | escape } '"'
//               | "'" { character | escape } "'"
//               | "r" '"' { character } '"'    (* raw: a backslash is itself *)
//               | "r" "'" { character } "'" ;
//   escape      = "\" ( "\" | '"' | "'" | "n" | "r" | "t" | "0"
//                     | "x" hex hex | "u" hex hex hex hex | "u{" hex { hex } "}" ) ;
//
// `and` binds tighter than `or`; `not` tighter than both. Nesting of "(" and
// `not` is capped at kMaxDepth levels. Every error names the UTF-16 offset
// where it stands and what was expected there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Nodes.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::filter {

inline constexpr int kMaxDepth = 64;

struct Program {
  NodePtr root;
  std::vector<std::u16string> fields;  // distinct field names; a node's slot indexes this
  std::vector<size_t> fieldOffsets;    // per field, where it is first named
};

// Compiles `expression`, regular expressions included.
std::variant<Program, FilterError> CompileFilter(std::u16string_view expression);

}  // namespace lp::filter
