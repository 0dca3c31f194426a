// The snapshot record: a consolidated finding as classify-and-build-vex-jobs
// keeps it in the snapshot file (SNAPSHOT_FILE, jobs_dir.h), for
// apply-verdicts-and-finalize to read back.
#pragma once

#include "base/value.h"
#include "core/models.h"

namespace zelvo::skill {

// The snapshot record of a finding: its twelve fields under their own names,
// in the order file_path, line_number, severity, issue, suggestion,
// confidence, category, attribution (a list of {agent_name, category}),
// code_replacement (a copy of the lines, or null when absent or empty),
// replacement_line_count, snippet, group_type.
base::Value serialise_finding(const zelvo_core::comments::models::ConsolidatedFinding& finding);

// The finding of a snapshot record. Every key but snippet (default "") and
// group_type (default "singleton") is required: a missing one throws
// base::KeyError naming it. A null code_replacement gives a finding without
// a replacement. A value of the wrong kind, a record that is not an object
// and an attribution item with an unknown key throw base::TypeError.
zelvo_core::comments::models::ConsolidatedFinding deserialise_finding(const base::Value& record);

}  // namespace zelvo::skill
