// The channel-level file as plain data: the types YAML 1.1 gives scalars,
// and the checks that make the file hold only what a safe YAML reader (one
// restricted to plain data) builds, so that anything such a reader refuses
// counts as a malformed file.
#pragma once

#include <string_view>

#include <yaml-cpp/yaml.h>

namespace zelvo::logging::yaml_data {

enum class ScalarKind { Str, Null, Bool, Int, Float, Timestamp, Other };

// The type YAML 1.1 resolution gives an untagged plain scalar's text.
// Written out by hand: a scalar of any length is read in one pass, without
// recursion.
ScalarKind resolve_plain(std::string_view text);

// The type of a node: its standard tag when it has one, the resolution of
// its text when it is an untagged plain scalar, a text when it is quoted;
// Other for collections and non-standard tags.
ScalarKind scalar_kind(const YAML::Node& n);

// Throws base::ValueError when `text` is not UTF-8 (Python's decode message,
// base::first_utf8_fault) or holds a character
// that YAML does not allow in a document (C0 controls other than tab, line
// feed and carriage return, DEL, C1 controls other than NEL, surrogates,
// U+FFFE and U+FFFF).
void check_text(std::string_view text);

// Throws YAML::RepresentationException, at the node's place, for the first
// node in the document that a safe reader would not build: a tag outside
// YAML's standard types, a standard tag on a node of the wrong shape, or a
// value that its standard scalar tag cannot read ("!!int debug"). Nodes
// reached again through an alias are checked once.
void check_plain_data(const YAML::Node& root);

}  // namespace zelvo::logging::yaml_data
