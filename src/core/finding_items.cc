/*
 * Reads one findings list out of a JSON reply as the parser streams it, turning each item into a
 * review record at once and keeping only the records and a few named rejections.
 * read_finding_items hooks callbacks into a JsonListReader: start clears what an earlier list
 * gave, item parses the item and either records or rejects it, and oversized rejects an item past
 * the value or nesting bound. The parse result becomes `rest`, and a failed parse clears every
 * item read.
 */
#include "core/finding_items.h"

#include <optional>

#include "base/text.h"

namespace zelvo_core::core::finding_items {

using zelvo::base::Value;

namespace {

// Runs when a repeated key opens a new list and when the parse fails, so nothing from a replaced
// list or a broken text survives; the rejection count is reset as well.
void forget_items(ReadList& read) {
  read.records.clear();
  read.rejected.clear();
  read.rejected_places.clear();
  read.more_rejected = 0;
}

// Only the first kNamedRejections (5) keep an index, reason and place; with 8 rejections, 5 are
// named and more_rejected reaches 3. An oversized item is never read, so it passes no item and
// gets an empty ItemPlace, which keeps rejected_places the same length as rejected.
void reject(ReadList& read, std::size_t index, std::string reason, const Value* item = nullptr) {
  if (read.rejected.size() < kNamedRejections) {
    read.rejected.emplace_back(index, std::move(reason));
    read.rejected_places.push_back(item ? item_place(*item) : ItemPlace{});
  } else {
    ++read.more_rejected;
  }
}

}  // namespace

ReadList read_finding_items(std::string_view json, const ListRules& rules) {
  ReadList read;
  zelvo::base::JsonListReader list;
  list.key = rules.key;
  list.whole = rules.whole;
  list.start = [&] {
    forget_items(read);
    if (rules.on_start) rules.on_start();
  };
  // on_item sees the raw item before parsing, including items that go on to be rejected.
  list.item = [&](Value& item, std::size_t index) {
    if (rules.on_item) rules.on_item(item);
    std::string rejection;
    std::optional<agent_loader::ReviewRecord> record =
        agent_loader::parse_finding_item(item, rules.agent_key, rules.severity_default, &rejection);
    if (record) read.records.emplace_back(index, std::move(*record));
    else reject(read, index, std::move(rejection), &item);
    return false;
  };
  // A nesting overflow gets the depth reason; any other bound gets the value-count reason.
  list.oversized = [&](std::size_t index, zelvo::base::JsonBound bound) {
    reject(read, index,
           bound == zelvo::base::JsonBound::kNesting ? too_deep_item_reason() : oversized_reason(rules.max_values));
  };
  read.rest = zelvo::base::json_parse(json, zelvo::base::kJsonMaxDepth, &list, rules.max_values);
  // A text that does not parse keeps no records or rejections, only the failed parse in `rest`.
  if (!read.rest.ok) forget_items(read);
  return read;
}

ItemPlace item_place(const Value& item) {
  ItemPlace place;
  if (!item.is_object()) return place;
  const auto file = item.find("file_path");
  if (file == item.end() || !file->is_string() || zelvo::base::is_blank(file->get_ref<const std::string&>())) {
    return place;
  }
  place.file = file->get<std::string>();
  const auto line = item.find("line_number");
  if (line != item.end()) place.line = agent_loader::whole_number(*line);
  return place;
}

std::string oversized_reason(std::size_t max_values) {
  return "the finding holds more than " + std::to_string(max_values) + " JSON values";
}

std::string too_many_values_reason(std::size_t max_values) {
  return "the reply holds more than " + std::to_string(max_values) + " JSON values outside its findings list";
}

std::string too_deep_item_reason() {
  return "the finding nests deeper than " + std::to_string(zelvo::base::kJsonMaxDepth) + " levels";
}

std::string too_deep_reason() {
  return "the reply nests deeper than " + std::to_string(zelvo::base::kJsonMaxDepth) +
         " levels outside its findings list";
}

}  // namespace zelvo_core::core::finding_items
