#pragma once

// The accelerator's element ops over plain memory: out[i] = a[i] op b[i] for `count` elements
// (bf16 or int8 by the op), as bf16.h defines the bf16 arithmetic. When either bf16 operand is
// a NaN the result is the first NaN operand, quieted, whatever order the compiler gives the
// processor's operands. Every processor gets the same bytes; `out` may lie exactly on a source.

#include <cstddef>
#include <cstdint>

namespace vexa::detail {

enum class element_op { add_bf16, mul_bf16, add_i8 };

// The fastest variant the processor runs.
void combine_elements(element_op op, const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t count);

// The variants themselves, for the tests: the plain one, and the AVX2 one, which does nothing
// and returns false on a processor without AVX2.
void combine_elements_plain(element_op op, const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t count);
bool combine_elements_avx2(element_op op, const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t count);

}  // namespace vexa::detail
