#include "peers/embedder/encoder_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace orvo::peers {

namespace {

// Eight floats at any float-aligned address; the compiler maps them to the
// widest registers the function is built for.
typedef float v8 __attribute__((vector_size(32), aligned(4), may_alias));

// By reference: a vector passed by value would take another calling
// convention in each clone.
inline const v8& load8(const float* p) { return *reinterpret_cast<const v8*>(p); }
inline void store8(float* p, const v8& v) { *reinterpret_cast<v8*>(p) = v; }
inline float lanes_sum(const v8& v) {
  return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

// Four rows by sixteen columns are kept in registers while one pass goes
// down W's strip, so each weight is read once per four rows. Only the
// columns [c_begin, c_end) (multiples of 16) are made.
__attribute__((target_clones("arch=x86-64-v3", "default")))
void dense_columns(const float* __restrict x, std::size_t rows, std::size_t in, const float* __restrict w,
                   const float* __restrict b, std::size_t out, float* __restrict y, std::size_t c_begin,
                   std::size_t c_end) {
  for (std::size_t c = c_begin; c < c_end; c += 16) {
    const v8 b0 = load8(b + c), b1 = load8(b + c + 8);
    for (std::size_t r = 0; r < rows; r += 4) {
      v8 a00 = b0, a01 = b1, a10 = b0, a11 = b1, a20 = b0, a21 = b1, a30 = b0, a31 = b1;
      const float* x0 = x + r * in;
      const float* x1 = x0 + in;
      const float* x2 = x1 + in;
      const float* x3 = x2 + in;
      const float* wk = w + c * in;
      for (std::size_t k = 0; k < in; ++k, wk += 16) {
        const v8 w0 = load8(wk), w1 = load8(wk + 8);
        a00 += x0[k] * w0;
        a01 += x0[k] * w1;
        a10 += x1[k] * w0;
        a11 += x1[k] * w1;
        a20 += x2[k] * w0;
        a21 += x2[k] * w1;
        a30 += x3[k] * w0;
        a31 += x3[k] * w1;
      }
      float* y0 = y + r * out + c;
      store8(y0, a00);
      store8(y0 + 8, a01);
      store8(y0 + out, a10);
      store8(y0 + out + 8, a11);
      store8(y0 + 2 * out, a20);
      store8(y0 + 2 * out + 8, a21);
      store8(y0 + 3 * out, a30);
      store8(y0 + 3 * out + 8, a31);
    }
  }
}

// With 512-bit registers a strip is one register: four rows by `Strips`
// strips are kept in registers while one pass goes down W's k values in
// [k0, k1). Rows [r, r + 4) and columns [c, c + 16 * Strips) of y start
// from b when k0 is 0, else from what y holds.
template <std::size_t Rows, std::size_t Strips>
__attribute__((target("avx512f"), always_inline)) inline void dense_tile_avx512(
    const float* __restrict x, std::size_t in, const float* __restrict w, const float* __restrict b,
    std::size_t out, float* __restrict y, std::size_t r, std::size_t c, std::size_t k0, std::size_t k1) {
  __m512 a[Rows][Strips];
  float* y0 = y + r * out + c;
  for (std::size_t i = 0; i < Rows; ++i)
    for (std::size_t s = 0; s < Strips; ++s)
      a[i][s] = _mm512_loadu_ps(k0 == 0 ? b + c + 16 * s : y0 + i * out + 16 * s);
  const float* x0 = x + r * in;
  const float* wk = w + c * in + k0 * 16;
  for (std::size_t k = k0; k < k1; ++k, wk += 16) {
    __m512 wv[Strips];
    for (std::size_t s = 0; s < Strips; ++s) wv[s] = _mm512_loadu_ps(wk + s * 16 * in);
    for (std::size_t i = 0; i < Rows; ++i) {
      const __m512 xv = _mm512_set1_ps(x0[i * in + k]);
      for (std::size_t s = 0; s < Strips; ++s) a[i][s] = _mm512_fmadd_ps(xv, wv[s], a[i][s]);
    }
  }
  for (std::size_t i = 0; i < Rows; ++i)
    for (std::size_t s = 0; s < Strips; ++s) _mm512_storeu_ps(y0 + i * out + 16 * s, a[i][s]);
}

// Two strips at a time (eight accumulators) keep both FMA units busy while
// reading each weight once per four rows. The sum over `in` goes in blocks
// of kBlock values: the rows' block of x then stays in the core's
// second-level cache for every strip, and one strip pair's block of W in
// the first, where a whole x (hundreds of rows of 1,536 values) would be
// read from the shared cache once per strip. Each output is still b plus
// its products added in k's order, as in the 256-bit kernel.
__attribute__((target("avx512f"))) void dense_columns_avx512(const float* __restrict x, std::size_t rows,
                                                              std::size_t in, const float* __restrict w,
                                                              const float* __restrict b, std::size_t out,
                                                              float* __restrict y) {
  constexpr std::size_t kBlock = 256;
  for (std::size_t k0 = 0; k0 < in; k0 += kBlock) {
    const std::size_t k1 = std::min(in, k0 + kBlock);
    std::size_t c = 0;
    for (; c + 32 <= out; c += 32) {
      std::size_t r = 0;
      for (; r + 8 <= rows; r += 8) dense_tile_avx512<8, 2>(x, in, w, b, out, y, r, c, k0, k1);
      if (r < rows) dense_tile_avx512<4, 2>(x, in, w, b, out, y, r, c, k0, k1);
    }
    if (c < out) {
      for (std::size_t r = 0; r < rows; r += 4) dense_tile_avx512<4, 1>(x, in, w, b, out, y, r, c, k0, k1);
    }
  }
}

const bool kHasAvx512 = __builtin_cpu_supports("avx512f");

}  // namespace

void pack_strips(float* w, std::size_t in, std::size_t out) {
  // Rows of W a page or more apart would each cost a cache miss; a strip is
  // read as one run.
  const std::vector<float> rows(w, w + in * out);
  for (std::size_t c = 0; c < out; c += 16) {
    for (std::size_t k = 0; k < in; ++k) std::memcpy(w + c * in + k * 16, rows.data() + k * out + c, 16 * sizeof(float));
  }
}

void dense_vectorised(const float* x, std::size_t rows, std::size_t in, const float* w, const float* b,
                      std::size_t out, float* y) {
  if (kHasAvx512) return dense_columns_avx512(x, rows, in, w, b, out, y);
  dense_columns(x, rows, in, w, b, out, y, 0, out);
}

void dense_reference(const float* x, std::size_t rows, std::size_t in, const float* w, const float* b,
                     std::size_t out, float* y) {
  // A few rows (a search's question) read every weight for little work: the
  // columns go over the pool, each core reading its part.
  constexpr std::size_t kFewRows = 32, kColumnsPerTask = 64;
  if (rows > kFewRows || out <= kColumnsPerTask) return dense_columns(x, rows, in, w, b, out, y, 0, out);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out / kColumnsPerTask + (out % kColumnsPerTask != 0), 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      dense_columns(x, rows, in, w, b, out, y, r.begin() * kColumnsPerTask,
                                    std::min(out, r.end() * kColumnsPerTask));
                    });
}

