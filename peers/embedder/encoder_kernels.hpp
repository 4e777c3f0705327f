// The sentence encoder's two inner loops, the dense layer and self-attention,
// each in two forms: the vectorised one the encoder runs, and the reference
// one it ran before (kept so that benchmarks and tests hold the two side by
// side, and selectable for the whole encoder with EncoderKernels::Reference).
//
// The vectorised forms pick their code when the program starts: AVX-512
// where the processor has it (the dense layer), AVX2 with FMA, or portable
// code for any x86-64, so one binary runs on every machine of that kind.
// Results of the two forms differ only by the order of float additions.
//
// Thread safety: pure functions of their arguments; the reference dense
// layer spreads a few rows over the oneTBB pool, the others run on the
// calling thread.
#pragma once

#include <cstddef>

namespace orvo::peers {

enum class EncoderKernels { Vectorised, Reference };

// Rearranges W (in x out, row-major, out a multiple of 16) in place into its
// strips of sixteen columns one after the other, each in x 16: the form
// both dense forms read.
void pack_strips(float* w, std::size_t in, std::size_t out);

// y[r][:] = b + x[r][:] · W for `rows` rows (a multiple of 4) of `in`
// values, W packed by pack_strips, `out` a multiple of 16.
void dense_vectorised(const float* x, std::size_t rows, std::size_t in, const float* w, const float* b,
                      std::size_t out, float* y);
void dense_reference(const float* x, std::size_t rows, std::size_t in, const float* w, const float* b,
                     std::size_t out, float* y);

// Self-attention of one sequence of `n` tokens with `heads` heads over `d`
// values (d a multiple of heads): row t of `qkv` (3d floats) holds the
// token's queries, keys and values, each head's part of them at
// head * (d / heads); row t of `out` (d floats) gets each head's softmax-
// weighted sum of values.
void attention_vectorised(const float* qkv, std::size_t n, std::size_t d, std::size_t heads, float* out);
void attention_reference(const float* qkv, std::size_t n, std::size_t d, std::size_t heads, float* out);

}  // namespace orvo::peers
