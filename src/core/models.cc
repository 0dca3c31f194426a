/*
 * Builds an Attribution from a JSON object as strictly as a keyword constructor would, and ranks
 * severities for ordering; bind registers the module's name with the availability check.
 */
#include "core/models.h"

#include "base/errors.h"
#include "base/text.h"
#include "core/availability.h"

namespace zelvo_core::comments::models {

void bind() { zelvo_core::bind(MODULE); }

// Keys are checked as they are iterated, so the first unknown key or non-text value throws before
// any missing field is noticed; an empty object fails on agent_name first.
Attribution Attribution::from_mapping(const zelvo::base::Value& mapping) {
  if (!mapping.is_object())
    throw zelvo::base::TypeError("Attribution needs a mapping of agent_name and category");
  Attribution a;
  bool has_agent = false, has_category = false;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    const std::string& key = it.key();
    std::string* field = nullptr;
    if (key == "agent_name") {
      field = &a.agent_name;
      has_agent = true;
    } else if (key == "category") {
      field = &a.category;
      has_category = true;
    } else {
      throw zelvo::base::TypeError("Attribution got an unexpected keyword argument " + zelvo::base::quoted(key));
    }
    if (!it.value().is_string())
      throw zelvo::base::TypeError("Attribution field " + zelvo::base::quoted(key) + " must be a text");
    *field = it.value().get<std::string>();
  }
  if (!has_agent) throw zelvo::base::TypeError("Attribution missing required argument 'agent_name'");
  if (!has_category) throw zelvo::base::TypeError("Attribution missing required argument 'category'");
  return a;
}

// Matching is exact, so "High" or any unknown severity gets rank 4 and sorts after "info".
int severity_rank(std::string_view severity) {
  if (severity == "high") return 0;
  if (severity == "medium") return 1;
  if (severity == "low") return 2;
  if (severity == "info") return 3;
  return 4;
}

}  // namespace zelvo_core::comments::models
