// ConvolutionOp: not built yet; a placeholder record (see pending_op.h) until its file lands.
#pragma once

#include "image/ops/pending_op.h"

namespace dl {

struct ConvolutionOp : PendingOp {
    ConvolutionOp() : PendingOp{ImageRecipeKind::Convolution} {}
};

}  // namespace dl
