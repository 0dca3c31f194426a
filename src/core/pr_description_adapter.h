// zelvo_core.core.pr_description_adapter: reads a change description (a pull
// request's title and body, or a requirements file) and finds its acceptance
// criteria.
//
// `prepare` calls PRDescription::parse("", <intent file text>) and writes
// `acceptance_criteria` (or "" when absent) into drift_intent.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo_core::core::pr_description_adapter {

inline constexpr const char* MODULE = "zelvo_core.core.pr_description_adapter";
void bind();

struct PRDescription {
  std::string title;
  std::string body;
  // The text of the acceptance-criteria section, or nothing when the body
  // has none.
  std::optional<std::string> acceptance_criteria;

  // The section starts at the first line, outside fenced code blocks, that
  // is either a Markdown heading ("#" to "######") or a label alone on its
  // line ("Acceptance Criteria:", "**Acceptance criteria**"), whose text,
  // without the heading marks, emphasis and a final colon, is
  // "acceptance criteria", "acceptance criterion" or "AC" (any case). It
  // runs to the next heading of the same or a higher level (for a label:
  // any heading) or the end of the body. Its text is those lines joined by
  // LF, with empty lines at both ends removed; an empty section gives "".
  // Lines of the body end at LF or CR LF; a lone CR is text. Never throws.
  static PRDescription parse(std::string_view title, std::string_view body);

  bool operator==(const PRDescription&) const = default;
};

}  // namespace zelvo_core::core::pr_description_adapter