void attention_reference(const float* qkv, std::size_t n, std::size_t d, std::size_t heads, float* out) {
  const std::size_t head = d / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head));
  std::vector<float> scores(n);
  for (std::size_t hd = 0; hd < heads; ++hd) {
    const std::size_t qo = hd * head, ko = d + hd * head, vo = 2 * d + hd * head;
    for (std::size_t i = 0; i < n; ++i) {
      const float* q = qkv + i * 3 * d + qo;
      float top = -INFINITY;
      for (std::size_t j = 0; j < n; ++j) {
        const float* k = qkv + j * 3 * d + ko;
        float dot = 0;
        for (std::size_t c = 0; c < head; ++c) dot += (q[c] * scale) * k[c];
        scores[j] = dot;
        top = std::max(top, dot);
      }
      float sum = 0;
      for (std::size_t j = 0; j < n; ++j) {
        scores[j] = std::exp(scores[j] - top);
        sum += scores[j];
      }
      float* o = out + i * d + qo;
      std::fill(o, o + head, 0.0f);
      for (std::size_t j = 0; j < n; ++j) {
        const float p = scores[j] / sum;
        const float* v = qkv + j * 3 * d + vo;
        for (std::size_t c = 0; c < head; ++c) o[c] += p * v[c];
      }
    }
  }
}

