#pragma once

// Which of the vector kernels' four loops serves a scale and zero point. Declared here and
// defined in a translation unit built without vector flags, so that the kernels built for
// other instruction sets share the choice without sharing inline code.

namespace ostrelrt {

enum class QuantizePath {
    Multiply,        // through the single-precision reciprocal, halves redone in double
    Divide,          // the division in double
    TruncateFloat,   // truncation in single precision: z and both bounds exact as floats
    TruncateDouble,  // truncation in double
};

QuantizePath quantizePathFor(double scale, int zeroPoint);

}  // namespace ostrelrt
