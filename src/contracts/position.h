// Result types of inline positioning and the diff-line classifier; see
// anchor_mapper.h.
#pragma once

#include "contracts/anchor_mapper.h"