// The reference form's dot products are one chain of additions, each
// waiting for the last. Here four keys share each load of the query and
// keep eight partial sums each; the weighted sum of values keeps up to
// thirty-two columns in registers over all tokens.
__attribute__((target_clones("arch=x86-64-v3", "default")))
void attention_vectorised(const float* qkv, std::size_t n, std::size_t d, std::size_t heads, float* out) {
  const std::size_t head = d / heads, stride = 3 * d;
  const std::size_t whole = head & ~std::size_t{7};  // columns in blocks of eight
  const float scale = 1.0f / std::sqrt(static_cast<float>(head));
  std::vector<float> q(head), p(n);
  for (std::size_t hd = 0; hd < heads; ++hd) {
    const std::size_t qo = hd * head, ko = d + qo, vo = 2 * d + qo;
    for (std::size_t i = 0; i < n; ++i) {
      const float* qi = qkv + i * stride + qo;
      for (std::size_t c = 0; c < head; ++c) q[c] = qi[c] * scale;
      float top = -INFINITY;
      std::size_t j = 0;
      for (; j + 4 <= n; j += 4) {
        const float* k0 = qkv + j * stride + ko;
        const float* k1 = k0 + stride;
        const float* k2 = k1 + stride;
        const float* k3 = k2 + stride;
        v8 s0{}, s1{}, s2{}, s3{};
        for (std::size_t c = 0; c < whole; c += 8) {
          const v8 qc = load8(q.data() + c);
          s0 += qc * load8(k0 + c);
          s1 += qc * load8(k1 + c);
          s2 += qc * load8(k2 + c);
          s3 += qc * load8(k3 + c);
        }
        float d0 = lanes_sum(s0), d1 = lanes_sum(s1), d2 = lanes_sum(s2), d3 = lanes_sum(s3);
        for (std::size_t c = whole; c < head; ++c) {
          d0 += q[c] * k0[c];
          d1 += q[c] * k1[c];
          d2 += q[c] * k2[c];
          d3 += q[c] * k3[c];
        }
        p[j] = d0;
        p[j + 1] = d1;
        p[j + 2] = d2;
        p[j + 3] = d3;
        top = std::max({top, d0, d1, d2, d3});
      }
      for (; j < n; ++j) {
        const float* k = qkv + j * stride + ko;
        v8 s{};
        for (std::size_t c = 0; c < whole; c += 8) s += load8(q.data() + c) * load8(k + c);
        float dot = lanes_sum(s);
        for (std::size_t c = whole; c < head; ++c) dot += q[c] * k[c];
        p[j] = dot;
        top = std::max(top, dot);
      }
      float sum = 0;
      for (j = 0; j < n; ++j) {
        p[j] = std::exp(p[j] - top);
        sum += p[j];
      }
      for (j = 0; j < n; ++j) p[j] /= sum;

      float* o = out + i * d + qo;
      const float* v = qkv + vo;
      std::size_t c = 0;
      for (; c + 32 <= head; c += 32) {
        v8 a0{}, a1{}, a2{}, a3{};
        for (j = 0; j < n; ++j) {
          const float* vj = v + j * stride + c;
          a0 += p[j] * load8(vj);
          a1 += p[j] * load8(vj + 8);
          a2 += p[j] * load8(vj + 16);
          a3 += p[j] * load8(vj + 24);
        }
        store8(o + c, a0);
        store8(o + c + 8, a1);
        store8(o + c + 16, a2);
        store8(o + c + 24, a3);
      }
      for (; c + 8 <= head; c += 8) {
        v8 a{};
        for (j = 0; j < n; ++j) a += p[j] * load8(v + j * stride + c);
        store8(o + c, a);
      }
      for (; c < head; ++c) {
        float a = 0;
        for (j = 0; j < n; ++j) a += p[j] * v[j * stride + c];
        o[c] = a;
      }
    }
  }
}

}  // namespace orvo::peers
