// A reply's list of finding items read one item at a time: each item is
// parsed into a review record (agent_loader::parse_finding_item) as soon as
// it is read and then dropped, so that a list of many items costs the
// memory of its records, not of a JSON value for each item. A reviewer's
// reply and Nova's are both read so, under one bound on the JSON values
// held at once and one on nesting, and both name a few of the items they
// reject and count the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/value.h"
#include "core/agent_loader.h"

namespace zelvo_core::core::finding_items {

// How many rejected items of one list are named, each with its reason; the
// rest are only counted.
inline constexpr std::size_t kNamedRejections = 5;

// Which list to read, and how.
struct ListRules {
  // The list: the value of `key` in the top-level object and, with
  // `whole`, the text itself when it is a list.
  std::string key = "findings";
  bool whole = false;
  // Passed to parse_finding_item with each item.
  std::string agent_key;
  std::string severity_default;
  // The most JSON values held at once outside the list, and in any one
  // item (0: no bound). An item of more is rejected (oversized_reason); more
  // outside the list fail the whole text (JsonParse::too_many_values). So
  // does the nesting bound (base::kJsonMaxDepth levels from the text's top):
  // an item nested deeper is rejected (too_deep_item_reason), a text nested
  // deeper outside the list fails whole (JsonParse::too_deep).
  std::size_t max_values = 0;
  // Called where a list opens (a repeated key opens another, whose items
  // replace those read before) and with each item before it is parsed.
  std::function<void()> on_start;
  std::function<void(const zelvo::base::Value& item)> on_item;
};

// Where a rejected item says its finding is, as the reviewer wrote it: its
// `file_path` when that is a text not blank, and then its `line_number`
// when that is a whole number. Lets the lines about a rejected finding
// name the finding, not only its place in the list.
struct ItemPlace {
  std::string file;                 // empty: the item names no file
  std::optional<std::int64_t> line;
};

// The place of `item` (an empty one when it is not an object).
ItemPlace item_place(const zelvo::base::Value& item);

// What one text gave.
struct ReadList {
  // The text less the items of its list; when it is not ok, nothing of the
  // items below is kept.
  zelvo::base::JsonParse rest;
  // The records of the items kept, each with its place in the list (from
  // 0); a deque, which grows without moving what it holds.
  std::deque<std::pair<std::size_t, agent_loader::ReviewRecord>> records;
  // The first kNamedRejections items rejected, with their places and
  // reasons, and how many more were rejected.
  std::vector<std::pair<std::size_t, std::string>> rejected;
  // The place of each item of `rejected`, in the same order (an item
  // rejected for its size is not read, so it has none).
  std::vector<ItemPlace> rejected_places;
  std::size_t more_rejected = 0;
};

// Reads the JSON text `json` as `rules` says. Memory that runs out throws
// std::bad_alloc (what was read is freed first, as json_parse does), and so
// does what the callbacks throw.
ReadList read_finding_items(std::string_view json, const ListRules& rules);

// The reason an item of more than `max_values` JSON values is rejected.
std::string oversized_reason(std::size_t max_values);

// Why a text of more than `max_values` JSON values outside its findings
// list is not read.
std::string too_many_values_reason(std::size_t max_values);

// The reason an item nested deeper than the nesting bound is rejected.
std::string too_deep_item_reason();

// Why a text nested deeper than the nesting bound outside its findings list
// is not read.
std::string too_deep_reason();

}  // namespace zelvo_core::core::finding_items
