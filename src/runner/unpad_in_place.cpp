/*
 * Squeezes the padding out of byte tensors by copying elements towards the start of the same
 * buffer in row-major order. A compact single batch returns at once, other four-dimensional
 * tensors go through kernel selection, and the remaining ranks are walked by the odometer. The
 * walks here run forwards: with strides no smaller than the compact ones, a destination never
 * passes its source, so a write lands only on bytes already read.
 */
#include "runner/unpad_in_place.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "runner/unpad_channels.h"

namespace ostrelrt {

namespace {

// Moves n bytes from src down to dst (dst <= src; the ranges may overlap).
void moveDown(uint8_t* data, std::size_t dst, std::size_t src, std::size_t n) {
    if (dst == src) return;
    // Source and destination may overlap, hence memmove; the short loop copes with overlap because
    // it copies upwards with dst below src.
    if (n >= 16) {
        std::memmove(data + dst, data + src, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) data[dst + i] = data[src + i];
    }
}

// With a single batch strides[0] is never stepped, so it is not compared. The product is taken in
// 64 bits, since 65536 * 65536 would wrap to 0 in 32.
bool alreadyCompact(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides) {
    return shape.size() == 4 && strides.size() == 4 && shape[0] == 1 && strides[3] == 1 && strides[2] == shape[3] &&
           uint64_t{strides[1]} == uint64_t{shape[3]} * shape[2];
}

// Any rank: one index per dimension, carried from the innermost outwards.
void unpadOdometer(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data) {
    const std::size_t rank = shape.size();
    if (rank > 0 && strides.size() < rank) throw std::out_of_range("invalid vector subscript");
    // The loop below copies before it tests an index, so an empty tensor has to leave here.
    for (uint32_t e : shape) {
        if (e == 0) return;
    }
    std::vector<uint32_t> index(rank, 0);
    std::size_t src = 0, dst = 0;
    for (;;) {
        data[dst++] = data[src];
        std::size_t k = rank;
        while (k > 0) {
            --k;
            // For shape {2, 3} and strides {8, 2}, src runs 0, 2, 4, then 6; the carry takes 2 * 3
            // off again and the outer dimension adds 8, the start of row 1.
            src += strides[k];
            if (++index[k] < shape[k]) break;
            src -= std::size_t{strides[k]} * index[k];
            index[k] = 0;
            if (k == 0) return;
        }
        if (rank == 0) return;
    }
}

}  // namespace

void unpadInPlace4dPlain(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data) {
    const std::size_t n = shape[0], h = shape[1], w = shape[2], c = shape[3];
    const std::size_t sN = strides[0], sH = strides[1], sW = strides[2], sC = strides[3];
    std::size_t dst = 0;
    for (std::size_t b = 0; b < n; ++b) {
        for (std::size_t y = 0; y < h; ++y) {
            const std::size_t row = b * sN + y * sH;
            // Unpadded pixels let a whole row move at once: with c = 3, w = 4 and sH = 16, row 1
            // moves 12 bytes from 16 to 12.
            if (sC == 1 && c >= 2 && sW == c) {
                moveDown(data, dst, row, c * w);
                dst += c * w;
            } else if (sC == 1 && c >= 2) {
                for (std::size_t x = 0; x < w; ++x, dst += c) moveDown(data, dst, row + x * sW, c);
            } else if (c == 1) {
                for (std::size_t x = 0; x < w; ++x) data[dst++] = data[row + x * sW];
            } else {
                for (std::size_t x = 0; x < w; ++x) {
                    for (std::size_t k = 0; k < c; ++k) data[dst++] = data[row + x * sW + k * sC];
                }
            }
        }
    }
}

void unpadInPlace4d(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data) {
    runUnpadKernel(selectUnpadKernel(shape, strides), shape, strides, data);
}

void unpadInPlace(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data) {
    if (alreadyCompact(shape, strides)) return;
    if (shape.size() == 4 && strides.size() == 4) return unpadInPlace4d(shape, strides, data);
    unpadOdometer(shape, strides, data);
}

}  // namespace ostrelrt
