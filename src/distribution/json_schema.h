// A JSON Schema validator for draft 2020-12.
//
// Covers the applicator, validation and unevaluated vocabularies: $ref,
// $dynamicRef, $defs, $id, $anchor, $dynamicAnchor; type, enum, const;
// properties, patternProperties, additionalProperties, propertyNames,
// required, dependentRequired, dependentSchemas, min/maxProperties;
// prefixItems, items, contains, min/maxContains, min/maxItems, uniqueItems;
// the numeric and string bounds, multipleOf, pattern (PCRE2, UTF-8 mode);
// allOf, anyOf, oneOf, not, if/then/else; unevaluatedProperties and
// unevaluatedItems. "format" and the content keywords are annotations only.
//
// References resolve only inside the schema document handed to the
// validator (its embedded resources included). Nothing is ever fetched: a
// reference to any other document is an error of the schema.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/value.h"

namespace zelvo::distribution::json_schema {

// One step from a value to a member of it: a property name or an index.
using PathStep = std::variant<std::string, std::size_t>;

struct ValidationError {
  // The validator's message, e.g. "'version' is a required property".
  std::string message;
  // The keyword that failed ("type", "required", ...); empty for a false
  // schema.
  std::string keyword;
  // The failing value's absolute location in the instance, root first.
  std::vector<PathStep> instance_location;
  // The keyword's place along the evaluation path, as a JSON pointer from
  // the root schema ("/properties/version/$ref/type").
  std::string keyword_location;
  // The keyword's canonical place: the URI of the schema resource holding
  // it, "#" and a JSON pointer inside that resource ("#/$defs/a/type" for a
  // root schema without "$id").
  std::string absolute_keyword_location;
  // For anyOf, oneOf and the like: the failures of the subschemas that made
  // this keyword fail.
  std::vector<ValidationError> context;
};

// A schema that cannot be used: not an object or boolean, an unresolvable
// or remote reference, an invalid regular expression, endless recursion.
class SchemaError : public base::ValueError {
 public:
  explicit SchemaError(const std::string& message) : base::ValueError(message) {}
  const char* kind() const noexcept override { return "SchemaError"; }
};

class Validator {
 public:
  // Takes its own copy of the schema; registers every $id, $anchor and
  // $dynamicAnchor and compiles the patterns. Throws SchemaError when the
  // schema is neither an object nor a boolean.
  explicit Validator(base::Value schema);
  ~Validator();
  Validator(Validator&&) noexcept;
  Validator& operator=(Validator&&) noexcept;
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // Every violation of `instance`, in evaluation order (the order of the
  // keywords in the schema). Failures under applicators that pass their
  // subschemas' results on (properties, items, allOf, $ref, ...) are listed
  // themselves, at their own locations; anyOf, oneOf, not and contains each
  // give one violation of their own, with the subschemas' failures as its
  // context. Throws SchemaError when the schema turns out unusable.
  std::vector<ValidationError> errors(const base::Value& instance) const;

  const base::Value& schema() const;

  // Opaque: the registered resources and compiled patterns.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::distribution::json_schema
