// MorphologicalOp: not built yet; a placeholder record (see pending_op.h) until its file lands.
#pragma once

#include "image/ops/pending_op.h"

namespace dl {

struct MorphologicalOp : PendingOp {
    MorphologicalOp() : PendingOp{ImageRecipeKind::Morphological} {}
};

}  // namespace dl
